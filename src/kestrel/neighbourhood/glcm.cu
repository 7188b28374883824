// Thread layout of the GLCM kernels; the matrix features are glcm_math.hpp.
//
// One warp per output pixel: its 32 lanes count the window's w² pairs into the warp's own matrix
// with atomics, together with the row, sum and difference projections, and lane 0 computes the
// features. A warp's matrix takes (L² + 4L) words. Up to 4 warps share a block in shared memory;
// fewer when the matrices need more than the device grants a block (the launcher opts in to the
// device's maximum beyond 48 KiB), and none when a single matrix does not fit (128 levels on
// devices with 64 KiB): then a fixed set of warps strides over the pixels with matrices in a
// stream-ordered global scratch block.
#include <cuda_runtime.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kestrel/neighbourhood/glcm.hpp"
#include "kestrel/neighbourhood/glcm_math.hpp"
#include "kestrel/neighbourhood/texture_params.hpp"

namespace kestrel::cuda {
namespace {

constexpr int kWarpsPerBlock = 4;
constexpr int kDefaultSharedBytes = 48 * 1024;
constexpr int kGlobalWarpsPerSm = 16;

__host__ __device__ inline uint32_t words_per_warp(int32_t levels) {
  return static_cast<uint32_t>(levels) * static_cast<uint32_t>(levels) + 4u * static_cast<uint32_t>(levels);
}

void check(cudaError_t status) {
  if (status != cudaSuccess) throw std::runtime_error(std::string("CUDA error: ") + cudaGetErrorString(status));
}

struct GlcmArgs {
  int32_t in_width, in_height, out_width, out_height, window, levels;
  float val_min, inv_range;
  int32_t dx, dy;
  uint64_t band_stride;
  bool log_scale;
};

__device__ __forceinline__ int32_t level_at(const float* __restrict__ in, const GlcmArgs& a, int32_t row, int32_t col) {
  float v = __ldg(in + static_cast<size_t>(row) * a.in_width + col);
  if (a.log_scale) v = glcm_log_transform(v);
  return glcm_quantise(v, a.val_min, a.inv_range, a.levels);
}

// Counts the pairs of pixel (x, y) into `mat` (levels² words) and its projections.
__device__ void count_window(const float* __restrict__ in, const GlcmArgs& a, int32_t x, int32_t y, uint32_t* mat,
                             int32_t lane) {
  const int32_t L = a.levels;
  uint32_t* rows = mat + L * L;
  uint32_t* sums = rows + L;
  uint32_t* diffs = sums + 2 * L;
  const int32_t context = (a.in_height - a.out_height) / 2, half = a.window / 2;
  const int32_t pairs = a.window * a.window;
  for (int32_t t = lane; t < pairs; t += 32) {
    const int32_t row = glcm_clamp(y + context - half + t / a.window, a.in_height - 1);
    const int32_t col = glcm_clamp(x - half + t % a.window, a.in_width - 1);
    const int32_t p = level_at(in, a, row, col);
    const int32_t q = level_at(in, a, glcm_clamp(row + a.dy, a.in_height - 1), glcm_clamp(col + a.dx, a.in_width - 1));
    atomicAdd(&mat[p * L + q], 1u);
    atomicAdd(&mat[q * L + p], 1u);
    atomicAdd(&rows[p], 1u);
    atomicAdd(&rows[q], 1u);
    atomicAdd(&sums[p + q], 2u);
    atomicAdd(&diffs[p > q ? p - q : q - p], 2u);
  }
}

// Warps stride over the output pixels; with `scratch` null each warp's matrix is its slice of the
// block's dynamic shared memory, otherwise its slice of `scratch`.
__global__ void kernel_glcm(const float* __restrict__ in, float* __restrict__ out, GlcmArgs a, uint32_t* scratch) {
  extern __shared__ uint32_t smem_raw[];
  const int32_t lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  const uint32_t words = words_per_warp(a.levels);
  const uint64_t warp_id = static_cast<uint64_t>(blockIdx.x) * (blockDim.x / 32) + warp;
  const uint64_t warp_count = static_cast<uint64_t>(gridDim.x) * (blockDim.x / 32);
  uint32_t* mat = scratch != nullptr ? scratch + warp_id * words : smem_raw + warp * words;
  const uint64_t pixels = static_cast<uint64_t>(a.out_width) * a.out_height;
  for (uint64_t pixel = warp_id; pixel < pixels; pixel += warp_count) {
    const int32_t x = static_cast<int32_t>(pixel % a.out_width), y = static_cast<int32_t>(pixel / a.out_width);
    for (uint32_t k = lane; k < words; k += 32) mat[k] = 0;
    __syncwarp();
    count_window(in, a, x, y, mat, lane);
    __syncwarp();
    if (lane == 0) {
      const int32_t L = a.levels;
      float inverse_rows[kGlcmMaxLevels];
      float f[kGlcmFeatureTotal];
      const GlcmCounts counts{mat + L * L, mat + L * L + L, mat + L * L + 3 * L,
                              2u * static_cast<uint32_t>(a.window) * static_cast<uint32_t>(a.window), L};
      glcm_features<float>(GlcmDenseCells{mat, L}, counts, GlcmCountMath<float>{}, inverse_rows, f);
      float* o = out + static_cast<size_t>(y) * a.out_width + x;
      for (int32_t b = 0; b < kGlcmFeatureTotal; ++b) o[b * a.band_stride] += f[b];
    }
    __syncwarp();  // the matrix is cleared for the next pixel only after lane 0 has read it
  }
}

__global__ void kernel_glcm_avg_divide(float* __restrict__ out, uint64_t n, int32_t band_count, float scale) {
  const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n) return;
  for (int32_t b = 0; b < band_count; ++b) out[b * n + i] *= scale;
}

}  // namespace

