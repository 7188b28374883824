#pragma once
// The GPU resources of one pipeline worker thread. A pipeline creates one set per worker before
// its parallel region; each thread uses only its own set.
#include <cstdint>
#include <vector>

#include "kestrel/gpu/pinned_arena.hpp"
#include "kestrel/gpu/runtime.hpp"

namespace kestrel {

struct GpuSpanRow;

struct GpuWorkerSet {
  // Core: input planes (one per band slot, 16-byte aligned, back to back) and the output plane, all
  // mapped page-locked host memory that kernels read and write in place.
  float* host_in = nullptr;
  std::vector<float*> host_planes;
  std::vector<const float*> dev_planes;
  float* host_out = nullptr;
  float* dev_out = nullptr;
  const float** dev_plane_table = nullptr;  // dev_planes on the device: the kernels' band table
  GpuSpanRow* host_spans = nullptr;         // one record per chunk row when the run clips
  GpuSpanRow* dev_spans = nullptr;
  device::Stream stream = nullptr;
  bool in_arena = false;  // host blocks belong to an arena, not to the set

  // Reprojection source staging.
  void* reproject_pinned = nullptr;
  std::vector<device::TextureObject> reproject_textures;
  std::vector<device::ArrayHandle> reproject_arrays;
  void* reproject_dev[5] = {};

  // Halo staging: the padded input strip (host and device view) and the output planes.
  float* halo_in = nullptr;
  float* halo_in_dev = nullptr;
  float* halo_out_dev = nullptr;
  uint64_t halo_in_bytes = 0;
  int32_t halo_bands = 0;
  uint64_t halo_out_pixels = 0;

  // Zonal buffers.
  void* zonal_pinned = nullptr;
  uint64_t zonal_pinned_bytes = 0;
  void* zonal_dev[5] = {};
  int32_t zonal_count = 0;

  // Temporal buffers.
  void* temporal_dev[2] = {};
  int32_t temporal_cached_count = 0;
  uint64_t temporal_cached_key = 0;
};

// Byte distance between two input planes: plane bytes rounded up to 16.
uint64_t plane_stride(uint64_t plane_bytes);

// Arena bytes one set of create_worker_set_in_arena needs, with its alignment padding.
uint64_t worker_set_arena_bytes(uint64_t plane_bytes, int32_t band_count, int32_t span_rows);

// Fills `set` from `arena` (the standard pipeline's form). Throws on exhaustion or a runtime failure.
void create_worker_set_in_arena(GpuWorkerSet& set, PinnedArena& arena, uint64_t plane_bytes, int32_t band_count,
                                int32_t span_rows);

// Fills `set` with page-locked blocks of its own (the other engines' form).
void create_worker_set(GpuWorkerSet& set, uint64_t plane_bytes, int32_t band_count, int32_t span_rows);

// Frees everything the set owns and destroys its stream; every field returns to null or 0.
void release_worker_set(GpuWorkerSet& set);

// Releases what a set made in an arena owns itself: its plane table and its stream.
void release_arena_worker_set(GpuWorkerSet& set);

}  // namespace kestrel
