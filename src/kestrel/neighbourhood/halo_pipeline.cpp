/*
 * Runs a focal, terrain or texture operation over the source raster in strips of whole rows, each
 * read with halo rows of context above and below and processed on the device by one OpenMP thread.
 * run_halo_pipeline sizes the strips with halo_rows and halo_rows_per_strip, then takes per-thread
 * buffers and streams from a cache kept across runs. Each thread then reads, pads and launches its
 * strips, alternating between two input buffers and two streams by strip parity. Results go to the
 * plan's output band or dataset and to its sinks. The cache is freed through the engine's
 * cache-release hook.
 */
#include "kestrel/neighbourhood/halo_pipeline.hpp"

#include <cpl_progress.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "kestrel/algebra/algebra.hpp"
#include "kestrel/algebra/device_program.hpp"
#include "kestrel/engine/gdal_handles.hpp"
#include "kestrel/engine/memory_budget.hpp"
#include "kestrel/geometry/clip_mask.hpp"
#include "kestrel/gpu/engine_caches.hpp"
#include "kestrel/gpu/parallel_errors.hpp"
#include "kestrel/gpu/pinned_arena.hpp"
#include "kestrel/gpu/runtime.hpp"
#include "kestrel/gpu/standard_pipeline.hpp"
#include "kestrel/gpu/worker_set.hpp"
#include "kestrel/neighbourhood/focal.hpp"
#include "kestrel/neighbourhood/glcm.hpp"
#include "kestrel/neighbourhood/terrain.hpp"

