/*
 * Builds immutable chains. Each operation method packs its arguments into a ChainOp of its kind,
 * using the params parsers where the kind has one, and hands it to append. append copies the
 * operation list, adds the new op and returns a new shared Chain on the same path. terrain is the
 * only method here that reads the source while the chain is being built.
 */
#include "kestrel/chain/chain.hpp"

#include "kestrel/engine/source_info.hpp"

namespace kestrel {

ChainPtr open_chain(const std::string& path) { return std::make_shared<Chain>(path, std::vector<ChainOp>{}); }

ChainPtr Chain::append(ChainOp op) const {
  // The copy leaves this chain unchanged, at a cost linear in the number of operations.
  std::vector<ChainOp> ops = ops_;
  ops.push_back(std::move(op));
  return std::make_shared<Chain>(path_, std::move(ops));
}

ChainPtr Chain::algebra(const std::string& expression) const {
  ChainOp op;
  op.kind = OpKind::algebra;
  op.expression = expression;
  return append(std::move(op));
}

ChainPtr Chain::clip(const std::string& geojson) const {
  ChainOp op;
  op.kind = OpKind::clip;
  op.geojson = geojson;
  return append(std::move(op));
}

ReprojectParams make_reproject_params(const std::string& target_crs, double res_x, double res_y,
                                      const std::string& resampling, double nodata, double te_xmin, double te_ymin,
                                      double te_xmax, double te_ymax) {
  ReprojectParams p;
  p.target_crs = target_crs;
  p.res_x = res_x;
  p.res_y = res_y;
  p.nodata = nodata;
  // Any string other than "nearest", including a misspelling, selects bilinear.
  p.resampling = resampling == "nearest" ? 0 : 1;
  // NaN compares unequal to 0, so a NaN bound counts as an extent that was given.
  if (te_xmin != 0.0 || te_xmax != 0.0) {
    p.has_extent = true;
    p.te_xmin = te_xmin;
    p.te_ymin = te_ymin;
    p.te_xmax = te_xmax;
    p.te_ymax = te_ymax;
  }
  return p;
}

ChainPtr Chain::reproject(const std::string& target_crs, double res_x, double res_y, const std::string& resampling,
                          double nodata, double te_xmin, double te_ymin, double te_xmax, double te_ymax) const {
  ChainOp op;
  op.kind = OpKind::reproject;
  op.reproject = make_reproject_params(target_crs, res_x, res_y, resampling, nodata, te_xmin, te_ymin, te_xmax, te_ymax);
  return append(std::move(op));
}

ChainPtr Chain::focal(const std::string& stat, int32_t radius, const std::string& shape, bool clamp_border) const {
  ChainOp op;
  op.kind = OpKind::focal;
  op.focal = parse_focal_params(stat, radius, shape, clamp_border);
  return append(std::move(op));
}

ChainPtr Chain::terrain(const std::vector<std::string>& metrics, const std::string& unit, double sun_azimuth,
                        double sun_altitude, const std::string& method) const {
  // An unreadable source therefore fails when terrain() is called, not when the chain runs.
  SourceInfo source = read_source_info(path_);
  // An empty metric list means slope alone.
  std::vector<std::string> names = metrics.empty() ? std::vector<std::string>{"slope"} : metrics;
  ChainOp op;
  op.kind = OpKind::terrain;
  op.terrain = parse_terrain_params(names, unit, sun_azimuth, sun_altitude, method, source);
  return append(std::move(op));
}

ChainPtr Chain::texture(const std::vector<std::string>& features, int32_t window, int32_t levels,
                        const std::string& direction_mode, bool log_scale, double val_min, double val_max) const {
  ChainOp op;
  op.kind = OpKind::texture;
  op.texture = parse_texture_params(features, window, levels, direction_mode, log_scale, val_min, val_max);
  return append(std::move(op));
}

}  // namespace kestrel
