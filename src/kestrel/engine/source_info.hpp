#pragma once
// What a raster looks like without reading its pixels. The same record describes output grids.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

struct SourceInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t block_width = 512;
  int32_t block_height = 512;
  bool tiled = false;
  int32_t data_type = 0;  // GDALDataType of band 1
  int32_t band_count = 1;
  int32_t predictor = 1;
  std::string interleave = "BAND";
  std::string compression = "NONE";
  int32_t rows_per_strip = 1;
  std::array<double, 6> geotransform{0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
  std::string crs_wkt;
  // Block index of remote sources: offsets and byte counts of the compressed blocks, by number.
  std::vector<uint64_t> tile_offsets;
  std::vector<uint64_t> tile_byte_counts;
  std::vector<uint64_t> strip_offsets;
  std::vector<uint64_t> strip_byte_counts;
};

// Opens `path` read-only, fills the record and closes it again. Throws std::runtime_error
// "Cannot open: <path>"; a PREDICTOR item that is not a number throws std::invalid_argument /
// std::out_of_range as std::stoi does.
SourceInfo read_source_info(const std::string& path);

}  // namespace kestrel