namespace kestrel {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The sizes the cached per-thread resources were built for.
struct HaloCacheKey {
  uint64_t input_bytes = 0;
  int32_t bands = 0;
  int32_t threads = 0;
  uint64_t output_pixels = 0;
  int32_t halo = 0;
  // free_mib is left out of operator==; acquire_threads compares it separately with a 512 MiB
  // tolerance.
  uint64_t free_mib = 0;
  int32_t band_slots = 0;  // source bands read per strip (the algebra's inputs)
  int32_t span_rows = 0;   // clip span records per strip
  bool operator==(const HaloCacheKey& o) const {
    return input_bytes == o.input_bytes && bands == o.bands && threads == o.threads &&
           output_pixels == o.output_pixels && halo == o.halo && band_slots == o.band_slots &&
           span_rows == o.span_rows;
  }
};

// Per thread: a worker set whose input planes take the source bands of a strip and whose halo
// group holds the padded strip and the output planes; a second strip buffer and stream, so that a
// thread reads its next strip while the device still works on the previous one.
struct HaloThread {
  GpuWorkerSet set;
  // in2 is the host side of a mapped, write-combined block and in2_dev its device view; odd strips
  // use them while even strips use set.halo_in.
  float* in2 = nullptr;
  float* in2_dev = nullptr;
  device::Stream stream2 = nullptr;
};

struct HaloCache {
  std::vector<HaloThread> threads;
  HaloCacheKey key;
};

// One process-wide cache; key records the sizes it was built for, and an empty threads vector
// means nothing is held.
HaloCache& cache() {
  static HaloCache c;
  return c;
}

// Frees every thread's worker set, second buffer and second stream and resets the key, so the next
// acquire_threads rebuilds from scratch.
void release_cache() {
  auto& rt = device::runtime();
  HaloCache& c = cache();
  for (HaloThread& t : c.threads) {
    release_worker_set(t.set);
    rt.free_host(t.in2);
    if (t.stream2) rt.stream_destroy(t.stream2);
  }
  c.threads.clear();
  c.key = HaloCacheKey{};
}

void plug_in_release() {
  // The function-local static makes the registration with the Halo cache-release hook happen once,
  // on the first run, even when called from several threads.
  static const bool plugged = [] {
    set_cache_release(EngineCache::Halo, release_cache);
    return true;
  }();
  (void)plugged;
}

// Allocates pinned host memory mapped into the device address space and zeroes it, returning the
// host pointer and placing its device view in *device_view; failures throw through check_cuda.
float* mapped_block(uint64_t bytes, float** device_view) {
  auto& rt = device::runtime();
  void* block = nullptr;
  check_cuda(rt.host_alloc(&block, bytes, device::kHostAllocMapped | device::kHostAllocWriteCombined));
  std::memset(block, 0, bytes);
  void* dev = nullptr;
  check_cuda(rt.host_get_device_pointer(&dev, block, 0));
  *device_view = static_cast<float*>(dev);
  return static_cast<float*>(block);
}

void acquire_threads(const HaloCacheKey& key, uint64_t output_bytes) {
  HaloCache& c = cache();
  // Reuse needs identical sizes and free device memory no more than 512 MiB below the amount at
  // build time; e.g. built at 8000 MiB free, a run seeing 7400 MiB rebuilds while one seeing 7600
  // MiB reuses.
  const bool reuse = !c.threads.empty() && c.key == key && key.free_mib + 512 >= c.key.free_mib;
  if (reuse) return;
  release_cache();
  auto& rt = device::runtime();
  c.threads.resize(key.threads);
  for (HaloThread& t : c.threads) {
    // The set's planes take the strip's source bands; its output plane is one output band.
    create_worker_set(t.set, std::max(key.input_bytes, output_bytes), key.band_slots, key.span_rows);
    t.set.halo_in = mapped_block(key.input_bytes, &t.set.halo_in_dev);
    void* out = nullptr;
    // The output group holds `bands` planes of output_pixels floats each, so plane b starts b *
    // output_pixels floats in.
    check_cuda(rt.malloc(&out, static_cast<uint64_t>(key.bands) * key.output_pixels * sizeof(float)));
    t.set.halo_out_dev = static_cast<float*>(out);
    t.set.halo_in_bytes = key.input_bytes;
    t.set.halo_bands = key.bands;
    t.set.halo_out_pixels = key.output_pixels;
    t.in2 = mapped_block(key.input_bytes, &t.in2_dev);
    check_cuda(rt.stream_create(&t.stream2));
  }
  c.key = key;
}

// Copies buffer row `from` over rows [begin, end) of a row-major buffer of `width` columns.
void repeat_row(float* buffer, int32_t width, int32_t from, int32_t begin, int32_t end) {
  for (int32_t r = begin; r < end; ++r) {
    std::memcpy(buffer + static_cast<size_t>(r) * width, buffer + static_cast<size_t>(from) * width,
                sizeof(float) * width);
  }
}

// The quantisation range of a texture run whose range was not given: the band's own statistics,
// or, when an algebra program feeds the texture, the range of the algebra's result (which the
// band statistics do not describe), found by a pass of the standard pipeline.
void texture_value_range(const std::string& path, const ExecPlan& plan, float& range_min, float& range_max) {
  // Without a band list the first band is used, matching run_halo_pipeline.
  const int32_t first_band = plan.band_list.empty() ? 0 : plan.band_list[0];
  if (plan.program.empty()) {
    DatasetPtr ds = open_dataset(path);
    if (!ds) throw std::runtime_error("Cannot open: " + path);
    GDALRasterBand* band = ds->GetRasterBand(first_band + 1);
    int ok_min = 0, ok_max = 0;
    double mn = band->GetMinimum(&ok_min), mx = band->GetMaximum(&ok_max);
    // Stored minimum and maximum are used when present; otherwise exact statistics are computed
    // (approximation not allowed), and that call's status is ignored.
    if (!ok_min || !ok_max) (void)band->ComputeStatistics(FALSE, &mn, &mx, nullptr, nullptr, nullptr, nullptr);
    range_min = static_cast<float>(mn);
    range_max = static_cast<float>(mx);
    return;
  }
  // The pass gets only the program and band list, and its result reaches this function solely
  // through memory_sink, one chunk per call.
  ExecPlan pass;
  pass.program = plan.program;
  pass.band_list = plan.band_list;
  std::mutex mutex;
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  pass.memory_sink = [&](int32_t width, int32_t rows, const float* data, int32_t) {
    float l = std::numeric_limits<float>::infinity(), h = -l;
    // NaN values fail both comparisons and so never widen the range.
    for (size_t i = 0, n = static_cast<size_t>(width) * rows; i < n; ++i) {
      if (data[i] < l) l = data[i];
      if (data[i] > h) h = data[i];
    }
    std::lock_guard<std::mutex> lock(mutex);
    lo = std::min(lo, l);
    hi = std::max(hi, h);
  };
  run_standard_pipeline(path, pass, false);
  // A bound that stayed infinite, for instance when no chunk arrived, becomes 0.
  range_min = std::isfinite(lo) ? lo : 0.0f;
  range_max = std::isfinite(hi) ? hi : 0.0f;
}

}  // namespace

