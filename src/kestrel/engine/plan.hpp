#pragma once
// An execution plan: the chain's operations folded into the one record every pipeline reads.
#include <gdal_priv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/algebra/instruction.hpp"
#include "kestrel/chain/chain.hpp"
#include "kestrel/engine/chunk_sink.hpp"
#include "kestrel/engine/results.hpp"
#include "kestrel/engine/source_info.hpp"
#include "kestrel/geometry/clip_mask.hpp"

namespace kestrel {

struct ChunkQueue;

struct ExecPlan {
  std::vector<Instruction> program;  // the last algebra operation's program
  std::string program_expression;    // its text, for messages
  std::vector<int32_t> band_list;    // 0-based source bands, first-appearance order over all algebra operations
  bool has_clip = false;
  ClipMask clip_mask;
  GDALRasterBand* output_band = nullptr;  // borrowed: single-band file output
  GDALDataset* output_dataset = nullptr;  // borrowed: multi-band file output
  ChunkSink memory_sink;
  ChunkSink queue_sink;
  bool has_reproject = false;
  ReprojectParams reproject;
  SourceInfo target_grid;
  bool has_focal = false;
  FocalParams focal;
  int32_t out_bands = 1;
  bool has_terrain = false;
  TerrainParams terrain;
  bool has_texture = false;
  TextureParams texture;
  bool has_zonal = false;
  std::string zonal_geojson;
  std::vector<std::string> zonal_stats;
  int32_t zonal_band = 1;
  std::vector<ZoneResult> zone_results;
  int32_t temporal_op = 0;
  int32_t t0 = 0;
  int32_t t1 = -1;
  std::vector<float> time_values;
  float trend_denominator = 1.0f;

  bool has_neighbourhood() const { return has_focal || has_terrain || has_texture; }
  // Bands of the output: a neighbourhood operation's band count, else one.
  int32_t output_band_count() const { return has_neighbourhood() ? out_bands : 1; }
};

// Folds `ops` into a plan for a source described by `source`. Throws the errors of the operations
// (compile errors, invalid GeoJSON, ...), then std::runtime_error "Chain must contain at least one
// algebra(), focal(), terrain(), texture(), or zonal_stats() operation." when nothing computes.
ExecPlan build_plan(const std::vector<ChainOp>& ops, const SourceInfo& source);

// The grid a chain's output has: the first reprojection's target grid, else the source's own.
SourceInfo chain_output_grid(const Chain& chain);
SourceInfo output_grid(const ExecPlan& plan, const SourceInfo& source);

// Where an execution's rows go; any combination. The caller keeps the dataset and the result alive.
struct OutputTargets {
  GDALRasterBand* band = nullptr;     // a one-band file
  GDALDataset* dataset = nullptr;     // a file of several bands
  RasterResult* result = nullptr;     // memory
  std::shared_ptr<ChunkQueue> queue;  // a stream
};

// Runs `chain` into `outputs`.
void execute_chain(const Chain& chain, const OutputTargets& outputs, bool verbose);

}  // namespace kestrel
