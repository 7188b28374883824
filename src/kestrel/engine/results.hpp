#pragma once
// Results handed back to Python.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

// Zero-filled float storage whose pages the system provides on first touch: a large result costs
// nothing until the workers write their rows, and then the page faults are spread over them.
class ZeroedFloats {
 public:
  ZeroedFloats() = default;
  ZeroedFloats(const ZeroedFloats&) = delete;
  ZeroedFloats& operator=(const ZeroedFloats&) = delete;
  ~ZeroedFloats() { std::free(data_); }
  // Throws std::bad_alloc when the memory is not there.
  void allocate(size_t count) {
    float* p = static_cast<float*>(std::calloc(count ? count : 1, sizeof(float)));
    if (!p) throw std::bad_alloc();
    std::free(data_);
    data_ = p;
    size_ = count;
  }
  float* data() { return data_; }
  const float* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  float* data_ = nullptr;
  size_t size_ = 0;
};

// A whole output raster in memory, band-sequential: value (b, y, x) at b·width·height + y·width + x.
struct RasterResult {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bands = 1;
  std::string proj;
  ZeroedFloats data;
};
using RasterResultPtr = std::shared_ptr<RasterResult>;

// Statistics of one zone.
struct ZoneResult {
  int32_t zone_id = 0;
  double mean = 0.0;
  double min = 0.0;
  double max = 0.0;
  double std_dev = 0.0;
  int32_t count = 0;
  double sum = 0.0;
};

}  // namespace kestrel
