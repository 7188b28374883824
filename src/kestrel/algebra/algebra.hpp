#pragma once
// The band-algebra and polygon-mask kernels. kestrel::launch_* check their arguments and hand the
// work to the active backend; kestrel::cpu:: and kestrel::cuda:: hold each backend's launcher.
#include <cstdint>

#include "kestrel/algebra/instruction.hpp"
#include "kestrel/geometry/span_row.hpp"
#include "kestrel/gpu/runtime.hpp"

namespace kestrel {

// Evaluates `program` for every pixel: out[i] = result for pixel i; bands[k] is the plane of band
// slot k (the slot an OP_LOAD names). Planes hold n floats each. The result is the bottom stack
// entry after the last instruction, 0 for an empty stack. Returns without waiting on the cuda
// backend (program, the plane table and the planes are device memory there, each plane 16-byte
// aligned); runs to completion on the calling thread on cpu (host memory).
void launch_raster_algebra(const Instruction* program, int32_t count, const float* const* bands, float* out,
                           uint64_t n, device::Stream stream);

// data[i] *= (column of i inside one of its row's spans) ? 1.0f : 0.0f. Pixel i lies in row
// i / width; spans holds one GpuSpanRow per row of the chunk. Nothing happens when n is 0 or
// spans is null.
void launch_apply_mask(float* data, uint64_t n, int32_t width, const GpuSpanRow* spans, device::Stream stream);

namespace cpu {
void launch_raster_algebra(const Instruction* program, int32_t count, const float* const* bands, float* out,
                           uint64_t n, device::Stream stream);
void launch_apply_mask(float* data, uint64_t n, int32_t width, const GpuSpanRow* spans, device::Stream stream);
}  // namespace cpu

namespace cuda {
void launch_raster_algebra(const Instruction* program, int32_t count, const float* const* bands, float* out,
                           uint64_t n, device::Stream stream);
void launch_apply_mask(float* data, uint64_t n, int32_t width, const GpuSpanRow* spans, device::Stream stream);
}  // namespace cuda

}  // namespace kestrel
