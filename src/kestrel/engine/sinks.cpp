/*
 * Builds the two ChunkSink callables that pipelines call with a chunk of rows. One copies into a
 * band-sequential RasterResult; the other copies into a Chunk record and pushes it onto a queue.
 */
#include "kestrel/engine/sinks.hpp"

#include <cstring>
#include <stdexcept>

#include "kestrel/engine/chunk_queue.hpp"

namespace kestrel {

ChunkSink make_memory_sink(RasterResult& target) {
  RasterResult* result = &target;
  const int64_t W = target.width;
  const int64_t H = target.height;
  const int32_t B = target.bands;
  return [result, W, H, B](int32_t width, int32_t rows, const float* data, int32_t first_row) {
    const size_t plane = static_cast<size_t>(rows) * static_cast<size_t>(width);
    for (int32_t b = 0; b < B; ++b) {
      // Chunk bands lie one plane after another. With W=100 and H=50, band 1 of a chunk starting
      // at row 20 lands at 5000 + 2000 = 7000.
      std::memcpy(result->data.data() + b * W * H + static_cast<int64_t>(first_row) * width, data + b * plane,
                  plane * sizeof(float));
    }
  };
}

ChunkSink make_queue_sink(std::shared_ptr<ChunkQueue> queue, int32_t bands) {
  return [queue = std::move(queue), bands](int32_t width, int32_t rows, const float* data, int32_t first_row) {
    Chunk chunk;
    chunk.data.assign(data, data + static_cast<size_t>(bands) * rows * width);
    chunk.width = width;
    chunk.height = rows;
    chunk.y_offset = first_row;
    push(*queue, std::move(chunk));
  };
}

}  // namespace kestrel
