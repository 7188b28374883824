#pragma once
// One block of mapped, write-combined page-locked host memory handed out front to back. The
// standard pipeline keeps it across runs because page-locked allocation is expensive.
// Not synchronised: allocations happen on the thread that prepares a run.
#include <cstdint>

namespace kestrel {

class PinnedArena {
 public:
  PinnedArena() = default;
  PinnedArena(const PinnedArena&) = delete;
  PinnedArena& operator=(const PinnedArena&) = delete;
  ~PinnedArena();

  // Null for 0 bytes. Throws std::runtime_error "PinnedArena: out of pinned memory (<end> MB
  // requested, <capacity> MB capacity)" when the block cannot hold it; `used` is then unchanged.
  void* allocate(uint64_t bytes, uint64_t alignment);

  // Makes the block at least `capacity` bytes: keeps a large enough block, otherwise frees it and
  // allocates exactly `capacity`. Resets `used` to 0.
  void reserve(uint64_t capacity);
  // Returns the block to the runtime.
  void release();
  void reset() { used_ = 0; }

  void* base() const { return base_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_; }

 private:
  void* base_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t used_ = 0;
};

PinnedArena& shared_pinned_arena();

}  // namespace kestrel
