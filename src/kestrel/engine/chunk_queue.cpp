/*
 * Every function takes the queue's one mutex, changes state, and wakes all waiters with
 * notify_all. Each waiter rechecks its condition in a loop, so spurious or unrelated wakeups are
 * harmless. producer_waiting and consumer record who is blocked and who consumes.
 * stalled_on_this_thread uses them to spot a wait that could never end.
 */
#include "kestrel/engine/chunk_queue.hpp"

#include <chrono>
#include <thread>

namespace kestrel {

void push(ChunkQueue& queue, Chunk&& chunk) {
  std::unique_lock<std::mutex> lock(queue.mutex);
  // A finished or cancelled queue never blocks; after a cancel, the check below throws instead of
  // pushing.
  while (static_cast<int64_t>(queue.chunks.size()) >= queue.capacity && !queue.done && !queue.cancelled) {
    queue.producer_waiting = true;
    queue.changed.wait(lock);
  }
  // Cleared on every exit from the wait, so stalled_on_this_thread never reports a push that has
  // returned.
  queue.producer_waiting = false;
  if (queue.cancelled) throw StreamCancelled();
  queue.chunks.push_back(std::move(chunk));
  queue.changed.notify_all();
}

std::optional<Chunk> pop(ChunkQueue& queue, const std::function<void()>& while_waiting) {
  std::unique_lock<std::mutex> lock(queue.mutex);
  while (queue.chunks.empty()) {
    if (queue.done) {
      if (queue.error) {
        std::exception_ptr error = queue.error;
        // Cleared before rethrowing, so the failure is raised once and the next pop returns
        // nothing.
        queue.error = nullptr;
        std::rethrow_exception(error);
      }
      return std::nullopt;
    }
    if (!while_waiting) {
      queue.changed.wait(lock);
    } else if (queue.changed.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout) {
      lock.unlock();
      while_waiting();
      lock.lock();
    }
  }
  Chunk chunk = std::move(queue.chunks.front());
  queue.chunks.pop_front();
  ++queue.pops;
  queue.consumer = std::this_thread::get_id();
  queue.changed.notify_all();
  return chunk;
}

void finish(ChunkQueue& queue, std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.done = true;
  queue.error = queue.cancelled ? nullptr : error;
  queue.producer_waiting = false;
  queue.changed.notify_all();
}

void cancel(ChunkQueue& queue) {
  // Chunks are swapped out under the lock and freed when `dropped` leaves scope, after the mutex
  // is released.
  std::deque<Chunk> dropped;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.cancelled = true;
    dropped.swap(queue.chunks);
    queue.changed.notify_all();
  }
}

bool stalled_on_this_thread(ChunkQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  return queue.producer_waiting && !queue.done && !queue.cancelled &&
         queue.consumer == std::this_thread::get_id();
}

}  // namespace kestrel
