// Span building details that the Python tests cannot see.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kestrel/geometry/clip_mask.hpp"

namespace kestrel {
namespace {

SourceInfo grid(int width, int height) {
  SourceInfo g;
  g.width = width;
  g.height = height;
  g.geotransform = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // pixel coordinates are world coordinates
  return g;
}

// A comb: `teeth` one-pixel-wide teeth two pixels apart, hanging from a bar along row 0.
std::string comb(int teeth) {
  std::ostringstream s;
  s << "{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[" << 2 * teeth << ",0]";
  for (int t = teeth - 1; t >= 0; --t) {
    s << ",[" << 2 * t + 1 << ",0.2],[" << 2 * t + 1 << ",3],[" << 2 * t << ",3],[" << 2 * t << ",0.2]";
  }
  s << ",[0,0]]]}";
  return s.str();
}

TEST(ClipMask, RowKeepsAtMost1024Spans) {
  GDALAllRegister();
  ClipMask mask;
  build_clip_mask(comb(1100), grid(2200, 3), mask);
  ASSERT_EQ(mask.rows.count(1), 1u);
  EXPECT_EQ(mask.rows.at(1).size(), 1024u);
  // The first spans kept are the leftmost teeth, one column each.
  EXPECT_EQ(mask.rows.at(1)[0].x_start, 0);
  EXPECT_EQ(mask.rows.at(1)[0].x_end, 0);
  EXPECT_EQ(mask.rows.at(1)[1].x_start, 2);

  std::vector<GpuSpanRow> table(3);
  table[0].count = 77;  // stale content from an earlier chunk
  fill_chunk_spans(mask, 0, 3, table.data());
  EXPECT_EQ(table[0].count, 1024);  // stale content replaced; the teeth reach every row
  EXPECT_EQ(table[1].count, 1024);
  EXPECT_EQ(table[1].spans[1023].x_start, 2046);
}

TEST(ClipMask, ChunkRowsWithoutSpansAreCleared) {
  ClipMask mask;
  build_clip_mask("{\"type\":\"Polygon\",\"coordinates\":[[[1,1],[4,1],[4,2],[1,2],[1,1]]]}", grid(10, 10), mask);
  ASSERT_EQ(mask.rows.size(), 1u);
  std::vector<GpuSpanRow> table(4);
  for (auto& row : table) row.count = 5;
  fill_chunk_spans(mask, 0, 4, table.data());
  EXPECT_EQ(table[0].count, 0);
  ASSERT_EQ(table[1].count, 1);
  EXPECT_EQ(table[1].spans[0].x_start, 1);
  EXPECT_EQ(table[1].spans[0].x_end, 3);
  EXPECT_EQ(table[2].count, 0);
  EXPECT_EQ(table[3].count, 0);
}

}  // namespace
}  // namespace kestrel
