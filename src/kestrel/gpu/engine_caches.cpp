/*
 * Keeps one release callback per engine cache in a fixed table indexed by EngineCache. Engines
 * register with set_cache_release, and each release function runs the registered callback, doing
 * nothing when none is set. release_all_gpu_caches runs all four and then releases the shared
 * pinned arena.
 */
#include "kestrel/gpu/engine_caches.hpp"

#include <array>

#include "kestrel/gpu/pinned_arena.hpp"

namespace kestrel {
namespace {

std::array<std::function<void()>, 4>& releases() {
  static std::array<std::function<void()>, 4> table;
  return table;
}

void run(EngineCache engine) {
  auto& f = releases()[static_cast<int>(engine)];
  if (f) f();
}

}  // namespace

void set_cache_release(EngineCache engine, std::function<void()> release) {
  releases()[static_cast<int>(engine)] = std::move(release);
}

void release_reproject_cache() { run(EngineCache::Reproject); }
void release_halo_cache() { run(EngineCache::Halo); }
void release_zonal_cache() { run(EngineCache::Zonal); }
void release_temporal_cache() { run(EngineCache::Temporal); }

void release_all_gpu_caches() {
  release_reproject_cache();
  release_halo_cache();
  release_zonal_cache();
  release_temporal_cache();
  shared_pinned_arena().release();
}

}  // namespace kestrel
