#pragma once
// GLCM texture: for every output pixel, the symmetric co-occurrence matrix of its window (side
// `window`, odd) for the pixel offset (dx, dy), and its 18 features. The input carries window / 2
// rows of context above and below the output rows. Features are ADDED to the 18 output planes
// (`band_stride` floats apart), so the four directions accumulate onto cleared planes and
// launch_glcm_avg_divide turns the sum into the mean.
#include <cstdint>

#include "kestrel/gpu/runtime.hpp"

namespace kestrel {

void launch_glcm(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                 int32_t out_height, int32_t window, int32_t levels, float val_min, float val_max, int32_t dx,
                 int32_t dy, uint64_t band_stride, bool log_scale, device::Stream stream);
void launch_glcm_avg_divide(float* out, uint64_t n, int32_t band_count, int32_t direction_count,
                            device::Stream stream);

namespace cpu {
void launch_glcm(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                 int32_t out_height, int32_t window, int32_t levels, float val_min, float val_max, int32_t dx,
                 int32_t dy, uint64_t band_stride, bool log_scale, device::Stream stream);
void launch_glcm_avg_divide(float* out, uint64_t n, int32_t band_count, int32_t direction_count,
                            device::Stream stream);
}
namespace cuda {
void launch_glcm(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                 int32_t out_height, int32_t window, int32_t levels, float val_min, float val_max, int32_t dx,
                 int32_t dy, uint64_t band_stride, bool log_scale, device::Stream stream);
void launch_glcm_avg_divide(float* out, uint64_t n, int32_t band_count, int32_t direction_count,
                            device::Stream stream);
}

}  // namespace kestrel
