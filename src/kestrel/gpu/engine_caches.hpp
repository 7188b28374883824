#pragma once
// Only one engine keeps GPU resources cached at a time: each engine, when it starts, releases the
// others' caches. Engines plug their own release function in here when they are built; a release
// with nothing plugged in, or with nothing cached, does nothing.
#include <functional>

namespace kestrel {

enum class EngineCache { Reproject, Halo, Zonal, Temporal };

void set_cache_release(EngineCache engine, std::function<void()> release);

void release_reproject_cache();
void release_halo_cache();
void release_zonal_cache();
void release_temporal_cache();

// Every engine cache and the shared arena's block: what module unload and the tests use.
void release_all_gpu_caches();

}  // namespace kestrel
