#pragma once
// Results handed back to Python.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

// A whole output raster in memory, band-sequential: value (b, y, x) at b·width·height + y·width + x.
struct RasterResult {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bands = 1;
  std::string proj;
  std::vector<float> data;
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
