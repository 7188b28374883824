// The cuda entry points of a build without the CUDA compiler. The runtime never selects the cuda
// backend in such a build; reaching these means a caller bypassed it, so fail loudly.
#include <stdexcept>

#include "kestrel/algebra/algebra.hpp"

namespace kestrel::cuda {

void launch_raster_algebra(const Instruction*, int32_t, const float* const*, float*, uint64_t, device::Stream) {
  throw std::runtime_error("kestrel was built without CUDA");
}

void launch_apply_mask(float*, uint64_t, int32_t, const GpuSpanRow*, device::Stream) {
  throw std::runtime_error("kestrel was built without CUDA");
}

}  // namespace kestrel::cuda
