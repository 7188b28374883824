#pragma once
// Streamed execution: the chain runs on a producer thread of its own and hands its chunks to a
// bounded queue that the caller drains.
#include <memory>

#include "kestrel/chain/chain.hpp"
#include "kestrel/engine/chunk_queue.hpp"

namespace kestrel {

// Starts the chain on a detached producer thread and returns its queue at once. Throws
// std::invalid_argument "buf_chunks must be at least 1".
std::shared_ptr<ChunkQueue> iter_begin(const Chain& chain, int32_t buf_chunks);

// next() of a stream: the oldest chunk or nothing at the end; raises the stream's failure once.
// Raises std::runtime_error(kStreamBlocksEngine) instead of waiting for a producer that cannot
// start because another stream of this process is stuck on its consumer.
std::optional<Chunk> next_chunk(ChunkQueue& queue);

// Stops every stream that is still running and waits up to `wait_ms` for their producers to end:
// what the module does before the interpreter goes away.
void stop_all_streams(int wait_ms);

}  // namespace kestrel
