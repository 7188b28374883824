/*
 * Turns a chain's operations into one ExecPlan and runs it. build_plan first rejects any
 * reprojection, then folds the ops in order. Algebra compiles into the program and adds to the
 * band list, clip adds spans to the mask, a neighbourhood op sets its parameters and output band
 * count, and zonal_stats records its inputs. It then requires that something computes and that at
 * most one neighbourhood op is present, defaults the band list, and validates the program and
 * bands against the source. execute_chain reads the source, builds the plan, attaches the caller's
 * outputs and picks the halo pipeline for neighbourhood plans, else the standard one.
 */
#include "kestrel/engine/plan.hpp"

#include <stdexcept>
#include <string>

#include "kestrel/algebra/expression.hpp"
#include "kestrel/engine/sinks.hpp"
#include "kestrel/gpu/standard_pipeline.hpp"
#include "kestrel/neighbourhood/halo_pipeline.hpp"

namespace kestrel {
namespace {

// Band indices are 0-based but the message names them 1-based: index 3 on a two-band source gives
// "Band B4 does not exist: the source has 2 band(s)". Widening to int64 keeps the +1 from
// overflowing at INT32_MAX.
void check_bands(const std::vector<int32_t>& band_list, const SourceInfo& source) {
  for (int32_t index : band_list) {
    if (index < 0 || index >= source.band_count) {
      throw std::runtime_error("Band B" + std::to_string(static_cast<int64_t>(index) + 1) +
                               " does not exist: the source has " + std::to_string(source.band_count) + " band(s)");
    }
  }
}

[[noreturn]] void reprojection_not_built() {
  throw std::runtime_error("reproject() cannot be executed yet: reprojection is not built in this version.");
}

}  // namespace

ExecPlan build_plan(const std::vector<ChainOp>& ops, const SourceInfo& source) {
  ExecPlan plan;
  for (const ChainOp& op : ops) {
    // This pass runs before the main loop, so a reprojection anywhere in the chain fails before
    // any clip mask is built or expression compiled.
    if (op.kind == OpKind::reproject) {
      plan.has_reproject = true;
      plan.reproject = op.reproject;
      reprojection_not_built();
    }
  }
  const SourceInfo& grid = plan.has_reproject ? plan.target_grid : source;

  bool algebra_seen = false;
  bool neighbourhood_seen = false;
  int neighbourhood_ops = 0;
  std::vector<int32_t> bands;
  for (const ChainOp& op : ops) {
    switch (op.kind) {
      case OpKind::algebra:
        // Each algebra op replaces the program, so only the last one runs, while `bands` is shared
        // across calls and collects the bands of every expression.
        plan.program = compile_expression(op.expression, bands);
        plan.program_expression = op.expression;
        algebra_seen = true;
        break;
      case OpKind::clip:
        plan.has_clip = true;
        // Spans are computed on `grid` and accumulate in the same mask, so several clip ops add
        // their areas together.
        build_clip_mask(op.geojson, grid, plan.clip_mask);
        break;
      case OpKind::focal:
        plan.has_focal = true;
        plan.focal = op.focal;
        plan.out_bands = 1;
        neighbourhood_seen = true;
        ++neighbourhood_ops;
        break;
      case OpKind::terrain:
        plan.has_terrain = true;
        plan.terrain = op.terrain;
        plan.out_bands = op.terrain.band_count;
        neighbourhood_seen = true;
        ++neighbourhood_ops;
        break;
      case OpKind::texture:
        plan.has_texture = true;
        plan.texture = op.texture;
        plan.out_bands = op.texture.band_count;
        neighbourhood_seen = true;
        ++neighbourhood_ops;
        break;
      case OpKind::zonal_stats:
        plan.has_zonal = true;
        plan.zonal_geojson = op.zonal_geojson;
        plan.zonal_stats = op.zonal_stats;
        plan.zonal_band = op.zonal_band;
        break;
      case OpKind::reproject:
        break;
    }
  }
  if (!algebra_seen && !neighbourhood_seen && !plan.has_zonal) {
    throw std::runtime_error(
        "Chain must contain at least one algebra(), focal(), terrain(), texture(), or zonal_stats() operation.");
  }
  // Neighbourhood operations do not compose with each other or with a reprojection yet; running
  // only one of them would drop the rest of the chain without a word.
  if (neighbourhood_ops > 1 || (neighbourhood_seen && plan.has_reproject)) {
    throw std::runtime_error(
        "A chain can hold one focal(), terrain() or texture() operation, without reproject(), for now.");
  }
  // A chain with no algebra op (neighbourhood or zonal only) names no bands, so it reads index 0,
  // band 1.
  if (bands.empty()) bands.push_back(0);
  plan.band_list = std::move(bands);
  validate_program(plan.program_expression, plan.program);
  check_bands(plan.band_list, source);
  return plan;
}

SourceInfo output_grid(const ExecPlan& plan, const SourceInfo& source) {
  return plan.has_reproject ? plan.target_grid : source;
}

SourceInfo chain_output_grid(const Chain& chain) {
  SourceInfo source = read_source_info(chain.path());
  for (const ChainOp& op : chain.ops()) {
    if (op.kind == OpKind::reproject) reprojection_not_built();
  }
  return source;
}

void execute_chain(const Chain& chain, const OutputTargets& outputs, bool verbose) {
  const SourceInfo source = read_source_info(chain.path());
  ExecPlan plan = build_plan(chain.ops(), source);
  const int32_t bands = plan.output_band_count();
  plan.output_band = outputs.band;
  plan.output_dataset = outputs.dataset;
  if (outputs.result) plan.memory_sink = make_memory_sink(*outputs.result);
  if (outputs.queue) plan.queue_sink = make_queue_sink(outputs.queue, bands);

  if (plan.has_neighbourhood()) {
    run_halo_pipeline(chain.path(), plan, verbose);
  } else {
    run_standard_pipeline(chain.path(), plan, verbose);
  }
}

}  // namespace kestrel
