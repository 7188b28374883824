/*
 * Checks GLCM launch arguments and hands them to the cuda or cpu kernel, whichever backend is
 * active. launch_glcm_avg_divide later scales the accumulated feature planes by 1/direction_count.
 */
#include "kestrel/neighbourhood/glcm.hpp"

#include <stdexcept>

#include "kestrel/neighbourhood/glcm_math.hpp"
#include "kestrel/neighbourhood/texture_params.hpp"

namespace kestrel {

// The build fails unless the feature enum's count equals kGlcmFeatureCount, so the bands written
// per pixel match the band table.
static_assert(kGlcmFeatureTotal == kGlcmFeatureCount, "the feature code and the band table disagree");

void launch_glcm(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                 int32_t out_height, int32_t window, int32_t levels, float val_min, float val_max, int32_t dx,
                 int32_t dy, uint64_t band_stride, bool log_scale, device::Stream stream) {
  // An empty output returns before any buffer check, so null pointers pass in that case.
  if (out_width <= 0 || out_height <= 0) return;
  if (in == nullptr || out == nullptr) throw std::invalid_argument("launch_glcm: null buffer");
  // in_height may exceed out_height by the context rows, and the cpu kernel takes half of the
  // excess as the context above each output row.
  if (in_width <= 0 || in_height < out_height) {
    throw std::invalid_argument("launch_glcm: the input must cover the output rows");
  }
  // Levels are stored in bytes and the per-pixel scratch holds 128 of them; counts index tables
  // sized for the largest window.
  if (levels < 2 || levels > kGlcmMaxLevels) throw std::invalid_argument("launch_glcm: levels out of range");
  if (window < 1 || window > kGlcmMaxWindow) throw std::invalid_argument("launch_glcm: window out of range");
  // Each of the 18 planes needs out_width·out_height floats: a 100 × 50 output needs a stride of
  // at least 5000.
  if (band_stride < static_cast<uint64_t>(out_width) * static_cast<uint64_t>(out_height)) {
    throw std::invalid_argument("launch_glcm: band stride smaller than a plane");
  }
  if (device::active_backend() == device::Backend::Cuda) {
    cuda::launch_glcm(in, out, in_width, in_height, out_width, out_height, window, levels, val_min, val_max, dx, dy,
                      band_stride, log_scale, stream);
  } else {
    cpu::launch_glcm(in, out, in_width, in_height, out_width, out_height, window, levels, val_min, val_max, dx, dy,
                     band_stride, log_scale, stream);
  }
}

void launch_glcm_avg_divide(float* out, uint64_t n, int32_t band_count, int32_t direction_count,
                            device::Stream stream) {
  // Zero pixels or no bands return before the null check.
  if (n == 0 || band_count < 1) return;
  if (out == nullptr) throw std::invalid_argument("launch_glcm_avg_divide: out is null");
  if (direction_count < 1) throw std::invalid_argument("launch_glcm_avg_divide: direction count must be positive");
  if (device::active_backend() == device::Backend::Cuda) {
    cuda::launch_glcm_avg_divide(out, n, band_count, direction_count, stream);
  } else {
    cpu::launch_glcm_avg_divide(out, n, band_count, direction_count, stream);
  }
}

}  // namespace kestrel
