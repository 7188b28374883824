/*
 * Turns terrain options and a source's georeferencing into TerrainParams. The option strings are
 * copied through unchanged, the cell sizes come from the geotransform, and the metric names become
 * a bitmask whose set-bit count gives the band count. The two small helpers map the unit and
 * method strings to the codes the kernels take.
 */
#include "kestrel/neighbourhood/terrain_params.hpp"

#include <ogr_spatialref.h>

#include <bitset>
#include <cmath>
#include <stdexcept>

namespace kestrel {

namespace {
constexpr double kMetresPerDegree = 111320.0;
constexpr double kPi = 3.14159265358979323846;
}  // namespace

TerrainParams parse_terrain_params(const std::vector<std::string>& metrics, const std::string& unit,
                                   double sun_azimuth, double sun_altitude, const std::string& method,
                                   const SourceInfo& source) {
  static const char* const kNames[] = {"slope", "aspect",    "hillshade", "tri",       "tpi",
                                       "roughness", "prof_curv", "plan_curv", "total_curv"};
  TerrainParams p;
  p.metrics = metrics;
  p.unit = unit;
  p.sun_azimuth = sun_azimuth;
  p.sun_altitude = sun_altitude;
  p.method = method;

  const auto& gt = source.geotransform;
  // Each cell size is the length of the geotransform's step vector, so a rotated raster still gets
  // its ground step: gt[1] = 3 and gt[4] = 4 give 5.
  double cell_x = std::sqrt(gt[1] * gt[1] + gt[4] * gt[4]);
  double cell_y = std::sqrt(gt[2] * gt[2] + gt[5] * gt[5]);
  if (!source.crs_wkt.empty()) {
    OGRSpatialReference srs;
    srs.SetFromUserInput(source.crs_wkt.c_str());
    if (srs.IsGeographic()) {
      // The middle row's latitude is the top edge gt[3] plus half the height times the row step
      // gt[5].
      double latitude = gt[3] + source.height * 0.5 * gt[5];
      cell_y = cell_y * kMetresPerDegree;
      // For degrees, the east–west step shrinks by cos(latitude): at 60°, a 0.001° column is 0.5 ×
      // 111.32 = 55.66 m.
      cell_x = std::cos(latitude * kPi / 180.0) * cell_x * kMetresPerDegree;
    }
  }
  p.cell_x = static_cast<float>(cell_x);
  p.cell_y = static_cast<float>(cell_y);

  for (const auto& name : metrics) {
    bool known = false;
    // The bit index into kNames is the metric's TerrainMetric bit, so a repeated name sets the
    // same bit and adds no band.
    for (uint32_t bit = 0; bit < 9; ++bit) {
      if (name == kNames[bit]) {
        p.metric_mask |= 1u << bit;
        known = true;
        break;
      }
    }
    if (!known) throw std::runtime_error("Unknown terrain metric: " + name);
  }
  // An empty metric list leaves the mask at 0 but still reports one band.
  p.band_count = std::max<int32_t>(1, static_cast<int32_t>(std::bitset<32>(p.metric_mask).count()));
  return p;
}

int32_t terrain_unit_code(const std::string& unit) {
  if (unit == "radians") return 1;
  if (unit == "percent") return 2;
  return 0;
}

bool terrain_uses_zevenbergen(const std::string& method) { return method == "zevenbergen"; }

}  // namespace kestrel
