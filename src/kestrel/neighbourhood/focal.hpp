#pragma once
// Focal statistics over a strip: the input carries h rows of context above and below the output's
// rows (h = (in_height - out_height) / 2) and the same columns; output pixel (x, y) is input pixel
// (x, y + h).
#include <cstdint>

#include "kestrel/gpu/runtime.hpp"

namespace kestrel {

// clamp_border true: missing neighbours repeat the edge columns, and the context rows (which the
// pipeline fills by repeating the raster's first and last rows) take part as they are.
// clamp_border false: the window holds only pixels inside the raster: columns outside [0, width)
// and input rows outside [valid_row_begin, valid_row_end) are left out, and n counts the rest.
void launch_focal(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                  int32_t out_height, int32_t radius, int32_t stat, int32_t shape, bool clamp_border,
                  int32_t valid_row_begin, int32_t valid_row_end, device::Stream stream);

namespace cpu {
void launch_focal(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                  int32_t out_height, int32_t radius, int32_t stat, int32_t shape, bool clamp_border,
                  int32_t valid_row_begin, int32_t valid_row_end, device::Stream stream);
}
namespace cuda {
void launch_focal(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                  int32_t out_height, int32_t radius, int32_t stat, int32_t shape, bool clamp_border,
                  int32_t valid_row_begin, int32_t valid_row_end, device::Stream stream);
}

}  // namespace kestrel
