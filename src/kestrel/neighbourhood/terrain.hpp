#pragma once
// Terrain metrics of each pixel's 3 × 3 window. The input carries one row of context above and
// below the output rows (in_height = out_height + 2); every requested metric (bits of
// TerrainMetric) goes to its own output plane, `band_stride` floats apart, in bit order.
#include <cstdint>

#include "kestrel/gpu/runtime.hpp"

namespace kestrel {

void launch_terrain(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                    int32_t out_height, uint32_t metric_mask, float cell_x, float cell_y, float azimuth_rad,
                    float altitude_rad, bool zevenbergen, int32_t unit, uint64_t band_stride, device::Stream stream);

namespace cpu {
void launch_terrain(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                    int32_t out_height, uint32_t metric_mask, float cell_x, float cell_y, float azimuth_rad,
                    float altitude_rad, bool zevenbergen, int32_t unit, uint64_t band_stride, device::Stream stream);
}
namespace cuda {
void launch_terrain(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                    int32_t out_height, uint32_t metric_mask, float cell_x, float cell_y, float azimuth_rad,
                    float altitude_rad, bool zevenbergen, int32_t unit, uint64_t band_stride, device::Stream stream);
}

}  // namespace kestrel
