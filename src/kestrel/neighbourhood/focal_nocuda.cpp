// The cuda entry point of a build without the CUDA compiler. The runtime never selects the cuda
// backend in such a build; reaching it means a caller bypassed the runtime, so fail loudly.
#include <stdexcept>

#include "kestrel/neighbourhood/focal.hpp"

namespace kestrel::cuda {

void launch_focal(const float*, float*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, bool, int32_t,
                  int32_t, device::Stream) {
  throw std::runtime_error("kestrel was built without CUDA");
}

}  // namespace kestrel::cuda
