/*
 * Writes chains to float32 GeoTIFF files. render holds the engine, plans the chain and creates the
 * file with create_output. It then executes into a band handle or the whole dataset. save_local
 * renders in place. save_s3 renders to a temporary file and copies it through GDAL's /vsis3
 * handler with an endpoint configuration limited to this thread. TemporaryFile and ScopedConfig
 * undo their effects in destructors, so a thrown error still removes the file and restores the
 * settings.
 */
#include "kestrel/engine/geotiff_output.hpp"

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <omp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kestrel/engine/memory_budget.hpp"
#include "kestrel/engine/plan.hpp"
#include "kestrel/engine/platform.hpp"
#include "kestrel/gpu/engine_lock.hpp"

namespace kestrel {
namespace {

// Deletes the temporary upload file on every path.
struct TemporaryFile {
  std::string path;
  // The result of VSIUnlink is ignored, so a file that was never created raises no error.
  ~TemporaryFile() { VSIUnlink(path.c_str()); }
};

// GDAL settings for one call on this thread, restored afterwards.
class ScopedConfig {
 public:
  void set(const char* key, const std::string& value) {
    // An absent setting is saved as nullopt so the destructor can unset the key rather than set it
    // to an empty string.
    const char* old = CPLGetThreadLocalConfigOption(key, nullptr);
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    CPLSetThreadLocalConfigOption(key, value.c_str());
  }
  ~ScopedConfig() {
    // Restored in reverse order, so a key set twice ends at the value it had before the first set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      CPLSetThreadLocalConfigOption(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// AWS_ENDPOINT_URL (a full URL, http:// allowed for local servers) becomes GDAL's endpoint with
// path-style addressing, so one setting serves reading and writing.
void configure_s3_endpoint(ScopedConfig& config) {
  const char* url = std::getenv("AWS_ENDPOINT_URL");
  if (!url || !*url) return;
  std::string endpoint = url;
  bool https = true;
  if (endpoint.rfind("http://", 0) == 0) {
    https = false;
    endpoint = endpoint.substr(7);
  } else if (endpoint.rfind("https://", 0) == 0) {
    endpoint = endpoint.substr(8);
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  config.set("AWS_S3_ENDPOINT", endpoint);
  config.set("AWS_HTTPS", https ? "YES" : "NO");
  config.set("AWS_VIRTUAL_HOSTING", "FALSE");
}

void render(const Chain& chain, const std::string& path, bool verbose) {
  EngineGuard engine = acquire_engine();
  const SourceInfo source = read_source_info(chain.path());
  const ExecPlan plan = build_plan(chain.ops(), source);
  const int32_t bands = plan.output_band_count();
  DatasetPtr ds = create_output(path, output_grid(plan, source), bands);
  OutputTargets outputs;
  // One band is written through its band handle, several through the dataset.
  if (bands == 1) {
    outputs.band = ds->GetRasterBand(1);
  } else {
    outputs.dataset = ds.get();
  }
  execute_chain(chain, outputs, verbose);
}

}  // namespace

std::string to_vsis3(const std::string& path) {
  // rfind with position 0 is a prefix test; "/vsis3/..." paths pass through unchanged.
  if (path.rfind("s3://", 0) == 0) return "/vsis3/" + path.substr(5);
  return path;
}

DatasetPtr create_output(const std::string& path, const SourceInfo& grid, int32_t bands) {
  // The GTiff driver lookup needs registered drivers; if it still fails, the null driver leads to
  // the throw below.
  GDALAllRegister();
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  char** options = nullptr;
  options = CSLSetNameValue(options, "TILED", "YES");
  options = CSLSetNameValue(options, "BLOCKXSIZE", "512");
  options = CSLSetNameValue(options, "BLOCKYSIZE", "512");
  options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
  // Predictor 3 is the floating-point predictor, matching the Float32 bands.
  options = CSLSetNameValue(options, "PREDICTOR", "3");
  options = CSLSetNameValue(options, "BIGTIFF", "YES");
  // Compression runs on GDAL's worker threads as blocks are flushed, not inside the writers'
  // critical section; the file is the same.
  options = CSLSetNameValue(options, "NUM_THREADS", std::to_string(std::max(1, omp_get_max_threads())).c_str());
  // Ownership is taken only after the last CSLSetNameValue, since each call may return a new list.
  CslPtr owned(options);
  DatasetPtr ds(driver ? GDALDataset::FromHandle(GDALCreate(driver, path.c_str(), grid.width, grid.height, bands,
                                                            GDT_Float32, options))
                       : nullptr);
  if (!ds) throw std::runtime_error("Cannot create output: " + path);
  double gt[6];
  // Copies the grid's six geotransform values into the plain array SetGeoTransform takes.
  for (int i = 0; i < 6; ++i) gt[i] = grid.geotransform[i];
  ds->SetGeoTransform(gt);
  // An empty WKT leaves the file without a projection.
  if (!grid.crs_wkt.empty()) ds->SetProjection(grid.crs_wkt.c_str());
  return ds;
}

void save_local(const Chain& chain, const std::string& path, bool verbose) { render(chain, path, verbose); }

void save_s3(const Chain& chain, const std::string& s3_path, bool verbose) {
  // The process id and the shared counter make temporary names distinct across processes and
  // across concurrent saves in one process.
  static std::atomic<uint64_t> counter{0};
  TemporaryFile temporary{platform::temp_directory() + "kestrel_s3_" + std::to_string(platform::process_id()) + "_" +
                          std::to_string(counter++) + ".tif"};
  render(chain, temporary.path, verbose);

  const std::string target = to_vsis3(s3_path);
  if (verbose) {
    std::printf("\n[save_s3] Uploading %s \xE2\x86\x92 %s\n", temporary.path.c_str(), s3_path.c_str());
    std::fflush(stdout);
  }
  // Set after rendering, so only the upload uses the endpoint, and only on this thread.
  ScopedConfig config;
  configure_s3_endpoint(config);
  // CPLCopyFile returns nonzero on failure; the temporary file is still removed when the exception
  // leaves.
  if (CPLCopyFile(target.c_str(), temporary.path.c_str()) != 0) {
    throw std::runtime_error("S3 upload failed. Ensure the path starts with /vsis3/ and AWS credentials are valid.");
  }
}

}  // namespace kestrel
