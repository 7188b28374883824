/*
 * Allocates and frees the GPU staging of one worker: input planes laid back to back in mapped
 * page-locked memory, one output plane, optional span records, a device copy of the plane pointer
 * table and a stream. create_worker_set_in_arena carves the host blocks from a PinnedArena, sized
 * in advance by worker_set_arena_bytes with the same rounding, while create_worker_set allocates
 * its own blocks with host_alloc. Both forms go through map_planes, which derives each plane's
 * host and device pointers from host_in. release_worker_set frees the host blocks only when the
 * set owns them, and always ends in release_arena_worker_set for the table and the stream.
 */
#include "kestrel/gpu/worker_set.hpp"

#include <cstring>

#include "kestrel/geometry/span_row.hpp"

namespace kestrel {
namespace {

constexpr uint64_t kArenaAlignment = 256;

// Rounds v up to a multiple of m, for example round_up(1000, 256) = 1024.
uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

void map_planes(GpuWorkerSet& set, uint64_t plane_bytes, int32_t band_count) {
  auto& rt = device::runtime();
  // Plane k starts k * stride bytes after host_in: with plane_bytes 1000 the stride is 1008, so
  // plane 2 starts at byte 2016.
  const uint64_t stride = plane_stride(plane_bytes);
  set.host_planes.assign(band_count, nullptr);
  set.dev_planes.assign(band_count, nullptr);
  for (int32_t k = 0; k < band_count; ++k) {
    set.host_planes[k] = reinterpret_cast<float*>(reinterpret_cast<char*>(set.host_in) + k * stride);
    void* dev = nullptr;
    // Each host plane gets its device alias, so kernels read the mapped host memory directly and
    // need no copy.
    check_cuda(rt.host_get_device_pointer(&dev, set.host_planes[k], 0));
    set.dev_planes[k] = static_cast<const float*>(dev);
  }
  void* dev_out = nullptr;
  check_cuda(rt.host_get_device_pointer(&dev_out, set.host_out, 0));
  set.dev_out = static_cast<float*>(dev_out);

  void* table = nullptr;
  // The table is an ordinary device allocation holding the device plane pointers, copied once
  // here; kernels index bands through it.
  check_cuda(rt.malloc(&table, sizeof(float*) * band_count));
  set.dev_plane_table = static_cast<const float**>(table);
  check_cuda(rt.memcpy(table, set.dev_planes.data(), sizeof(float*) * band_count, device::CopyKind::HostToDevice));
}

void map_spans(GpuWorkerSet& set) {
  void* dev = nullptr;
  check_cuda(device::runtime().host_get_device_pointer(&dev, set.host_spans, 0));
  set.dev_spans = static_cast<GpuSpanRow*>(dev);
}

}  // namespace

// Keeps every plane offset a multiple of 16 bytes.
uint64_t plane_stride(uint64_t plane_bytes) { return round_up(plane_bytes, 16); }

uint64_t worker_set_arena_bytes(uint64_t plane_bytes, int32_t band_count, int32_t span_rows) {
  // Mirrors the allocations of create_worker_set_in_arena, each rounded to kArenaAlignment:
  // plane_bytes 1000 with 3 bands gives inputs 3024 to 3072 and output 1000 to 1024, 4096 bytes
  // without spans.
  uint64_t bytes = round_up(plane_stride(plane_bytes) * band_count, kArenaAlignment);
  bytes += round_up(plane_bytes, kArenaAlignment);
  if (span_rows > 0) bytes += round_up(uint64_t(span_rows) * sizeof(GpuSpanRow), kArenaAlignment);
  return bytes;
}

void create_worker_set_in_arena(GpuWorkerSet& set, PinnedArena& arena, uint64_t plane_bytes, int32_t band_count,
                                int32_t span_rows) {
  const uint64_t in_bytes = plane_stride(plane_bytes) * band_count;
  set.in_arena = true;
  set.host_in = static_cast<float*>(arena.allocate(in_bytes, kArenaAlignment));
  // Zeroing covers the whole input block, including the padding between planes.
  if (set.host_in) std::memset(set.host_in, 0, in_bytes);
  set.host_out = static_cast<float*>(arena.allocate(plane_bytes, kArenaAlignment));
  if (set.host_out) std::memset(set.host_out, 0, plane_bytes);
  map_planes(set, plane_bytes, band_count);
  if (span_rows > 0) {
    const uint64_t span_bytes = uint64_t(span_rows) * sizeof(GpuSpanRow);
    set.host_spans = static_cast<GpuSpanRow*>(arena.allocate(span_bytes, kArenaAlignment));
    std::memset(set.host_spans, 0, span_bytes);
    map_spans(set);
  }
  // An existing stream is kept; one is created only when the set has none.
  if (!set.stream) check_cuda(device::runtime().stream_create(&set.stream));
}

void create_worker_set(GpuWorkerSet& set, uint64_t plane_bytes, int32_t band_count, int32_t span_rows) {
  auto& rt = device::runtime();
  const uint64_t in_bytes = plane_stride(plane_bytes) * band_count;
  set.in_arena = false;
  void* block = nullptr;
  // The input block is mapped and write-combined because the host only writes it. The output block
  // below is mapped only, since the host reads it back.
  check_cuda(rt.host_alloc(&block, in_bytes, device::kHostAllocMapped | device::kHostAllocWriteCombined));
  set.host_in = static_cast<float*>(block);
  if (set.host_in) std::memset(set.host_in, 0, in_bytes);
  block = nullptr;
  check_cuda(rt.host_alloc(&block, plane_bytes, device::kHostAllocMapped));
  set.host_out = static_cast<float*>(block);
  map_planes(set, plane_bytes, band_count);
  if (span_rows > 0) {
    const uint64_t span_bytes = uint64_t(span_rows) * sizeof(GpuSpanRow);
    block = nullptr;
    check_cuda(rt.host_alloc(&block, span_bytes, device::kHostAllocMapped));
    set.host_spans = static_cast<GpuSpanRow*>(block);
    std::memset(set.host_spans, 0, span_bytes);
    map_spans(set);
  }
  // This form always creates a fresh stream.
  check_cuda(rt.stream_create(&set.stream));
}

void release_worker_set(GpuWorkerSet& set) {
  auto& rt = device::runtime();
  // The reprojection textures, arrays and device buffers are released only when the pinned
  // reprojection block exists.
  if (set.reproject_pinned) {
    rt.free_host(set.reproject_pinned);
    for (auto t : set.reproject_textures) rt.destroy_texture_object(t);
    for (auto a : set.reproject_arrays) rt.free_array(a);
    set.reproject_textures.clear();
    set.reproject_arrays.clear();
    for (auto& p : set.reproject_dev) {
      rt.free(p);
      p = nullptr;
    }
    set.reproject_pinned = nullptr;
  }
  // halo_in_dev is the device view of halo_in, so it is only cleared, not freed separately.
  rt.free_host(set.halo_in);
  rt.free(set.halo_out_dev);
  set.halo_in = set.halo_in_dev = set.halo_out_dev = nullptr;
  set.halo_in_bytes = 0;
  set.halo_bands = 0;
  set.halo_out_pixels = 0;

  rt.free_host(set.zonal_pinned);
  set.zonal_pinned = nullptr;
  set.zonal_pinned_bytes = 0;
  for (auto& p : set.zonal_dev) {
    rt.free(p);
    p = nullptr;
  }
  set.zonal_count = 0;

  for (auto& p : set.temporal_dev) {
    rt.free(p);
    p = nullptr;
  }
  set.temporal_cached_count = 0;
  set.temporal_cached_key = 0;

  // Host blocks taken from an arena belong to the arena; here only their pointers are reset.
  if (!set.in_arena) {
    rt.free_host(set.host_in);
    rt.free_host(set.host_out);
    rt.free_host(set.host_spans);
  }
  set.host_in = set.host_out = set.dev_out = nullptr;
  set.host_spans = set.dev_spans = nullptr;
  set.host_planes.clear();
  set.dev_planes.clear();
  // Both forms end here, which frees the plane table and destroys the stream.
  release_arena_worker_set(set);
}

void release_arena_worker_set(GpuWorkerSet& set) {
  auto& rt = device::runtime();
  rt.free(const_cast<float**>(set.dev_plane_table));
  set.dev_plane_table = nullptr;
  if (set.stream) rt.stream_destroy(set.stream);
  set.stream = nullptr;
}

}  // namespace kestrel
