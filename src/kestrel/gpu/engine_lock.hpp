#pragma once
// One execution at a time: the host budget, the shared arena and the engine caches are
// process-wide. Every execution holds the engine from set-up to tear-down.
//
// A chunk stream holds the engine on its producer thread until its last chunk has been taken, so
// waiting for the engine on the thread that drains that stream could wait forever. Such a wait
// fails at once instead, with kStreamBlocksEngine; a wait on any other thread goes on, since the
// consumer may still drain the stream.
#include <memory>

namespace kestrel {

struct ChunkQueue;

extern const char* const kStreamBlocksEngine;

class EngineGuard {
 public:
  EngineGuard() = default;
  EngineGuard(EngineGuard&& other) noexcept : held_(other.held_) { other.held_ = false; }
  EngineGuard& operator=(EngineGuard&&) = delete;
  ~EngineGuard() { release(); }
  void release();

 private:
  friend EngineGuard acquire_engine();
  friend EngineGuard acquire_engine_for_stream(const std::shared_ptr<ChunkQueue>& queue);
  bool held_ = false;
};

// Waits until no other execution runs. Throws std::runtime_error(kStreamBlocksEngine) when the
// engine is held by a stream whose producer is stuck on a full queue that this thread drains.
EngineGuard acquire_engine();

// The stream producer's form: waits without that check (its own thread blocks nobody) and records
// the stream as the holder.
EngineGuard acquire_engine_for_stream(const std::shared_ptr<ChunkQueue>& queue);

// Whether the engine is held by a stream, other than `except`, stuck on a consumer that is this thread.
bool engine_blocked_by_stalled_stream(const ChunkQueue* except);

}  // namespace kestrel
