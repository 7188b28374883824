// The cpu backend of the device runtime. "Device" memory is host memory (256-byte aligned, so the
// kernels' wide loads line up) and a device pointer is the host pointer; streams finish their work
// at launch, so synchronising one only confirms that it exists.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kestrel/engine/memory_budget.hpp"
#include "kestrel/engine/platform.hpp"
#include "kestrel/gpu/runtime_backends.hpp"

namespace kestrel::device {
namespace {

// Status codes keep the numbers and texts of the CUDA runtime, so messages read the same on both.
constexpr Status kInvalidValue = 1;
constexpr Status kMemoryAllocation = 2;
constexpr Status kInvalidResourceHandle = 400;

// Every allocation is rounded up to a multiple of this, because std::aligned_alloc requires the
// size to be a multiple of the alignment.
constexpr uint64_t kAlignment = 256;
// stream_create sets it and stream_destroy clears it before freeing the record; valid_stream
// accepts only records that carry it.
constexpr uint32_t kStreamMagic = 0x6b657374;  // tags live stream records

struct CpuStream {
  uint32_t magic = kStreamMagic;
};

// A row-major vector of width*height samples, zeroed on creation; textures point into it.
struct CpuArray {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<float> samples;
};

// A null ptr is an error, and zero bytes succeed with a null pointer. For example, 1000 bytes
// rounds up to 1024, while a size within 255 of 2^64 wraps below `bytes` and is reported as out of
// memory.
Status aligned_allocate(void** ptr, uint64_t bytes) {
  if (!ptr) return kInvalidValue;
  *ptr = nullptr;
  if (bytes == 0) return kSuccess;
  uint64_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  if (rounded < bytes) return kMemoryAllocation;
  void* p = std::aligned_alloc(kAlignment, rounded);
  if (!p) return kMemoryAllocation;
  *ptr = p;
  return kSuccess;
}

// Null is not a valid stream here; callers that accept a null stream test for it first.
bool valid_stream(Stream stream) {
  return stream && static_cast<CpuStream*>(stream)->magic == kStreamMagic;
}

class CpuRuntime final : public Runtime {
 public:
  const char* name() const override { return "cpu"; }

  // Free memory comes from available_physical_memory. Total is physical memory, lowered to
  // memory_limit_from_env when one is set and then raised to at least free, so it never reads
  // below free: with 16 GB physical, a 4 GB limit and 6 GB free, total is 6 GB.
  Status mem_get_info(uint64_t* free_bytes, uint64_t* total_bytes) override {
    uint64_t total = platform::total_physical_memory();
    uint64_t free = available_physical_memory();
    if (auto limit = platform::memory_limit_from_env()) total = std::min(total, *limit);
    if (free_bytes) *free_bytes = free;
    if (total_bytes) *total_bytes = std::max(total, free);
    return kSuccess;
  }

  // Flags are ignored, since ordinary host memory is already reachable by the cpu kernels.
  Status host_alloc(void** ptr, uint64_t bytes, unsigned) override { return aligned_allocate(ptr, bytes); }

  // The device address of a host block is the block itself, so zero-copy staging needs no mapping.
  Status host_get_device_pointer(void** device_ptr, void* host_ptr, unsigned) override {
    if (!device_ptr || !host_ptr) return kInvalidValue;
    *device_ptr = host_ptr;
    return kSuccess;
  }

  Status free_host(void* ptr) override {
    std::free(ptr);
    return kSuccess;
  }
  Status malloc(void** ptr, uint64_t bytes) override { return aligned_allocate(ptr, bytes); }
  Status free(void* ptr) override {
    std::free(ptr);
    return kSuccess;
  }

  // Zero bytes succeed even with null pointers. memmove tolerates overlapping ranges, and the kind
  // is ignored because both sides are host memory.
  Status memcpy(void* dst, const void* src, uint64_t bytes, CopyKind) override {
    if (bytes == 0) return kSuccess;
    if (!dst || !src) return kInvalidValue;
    std::memmove(dst, src, bytes);
    return kSuccess;
  }
  // The copy is finished before this returns; a null stream is accepted.
  Status memcpy_async(void* dst, const void* src, uint64_t bytes, CopyKind kind, Stream stream) override {
    if (stream && !valid_stream(stream)) return kInvalidResourceHandle;
    return memcpy(dst, src, bytes, kind);
  }
  Status memset(void* dst, int value, uint64_t bytes) override {
    if (bytes == 0) return kSuccess;
    if (!dst) return kInvalidValue;
    std::memset(dst, value, bytes);
    return kSuccess;
  }
  Status memset_async(void* dst, int value, uint64_t bytes, Stream stream) override {
    if (stream && !valid_stream(stream)) return kInvalidResourceHandle;
    return memset(dst, value, bytes);
  }

