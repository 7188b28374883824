// The neighbourhood argument parsers: recorded values and errors.
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "kestrel/chain/chain.hpp"
#include "kestrel/neighbourhood/focal_params.hpp"
#include "kestrel/neighbourhood/terrain_params.hpp"
#include "kestrel/neighbourhood/texture_params.hpp"

namespace kestrel {
namespace {

// Runs f and returns the message of the runtime_error it throws, or an empty string when it throws
// none. Other exception types escape and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Stat codes follow the list order, mean 0 through range 7. A radius of 0 is accepted.
TEST(FocalParams, NamesMapToCodes) {
  const char* stats[] = {"mean", "sum", "min", "max", "std", "variance", "median", "range"};
  for (int code = 0; code < 8; ++code) EXPECT_EQ(parse_focal_params(stats[code], 2, "square", true).stat, code);
  FocalParams p = parse_focal_params("median", 7, "circle", false);
  EXPECT_EQ(p.shape, FOCAL_CIRCLE);
  EXPECT_EQ(p.radius, 7);
  EXPECT_FALSE(p.clamp_border);
  EXPECT_EQ(parse_focal_params("sum", 0, "square", true).radius, 0);
}

// Names match case-sensitively. When both stat and shape are bad ("avg", "hexagon"), the stat is
// reported. A negative radius error repeats the value given.
TEST(FocalParams, ErrorsNameWhatWasPassedStatFirst) {
  EXPECT_EQ(error_of([] { parse_focal_params("Mean", 1, "square", true); }), "Unknown focal stat: Mean");
  EXPECT_EQ(error_of([] { parse_focal_params("avg", 1, "hexagon", true); }), "Unknown focal stat: avg");
  EXPECT_EQ(error_of([] { parse_focal_params("mean", 1, "Circle", true); }), "Unknown focal shape: Circle");
  EXPECT_EQ(error_of([] { parse_focal_params("mean", -2, "square", true); }), "Focal radius must be 0 or more, got -2");
}

// Builds a 100-column source whose left edge is x = 10 and top edge is origin_y, with pixel sizes
// gt1 and gt5 and no rotation terms.
SourceInfo grid(double gt1, double gt5, double origin_y, int height, const std::string& wkt) {
  SourceInfo s;
  s.width = 100;
  s.height = height;
  s.geotransform = {10.0, gt1, 0.0, origin_y, 0.0, gt5};
  s.crs_wkt = wkt;
  return s;
}

// Converts an EPSG code to WKT through OGR; the exported text is allocated by GDAL, so it is
// copied into a std::string and then freed with CPLFree.
std::string wkt_of_epsg(int code) {
  OGRSpatialReference srs;
  srs.importFromEPSG(code);
  char* text = nullptr;
  srs.exportToWkt(&text);
  std::string wkt = text;
  CPLFree(text);
  return wkt;
}

TEST(TerrainParams, CellSizesProjectedGeographicAndNone) {
  // For a projected CRS the cell sizes are the geotransform pixel sizes, with the negative y size
  // made positive.
  auto p = parse_terrain_params({"slope"}, "degrees", 315, 45, "horn", grid(30.0, -30.0, 0.0, 10, wkt_of_epsg(32633)));
  EXPECT_FLOAT_EQ(p.cell_x, 30.0f);
  EXPECT_FLOAT_EQ(p.cell_y, 30.0f);

  // Middle row at the equator: 0.001° is about 111.32 m both ways.
  const std::string wgs84 = wkt_of_epsg(4326);
  // Starting at 0.05 and going down 50 rows of 0.001° puts the middle row at 0°.
  p = parse_terrain_params({"slope"}, "degrees", 315, 45, "horn", grid(0.001, -0.001, 0.05, 100, wgs84));
  EXPECT_NEAR(p.cell_x, 111.32, 0.01);
  EXPECT_NEAR(p.cell_y, 111.32, 0.01);

  // Middle row at 60°N: cell_x is half of cell_y.
  p = parse_terrain_params({"slope"}, "degrees", 315, 45, "horn", grid(0.001, -0.001, 60.05, 100, wgs84));
  // The middle row sits at 60.05 − 0.05 = 60°, and cos 60° = 0.5 scales the east-west size.
  EXPECT_NEAR(p.cell_x / p.cell_y, 0.5, 1e-5);

  // No CRS: the geotransform's own units.
  p = parse_terrain_params({"slope"}, "degrees", 315, 45, "horn", grid(0.5, -2.0, 0.0, 10, ""));
  // The negative gt5 of −2.0 becomes a cell_y of 2.0.
  EXPECT_FLOAT_EQ(p.cell_x, 0.5f);
  EXPECT_FLOAT_EQ(p.cell_y, 2.0f);
}

TEST(TerrainParams, MaskBandCountAndErrors) {
  const SourceInfo s = grid(1, -1, 0, 10, "");
  // The duplicate slope sets one mask bit and one band, so there are 2 bands. metrics still keeps
  // all three names as given.
  auto p = parse_terrain_params({"hillshade", "slope", "slope"}, "percent", 90, 30, "zevenbergen", s);
  EXPECT_EQ(p.metric_mask, TERRAIN_SLOPE | TERRAIN_HILLSHADE);
  EXPECT_EQ(p.band_count, 2);
  EXPECT_EQ(p.metrics.size(), 3u);
  EXPECT_EQ(p.sun_azimuth, 90.0);
  p = parse_terrain_params({"slope", "aspect", "hillshade", "tri", "tpi", "roughness", "prof_curv", "plan_curv",
                            "total_curv"},
                           "degrees", 315, 45, "horn", s);
  // Nine metrics set the nine low bits, 0x1FF, with one band each.
  EXPECT_EQ(p.metric_mask, 0x1FFu);
  EXPECT_EQ(p.band_count, 9);
  // The first unknown name in list order is reported: "Slope", before "nope".
  EXPECT_EQ(error_of([&] { parse_terrain_params({"slope", "Slope", "nope"}, "degrees", 315, 45, "horn", s); }),
            "Unknown terrain metric: Slope");
  // Unit names match case-sensitively, and unrecognized names such as "Radians" give 0.
  EXPECT_EQ(terrain_unit_code("radians"), 1);
  EXPECT_EQ(terrain_unit_code("percent"), 2);
  EXPECT_EQ(terrain_unit_code("Radians"), 0);
  EXPECT_TRUE(terrain_uses_zevenbergen("zevenbergen"));
  EXPECT_FALSE(terrain_uses_zevenbergen("Zevenbergen"));
}

TEST(TextureParams, DefaultsWindowAndDirections) {
  // An even window is raised by one (10 becomes 11, and 254 becomes 255 below). An empty feature
  // list selects all 18 features, from asm to imc2. auto_range holds when both range bounds are 0.
  auto p = parse_texture_params({}, 10, 32, "average", false, 0.0, 0.0);
  EXPECT_EQ(p.window, 11);
  EXPECT_EQ(p.features.size(), 18u);
  EXPECT_EQ(p.features.front(), "asm");
  EXPECT_EQ(p.features.back(), "imc2");
  EXPECT_TRUE(p.average);
  EXPECT_EQ(p.band_count, 18);
  EXPECT_TRUE(p.auto_range);

  // Window 1 is kept as is, and "separate" turns averaging off.
  p = parse_texture_params({"contrast"}, 1, 2, "separate", true, 5.0, 5.0);
  EXPECT_EQ(p.window, 1);
  EXPECT_FALSE(p.average);
  EXPECT_EQ(p.band_count, 72);
  EXPECT_FALSE(p.auto_range);  // not both zero
  EXPECT_TRUE(p.log_scale);
  // Any mode other than exactly "separate" averages, so "avg" is accepted without error.
  EXPECT_EQ(parse_texture_params({}, 255, 128, "Separate", false, 0, 0).band_count, 18);  // exact match only
  EXPECT_EQ(parse_texture_params({}, 254, 128, "avg", false, 0, 0).window, 255);
}

TEST(TextureParams, Errors) {
  // Feature names match case-sensitively: "ASM" fails even though "asm" before it is valid.
  EXPECT_EQ(error_of([] { parse_texture_params({"asm", "ASM"}, 11, 32, "average", false, 0, 0); }),
            "Unknown GLCM feature: ASM");
  // Both limits are inclusive: levels must be 2 to 128 and the window 1 to 255.
  for (int levels : {0, 1, 129}) {
    EXPECT_EQ(error_of([&] { parse_texture_params({}, 11, levels, "average", false, 0, 0); }),
              "GLCM levels must be between 2 and 128");
  }
  for (int window : {0, -3, 256}) {
    EXPECT_EQ(error_of([&] { parse_texture_params({}, window, 32, "average", false, 0, 0); }),
              "GLCM window must be between 1 and 255");
  }
}

// When no extent is recognized, the y bounds are stored as 0 rather than as passed (5 and 9 here).
TEST(ReprojectParams, ResamplingAndExtentRules) {
  auto p = make_reproject_params("EPSG:4326", 0.5, 0.25, "nearest", -1.0, 0, 5, 0, 9);
  EXPECT_EQ(p.resampling, 0);
  EXPECT_FALSE(p.has_extent);  // y bounds alone do not make an extent
  EXPECT_EQ(p.te_ymin, 0.0);
  EXPECT_EQ(p.te_ymax, 0.0);
  // Only the exact name "nearest" gives 0; "Nearest" and "cubic" both give 1.
  EXPECT_EQ(make_reproject_params("EPSG:4326", 0, 0, "Nearest", 0, 0, 0, 0, 0).resampling, 1);
  EXPECT_EQ(make_reproject_params("EPSG:4326", 0, 0, "cubic", 0, 0, 0, 0, 0).resampling, 1);
  p = make_reproject_params("EPSG:4326", 0, 0, "bilinear", 0, NAN, 1, 0, 3);
  EXPECT_TRUE(p.has_extent);  // NaN counts as given
  EXPECT_EQ(p.te_ymax, 3.0);
  p = make_reproject_params("EPSG:4326", 0, 0, "bilinear", 0, 0, 1, 2, 3);
  EXPECT_TRUE(p.has_extent);
}

}  // namespace
}  // namespace kestrel
