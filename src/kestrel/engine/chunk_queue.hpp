#pragma once
// A bounded queue of finished chunks between a streamed execution (the producer thread and its
// pipeline workers) and the Python thread that calls next(). The bound is what limits memory: a
// consumer that falls behind stalls the pipeline inside push().
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <stdexcept>
#include <vector>

namespace kestrel {

struct Chunk {
  std::vector<float> data;  // bands × height × width, band-sequential
  int32_t width = 0;
  int32_t height = 0;
  int32_t y_offset = 0;
};

// Raised inside push() once the consumer has dropped the stream: the pipeline stops like on any
// other failure, and the producer discards it.
struct StreamCancelled : std::runtime_error {
  StreamCancelled() : std::runtime_error("the chunk stream was dropped by its consumer") {}
};

struct ChunkQueue {
  explicit ChunkQueue(int32_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Chunk> chunks;
  bool done = false;
  int32_t capacity;

  bool cancelled = false;        // the consumer let go
  bool waiting_for_engine = false;  // the producer has not started: another execution runs
  bool producer_waiting = false;  // a push is blocked on a full queue
  uint64_t pops = 0;             // progress of the consumer
  std::thread::id consumer;      // the thread that takes the chunks: the last to pop, at first the creator
  std::exception_ptr error;      // why the producer ended early, raised once by pop()
};

// Appends `chunk`, blocking while the queue is full. Throws StreamCancelled once the consumer has
// dropped the stream.
void push(ChunkQueue& queue, Chunk&& chunk);

// The oldest chunk, blocking until one arrives; nothing at the end of the stream. A stream that
// ended in a failure delivers its chunks, then rethrows the failure once, then ends. While it
// waits, `while_waiting` runs every tenth of a second without the queue's lock; what it throws
// leaves pop() and the stream as it was.
std::optional<Chunk> pop(ChunkQueue& queue, const std::function<void()>& while_waiting = {});

// Marks the end of the stream (with the failure that ended it, if any) and wakes every waiter.
void finish(ChunkQueue& queue, std::exception_ptr error);

// The consumer let go: pending chunks are freed, a blocked push wakes up and throws.
void cancel(ChunkQueue& queue);

// Whether the producer is stuck on a full queue whose consumer is the calling thread: a wait for
// that stream on this thread would last forever.
bool stalled_on_this_thread(ChunkQueue& queue);

}  // namespace kestrel
