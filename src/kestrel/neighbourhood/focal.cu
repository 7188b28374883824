// Thread layout of the focal kernels: one thread per output pixel; the per-pixel rules are
// focal_math.hpp. The common radii read their windows from a shared-memory tile; the others, and
// every window that leaves out the pixels outside the raster (clamp_border false), read the input
// directly.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstddef>

#include "kestrel/neighbourhood/focal.hpp"
#include "kestrel/neighbourhood/focal_math.hpp"

namespace kestrel::cuda {
namespace {

constexpr int kBlockW = 32;
constexpr int kBlockH = 8;

__device__ __forceinline__ int clamp_index(int v, int lo, int hi) { return max(min(v, hi), lo); }

}  // namespace

// Every statistic but the radius-1 median. `visit(f)` calls f(value) for each value of the window;
// the histogram median visits the window a second time.
template <class Visit>
__device__ __forceinline__ float window_statistic(int stat, Visit visit) {
  FocalAccumulator acc;
  visit([&](float v) { acc.add(v); });
  if (stat != FOCAL_MEDIAN) return focal_result(stat, acc);
  const float range = acc.mx - acc.mn;
  if (focal_flat(range)) return acc.mn;
  FocalHistogram hist;
  hist.clear();
  visit([&](float v) { hist.add(v, acc.mn, range); });
  return hist.median(acc.n, acc.mn, range);
}

// Tiled kernel for radius R: the block's (BW + 2R) x (BH + 2R) input pixels, edges repeated, are
// staged once in shared memory.
template <int R, int BW, int BH>
__global__ void __launch_bounds__(BW* BH)
    kernel_focal(const float* __restrict__ in, float* __restrict__ out, int32_t in_width, int32_t in_height,
                 int32_t out_width, int32_t out_height, int32_t stat, int32_t shape) {
  extern __shared__ float tile[];
  constexpr int TW = BW + 2 * R;
  constexpr int TH = BH + 2 * R;
  const int x = BW * blockIdx.x + threadIdx.x;
  const int y = BH * blockIdx.y + threadIdx.y;
  const int h = (in_height - out_height) / 2;
  for (int i = BW * threadIdx.y + threadIdx.x; i < TW * TH; i += BW * BH) {
    const int col = clamp_index(BW * static_cast<int>(blockIdx.x) - R + i % TW, 0, in_width - 1);
    const int row = clamp_index(BH * static_cast<int>(blockIdx.y) + h - R + i / TW, 0, in_height - 1);
    tile[i] = __ldg(in + static_cast<size_t>(row) * in_width + col);
  }
  __syncthreads();
  if (x >= out_width || y >= out_height) return;

  const float* win = tile + threadIdx.y * TW + threadIdx.x;  // the window's top-left corner
  float result;
  if (R == 1 && stat == FOCAL_MEDIAN) {
    result = focal_median9(win[0], win[1], win[2], win[TW], win[TW + 1], win[TW + 2], win[2 * TW], win[2 * TW + 1],
                           win[2 * TW + 2]);
  } else {
    result = window_statistic(stat, [&](auto f) {
#pragma unroll(R <= 3 ? 2 * R + 1 : 1)
      for (int dy = -R; dy <= R; ++dy) {
#pragma unroll
        for (int dx = -R; dx <= R; ++dx)
          if (focal_in_window(dx, dy, R, shape)) f(win[(dy + R) * TW + dx + R]);
      }
    });
  }
  out[static_cast<size_t>(y) * out_width + x] = result;
}

// Any radius, read straight from the input. With clamp_border false the window holds only the
// pixels inside the raster: columns 0 .. in_width - 1 and input rows valid_begin .. valid_end - 1.
__global__ void __launch_bounds__(kBlockW* kBlockH)
    kernel_focal_generic(const float* __restrict__ in, float* __restrict__ out, int32_t in_width, int32_t in_height,
                         int32_t out_width, int32_t out_height, int32_t radius, int32_t stat, int32_t shape,
                         bool clamp_border, int32_t valid_begin, int32_t valid_end) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= out_width || y >= out_height) return;
  const int h = (in_height - out_height) / 2;

  // Calls f(value, slot) for each window pixel that counts; slot numbers the full square row-major.
  auto visit = [&](int r_max, bool whole_square, auto f) {
    for (int dy = -r_max; dy <= r_max; ++dy) {
      int row = y + h + dy;
      if (clamp_border)
        row = clamp_index(row, 0, in_height - 1);
      else if (row < valid_begin || row >= valid_end)
        continue;
      for (int dx = -r_max; dx <= r_max; ++dx) {
        if (!whole_square && !focal_in_window(dx, dy, r_max, shape)) continue;
        int col = x + dx;
        if (clamp_border)
          col = clamp_index(col, 0, in_width - 1);
        else if (col < 0 || col >= in_width)
          continue;
        f(__ldg(in + static_cast<size_t>(row) * in_width + col), (dy + r_max) * (2 * r_max + 1) + dx + r_max);
      }
    }
  };

  float result;
  if (radius == 1 && stat == FOCAL_MEDIAN) {
    float v[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t present = 0;
    visit(1, true, [&](float value, int slot) {
      v[slot] = value;
      present |= 1u << slot;
    });
    result = present == 0x1ffu ? focal_median9(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8])
                               : focal_median9_partial(v, present);
  } else {
    result = window_statistic(stat, [&](auto f) { visit(radius, false, [&](float value, int) { f(value); }); });
  }
  out[static_cast<size_t>(y) * out_width + x] = result;
}

