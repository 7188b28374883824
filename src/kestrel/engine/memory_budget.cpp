/*
 * Caps the platform's available memory by the environment limit, and stores 0.9 of that figure in
 * the atomic budget the pipelines read.
 */
#include "kestrel/engine/memory_budget.hpp"

#include <algorithm>

#include "kestrel/engine/platform.hpp"

namespace kestrel {

std::atomic<uint64_t> host_ram_budget{0};

uint64_t available_physical_memory() {
  uint64_t available = platform::available_physical_memory();
  // The smaller figure wins: 32 GiB available with a 4 GiB limit gives 4 GiB, and a budget of 3.6
  // GiB.
  if (auto limit = platform::memory_limit_from_env()) available = std::min(available, *limit);
  return available;
}

void refresh_host_ram_budget() {
  host_ram_budget = static_cast<uint64_t>(0.9 * static_cast<double>(available_physical_memory()));
}

}  // namespace kestrel
