/*
 * Validates a terrain-metric request and passes it to the CUDA or CPU implementation according to
 * the active backend.
 */
#include "kestrel/neighbourhood/terrain.hpp"

#include <bitset>
#include <stdexcept>

#include "kestrel/neighbourhood/terrain_math.hpp"

namespace kestrel {

void launch_terrain(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                    int32_t out_height, uint32_t metric_mask, float cell_x, float cell_y, float azimuth_rad,
                    float altitude_rad, bool zevenbergen, int32_t unit, uint64_t band_stride, device::Stream stream) {
  if (out_width < 0 || out_height < 0) throw std::invalid_argument("launch_terrain: negative output size");
  if ((metric_mask & ~kTerrainAllMetrics) != 0) throw std::invalid_argument("launch_terrain: unknown metric bits");
  // An empty output or an empty metric mask returns before the null-buffer check, so such calls
  // may pass null buffers.
  if (out_width == 0 || out_height == 0 || metric_mask == 0) return;
  if (in == nullptr || out == nullptr) throw std::invalid_argument("launch_terrain: null buffer");
  // The input must have at least out_height rows; the header's layout expects out_height + 2.
  if (in_width <= 0 || in_height < out_height) {
    throw std::invalid_argument("launch_terrain: the input must cover the output rows");
  }
  const uint64_t plane = static_cast<uint64_t>(out_width) * static_cast<uint64_t>(out_height);
  // The stride matters only when two or more metric bits are set; e.g. a 100 × 50 output then
  // needs band_stride of at least 5000 floats.
  if (std::bitset<32>(metric_mask).count() > 1 && band_stride < plane) {
    throw std::invalid_argument("launch_terrain: band stride is smaller than one output plane");
  }
  if (device::active_backend() == device::Backend::Cuda) {
    cuda::launch_terrain(in, out, in_width, in_height, out_width, out_height, metric_mask, cell_x, cell_y, azimuth_rad,
                         altitude_rad, zevenbergen, unit, band_stride, stream);
  } else {
    cpu::launch_terrain(in, out, in_width, in_height, out_width, out_height, metric_mask, cell_x, cell_y, azimuth_rad,
                        altitude_rad, zevenbergen, unit, band_stride, stream);
  }
}

}  // namespace kestrel
