// The cuda entry point of a build without the CUDA compiler. The runtime never selects the cuda
// backend in such a build; reaching this means a caller bypassed it, so fail loudly.
#include <stdexcept>

#include "kestrel/neighbourhood/terrain.hpp"

namespace kestrel::cuda {

void launch_terrain(const float*, float*, int32_t, int32_t, int32_t, int32_t, uint32_t, float, float, float, float,
                    bool, int32_t, uint64_t, device::Stream) {
  throw std::runtime_error("kestrel was built without CUDA");
}

}  // namespace kestrel::cuda