int32_t halo_rows(const ExecPlan& plan) {
  // Later checks win: texture over terrain over focal, with 1 when none is set; e.g. a texture
  // window of 5 gives 5 / 2 + 1 = 3 rows.
  int32_t halo = 1;
  if (plan.has_focal) halo = plan.focal.radius;
  if (plan.has_terrain) halo = 1;
  // A window's last row pairs with the row below it: one more context row keeps strip edges from
  // clamping that neighbour to the strip instead of reading the raster's next row.
  if (plan.has_texture) halo = plan.texture.window / 2 + 1;
  return halo;
}

int32_t halo_rows_per_strip(int32_t width, int32_t height, int32_t block_height, int32_t halo, int32_t bands,
                            int32_t threads, uint64_t host_budget, uint64_t gpu_budget) {
  const uint64_t W = static_cast<uint64_t>(std::max(width, 0));
  const uint64_t T = static_cast<uint64_t>(std::max(threads, 1));
  const uint64_t bh = static_cast<uint64_t>(std::max(block_height, 1));
  const uint64_t h = static_cast<uint64_t>(std::max(halo, 0));
  const uint64_t B = static_cast<uint64_t>(std::max(bands, 1));
  // The first block row is kept even when it alone exceeds a budget; the budgets only stop growth.
  uint64_t rows = bh;
  // At least two strips per thread where the raster is tall enough, so that every thread has work
  // and a thread's next read overlaps another's computation.
  const uint64_t two_per_thread = (static_cast<uint64_t>(std::max(height, 0)) + 2 * T - 1) / (2 * T);
  // balanced rounds the two-per-thread height up to whole block rows; e.g. height 10000, 4 threads
  // and block 256 give 1250, rounded up to 1280, reached in four growth steps from 256.
  const uint64_t balanced = std::max(bh, (two_per_thread + bh - 1) / bh * bh);
  // A raster shorter than two block rows keeps one block row per strip.
  if (2 * bh <= static_cast<uint64_t>(height)) {
    // Grow by whole block rows while the next size still fits both budgets.
    while (rows + bh <= static_cast<uint64_t>(height)) {
      const uint64_t next = rows + bh;
      if (next > balanced) break;
      if (T * (2 * next + 2 * h) * W * 8 > host_budget) break;
      if (T * (B * next * W + 4 * h * W) * 4 > gpu_budget) break;
      rows = next;
    }
  }
  // Clamped to the raster height, and to 1 when the height is zero or negative.
  return static_cast<int32_t>(std::min<uint64_t>(rows, static_cast<uint64_t>(std::max(height, 1))));
}

