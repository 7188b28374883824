/*
 * Runs a chain on a detached producer thread per stream. iter_begin copies the chain, registers
 * the queue in a process-wide registry and starts produce, which waits for the engine, runs the
 * chain into the queue and finishes the queue with any error. next_chunk pops for the consumer and
 * fails fast when its producer is still waiting for an engine held by a stalled stream.
 * stop_all_streams cancels every live queue and waits for the running count to reach zero.
 */
#include "kestrel/engine/streaming.hpp"

#include <stdexcept>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrel/engine/plan.hpp"
#include "kestrel/gpu/engine_lock.hpp"

namespace kestrel {
namespace {

// The producers still running, so that the module can stop them before it is unloaded.
struct Producers {
  std::mutex mutex;
  std::condition_variable ended;
  // Weak, so the registry never keeps a finished stream's queue alive; expired entries are pruned
  // whenever a new stream starts.
  std::vector<std::weak_ptr<ChunkQueue>> queues;
  int running = 0;
};

Producers& producers() {
  static Producers* p = new Producers;  // never destroyed: detached threads may outlive static teardown
  return *p;
}

void produce(ChainPtr chain, std::shared_ptr<ChunkQueue> queue) {
  std::exception_ptr error;
  try {
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      // Set before blocking on the engine, so next_chunk can tell a producer stuck in acquisition
      // from one that is computing.
      queue->waiting_for_engine = true;
    }
    EngineGuard engine = acquire_engine_for_stream(queue);
    bool cancelled;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      queue->waiting_for_engine = false;
      // A stream cancelled while it waited for the engine ends without running the chain.
      cancelled = queue->cancelled;
    }
    if (!cancelled) execute_chain(*chain, OutputTargets{nullptr, nullptr, nullptr, queue}, false);
  } catch (...) {
    error = std::current_exception();
  }
  // The engine is free before the stream is marked done, so that whoever waited for the end of
  // the stream can start at once.
  finish(*queue, error);
  Producers& p = producers();
  std::lock_guard<std::mutex> lock(p.mutex);
  --p.running;
  p.ended.notify_all();
}

}  // namespace

std::shared_ptr<ChunkQueue> iter_begin(const Chain& chain, int32_t buf_chunks) {
  if (buf_chunks < 1) throw std::invalid_argument("buf_chunks must be at least 1");
  auto queue = std::make_shared<ChunkQueue>(buf_chunks);
  queue->consumer = std::this_thread::get_id();
  // The producer gets its own copy, so the caller's Chain may go away while the stream runs.
  auto copy = std::make_shared<Chain>(chain.path(), chain.ops());
  Producers& p = producers();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    std::erase_if(p.queues, [](const std::weak_ptr<ChunkQueue>& q) { return q.expired(); });
    p.queues.push_back(queue);
    ++p.running;
  }
  try {
    std::thread(produce, std::move(copy), queue).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(p.mutex);
    --p.running;
    throw;
  }
  return queue;
}

void stop_all_streams(int wait_ms) {
  Producers& p = producers();
  std::vector<std::shared_ptr<ChunkQueue>> live;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    for (auto& q : p.queues) {
      if (auto queue = q.lock()) live.push_back(std::move(queue));
    }
  }
  for (auto& queue : live) cancel(*queue);
  std::unique_lock<std::mutex> lock(p.mutex);
  p.ended.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return p.running == 0; });
}

std::optional<Chunk> next_chunk(ChunkQueue& queue) {
  return pop(queue, [&queue] {
    bool waiting;
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      waiting = queue.waiting_for_engine;
    }
    if (waiting && engine_blocked_by_stalled_stream(&queue)) throw std::runtime_error(kStreamBlocksEngine);
  });
}

}  // namespace kestrel
