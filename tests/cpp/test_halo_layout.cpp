// Strip sizing of the neighbourhood pipeline.
#include <gtest/gtest.h>

#include "kestrel/neighbourhood/halo_pipeline.hpp"

namespace kestrel {
namespace {

constexpr uint64_t kAmple = uint64_t(1) << 40;

TEST(HaloStrips, TwoStripsPerThreadWhenMemoryIsAmple) {
  // 8192 rows, 2 threads: 2048-row strips (whole 512-row blocks), four in all.
  EXPECT_EQ(halo_rows_per_strip(8192, 8192, 512, 1, 3, 2, kAmple, kAmple), 2048);
  // 1000 rows of 16-row blocks, 2 threads: ceil(250 / 16) × 16.
  EXPECT_EQ(halo_rows_per_strip(100, 1000, 16, 2, 1, 2, kAmple, kAmple), 256);
}

TEST(HaloStrips, ShortRastersAndTightBudgets) {
  // Shorter than two blocks: one block; shorter than one block: every row.
  EXPECT_EQ(halo_rows_per_strip(100, 30, 16, 1, 1, 2, kAmple, kAmple), 16);
  EXPECT_EQ(halo_rows_per_strip(100, 10, 16, 1, 1, 2, kAmple, kAmple), 10);
  // The host budget holds 2 threads × (2·rows + 2·halo) × width × 8 bytes: 48 rows fit, 64 do not.
  const uint64_t host = 2 * (2 * 48 + 2) * 100 * 8;
  EXPECT_EQ(halo_rows_per_strip(100, 10000, 16, 1, 1, 2, host, kAmple), 48);
  // Nothing fits: still one block.
  EXPECT_EQ(halo_rows_per_strip(100, 10000, 16, 1, 1, 2, 1, 1), 16);
  // The device budget holds 2 × (bands × rows × width + 4 × halo × width) × 4 bytes.
  const uint64_t gpu = 2 * (3 * 32 * 100 + 4 * 1 * 100) * 4;
  EXPECT_EQ(halo_rows_per_strip(100, 10000, 16, 1, 3, 2, kAmple, gpu), 32);
}

}  // namespace
}  // namespace kestrel
