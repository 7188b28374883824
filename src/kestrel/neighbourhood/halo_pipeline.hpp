#pragma once
// Neighbourhood operations (focal, terrain, texture) over the source in strips of rows, each
// padded with context rows (the halo) above and below.
#include <cstdint>
#include <string>

#include "kestrel/engine/plan.hpp"

namespace kestrel {

// Rows of context a strip needs on each side for the plan's neighbourhood operation.
int32_t halo_rows(const ExecPlan& plan);

// Rows per strip: whole block rows, growing while both budgets allow.
int32_t halo_rows_per_strip(int32_t width, int32_t height, int32_t block_height, int32_t halo, int32_t bands,
                            int32_t threads, uint64_t host_budget, uint64_t gpu_budget);

void run_halo_pipeline(const std::string& path, ExecPlan& plan, bool verbose);

}  // namespace kestrel
