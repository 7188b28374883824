#pragma once
#include <cstdint>
#include <string>

namespace kestrel {

enum FocalStat : int32_t {
  FOCAL_MEAN = 0,
  FOCAL_SUM = 1,
  FOCAL_MIN = 2,
  FOCAL_MAX = 3,
  FOCAL_STD = 4,
  FOCAL_VARIANCE = 5,
  FOCAL_MEDIAN = 6,
  FOCAL_RANGE = 7,
};

enum FocalShape : int32_t { FOCAL_SQUARE = 0, FOCAL_CIRCLE = 1 };

struct FocalParams {
  int32_t stat = FOCAL_MEAN;
  int32_t radius = 1;
  int32_t shape = FOCAL_SQUARE;
  bool clamp_border = true;  // true: edges replicated; false: the window holds only pixels inside the raster
};

// Names match exactly (case-sensitive). Throws std::runtime_error "Unknown focal stat: <name>",
// then "Unknown focal shape: <name>", then "Focal radius must be 0 or more, got <r>".
FocalParams parse_focal_params(const std::string& stat_name, int32_t radius, const std::string& shape_name,
                               bool clamp_border);

}  // namespace kestrel
