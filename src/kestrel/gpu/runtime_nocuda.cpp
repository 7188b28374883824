// Builds without a CUDA compiler: the cuda backend exists only to say why it cannot run.
#include <stdexcept>

#include "kestrel/gpu/runtime_backends.hpp"

namespace kestrel::device {

bool cuda_device_usable(std::string& reason) {
  reason = "kestrel was built without CUDA";
  return false;
}

Runtime& cuda_runtime() { throw std::runtime_error("kestrel was built without CUDA"); }

}  // namespace kestrel::device
