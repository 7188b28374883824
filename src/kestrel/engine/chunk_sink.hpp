#pragma once
#include <cstdint>
#include <functional>

namespace kestrel {

// Receives one finished chunk: `rows` full-width rows starting at output row `first_row`,
// band-sequential (band b's rows start at data + b·rows·width). The data is valid only during the
// call. Pipelines call sinks from several worker threads at once, for disjoint chunks; a sink makes
// itself safe for that.
using ChunkSink = std::function<void(int32_t width, int32_t rows, const float* data, int32_t first_row)>;

}  // namespace kestrel
