#pragma once
// Band algebra (and the clip mask) over the whole source, chunk by chunk on several threads.
#include <cstdint>
#include <string>

#include "kestrel/engine/plan.hpp"

namespace kestrel {

struct ChunkLayout {
  int32_t rows_per_chunk;
  int32_t chunks;
};

// Rows per chunk: whole block rows; two chunks per thread for local sources, as large as memory
// allows for remote ones; never more than the budgets allow, never less than one block row.
ChunkLayout standard_chunk_layout(int32_t width, int32_t height, int32_t block_height, int32_t bands, int32_t threads,
                                  uint64_t host_budget, uint64_t device_budget, bool remote);

void run_standard_pipeline(const std::string& path, ExecPlan& plan, bool verbose);

}  // namespace kestrel
