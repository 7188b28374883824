#pragma once
// Clip masks: GeoJSON polygons scan-converted into per-row column spans on the output grid.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrel/engine/source_info.hpp"
#include "kestrel/geometry/span_row.hpp"

namespace kestrel {

// The spans of every row that some polygon covers; rows without an entry keep nothing. Memory is
// proportional to the covered rows and their spans, not to the grid.
struct ClipMask {
  std::unordered_map<int32_t, std::vector<ColumnSpan>> rows;
};

// Parses `geojson` (a geometry, Feature or FeatureCollection) and adds its polygons' spans on
// `grid` to `mask`. Throws std::runtime_error "Invalid GeoJSON for clip operation." or
// "Cannot clip: the output grid's geotransform is not invertible.".
void build_clip_mask(const std::string& geojson, const SourceInfo& grid, ClipMask& mask);

// Fills `rows` span records for chunk rows first_row … first_row + rows − 1.
void fill_chunk_spans(const ClipMask& mask, int32_t first_row, int32_t rows, GpuSpanRow* host_spans);

}  // namespace kestrel
