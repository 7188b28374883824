#pragma once
// One execution at a time: the host budget, the shared arena and the engine caches are
// process-wide. Every execution holds this lock from set-up to tear-down.
#include <mutex>

namespace kestrel {

std::unique_lock<std::mutex> acquire_engine();

}  // namespace kestrel
