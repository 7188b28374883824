/*
 * Keeps one process-wide busy flag under a mutex and condition variable. acquire_engine and
 * acquire_engine_for_stream set it and return an EngineGuard whose release clears it and wakes
 * every waiter. A stream holder is kept as a weak_ptr, so holding the engine never keeps the queue
 * alive, while waiters can still check whether that stream is stuck on their thread.
 */
#include "kestrel/gpu/engine_lock.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "kestrel/engine/chunk_queue.hpp"

namespace kestrel {

const char* const kStreamBlocksEngine =
    "Cannot start another execution while a chunk stream of this process waits for its consumer: "
    "take its remaining chunks with next() or drop the stream first.";

namespace {

struct EngineState {
  std::mutex mutex;
  std::condition_variable released;
  bool busy = false;
  std::weak_ptr<ChunkQueue> stream;  // the holder, when it is a stream
};

EngineState& state() {
  static EngineState s;
  return s;
}

}  // namespace

void EngineGuard::release() {
  // Clearing held_ first makes a second release, or the destructor after an explicit release, do
  // nothing; a moved-from guard also has held_ false.
  if (!held_) return;
  held_ = false;
  EngineState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.busy = false;
  s.stream.reset();
  s.released.notify_all();
}

bool engine_blocked_by_stalled_stream(const ChunkQueue* except) {
  std::shared_ptr<ChunkQueue> holder;
  {
    EngineState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.busy) return false;
    holder = s.stream.lock();
  }
  // The stall check runs on the shared_ptr copied under the lock, after the engine mutex has been
  // released.
  return holder && holder.get() != except && stalled_on_this_thread(*holder);
}

EngineGuard acquire_engine() {
  EngineState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  while (s.busy) {
    if (std::shared_ptr<ChunkQueue> holder = s.stream.lock()) {
      if (stalled_on_this_thread(*holder)) throw std::runtime_error(kStreamBlocksEngine);
    }
    // A stream stalling does not notify `released`, so the wait times out every 50 ms to re-check
    // the holder rather than sleeping until the next release.
    s.released.wait_for(lock, std::chrono::milliseconds(50));
  }
  s.busy = true;
  s.stream.reset();
  EngineGuard guard;
  guard.held_ = true;
  return guard;
}

EngineGuard acquire_engine_for_stream(const std::shared_ptr<ChunkQueue>& queue) {
  EngineState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.released.wait(lock, [&] { return !s.busy; });
  s.busy = true;
  s.stream = queue;
  EngineGuard guard;
  guard.held_ = true;
  return guard;
}

}  // namespace kestrel
