#include "kestrel/engine/streaming.hpp"

#include <stdexcept>
#include <thread>

#include "kestrel/engine/plan.hpp"
#include "kestrel/gpu/engine_lock.hpp"

namespace kestrel {
namespace {

void produce(ChainPtr chain, std::shared_ptr<ChunkQueue> queue) {
  std::exception_ptr error;
  try {
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      queue->waiting_for_engine = true;
    }
    EngineGuard engine = acquire_engine_for_stream(queue);
    bool cancelled;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      queue->waiting_for_engine = false;
      cancelled = queue->cancelled;
    }
    if (!cancelled) execute_chain(*chain, OutputTargets{nullptr, nullptr, nullptr, queue}, false);
  } catch (...) {
    error = std::current_exception();
  }
  // The engine is free before the stream is marked done, so that whoever waited for the end of
  // the stream can start at once.
  finish(*queue, error);
}

}  // namespace

std::shared_ptr<ChunkQueue> iter_begin(const Chain& chain, int32_t buf_chunks) {
  if (buf_chunks < 1) throw std::invalid_argument("buf_chunks must be at least 1");
  auto queue = std::make_shared<ChunkQueue>(buf_chunks);
  auto copy = std::make_shared<Chain>(chain.path(), chain.ops());
  std::thread(produce, std::move(copy), queue).detach();
  return queue;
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
