// The cuda backend of the device runtime: a thin layer over the CUDA runtime library.
#include <cuda_runtime.h>

#include "kestrel/gpu/runtime_backends.hpp"

namespace kestrel::device {
namespace {

// CopyKind's values 0 to 4 equal cudaMemcpyKind's HostToHost through Default, so a plain cast
// converts them.
cudaMemcpyKind to_cuda(CopyKind kind) { return static_cast<cudaMemcpyKind>(static_cast<int>(kind)); }
// A Stream is the cudaStream_t itself, and a null one is CUDA's default stream.
cudaStream_t to_cuda(Stream s) { return static_cast<cudaStream_t>(s); }

class CudaRuntime final : public Runtime {
 public:
  const char* name() const override { return "cuda"; }

  // Both outputs are written even when the query fails, in which case they hold 0; the CUDA error
  // code is returned as the status.
  Status mem_get_info(uint64_t* free_bytes, uint64_t* total_bytes) override {
    size_t f = 0, t = 0;
    cudaError_t e = cudaMemGetInfo(&f, &t);
    if (free_bytes) *free_bytes = f;
    if (total_bytes) *total_bytes = t;
    return e;
  }
  // HostAllocFlags uses CUDA's values, so the arena's Mapped|WriteCombined request reaches
  // cudaHostAlloc unchanged.
  Status host_alloc(void** ptr, uint64_t bytes, unsigned flags) override { return cudaHostAlloc(ptr, bytes, flags); }
  Status host_get_device_pointer(void** device_ptr, void* host_ptr, unsigned flags) override {
    return cudaHostGetDevicePointer(device_ptr, host_ptr, flags);
  }
  Status free_host(void* ptr) override { return cudaFreeHost(ptr); }
  Status malloc(void** ptr, uint64_t bytes) override { return cudaMalloc(ptr, bytes); }
  Status free(void* ptr) override { return cudaFree(ptr); }
  Status memcpy(void* dst, const void* src, uint64_t bytes, CopyKind kind) override {
    return cudaMemcpy(dst, src, bytes, to_cuda(kind));
  }
  Status memcpy_async(void* dst, const void* src, uint64_t bytes, CopyKind kind, Stream stream) override {
    return cudaMemcpyAsync(dst, src, bytes, to_cuda(kind), to_cuda(stream));
  }
  Status memset(void* dst, int value, uint64_t bytes) override { return cudaMemset(dst, value, bytes); }
  Status memset_async(void* dst, int value, uint64_t bytes, Stream stream) override {
    return cudaMemsetAsync(dst, value, bytes, to_cuda(stream));
  }
  // The handle is written even when creation fails.
  Status stream_create(Stream* stream) override {
    cudaStream_t s = nullptr;
    cudaError_t e = cudaStreamCreate(&s);
    *stream = s;
    return e;
  }
  Status stream_synchronize(Stream stream) override { return cudaStreamSynchronize(to_cuda(stream)); }
  Status stream_destroy(Stream stream) override { return cudaStreamDestroy(to_cuda(stream)); }

  // The channel description is one 32-bit float per element, the single-channel float32 layout
  // that the Runtime interface specifies.
  Status malloc_array(ArrayHandle* array, int32_t width, int32_t height) override {
    cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    cudaArray_t a = nullptr;
    cudaError_t e = cudaMallocArray(&a, &desc, width, height);
    *array = a;
    return e;
  }
  Status memcpy_2d_to_array_async(ArrayHandle array, const float* src, uint64_t src_pitch_bytes, int32_t width,
                                  int32_t height, CopyKind kind, Stream stream) override {
    // CUDA takes the row width in bytes, hence sizeof(float)*width; the copy starts at the array's
    // origin (0, 0).
    return cudaMemcpy2DToArrayAsync(static_cast<cudaArray_t>(array), 0, 0, src, src_pitch_bytes,
                                    sizeof(float) * width, height, to_cuda(kind), to_cuda(stream));
  }
  // Clamp addressing on both axes, unnormalised coordinates and element-type reads give the
  // sampling the Runtime interface promises; the filter is the only choice left to the caller.
  Status create_texture_object(TextureObject* texture, ArrayHandle array, TextureFilter filter) override {
    cudaResourceDesc res{};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = static_cast<cudaArray_t>(array);
    cudaTextureDesc tex{};
    tex.addressMode[0] = cudaAddressModeClamp;
    tex.addressMode[1] = cudaAddressModeClamp;
    tex.filterMode = filter == TextureFilter::Linear ? cudaFilterModeLinear : cudaFilterModePoint;
    tex.readMode = cudaReadModeElementType;
    tex.normalizedCoords = 0;
    cudaTextureObject_t t = 0;
    cudaError_t e = cudaCreateTextureObject(&t, &res, &tex, nullptr);
    *texture = t;
    return e;
  }
  Status destroy_texture_object(TextureObject texture) override { return cudaDestroyTextureObject(texture); }
  Status free_array(ArrayHandle array) override { return cudaFreeArray(static_cast<cudaArray_t>(array)); }

  // Status values are cudaError_t codes, so CUDA's own message table applies.
  const char* error_string(Status status) const override {
    return cudaGetErrorString(static_cast<cudaError_t>(status));
  }
};

}  // namespace

// Only device 0 is examined, and the result is false with a reason at the first check that fails.
bool cuda_device_usable(std::string& reason) {
  int count = 0;
  cudaError_t e = cudaGetDeviceCount(&count);
  if (e != cudaSuccess) {
    reason = cudaGetErrorString(e);
    cudaGetLastError();  // clear the sticky status of the failed probe
    return false;
  }
  if (count < 1) {
    reason = "no CUDA device found";
    return false;
  }
  // Zero-copy staging needs mapped page-locked memory.
  int can_map = 0;
  // If this query fails, can_map stays 0 and the device is reported unusable.
  cudaDeviceGetAttribute(&can_map, cudaDevAttrCanMapHostMemory, 0);
  if (!can_map) {
    reason = "device 0 cannot map page-locked host memory";
    return false;
  }
  return true;
}

// One instance per process, made on first use.
Runtime& cuda_runtime() {
  static CudaRuntime instance;
  return instance;
}

}  // namespace kestrel::device
