#pragma once
// The two chunk sinks: into a RasterResult, and into a ChunkQueue.
#include <memory>

#include "kestrel/engine/chunk_sink.hpp"
#include "kestrel/engine/results.hpp"

namespace kestrel {

struct ChunkQueue;

// Copies each chunk's bands into `target` at their rows; chunks of different calls are disjoint,
// so concurrent calls need no lock. `target` must outlive the sink.
ChunkSink make_memory_sink(RasterResult& target);

// Copies each chunk into a record and pushes it to `queue`, blocking while the queue is full.
ChunkSink make_queue_sink(std::shared_ptr<ChunkQueue> queue, int32_t bands);

}  // namespace kestrel