namespace {

template <int R>
void launch_tiled(dim3 grid, dim3 block, cudaStream_t stream, const float* in, float* out, int32_t in_width,
                  int32_t in_height, int32_t out_width, int32_t out_height, int32_t stat, int32_t shape) {
  const size_t shared = sizeof(float) * (kBlockW + 2 * R) * (kBlockH + 2 * R);
  kernel_focal<R, kBlockW, kBlockH>
      <<<grid, block, shared, stream>>>(in, out, in_width, in_height, out_width, out_height, stat, shape);
}

}  // namespace

void launch_focal(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                  int32_t out_height, int32_t radius, int32_t stat, int32_t shape, bool clamp_border,
                  int32_t valid_row_begin, int32_t valid_row_end, device::Stream stream) {
  if (out_width <= 0 || out_height <= 0) return;
  const dim3 block(kBlockW, kBlockH, 1);
  const dim3 grid((out_width + kBlockW - 1) / kBlockW, (out_height + kBlockH - 1) / kBlockH, 1);
  auto* s = static_cast<cudaStream_t>(stream);
  if (clamp_border) {
    switch (radius) {
      case 1:
        return launch_tiled<1>(grid, block, s, in, out, in_width, in_height, out_width, out_height, stat, shape);
      case 2:
        return launch_tiled<2>(grid, block, s, in, out, in_width, in_height, out_width, out_height, stat, shape);
      case 3:
        return launch_tiled<3>(grid, block, s, in, out, in_width, in_height, out_width, out_height, stat, shape);
      case 5:
        return launch_tiled<5>(grid, block, s, in, out, in_width, in_height, out_width, out_height, stat, shape);
      case 7:
        return launch_tiled<7>(grid, block, s, in, out, in_width, in_height, out_width, out_height, stat, shape);
      case 10:
        return launch_tiled<10>(grid, block, s, in, out, in_width, in_height, out_width, out_height, stat, shape);
      case 15:
        return launch_tiled<15>(grid, block, s, in, out, in_width, in_height, out_width, out_height, stat, shape);
      default:
        break;
    }
  }
  const int32_t valid_begin = std::clamp(valid_row_begin, 0, in_height);
  const int32_t valid_end = std::clamp(valid_row_end, 0, in_height);
  kernel_focal_generic<<<grid, block, 0, s>>>(in, out, in_width, in_height, out_width, out_height, radius, stat, shape,
                                              clamp_border, valid_begin, valid_end);
}

}  // namespace kestrel::cuda
