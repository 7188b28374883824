// The cuda entry points of a build without the CUDA compiler. The runtime never selects the cuda
// backend in such a build; reaching these means a caller bypassed it, so fail loudly.
#include <stdexcept>

#include "kestrel/neighbourhood/glcm.hpp"

namespace kestrel::cuda {

void launch_glcm(const float*, float*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, float, float, int32_t,
                 int32_t, uint64_t, bool, device::Stream) {
  throw std::runtime_error("kestrel was built without CUDA");
}

void launch_glcm_avg_divide(float*, uint64_t, int32_t, int32_t, device::Stream) {
  throw std::runtime_error("kestrel was built without CUDA");
}

}  // namespace kestrel::cuda