void run_halo_pipeline(const std::string& path, ExecPlan& plan, bool verbose) {
  plug_in_release();
  float range_min = plan.texture.val_min, range_max = plan.texture.val_max;
  // The automatic range is computed only for a texture-only plan; otherwise the plan's val_min and
  // val_max are used as given.
  if (plan.has_texture && !plan.has_focal && !plan.has_terrain && plan.texture.auto_range) {
    texture_value_range(path, plan, range_min, range_max);
  }
  GDALAllRegister();
  // Other engine caches and the shared pinned arena are released first so their memory counts as
  // free when the budgets below are measured.
  release_reproject_cache();
  release_temporal_cache();
  release_zonal_cache();
  shared_pinned_arena().release();
  refresh_host_ram_budget();

  auto& rt = device::runtime();
  const SourceInfo source = read_source_info(path);
  const int32_t W = source.width;
  const int32_t H = source.height;
  const int32_t halo = halo_rows(plan);
  const int32_t bands = std::max(1, plan.out_bands);

  uint64_t free_device = 0, total_device = 0;
  check_cuda(rt.mem_get_info(&free_device, &total_device));
  // Both budgets take 80 % of what is currently free on the device or allowed on the host.
  const uint64_t gpu_budget = static_cast<uint64_t>(0.8 * static_cast<double>(free_device));
  const uint64_t free_mib = free_device >> 20;
  int32_t T = std::max(1, omp_get_max_threads());
  const uint64_t host_budget = static_cast<uint64_t>(0.8 * static_cast<double>(host_ram_budget.load()));
  const int32_t rows_per_strip =
      halo_rows_per_strip(W, H, source.block_height, halo, bands, T, host_budget, gpu_budget);
  // Ceiling division; e.g. 1000 rows in strips of 256 gives 4 strips, the last of 232 rows.
  const int32_t strips = rows_per_strip > 0 ? (H + rows_per_strip - 1) / rows_per_strip : 0;
  const uint64_t input_rows = static_cast<uint64_t>(rows_per_strip) + 2 * static_cast<uint64_t>(halo);
  const uint64_t input_bytes = input_rows * W * sizeof(float);
  const uint64_t output_pixels = static_cast<uint64_t>(rows_per_strip) * W;
  // Per-thread device bytes: two padded input strips plus the output planes; T is cut so T of
  // these fit gpu_budget, keeping at least one thread.
  const uint64_t per_thread = 2 * input_bytes + 4 * static_cast<uint64_t>(bands) * output_pixels;
  if (per_thread > 0) T = std::min<int32_t>(T, static_cast<int32_t>(std::max<uint64_t>(1, gpu_budget / per_thread)));

  const bool has_program = !plan.program.empty();
  std::vector<int32_t> band_list = plan.band_list.empty() ? std::vector<int32_t>{0} : plan.band_list;
  // Without a program only the first listed band is read, straight into the strip buffer.
  const int32_t slots = has_program ? static_cast<int32_t>(band_list.size()) : 1;

  HaloCacheKey key;
  key.input_bytes = input_bytes;
  key.bands = bands;
  key.threads = T;
  key.output_pixels = output_pixels;
  key.halo = halo;
  key.free_mib = free_mib;
  key.band_slots = slots;
  // Span records are allocated only when a clip mask is applied.
  key.span_rows = plan.has_clip ? rows_per_strip : 0;
  acquire_threads(key, output_pixels * sizeof(float));
  std::vector<HaloThread>& threads = cache().threads;

  // Each thread gets its own dataset handle, since GDAL handles are not safe to share between
  // threads.
  std::vector<DatasetPtr> datasets(T);
  for (auto& ds : datasets) {
    ds = open_dataset(path);
    if (!ds) throw std::runtime_error("Cannot open: " + path);
  }

  const DeviceProgram program(plan.program);

  const int32_t unit = terrain_unit_code(plan.terrain.unit);
  const bool zevenbergen = terrain_uses_zevenbergen(plan.terrain.method);
  // Sun angles are passed to the kernels in radians.
  const float azimuth = static_cast<float>(kPi * plan.terrain.sun_azimuth / 180.0);
  const float altitude = static_cast<float>(kPi * plan.terrain.sun_altitude / 180.0);

  // When the host can read device memory, results may be handed on straight from the device output
  // without a copy.
  const bool direct_results = rt.host_reads_device_memory();
  if (verbose) GDALTermProgress(0.0, nullptr, nullptr);
  // failure keeps the first exception thrown in any thread; once it is set the remaining strips
  // are skipped, and it is rethrown after every stream is idle.
  FirstError failure;
  std::atomic<int32_t> done{0};

#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num();
    HaloThread& thread = threads[t];
    GpuWorkerSet& set = thread.set;
    GDALDataset* ds = datasets[t].get();
    std::vector<GDALRasterBand*> bands_in;
    // Band pointers come from this thread's own dataset; GDAL band indices are 1-based.
    for (int32_t k = 0; k < slots; ++k) bands_in.push_back(ds->GetRasterBand(band_list[k] + 1));
    std::vector<float> packed;

#pragma omp for schedule(dynamic, 1)
    // Dynamic scheduling hands out one strip at a time, so a thread's next strip need not be
    // adjacent to its last one or of the other parity.
    for (int32_t k = 0; k < strips; ++k) {
      if (failure.stopped()) continue;
      try {
        const int32_t first = k * rows_per_strip;
        const int32_t C = std::min(rows_per_strip, H - first);
        const int32_t in_rows = C + 2 * halo;
        // Even strips use the worker set's buffer and stream, odd strips the thread's second ones;
        // `other` is the stream of the opposite parity.
        const bool even = (k % 2) == 0;
        float* buffer = even ? set.halo_in : thread.in2;
        float* buffer_dev = even ? set.halo_in_dev : thread.in2_dev;
        device::Stream stream = even ? set.stream : thread.stream2;
        device::Stream other = even ? thread.stream2 : set.stream;

        // Worked case with H 1000, 256-row strips and halo 3: strip 0 reads rows 0..258 with pad
        // 3, so buffer rows 0..2 repeat raster row 0; strip 3 (first 768, C 232) reads rows
        // 765..999 with pad 0, and its last 3 of 238 buffer rows repeat row 999.
        const int32_t top = std::max(first - halo, 0);
        const int32_t rows_read = std::min(first + C + halo, H) - top;
        const int32_t pad = halo - (first - top);
        const size_t row_floats = static_cast<size_t>(W);
        if (has_program) {
          // The band planes are shared by both parities: the previous strip's kernels must be done.
          check_cuda(rt.stream_synchronize(other));
          for (int32_t s = 0; s < slots; ++s) {
            // Each plane is zeroed over all in_rows rows before the read, and the status of the
            // read itself is ignored.
            std::memset(set.host_planes[s], 0, sizeof(float) * row_floats * in_rows);
            if (rows_read >= 1) {
              (void)bands_in[s]->RasterIO(GF_Read, 0, top, W, rows_read, set.host_planes[s], W, rows_read,
                                          GDT_Float32, 0, 0, nullptr);
            }
          }
          // The algebra is per pixel, so it runs on the rows read and the edge rows are repeated after.
          if (rows_read >= 1) {
            launch_raster_algebra(program.data(), program.count(), set.dev_plane_table, set.dev_out,
                                  static_cast<uint64_t>(rows_read) * W, stream);
            check_cuda(rt.stream_synchronize(stream));
            // The algebra result is placed after the pad rows of the strip buffer, ready for the
            // edge repetition below.
            std::memcpy(buffer + pad * row_floats, set.host_out, sizeof(float) * row_floats * rows_read);
          }
        } else {
          std::memset(buffer, 0, sizeof(float) * row_floats * in_rows);
          if (rows_read >= 1) {
            (void)bands_in[0]->RasterIO(GF_Read, 0, top, W, rows_read, buffer + pad * row_floats, W, rows_read,
                                        GDT_Float32, 0, 0, nullptr);
          }
        }
        // Edge rows outside the raster copy the nearest row that was read instead of staying zero.
        if (rows_read >= 1) {
          repeat_row(buffer, W, pad, 0, pad);
          repeat_row(buffer, W, pad + rows_read - 1, pad + rows_read, in_rows);
        }
        // Both parities write the same device output planes and host_out, so the opposite stream's
        // previous strip must finish before this strip's kernels start.
        check_cuda(rt.stream_synchronize(other));

        float* out = set.halo_out_dev;
        const uint64_t plane = output_pixels;  // floats between output bands
        if (plan.has_focal) {
          // valid_begin..valid_end are the buffer rows that hold raster data rather than repeated
          // edges; in the example above strip 0 gets 3..262 and strip 3 gets 0..235.
          const int32_t valid_begin = std::max(0, halo - first);
          const int32_t valid_end = std::min(in_rows, H - first + halo);
          launch_focal(buffer_dev, out, W, in_rows, W, C, plan.focal.radius, plan.focal.stat, plan.focal.shape,
                       plan.focal.clamp_border, valid_begin, valid_end, stream);
        } else if (plan.has_terrain) {
          launch_terrain(buffer_dev, out, W, in_rows, W, C, plan.terrain.metric_mask, plan.terrain.cell_x,
                         plan.terrain.cell_y, azimuth, altitude, zevenbergen, unit, plane, stream);
        } else {
          check_cuda(rt.memset_async(out, 0, static_cast<uint64_t>(bands) * plane * sizeof(float), stream));
          static const int32_t kDx[4] = {1, 1, 0, -1};
          static const int32_t kDy[4] = {0, 1, 1, 1};
          const TextureParams& tx = plan.texture;
          // Offsets (1,0), (1,1), (0,1) and (-1,1); without averaging, direction d fills its own
          // group of 18 planes starting 18 * d planes in, while with averaging all four target the
          // zeroed first 18, which launch_glcm_avg_divide then processes with a direction count of
          // 4.
          for (int32_t d = 0; d < 4; ++d) {
            float* target = tx.average ? out : out + static_cast<uint64_t>(d) * 18 * plane;
            launch_glcm(buffer_dev, target, W, in_rows, W, C, tx.window, tx.levels, range_min, range_max, kDx[d],
                        kDy[d], plane, tx.log_scale, stream);
          }
          if (tx.average) launch_glcm_avg_divide(out, plane, 18, 4, stream);
        }
        if (plan.has_clip && set.host_spans) {
          // The stream is drained before the host rewrites this strip's span records, then one
          // mask launch runs per output band over its C rows.
          check_cuda(rt.stream_synchronize(stream));
          fill_chunk_spans(plan.clip_mask, first, C, set.host_spans);
          for (int32_t b = 0; b < bands; ++b) {
            launch_apply_mask(out + static_cast<uint64_t>(b) * plane, static_cast<uint64_t>(C) * W, W, set.dev_spans,
                              stream);
          }
        }

        const uint64_t strip_pixels = static_cast<uint64_t>(C) * W;
        check_cuda(rt.stream_synchronize(stream));
        // The strip's bands, band-sequential with C rows each, readable on the host.
        const float* result = nullptr;
        // The device output is usable directly only when its bands sit as packed: a single band,
        // or a full strip, where the plane spacing equals C rows.
        if (direct_results && (bands == 1 || C == rows_per_strip)) {
          result = out;
        } else if (bands == 1) {
          check_cuda(rt.memcpy(set.host_out, out, strip_pixels * sizeof(float), device::CopyKind::DeviceToHost));
          result = set.host_out;
        } else {
          // Planes are output_pixels apart; a short last strip is packed to C rows per band.
          packed.resize(static_cast<size_t>(bands) * strip_pixels);
          for (int32_t b = 0; b < bands; ++b) {
            check_cuda(rt.memcpy(packed.data() + b * strip_pixels, out + static_cast<uint64_t>(b) * plane,
                                 strip_pixels * sizeof(float), device::CopyKind::DeviceToHost));
          }
          result = packed.data();
        }
        // GDAL writes are serialised across threads by the gdal_write critical section; a single
        // output band receives only the first band of result.
        if (plan.output_band || plan.output_dataset) {
#pragma omp critical(gdal_write)
          {
            if (plan.output_band) {
              (void)plan.output_band->RasterIO(GF_Write, 0, first, W, C, const_cast<float*>(result), W, C,
                                               GDT_Float32, 0, 0, nullptr);
            } else {
              for (int32_t b = 0; b < bands; ++b) {
                (void)plan.output_dataset->GetRasterBand(b + 1)->RasterIO(
                    GF_Write, 0, first, W, C, const_cast<float*>(result) + b * strip_pixels, W, C, GDT_Float32, 0, 0,
                    nullptr);
              }
            }
          }
        }
        // Sinks get the width, row count, band-sequential data and first row of the strip, and are
        // called from worker threads, possibly concurrently.
        if (plan.queue_sink) plan.queue_sink(W, C, result, first);
        if (plan.memory_sink) plan.memory_sink(W, C, result, first);

        if (verbose) {
          // The atomic counter gives each finished strip a distinct count, and the critical
          // section keeps progress output from interleaving.
          const int32_t finished = ++done;
#pragma omp critical(progress_report)
          GDALTermProgress(static_cast<double>(finished) / strips, nullptr, nullptr);
        }
      } catch (...) {
        failure.capture();
      }
    }
  }
  // Every stream is drained before an error is rethrown, so no kernel still uses the cached
  // buffers after this function leaves.
  for (HaloThread& thread : threads) {
    rt.stream_synchronize(thread.set.stream);
    rt.stream_synchronize(thread.stream2);
  }
  failure.rethrow();
  if (verbose) GDALTermProgress(1.0, nullptr, nullptr);
}

}  // namespace kestrel
