/*
 * Runs a chain into one in-memory raster. It takes the engine, reads the source and plans the
 * chain to learn the output grid and band count, then refuses sizes beyond a share of available
 * memory. It allocates the result and executes the chain into it. Both memory failures become
 * std::runtime_error messages that point to streaming.
 */
#include "kestrel/engine/executors.hpp"

#include <new>
#include <stdexcept>
#include <string>

#include "kestrel/engine/memory_budget.hpp"
#include "kestrel/engine/plan.hpp"
#include "kestrel/gpu/engine_lock.hpp"

namespace kestrel {

RasterResultPtr to_memory(const Chain& chain, bool verbose) {
  EngineGuard engine = acquire_engine();
  const SourceInfo source = read_source_info(chain.path());
  const ExecPlan plan = build_plan(chain.ops(), source);
  const int32_t bands = plan.output_band_count();
  const SourceInfo grid = output_grid(plan, source);

  // Four bytes per float32 sample: 10000 × 10000 × 3 bands gives 1,200,000,000 bytes, reported as
  // 1144 MB.
  const uint64_t required =
      static_cast<uint64_t>(grid.height) * static_cast<uint64_t>(grid.width) * static_cast<uint64_t>(bands) * 4;
  const bool neighbourhood = plan.has_neighbourhood();
  const char* mode = neighbourhood ? "focal/terrain/texture" : "standard";
  // Neighbourhood plans allow the output 8% of available memory, others 70%: with 16 GiB available
  // that is about 1.28 GiB against 11.2 GiB.
  const double fraction = neighbourhood ? 0.08 : 0.7;
  const uint64_t available = static_cast<uint64_t>(static_cast<double>(available_physical_memory()) * fraction);
  if (available < required) {
    throw std::runtime_error("MemoryError: raster requires " + std::to_string(required / 1048576) + " MB but only " +
                             std::to_string(available / 1048576) +
                             " MB is safely available for output allocation (pipeline mode: " + mode +
                             "). Use iter_begin() to stream chunks instead.");
  }

  auto result = std::make_shared<RasterResult>();
  result->width = grid.width;
  result->height = grid.height;
  result->bands = bands;
  result->proj = grid.crs_wkt;
  try {
    // The count is in floats, hence the division by 4.
    result->data.allocate(required / 4);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("MemoryError: raster requires " + std::to_string(required / 1048576) +
                             " MB but allocation failed. Use iter_begin() to stream chunks instead.");
  }
  // The result is filled through its raw pointer; it stays owned by the shared pointer returned
  // below.
  execute_chain(chain, OutputTargets{nullptr, nullptr, result.get(), nullptr}, verbose);
  return result;
}

}  // namespace kestrel
