#pragma once
// A lazy description of work on one source raster: its path and the operations in append order.
// A Chain never changes once returned; appending makes a new chain that shares nothing with the old.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/neighbourhood/focal_params.hpp"
#include "kestrel/neighbourhood/terrain_params.hpp"
#include "kestrel/neighbourhood/texture_params.hpp"

namespace kestrel {

enum class OpKind { algebra, clip, reproject, focal, terrain, texture, zonal_stats };

struct ReprojectParams {
  std::string target_crs;
  double res_x = 0.0;
  double res_y = 0.0;
  int32_t resampling = 1;  // 0 nearest neighbour, 1 bilinear
  double nodata = -9999.0;
  bool has_extent = false;
  double te_xmin = 0.0;
  double te_ymin = 0.0;
  double te_xmax = 0.0;
  double te_ymax = 0.0;
};

// One record type for every operation: the kind and one parameter group per kind; an operation
// fills its own group and leaves the others at their defaults.
struct ChainOp {
  OpKind kind = OpKind::algebra;
  std::string expression;
  std::string geojson;
  ReprojectParams reproject;
  FocalParams focal;
  TerrainParams terrain;
  TextureParams texture;
  std::string zonal_geojson;
  std::vector<std::string> zonal_stats;
  int32_t zonal_band = 1;
};

class Chain;
using ChainPtr = std::shared_ptr<Chain>;

class Chain {
 public:
  Chain(std::string path, std::vector<ChainOp> ops) : path_(std::move(path)), ops_(std::move(ops)) {}

  const std::string& path() const { return path_; }
  const std::vector<ChainOp>& ops() const { return ops_; }

  // A new chain: this chain's path and operations followed by `op`.
  ChainPtr append(ChainOp op) const;

  ChainPtr algebra(const std::string& expression) const;
  ChainPtr clip(const std::string& geojson) const;
  ChainPtr reproject(const std::string& target_crs, double res_x, double res_y, const std::string& resampling,
                     double nodata, double te_xmin, double te_ymin, double te_xmax, double te_ymax) const;
  ChainPtr focal(const std::string& stat, int32_t radius, const std::string& shape, bool clamp_border) const;
  // Reads the source's metadata now, for the cell sizes.
  ChainPtr terrain(const std::vector<std::string>& metrics, const std::string& unit, double sun_azimuth,
                   double sun_altitude, const std::string& method) const;
  ChainPtr texture(const std::vector<std::string>& features, int32_t window, int32_t levels,
                   const std::string& direction_mode, bool log_scale, double val_min, double val_max) const;

 private:
  std::string path_;
  std::vector<ChainOp> ops_;
};

// A chain on `path` with no operations; nothing is opened.
ChainPtr open_chain(const std::string& path);

// What reproject() records for its arguments.
ReprojectParams make_reproject_params(const std::string& target_crs, double res_x, double res_y,
                                      const std::string& resampling, double nodata, double te_xmin, double te_ymin,
                                      double te_xmax, double te_ymax);

}  // namespace kestrel
