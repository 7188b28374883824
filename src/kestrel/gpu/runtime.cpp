/*
 * Picks the device runtime once per process, from KESTREL_BACKEND and a probe of the CUDA device,
 * and routes every later call through that choice.
 */
#include "kestrel/gpu/runtime.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kestrel/gpu/runtime_backends.hpp"

namespace kestrel::device {
namespace {

struct Selection {
  Runtime* runtime = nullptr;
  Backend backend = Backend::Cpu;
  std::string error;  // why no runtime could be chosen
};

// An unset variable gives cuda when a device is usable and cpu otherwise, never an error; "cpu"
// skips the probe; "cuda" fails with the probe's reason instead of falling back; any other value
// fails.
Selection select_backend() {
  Selection s;
  const char* forced = std::getenv("KESTREL_BACKEND");
  std::string want = forced ? forced : "";
  std::string reason;
  if (want.empty()) {
    if (cuda_device_usable(reason)) {
      s.runtime = &cuda_runtime();
      s.backend = Backend::Cuda;
    } else {
      s.runtime = &cpu_runtime();
    }
  } else if (want == "cpu") {
    s.runtime = &cpu_runtime();
  } else if (want == "cuda") {
    if (cuda_device_usable(reason)) {
      s.runtime = &cuda_runtime();
      s.backend = Backend::Cuda;
    } else {
      s.error = "KESTREL_BACKEND=cuda, but the cuda backend cannot run here: " + reason;
    }
  } else {
    s.error = "KESTREL_BACKEND must be \"cpu\" or \"cuda\", got \"" + want + "\"";
  }
  return s;
}

const Selection& selection() {
  // Initialised once, even under concurrent first calls. A failed selection is kept, so every
  // later call throws the same message.
  static const Selection s = select_backend();
  if (!s.runtime) throw std::runtime_error(s.error);
  return s;
}

}  // namespace

Runtime& runtime() { return *selection().runtime; }
Backend active_backend() { return selection().backend; }
const char* backend_name() { return active_backend() == Backend::Cuda ? "cuda" : "cpu"; }
bool cuda_built() { return KESTREL_WITH_CUDA != 0; }

}  // namespace kestrel::device

namespace kestrel {

void check_cuda(device::Status status) {
  if (status != device::kSuccess) {
    throw std::runtime_error(std::string("CUDA error: ") + device::runtime().error_string(status));
  }
}

}  // namespace kestrel