  Status stream_create(Stream* stream) override {
    if (!stream) return kInvalidValue;
    *stream = new (std::nothrow) CpuStream;
    return *stream ? kSuccess : kMemoryAllocation;
  }
  // Work has already finished at launch, so this only checks the handle; null succeeds.
  Status stream_synchronize(Stream stream) override {
    return (!stream || valid_stream(stream)) ? kSuccess : kInvalidResourceHandle;
  }
  // Null and untagged handles get kInvalidResourceHandle and nothing is freed.
  Status stream_destroy(Stream stream) override {
    if (!valid_stream(stream)) return kInvalidResourceHandle;
    auto* s = static_cast<CpuStream*>(stream);
    s->magic = 0;
    delete s;
    return kSuccess;
  }

  // Non-positive sizes are rejected, and bad_alloc from the sample vector becomes
  // kMemoryAllocation, so the call reports failure through its status instead of throwing.
  Status malloc_array(ArrayHandle* array, int32_t width, int32_t height) override {
    if (!array || width <= 0 || height <= 0) return kInvalidValue;
    auto* a = new (std::nothrow) CpuArray;
    if (!a) return kMemoryAllocation;
    try {
      a->samples.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0.0f);
    } catch (const std::bad_alloc&) {
      delete a;
      return kMemoryAllocation;
    }
    a->width = width;
    a->height = height;
    *array = a;
    return kSuccess;
  }

  Status memcpy_2d_to_array_async(ArrayHandle array, const float* src, uint64_t src_pitch_bytes, int32_t width,
                                  int32_t height, CopyKind, Stream stream) override {
    auto* a = static_cast<CpuArray*>(array);
    // The copy fills the top-left corner of the array; width and height may be smaller than the
    // array's own.
    if (!a || !src || width > a->width || height > a->height || width < 0 || height < 0) return kInvalidValue;
    if (stream && !valid_stream(stream)) return kInvalidResourceHandle;
    // Source rows advance by the pitch in bytes and destination rows by the array width. For a
    // 4-wide array with width 3 and pitch 16, row 1 is read at src+16 bytes and lands at
    // samples[4..6].
    for (int32_t y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const float*>(reinterpret_cast<const char*>(src) + y * src_pitch_bytes);
      std::memcpy(a->samples.data() + static_cast<size_t>(y) * a->width, row, sizeof(float) * width);
    }
    return kSuccess;
  }

  Status create_texture_object(TextureObject* texture, ArrayHandle array, TextureFilter filter) override {
    auto* a = static_cast<CpuArray*>(array);
    if (!texture || !a) return kInvalidValue;
    // The texture holds a pointer into the array's samples along with their size, so it is usable
    // only while that array lives.
    auto* t = new (std::nothrow) CpuTexture{a->samples.data(), a->width, a->height, filter};
    if (!t) return kMemoryAllocation;
    *texture = reinterpret_cast<TextureObject>(t);
    return kSuccess;
  }
  Status destroy_texture_object(TextureObject texture) override {
    delete reinterpret_cast<CpuTexture*>(texture);
    return kSuccess;
  }
  Status free_array(ArrayHandle array) override {
    delete static_cast<CpuArray*>(array);
    return kSuccess;
  }

  // Lets pipelines read results straight from "device" buffers after synchronising, skipping
  // staging copies.
  bool host_reads_device_memory() const override { return true; }

  // Each text matches its code's counterpart in the CUDA runtime.
  const char* error_string(Status status) const override {
    switch (status) {
      case kSuccess: return "no error";
      case kInvalidValue: return "invalid argument";
      case kMemoryAllocation: return "out of memory";
      case kInvalidResourceHandle: return "invalid resource handle";
      default: return "unrecognized error code";
    }
  }
};

}  // namespace

Runtime& cpu_runtime() {
  static CpuRuntime instance;
  return instance;
}

// The inverse of the cast in create_texture_object.
const CpuTexture* cpu_texture(TextureObject texture) { return reinterpret_cast<const CpuTexture*>(texture); }

}  // namespace kestrel::device
