// Chunk sizing and failure handling of the standard pipeline.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <ostream>
#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrel/algebra/expression.hpp"
#include "kestrel/gpu/standard_pipeline.hpp"

namespace kestrel {
namespace {

constexpr uint64_t kAmple = uint64_t(1) << 40;

struct LayoutCase {
  int32_t width, height, block_height, bands, threads;
  uint64_t host_budget, device_budget;
  bool remote;
  int32_t rows_per_chunk, chunks;
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c) {
  return os << c.width << "x" << c.height << "_bh" << c.block_height << "_T" << c.threads << (c.remote ? "_remote" : "");
}

class ChunkLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ChunkLayoutTest, RowsAndChunks) {
  const auto c = GetParam();
  const ChunkLayout l =
      standard_chunk_layout(c.width, c.height, c.block_height, c.bands, c.threads, c.host_budget, c.device_budget, c.remote);
  EXPECT_EQ(l.rows_per_chunk, c.rows_per_chunk);
  EXPECT_EQ(l.chunks, c.chunks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkLayoutTest,
    ::testing::Values(
        // Two chunks per thread, rounded up to whole blocks: ceil(1000 / 16) = 63 -> 512.
        LayoutCase{1000, 1000, 512, 1, 8, kAmple, kAmple, false, 512, 2},
        // Shorter than one block: one chunk of all rows, planes sized for a block.
        LayoutCase{300, 100, 256, 2, 2, kAmple, kAmple, false, 256, 1},
        // Striped: ceil(1000 / 4) = 250 rows, already a multiple of 10.
        LayoutCase{500, 1000, 10, 2, 2, kAmple, kAmple, false, 250, 4},
        // Host budget allows 100 rows per thread ((1 + 1) bands × 1000 × 4 bytes a row, 2 threads).
        LayoutCase{1000, 1000, 16, 1, 2, 1600000, kAmple, false, 96, 11},
        // Device budget binds instead: 50 rows.
        LayoutCase{1000, 1000, 16, 1, 2, kAmple, 400000, false, 48, 21},
        // Nothing fits: still one block row per chunk.
        LayoutCase{1000, 1000, 16, 3, 2, 1, 1, false, 16, 63},
        // Remote: as many whole block rows as memory allows.
        LayoutCase{1000, 5000, 256, 1, 2, 1600000 * 8, kAmple, true, 768, 7}));

class StandardPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GDALAllRegister();
    path_ = (std::filesystem::temp_directory_path() / ("kestrel_pipe_" + std::to_string(getpid()) + ".tif")).string();
    char** opts = CSLSetNameValue(nullptr, "BLOCKYSIZE", "2");
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(path_.c_str(), 16, 200, 1, GDT_Float32, opts);
    CSLDestroy(opts);
    std::vector<float> row(16 * 200);
    for (size_t i = 0; i < row.size(); ++i) row[i] = float(i);
    (void)ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 16, 200, row.data(), 16, 200, GDT_Float32, 0, 0);
    GDALClose(ds);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
};

TEST_F(StandardPipelineTest, AWorkerFailureStopsTheOthersAndSurfacesOnce) {
  ExecPlan plan;
  plan.program = compile_expression("B1 * 2", plan.band_list);
  std::atomic<int> calls{0};
  plan.memory_sink = [&](int32_t, int32_t, const float*, int32_t first_row) {
    ++calls;
    throw std::runtime_error("sink failed at row " + std::to_string(first_row));
  };
  // Every chunk fails; each worker stops after its first one.
  try {
    run_standard_pipeline(path_, plan, false);
    FAIL() << "expected the sink's failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("sink failed at row ", 0), 0u) << e.what();
  }
  EXPECT_GE(calls.load(), 1);
  EXPECT_LE(calls.load(), omp_get_max_threads());
}

TEST_F(StandardPipelineTest, EveryRowDeliveredOnceWithItsOffset) {
  ExecPlan plan;
  plan.program = compile_expression("B1 + 1", plan.band_list);
  std::vector<float> out(16 * 200, -1.0f);
  std::atomic<int> rows_seen{0};
  plan.memory_sink = [&](int32_t width, int32_t rows, const float* data, int32_t first_row) {
    rows_seen += rows;
    std::copy(data, data + width * rows, out.begin() + first_row * width);
  };
  run_standard_pipeline(path_, plan, false);
  EXPECT_EQ(rows_seen.load(), 200);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], float(i) + 1.0f) << i;
}

}  // namespace
}  // namespace kestrel
