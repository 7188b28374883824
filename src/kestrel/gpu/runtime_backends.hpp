#pragma once
// The two implementations of the device runtime. Only runtime.cpp (backend selection) and the
// kernels' own backend files include this.
#include <string>

#include "kestrel/gpu/runtime.hpp"

namespace kestrel::device {

Runtime& cpu_runtime();

// Whether a CUDA device can run work here; on failure `reason` says why. Always false, with a
// reason, in builds without CUDA.
bool cuda_device_usable(std::string& reason);
Runtime& cuda_runtime();

// The cpu backend's textures: the array's samples and how to filter them.
struct CpuTexture {
  const float* data;
  int32_t width;
  int32_t height;
  TextureFilter filter;
};
const CpuTexture* cpu_texture(TextureObject texture);

}  // namespace kestrel::device
