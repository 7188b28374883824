#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/engine/source_info.hpp"

namespace kestrel {

// Metric bits; a metric's output band is the number of requested metrics with a lower bit.
enum TerrainMetric : uint32_t {
  TERRAIN_SLOPE = 0x001,
  TERRAIN_ASPECT = 0x002,
  TERRAIN_HILLSHADE = 0x004,
  TERRAIN_TRI = 0x008,
  TERRAIN_TPI = 0x010,
  TERRAIN_ROUGHNESS = 0x020,
  TERRAIN_PROF_CURV = 0x040,
  TERRAIN_PLAN_CURV = 0x080,
  TERRAIN_TOTAL_CURV = 0x100,
};

struct TerrainParams {
  std::vector<std::string> metrics;
  std::string unit = "degrees";
  double sun_azimuth = 315.0;
  double sun_altitude = 45.0;
  std::string method = "horn";
  float cell_x = 1.0f;  // ground size of one step along a row
  float cell_y = 1.0f;  // ground size of one step down a column
  uint32_t metric_mask = 0;
  int32_t band_count = 1;
};

// Throws std::runtime_error "Unknown terrain metric: <name>" for the first unknown name. Cell sizes
// come from the source's geotransform, in metres for geographic sources (at the middle row's latitude).
TerrainParams parse_terrain_params(const std::vector<std::string>& metrics, const std::string& unit,
                                   double sun_azimuth, double sun_altitude, const std::string& method,
                                   const SourceInfo& source);

// 0 degrees, 1 radians, 2 percent; anything unrecognised means degrees.
int32_t terrain_unit_code(const std::string& unit);
// Zevenbergen–Thorne gradients exactly for "zevenbergen"; Horn otherwise.
bool terrain_uses_zevenbergen(const std::string& method);

}  // namespace kestrel
