#pragma once
// File outputs: a float32 GeoTIFF (512 × 512 tiles, DEFLATE with the floating-point predictor,
// BigTIFF) on disk, or the same file uploaded to S3.
#include <string>

#include "kestrel/chain/chain.hpp"
#include "kestrel/engine/gdal_handles.hpp"
#include "kestrel/engine/source_info.hpp"

namespace kestrel {

// Creates the output file for `grid` with `bands` float32 bands. Throws std::runtime_error
// "Cannot create output: <path>".
DatasetPtr create_output(const std::string& path, const SourceInfo& grid, int32_t bands);

void save_local(const Chain& chain, const std::string& path, bool verbose);

// Renders to a temporary file, then copies it to `s3_path` ("s3://bucket/key" or
// "/vsis3/bucket/key") through GDAL. The temporary file is gone afterwards on every path.
void save_s3(const Chain& chain, const std::string& s3_path, bool verbose);

// "s3://bucket/key" → "/vsis3/bucket/key"; other paths unchanged.
std::string to_vsis3(const std::string& path);

}  // namespace kestrel
