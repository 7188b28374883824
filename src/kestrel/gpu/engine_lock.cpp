#include "kestrel/gpu/engine_lock.hpp"

namespace kestrel {

namespace {
std::mutex& engine_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::unique_lock<std::mutex> acquire_engine() { return std::unique_lock<std::mutex>(engine_mutex()); }

}  // namespace kestrel
