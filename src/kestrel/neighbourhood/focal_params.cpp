/*
 * Builds FocalParams from a stat name, a radius, a shape name and a border flag. Names must match
 * exactly, and the first bad input, checked in the order stat, shape, radius, throws
 * std::runtime_error.
 */
#include "kestrel/neighbourhood/focal_params.hpp"

#include <stdexcept>

namespace kestrel {

FocalParams parse_focal_params(const std::string& stat_name, int32_t radius, const std::string& shape_name,
                               bool clamp_border) {
  static const char* const kStats[] = {"mean", "sum", "min", "max", "std", "variance", "median", "range"};
  FocalParams p;
  p.stat = -1;
  // The stat code is the name's index in kStats, which follows FocalStat: "std" sits at index 4,
  // FOCAL_STD. A name not found leaves the −1 sentinel.
  for (int32_t code = 0; code < 8; ++code) {
    if (stat_name == kStats[code]) {
      p.stat = code;
      break;
    }
  }
  if (p.stat < 0) throw std::runtime_error("Unknown focal stat: " + stat_name);
  if (shape_name == "square") {
    p.shape = FOCAL_SQUARE;
  } else if (shape_name == "circle") {
    p.shape = FOCAL_CIRCLE;
  } else {
    throw std::runtime_error("Unknown focal shape: " + shape_name);
  }
  // A negative radius would give the strip a negative halo.
  if (radius < 0) throw std::runtime_error("Focal radius must be 0 or more, got " + std::to_string(radius));
  p.radius = radius;
  p.clamp_border = clamp_border;
  return p;
}

}  // namespace kestrel
