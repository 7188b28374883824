#pragma once
// The device runtime: the handful of operations the pipelines need from a GPU runtime (memory,
// mapped page-locked host memory, copies and fills, streams, 2-D float arrays sampled through
// texture objects, error strings). Two implementations exist: `cuda` (the CUDA runtime) and `cpu`
// (host memory, streams that finish their work at launch, a software texture sampler). One is
// chosen per process; the pipelines above never know which.
#include <cstdint>
#include <string>

namespace kestrel::device {

using Status = int;
constexpr Status kSuccess = 0;

using Stream = void*;          // opaque; never null once created
using ArrayHandle = void*;     // a 2-D float32 array owned by the runtime
using TextureObject = unsigned long long;

enum class CopyKind : int { HostToHost = 0, HostToDevice = 1, DeviceToHost = 2, DeviceToDevice = 3, Default = 4 };

// Page-locked allocation flags, with the values of the CUDA runtime.
enum HostAllocFlags : unsigned {
  kHostAllocDefault = 0,
  kHostAllocPortable = 1,
  kHostAllocMapped = 2,
  kHostAllocWriteCombined = 4,
};

enum class TextureFilter : int { Point = 0, Linear = 1 };

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual const char* name() const = 0;

  virtual Status mem_get_info(uint64_t* free_bytes, uint64_t* total_bytes) = 0;

  virtual Status host_alloc(void** ptr, uint64_t bytes, unsigned flags) = 0;
  virtual Status host_get_device_pointer(void** device_ptr, void* host_ptr, unsigned flags) = 0;
  virtual Status free_host(void* ptr) = 0;
  virtual Status malloc(void** ptr, uint64_t bytes) = 0;
  virtual Status free(void* ptr) = 0;

  virtual Status memcpy(void* dst, const void* src, uint64_t bytes, CopyKind kind) = 0;
  virtual Status memcpy_async(void* dst, const void* src, uint64_t bytes, CopyKind kind, Stream stream) = 0;
  virtual Status memset(void* dst, int value, uint64_t bytes) = 0;
  virtual Status memset_async(void* dst, int value, uint64_t bytes, Stream stream) = 0;

  virtual Status stream_create(Stream* stream) = 0;
  virtual Status stream_synchronize(Stream stream) = 0;
  virtual Status stream_destroy(Stream stream) = 0;

  // Single-channel float32 arrays, sampled with clamp addressing and unnormalised coordinates.
  virtual Status malloc_array(ArrayHandle* array, int32_t width, int32_t height) = 0;
  virtual Status memcpy_2d_to_array_async(ArrayHandle array, const float* src, uint64_t src_pitch_bytes,
                                          int32_t width, int32_t height, CopyKind kind, Stream stream) = 0;
  virtual Status create_texture_object(TextureObject* texture, ArrayHandle array, TextureFilter filter) = 0;
  virtual Status destroy_texture_object(TextureObject texture) = 0;
  virtual Status free_array(ArrayHandle array) = 0;

  virtual const char* error_string(Status status) const = 0;

  // Whether the host may read device memory in place once its stream is synchronised (the cpu
  // backend): pipelines then skip staging copies that only move results to the host.
  virtual bool host_reads_device_memory() const { return false; }
};

enum class Backend { Cpu, Cuda };

// The process's runtime, chosen on first use: KESTREL_BACKEND=cpu|cuda forces one; otherwise cuda
// when it was built and a device answers, else cpu. Throws std::runtime_error when cuda is forced
// but cannot run, or when KESTREL_BACKEND holds anything else.
Runtime& runtime();
Backend active_backend();
const char* backend_name();  // "cpu" or "cuda"

// Whether this build contains the cuda backend (the CUDA compiler was found at build time).
bool cuda_built();

}  // namespace kestrel::device

namespace kestrel {

// Every runtime status the system examines goes through here: a failure raises
// std::runtime_error "CUDA error: " + the runtime's text for the status, on either backend.
void check_cuda(device::Status status);

}  // namespace kestrel
