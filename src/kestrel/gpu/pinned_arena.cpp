/*
 * A bump allocator over one page-locked block. reserve sizes the block and rewinds it, allocate
 * hands out aligned slices by moving `used` forward, and release gives the block back to the
 * runtime; shared_pinned_arena is the single process-wide instance.
 */
#include "kestrel/gpu/pinned_arena.hpp"

#include <stdexcept>
#include <string>

#include "kestrel/gpu/runtime.hpp"

namespace kestrel {

PinnedArena::~PinnedArena() {
  // The process-wide arena outlives the module's use of the runtime only at exit; freeing there is
  // best effort.
  try {
    release();
  } catch (...) {
  }
}

void* PinnedArena::allocate(uint64_t bytes, uint64_t alignment) {
  if (bytes == 0) return nullptr;
  // Rounds used_ up to a multiple of alignment, which must be a power of two: with used_ 100 and
  // alignment 256 the offset is 256, and 1000 bytes end at 1256.
  uint64_t offset = (used_ + alignment - 1) & ~(alignment - 1);
  uint64_t end = offset + bytes;
  // end < offset catches a sum that wrapped past 2^64.
  if (end > capacity_ || end < offset) {
    throw std::runtime_error("PinnedArena: out of pinned memory (" + std::to_string(end >> 20) + " MB requested, " +
                             std::to_string(capacity_ >> 20) + " MB capacity)");
  }
  used_ = end;
  return static_cast<char*>(base_) + offset;
}

void PinnedArena::reserve(uint64_t capacity) {
  if (base_ && capacity_ >= capacity) {
    used_ = 0;
    return;
  }
  // If host_alloc then fails, check_cuda throws with the arena already empty: null base and
  // capacity 0.
  release();
  void* block = nullptr;
  check_cuda(device::runtime().host_alloc(&block, capacity, device::kHostAllocMapped | device::kHostAllocWriteCombined));
  base_ = block;
  capacity_ = capacity;
  used_ = 0;
}

void PinnedArena::release() {
  if (base_) device::runtime().free_host(base_);
  base_ = nullptr;
  capacity_ = 0;
  used_ = 0;
}

PinnedArena& shared_pinned_arena() {
  static PinnedArena arena;
  return arena;
}

}  // namespace kestrel
