// Thread layout of the band-algebra and mask kernels; the per-pixel math is algebra_math.hpp.
#include <cuda_runtime.h>

#include <climits>

#include "kestrel/algebra/algebra.hpp"
#include "kestrel/algebra/algebra_math.hpp"

namespace kestrel::cuda {
namespace {

constexpr int kThreadsPerBlock = 256;

// Instructions and the plane table are the same for every thread: read-only cache.
struct FetchInstruction {
  const Instruction* program;
  __device__ Instruction operator()(int32_t k) const {
    const Instruction* ins = program + k;
    return Instruction{__ldg(&ins->opcode), __ldg(&ins->constant), __ldg(&ins->band_slot)};
  }
};

__device__ __forceinline__ const float* plane_of(const float* const* bands, int32_t slot) {
  return reinterpret_cast<const float*>(__ldg(reinterpret_cast<const unsigned long long*>(bands + slot)));
}

// Four consecutive pixels starting at a multiple of 4: one 16-byte load per band.
struct LoadFour {
  const float* const* bands;
  uint64_t pixel;
  __device__ void operator()(int32_t slot, float (&lanes)[4]) const {
    const float4 v = __ldg(reinterpret_cast<const float4*>(plane_of(bands, slot) + pixel));
    lanes[0] = v.x;
    lanes[1] = v.y;
    lanes[2] = v.z;
    lanes[3] = v.w;
  }
};

struct LoadOne {
  const float* const* bands;
  uint64_t pixel;
  __device__ void operator()(int32_t slot, float (&lanes)[1]) const { lanes[0] = __ldg(plane_of(bands, slot) + pixel); }
};

}  // namespace

// Each thread evaluates groups of four pixels (grid-stride), then at most one of the n % 4
// pixels past the last full group.
__global__ void __launch_bounds__(kThreadsPerBlock)
    kernel_raster_algebra(const Instruction* __restrict__ program, int32_t count, const float* const* __restrict__ bands,
                          float* __restrict__ out, uint64_t n) {
  const uint64_t t = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const uint64_t stride = 4ull * blockDim.x * gridDim.x;
  const FetchInstruction fetch{program};
  for (uint64_t p = 4 * t; p + 3 < n; p += stride) {
    float r[4];
    algebra_evaluate<4>(count, fetch, LoadFour{bands, p}, r);
    *reinterpret_cast<float4*>(out + p) = make_float4(r[0], r[1], r[2], r[3]);
  }
  const uint64_t q = t + (n & ~3ull);
  if (q < n) {
    float r[1];
    algebra_evaluate<1>(count, fetch, LoadOne{bands, q}, r);
    out[q] = r[0];
  }
}

__global__ void __launch_bounds__(kThreadsPerBlock)
    kernel_apply_mask(float* __restrict__ data, uint64_t n, int32_t width, const GpuSpanRow* __restrict__ spans) {
  const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const uint64_t row = i / static_cast<uint64_t>(width);
  const int32_t col = static_cast<int32_t>(i % static_cast<uint64_t>(width));
  data[i] = mask_multiply(column_in_spans(spans[row], col), data[i]);
}

void launch_raster_algebra(const Instruction* program, int32_t count, const float* const* bands, float* out,
                           uint64_t n, device::Stream stream) {
  if (n == 0) return;
  // The kernel strides over the grid, so a grid capped at the launch limit still covers every pixel.
  const uint64_t blocks = ((n + 3) / 4 + kThreadsPerBlock - 1) / kThreadsPerBlock;
  const unsigned grid = static_cast<unsigned>(blocks < INT_MAX ? blocks : INT_MAX);
  kernel_raster_algebra<<<grid, kThreadsPerBlock, 0, static_cast<cudaStream_t>(stream)>>>(program, count, bands,
                                                                                           out, n);
}

void launch_apply_mask(float* data, uint64_t n, int32_t width, const GpuSpanRow* spans, device::Stream stream) {
  if (n == 0 || spans == nullptr) return;
  const unsigned grid = static_cast<unsigned>((n + kThreadsPerBlock - 1) / kThreadsPerBlock);
  kernel_apply_mask<<<grid, kThreadsPerBlock, 0, static_cast<cudaStream_t>(stream)>>>(data, n, width, spans);
}

}  // namespace kestrel::cuda
