#include "kestrel/engine/sinks.hpp"

#include <cstring>
#include <stdexcept>

namespace kestrel {

ChunkSink make_memory_sink(RasterResult& target) {
  RasterResult* result = &target;
  const int64_t W = target.width;
  const int64_t H = target.height;
  const int32_t B = target.bands;
  return [result, W, H, B](int32_t width, int32_t rows, const float* data, int32_t first_row) {
    const size_t plane = static_cast<size_t>(rows) * static_cast<size_t>(width);
    for (int32_t b = 0; b < B; ++b) {
      std::memcpy(result->data.data() + b * W * H + static_cast<int64_t>(first_row) * width, data + b * plane,
                  plane * sizeof(float));
    }
  };
}

ChunkSink make_queue_sink(std::shared_ptr<ChunkQueue> queue, int32_t bands) {
  (void)queue;
  (void)bands;
  throw std::runtime_error("iter_begin() cannot be executed yet in this version.");
}

}  // namespace kestrel
