/*
 * Checks the arguments of the band-algebra and mask launchers, then hands each call to the cpu or
 * cuda launcher, whichever backend is active.
 */
#include "kestrel/algebra/algebra.hpp"

#include <stdexcept>

namespace kestrel {

void launch_raster_algebra(const Instruction* program, int32_t count, const float* const* bands, float* out,
                           uint64_t n, device::Stream stream) {
  if (n == 0) return;
  if (out == nullptr) throw std::invalid_argument("launch_raster_algebra: out is null");
  // An empty program (count 0) may have a null pointer; the backends then fill out with 0.
  if (count > 0 && program == nullptr) throw std::invalid_argument("launch_raster_algebra: program is null");
  if (device::active_backend() == device::Backend::Cuda) {
    cuda::launch_raster_algebra(program, count, bands, out, n, stream);
  } else {
    cpu::launch_raster_algebra(program, count, bands, out, n, stream);
  }
}

void launch_apply_mask(float* data, uint64_t n, int32_t width, const GpuSpanRow* spans, device::Stream stream) {
  // A null spans table means no mask, so this returns before data is checked, even when data is
  // null.
  if (n == 0 || spans == nullptr) return;
  if (data == nullptr) throw std::invalid_argument("launch_apply_mask: data is null");
  if (width <= 0) throw std::invalid_argument("launch_apply_mask: width must be positive");
  if (device::active_backend() == device::Backend::Cuda) {
    cuda::launch_apply_mask(data, n, width, spans, stream);
  } else {
    cpu::launch_apply_mask(data, n, width, spans, stream);
  }
}

}  // namespace kestrel
