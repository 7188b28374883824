#pragma once
// The few operating-system facts the engine needs, behind one portable face (Linux and Windows).
#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::platform {

// Physical memory the system could hand to this process now, in bytes: MemAvailable on Linux,
// lowered to what the process's cgroup memory limit still allows when one is set; ullAvailPhys on
// Windows. Not capped by KESTREL_MEMORY_LIMIT (see memory_budget.hpp).
uint64_t available_physical_memory();
uint64_t total_physical_memory();

// KESTREL_MEMORY_LIMIT in bytes, when set to a positive integer.
std::optional<uint64_t> memory_limit_from_env();

// The system's temporary directory, ending with a path separator.
std::string temp_directory();
uint64_t process_id();

}  // namespace kestrel::platform
