// Thread layout of the terrain kernel; the per-pixel math is terrain_math.hpp.
//
// One thread per output pixel in 32 × 16 blocks. The block's windows overlap, so it first stages
// the 34 × 18 input values they cover in shared memory (columns clamped to the input, rows clamped
// to the strip's context rows), then every thread computes all requested metrics of its window in
// one pass and writes each to its own plane.
#include <cuda_runtime.h>

#include "kestrel/neighbourhood/terrain.hpp"
#include "kestrel/neighbourhood/terrain_math.hpp"

namespace kestrel::cuda {
namespace {

constexpr int kBlockX = 32;
constexpr int kBlockY = 16;
constexpr int kTileX = kBlockX + 2;
constexpr int kTileY = kBlockY + 2;

__device__ __forceinline__ int clamp_index(int v, int hi) { return min(max(v, 0), hi); }

}  // namespace

__global__ void __launch_bounds__(kBlockX* kBlockY)
    kernel_terrain(const float* __restrict__ in, float* __restrict__ out, int32_t in_width, int32_t in_height,
                   int32_t out_width, int32_t out_height, uint32_t metric_mask, float cell_x, float cell_y,
                   float azimuth, float altitude, bool zevenbergen, int32_t unit, uint64_t band_stride) {
  __shared__ float tile[kTileY][kTileX];
  const int tx = threadIdx.x;
  const int ty = threadIdx.y;
  const int x = kBlockX * blockIdx.x + tx;
  const int y = kBlockY * blockIdx.y + ty;
  const int context = (in_height - out_height) / 2;

  const int col0 = kBlockX * blockIdx.x - 1;
  const int row0 = kBlockY * blockIdx.y + context - 1;
  for (int i = kBlockX * ty + tx; i < kTileX * kTileY; i += kBlockX * kBlockY) {
    const int r = i / kTileX;
    const int c = i - r * kTileX;
    const int col = clamp_index(col0 + c, in_width - 1);
    const int row = clamp_index(row0 + r, in_height - 1);
    tile[r][c] = __ldg(in + static_cast<int64_t>(row) * in_width + col);
  }
  __syncthreads();
  if (x >= out_width || y >= out_height) return;

  const TerrainWindow w{tile[ty][tx],     tile[ty][tx + 1],     tile[ty][tx + 2],
                        tile[ty + 1][tx], tile[ty + 1][tx + 1], tile[ty + 1][tx + 2],
                        tile[ty + 2][tx], tile[ty + 2][tx + 1], tile[ty + 2][tx + 2]};
  const TerrainConstants k = terrain_constants(cell_x, cell_y, azimuth, altitude, zevenbergen, unit);
  float* const pixel = out + static_cast<uint64_t>(y) * out_width + x;
  terrain_pixel(w, metric_mask, k, [pixel, band_stride](uint32_t band, float v) { pixel[band * band_stride] = v; });
}

void launch_terrain(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                    int32_t out_height, uint32_t metric_mask, float cell_x, float cell_y, float azimuth_rad,
                    float altitude_rad, bool zevenbergen, int32_t unit, uint64_t band_stride, device::Stream stream) {
  if (out_width <= 0 || out_height <= 0) return;
  const dim3 block(kBlockX, kBlockY, 1);
  const dim3 grid((out_width + kBlockX - 1) / kBlockX, (out_height + kBlockY - 1) / kBlockY, 1);
  kernel_terrain<<<grid, block, 0, static_cast<cudaStream_t>(stream)>>>(
      in, out, in_width, in_height, out_width, out_height, metric_mask, cell_x, cell_y, azimuth_rad, altitude_rad,
      zevenbergen, unit, band_stride);
}

}  // namespace kestrel::cuda