void launch_glcm(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                 int32_t out_height, int32_t window, int32_t levels, float val_min, float val_max, int32_t dx,
                 int32_t dy, uint64_t band_stride, bool log_scale, device::Stream stream) {
  const uint64_t pixels = static_cast<uint64_t>(out_width) * static_cast<uint64_t>(out_height);
  if (out_width <= 0 || out_height <= 0) return;
  const float inv_range = glcm_inverse_range(val_min, val_max);
  const GlcmArgs args{in_width, in_height, out_width, out_height, window,      levels,
                      val_min,  inv_range, dx,        dy,         band_stride, log_scale};
  const cudaStream_t s = static_cast<cudaStream_t>(stream);
  int device = 0, shared_limit = 0, sm_count = 0;
  check(cudaGetDevice(&device));
  check(cudaDeviceGetAttribute(&shared_limit, cudaDevAttrMaxSharedMemoryPerBlockOptin, device));
  const uint64_t warp_bytes = static_cast<uint64_t>(words_per_warp(levels)) * sizeof(uint32_t);

  int warps = kWarpsPerBlock;
  while (warps > 1 && warps * warp_bytes > static_cast<uint64_t>(shared_limit)) warps /= 2;
  if (warps * warp_bytes <= static_cast<uint64_t>(shared_limit)) {
    const int shared = static_cast<int>(warps * warp_bytes);
    if (shared > kDefaultSharedBytes) {
      check(cudaFuncSetAttribute(kernel_glcm, cudaFuncAttributeMaxDynamicSharedMemorySize, shared));
    }
    const uint64_t blocks = (pixels + warps - 1) / warps;
    const unsigned grid = static_cast<unsigned>(blocks < INT_MAX ? blocks : INT_MAX);
    kernel_glcm<<<grid, 32 * warps, shared, s>>>(in, out, args, nullptr);
    return;
  }

  check(cudaDeviceGetAttribute(&sm_count, cudaDevAttrMultiProcessorCount, device));
  uint64_t blocks = static_cast<uint64_t>(sm_count) * kGlobalWarpsPerSm / kWarpsPerBlock;
  const uint64_t needed = (pixels + kWarpsPerBlock - 1) / kWarpsPerBlock;
  blocks = blocks < needed ? blocks : needed;
  void* scratch = nullptr;
  check(cudaMallocAsync(&scratch, blocks * kWarpsPerBlock * warp_bytes, s));
  kernel_glcm<<<static_cast<unsigned>(blocks), 32 * kWarpsPerBlock, 0, s>>>(in, out, args,
                                                                            static_cast<uint32_t*>(scratch));
  check(cudaFreeAsync(scratch, s));
}

void launch_glcm_avg_divide(float* out, uint64_t n, int32_t band_count, int32_t direction_count,
                            device::Stream stream) {
  if (n == 0 || band_count < 1) return;
  constexpr unsigned kThreads = 256;
  const float scale = 1.0f / static_cast<float>(direction_count);
  const unsigned grid = static_cast<unsigned>((n + kThreads - 1) / kThreads);
  kernel_glcm_avg_divide<<<grid, kThreads, 0, static_cast<cudaStream_t>(stream)>>>(out, n, band_count, scale);
}

}  // namespace kestrel::cuda
