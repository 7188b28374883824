/*
 * Opens a raster with GDAL and copies its size, band count, geotransform, projection, band-1 type,
 * block shape and IMAGE_STRUCTURE metadata into a SourceInfo. The dataset closes when the handle
 * leaves scope.
 */
#include "kestrel/engine/source_info.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kestrel/engine/gdal_handles.hpp"

namespace kestrel {
namespace {

// std::stoi's rules (leading whitespace and sign, trailing characters ignored) with fixed messages
// on every platform.
int32_t parse_stoi(const char* text) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // As with std::stoi, "2abc" parses as 2, and only text with no leading number fails. strtol sets
  // ERANGE beyond long; the explicit bounds catch values that fit a 64-bit long but not int32.
  if (end == text) throw std::invalid_argument("invalid stoi argument");
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) throw std::out_of_range("stoi argument out of range");
  return static_cast<int32_t>(value);
}

}  // namespace

SourceInfo read_source_info(const std::string& path) {
  GDALAllRegister();
  DatasetPtr ds = open_dataset(path);
  if (!ds) throw std::runtime_error("Cannot open: " + path);

  SourceInfo info;
  info.width = ds->GetRasterXSize();
  info.height = ds->GetRasterYSize();
  info.band_count = ds->GetRasterCount();

  double gt[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // what GDAL reports for a raster without georeferencing
  ds->GetGeoTransform(gt);
  for (int i = 0; i < 6; ++i) info.geotransform[i] = gt[i];
  const char* wkt = ds->GetProjectionRef();
  info.crs_wkt = wkt ? wkt : "";

  // A raster with no bands keeps the 512×512 block defaults and data type 0.
  if (info.band_count > 0) {
    GDALRasterBand* band = ds->GetRasterBand(1);
    info.data_type = band->GetRasterDataType();
    int bw = 512, bh = 512;
    band->GetBlockSize(&bw, &bh);
    info.block_width = bw;
    info.block_height = bh;
  }
  // A block as wide as the raster means strips, and its height is then the rows per strip.
  info.tiled = info.block_width != info.width;
  if (!info.tiled) info.rows_per_strip = info.block_height;

  if (const char* v = ds->GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE")) info.interleave = v;
  if (const char* v = ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE")) info.compression = v;
  if (char** items = ds->GetMetadata("IMAGE_STRUCTURE")) {
    for (char** item = items; *item; ++item) {
      if (std::strlen(*item) >= 10 && std::strncmp(*item, "PREDICTOR=", 10) == 0) {
        info.predictor = parse_stoi(*item + 10);  // throws; `ds` closes on the way out
      }
    }
  }
  return info;
}

}  // namespace kestrel
