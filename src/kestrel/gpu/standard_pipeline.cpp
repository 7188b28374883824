/*
 * Runs a raster-algebra plan over a whole source in horizontal chunks. standard_chunk_layout picks
 * the rows per chunk from the host and device budgets. run_standard_pipeline sizes the shared
 * pinned arena for one worker set per OpenMP thread and opens one dataset per thread. Each thread
 * then reads a chunk into its set's host planes, launches the algebra and the optional clip mask
 * on its set's stream, synchronises, and passes the output rows to the output band and the sinks.
 * The first failure stops further chunks and is rethrown after the parallel region.
 */
#include "kestrel/gpu/standard_pipeline.hpp"

#include <cpl_progress.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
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
#include "kestrel/gpu/worker_set.hpp"

namespace kestrel {
namespace {

uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

// Worker sets made in the shared arena; their plane tables and streams go back on every path.
struct ArenaSets {
  std::vector<GpuWorkerSet> sets;
  // Runs on normal exit and on unwinding alike, so an exception during setup or in the loop still
  // releases every set in the vector.
  ~ArenaSets() {
    for (auto& s : sets) release_arena_worker_set(s);
  }
};

// One thread's view of the source: its own dataset and a band handle per slot.
struct ThreadSource {
  // Each thread reads through its own dataset, so no GDAL handle is used by two threads at once.
  DatasetPtr dataset;
  std::vector<GDALRasterBand*> bands;
};

}  // namespace

ChunkLayout standard_chunk_layout(int32_t width, int32_t height, int32_t block_height, int32_t bands, int32_t threads,
                                  uint64_t host_budget, uint64_t device_budget, bool remote) {
  // The largest int32_t. It stands for "no limit" when threads or width are zero, and bounds the
  // final row count so that it fits the layout's int32_t.
  constexpr uint64_t kUnlimited = 2147483647;
  const uint64_t W = static_cast<uint64_t>(std::max(width, 0));
  const uint64_t H = static_cast<uint64_t>(std::max(height, 0));
  const uint64_t T = static_cast<uint64_t>(std::max(threads, 0));
  const uint64_t bh = static_cast<uint64_t>(std::max(block_height, 1));
  const uint64_t B = static_cast<uint64_t>(std::max(bands, 0));

  // Per thread, a host row costs B input planes plus one output plane of W floats at 4 bytes each;
  // on the device, a row costs one W-float plane per thread.
  const uint64_t host_rows = (T > 0 && W > 0) ? host_budget / (T * (B + 1) * W * 4) : kUnlimited;
  const uint64_t device_rows = (T > 0 && W > 0) ? device_budget / (T * W * 4) : kUnlimited;
  const uint64_t cap = std::max(std::min(host_rows, device_rows), bh);
  // The largest multiple of the block height not above cap, but never less than one block.
  const uint64_t largest_fit = std::max(bh, bh * (cap / bh));

  uint64_t rows;
  if (remote) {
    rows = largest_fit;
  } else {
    // Worked example: W=1000, H=10000, T=4, bh=256, B=2, with both budgets at 1e9 bytes, gives
    // host_rows 20833, device_rows 62500, cap 20833 and largest_fit 20736. Here two_per_thread is
    // 1250, rounded up to 1280, which yields 8 chunks, the last of them 1040 rows.
    const uint64_t two_per_thread = T > 0 ? (H + 2 * T - 1) / (2 * T) : H;
    rows = round_up(std::max<uint64_t>(two_per_thread, 1), bh);
    if (rows > cap) rows = largest_fit;
  }
  // A height below one block still gets one block-high chunk (H=100 with bh=256 gives 256 rows and
  // 1 chunk); H=0 gives 0 chunks.
  rows = std::max(bh, std::min(rows, H));
  rows = std::min<uint64_t>(rows, kUnlimited);
  ChunkLayout layout;
  layout.rows_per_chunk = static_cast<int32_t>(rows);
  layout.chunks = rows > 0 ? static_cast<int32_t>((H + rows - 1) / rows) : 0;
  return layout;
}

void run_standard_pipeline(const std::string& path, ExecPlan& plan, bool verbose) {
  if (plan.has_reproject) {
    throw std::runtime_error("reproject() cannot be executed yet: reprojection is not built in this version.");
  }
  GDALAllRegister();
  // Only one engine keeps GPU caches at a time, so the others' caches are dropped before this run
  // allocates.
  release_reproject_cache();
  release_halo_cache();
  release_temporal_cache();
  release_zonal_cache();
  refresh_host_ram_budget();
  PinnedArena& arena = shared_pinned_arena();
  // Slices from the previous run are abandoned; reserve below keeps the block when it is already
  // large enough.
  arena.reset();

  auto& rt = device::runtime();
  const int32_t T = std::max(1, omp_get_max_threads());
  const SourceInfo source = read_source_info(path);
  const bool interleaved = source.interleave == "PIXEL";
  const int32_t W = source.width;
  const int32_t H = source.height;
  const int32_t B = static_cast<int32_t>(plan.band_list.size());

  uint64_t free_device = 0, total_device = 0;
  check_cuda(rt.mem_get_info(&free_device, &total_device));
  const uint64_t device_budget = static_cast<uint64_t>(0.8 * static_cast<double>(free_device));

  const ChunkLayout layout =
      standard_chunk_layout(W, H, source.block_height, B, T, host_ram_budget.load(), device_budget, false);
  const int32_t L = layout.rows_per_chunk;
  const int32_t chunks = layout.chunks;
  // One plane's bytes for a full chunk; a shorter last chunk uses only the front of each plane.
  const uint64_t P = static_cast<uint64_t>(W) * static_cast<uint64_t>(L) * sizeof(float);
  // Span buffers are sized only when the plan clips.
  const int32_t span_rows = plan.has_clip ? L : 0;

  // All T worker sets share one block, so a run pins memory at most once.
  arena.reserve(static_cast<uint64_t>(T) * worker_set_arena_bytes(P, B, span_rows));
  ArenaSets workers;
  workers.sets.resize(T);
  for (auto& set : workers.sets) create_worker_set_in_arena(set, arena, P, B, span_rows);

  std::vector<ThreadSource> sources(T);
  for (auto& s : sources) {
    s.dataset = open_dataset(path);
    if (!s.dataset) throw std::runtime_error("Open failed: " + path);
    // GDAL band numbers start at 1, while plan.band_list starts at 0.
    for (int32_t k = 0; k < B; ++k) s.bands.push_back(s.dataset->GetRasterBand(plan.band_list[k] + 1));
  }

  const DeviceProgram program(plan.program);
  std::vector<int> band_map(B);
  for (int32_t k = 0; k < B; ++k) band_map[k] = plan.band_list[k] + 1;

  if (verbose) GDALTermProgress(0.0, nullptr, nullptr);
  FirstError failure;
  std::atomic<int32_t> done{0};

#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num();
    GpuWorkerSet& set = workers.sets[t];
    ThreadSource& src = sources[t];
#pragma omp for schedule(dynamic, 1)
    for (int32_t c = 0; c < chunks; ++c) {
      // An OpenMP for loop cannot break, so after a failure the remaining iterations are skipped
      // one by one.
      if (failure.stopped()) continue;
      try {
        const int32_t row0 = c * L;
        // The last chunk may be shorter: with H=10000 and L=1280, chunk 7 starts at row 8960 and
        // has 1040 rows.
        const int32_t rows = std::min(L, H - row0);
        const uint64_t n = static_cast<uint64_t>(W) * static_cast<uint64_t>(rows);

        src.dataset->AdviseRead(0, row0, W, rows, W, rows, GDT_Float32, B, nullptr, nullptr);
        // For a single call to read every band, the planes must sit at equal spacing; the spacing
        // is taken as the byte distance from plane 0 to plane 1, and it is 0 when there is only
        // one plane.
        if (interleaved && B > 0) {
          // Straight into the planes: GDAL de-interleaves as it converts, so no staging copy.
          const GSpacing band_space =
              reinterpret_cast<char*>(set.host_planes.size() > 1 ? set.host_planes[1] : set.host_planes[0]) -
              reinterpret_cast<char*>(set.host_planes[0]);
          // The cleared length runs from the first plane's start to the end of the last plane's n
          // values: with band_space 8192, B=3 and n=1000 it is 20384 bytes.
          std::memset(set.host_in, 0, band_space * (B - 1) + n * sizeof(float));
          (void)src.dataset->RasterIO(GF_Read, 0, row0, W, rows, set.host_planes[0], W, rows, GDT_Float32, B,
                                      band_map.data(), sizeof(float), GSpacing(W) * sizeof(float), band_space,
                                      nullptr);
        } else {
          // Any other layout takes one read per band, each into that band's own plane.
          for (int32_t k = 0; k < B; ++k) {
            (void)src.bands[k]->RasterIO(GF_Read, 0, row0, W, rows, set.host_planes[k], W, rows, GDT_Float32, 0, 0,
                                         nullptr);
          }
        }
        if (plan.has_clip && set.host_spans) fill_chunk_spans(plan.clip_mask, row0, rows, set.host_spans);

        // Both launches are queued on the set's stream, so set.host_out must not be used until the
        // synchronise below returns.
        launch_raster_algebra(program.data(), program.count(), set.dev_plane_table, set.dev_out,
                              n, set.stream);
        if (plan.has_clip && set.dev_spans) launch_apply_mask(set.dev_out, n, W, set.dev_spans, set.stream);
        check_cuda(rt.stream_synchronize(set.stream));

        // All threads share one output band, so writes go through a named critical section; chunks
        // may arrive in any order.
        if (plan.output_band) {
#pragma omp critical(gdal_write)
          {
            (void)plan.output_band->RasterIO(GF_Write, 0, row0, W, rows, set.host_out, W, rows, GDT_Float32, 0, 0,
                                             nullptr);
          }
        }
        // The sinks run outside any critical section, so several threads may call them at once and
        // in any chunk order.
        if (plan.queue_sink) plan.queue_sink(W, rows, set.host_out, row0);
        if (plan.memory_sink) plan.memory_sink(W, rows, set.host_out, row0);

        if (verbose) {
          // The atomic count keeps the reported fraction rising even though chunks finish out of
          // order.
          const int32_t finished = ++done;
#pragma omp critical(progress_report)
          GDALTermProgress(static_cast<double>(finished) / chunks, nullptr, nullptr);
        }
      } catch (...) {
        failure.capture();
      }
    }
  }
  // The exception is rethrown on the calling thread after all workers have joined, so the final
  // progress report happens only on success.
  failure.rethrow();
  if (verbose) GDALTermProgress(1.0, nullptr, nullptr);
}

}  // namespace kestrel
