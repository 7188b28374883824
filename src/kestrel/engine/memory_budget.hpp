#pragma once
// The process-wide host-memory budget that pipelines size their buffers from.
#include <atomic>
#include <cstdint>

namespace kestrel {

// 0.9 × the available physical memory, as last refreshed.
extern std::atomic<uint64_t> host_ram_budget;

// Refreshed at import and at the start of every pipeline run.
void refresh_host_ram_budget();

// Available physical memory now, capped by KESTREL_MEMORY_LIMIT when that is set, so that users can
// bound a run's memory and tests can force small chunks.
uint64_t available_physical_memory();

}  // namespace kestrel
