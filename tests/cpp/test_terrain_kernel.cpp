// The terrain kernel on the cpu backend, checked against the metric definitions written out here in
// double precision (not taken from the shared math header), and against closed-form planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrel/neighbourhood/terrain.hpp"
#include "kestrel/neighbourhood/terrain_params.hpp"

namespace kestrel {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kAll = 0x1FF;
constexpr float kCanary = -12345.0f;
const char* const kNames[] = {"slope",     "aspect",    "hillshade", "tri",       "tpi",
                              "roughness", "prof_curv", "plan_curv", "total_curv"};

double radians(double deg) { return deg * kPi / 180.0; }

struct Options {
  double cell_x = 1.0;
  double cell_y = 1.0;
  double azimuth_deg = 315.0;
  double altitude_deg = 45.0;
  bool zevenbergen = false;
  int32_t unit = 0;
};

// The kernel input: in_height rows, of which (in_height − out_height) / 2 above and below are context.
struct Grid {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<float> z;  // row-major
  float at(int32_t col, int32_t row) const { return z[static_cast<size_t>(row) * width + col]; }
};

// Runs the cpu kernel; returns band_count planes of out_width × out_height, laid out band_stride apart,
// with every float past the planes (and any plane the kernel should not write) holding kCanary.
std::vector<float> run(const Grid& in, int32_t out_width, int32_t out_height, uint32_t mask, const Options& o,
                       uint64_t band_stride = 0, size_t extra = 64) {
  const uint64_t plane = static_cast<uint64_t>(out_width) * out_height;
  if (band_stride == 0) band_stride = plane;
  const size_t bands = std::max<size_t>(1, std::bitset<32>(mask).count());
  std::vector<float> out(band_stride * (bands - 1) + plane + extra, kCanary);
  cpu::launch_terrain(in.z.data(), out.data(), in.width, in.height, out_width, out_height, mask,
                      static_cast<float>(o.cell_x), static_cast<float>(o.cell_y),
                      static_cast<float>(radians(o.azimuth_deg)), static_cast<float>(radians(o.altitude_deg)),
                      o.zevenbergen, o.unit, band_stride, nullptr);
  return out;
}

// ---- the definitions, in double precision -------------------------------------------------------

struct Metrics {
  double slope_rad, slope_deg, slope_pct, aspect, hillshade, tri, tpi, roughness, prof, plan, total;
  double value(int bit, int32_t unit) const {
    switch (bit) {
      case 0:
        return unit == 1 ? slope_rad : unit == 2 ? slope_pct : slope_deg;
      case 1:
        return aspect;
      case 2:
        return hillshade;
      case 3:
        return tri;
      case 4:
        return tpi;
      case 5:
        return roughness;
      case 6:
        return prof;
      case 7:
        return plan;
      default:
        return total;
    }
  }
};

// w holds a … i: rows top to bottom, columns left to right.
Metrics reference(const double (&w)[9], const Options& o) {
  const double a = w[0], b = w[1], c = w[2], d = w[3], e = w[4], f = w[5], g = w[6], h = w[7], i = w[8];
  const double cx = o.cell_x, cy = o.cell_y;
  double dzdx, dzdy;
  if (o.zevenbergen) {
    dzdx = (f - d) / (2 * cx);
    dzdy = (h - b) / (2 * cy);
  } else {
    dzdx = ((c + 2 * f + i) - (a + 2 * d + g)) / (8 * cx);
    dzdy = ((g + 2 * h + i) - (a + 2 * b + c)) / (8 * cy);
  }
  Metrics m{};
  m.slope_rad = std::atan(std::sqrt(dzdx * dzdx + dzdy * dzdy));
  m.slope_deg = m.slope_rad * 180.0 / kPi;
  m.slope_pct = 100.0 * std::tan(m.slope_rad);
  // The upslope angle of the textbook formula, turned around to face downslope.
  double theta = std::atan2(-dzdy, dzdx);
  if (theta < 0) theta += 2 * kPi;
  const double upslope = 90.0 - theta * 180.0 / kPi;
  const double aspect = std::fmod(upslope + 180.0 + 360.0, 360.0);
  m.aspect = m.slope_rad < 1e-6 ? -9999.0 : aspect;
  const double zenith = kPi / 2 - radians(o.altitude_deg);
  m.hillshade = std::max(
      0.0, 255.0 * (std::cos(zenith) * std::cos(m.slope_rad) +
                    std::sin(zenith) * std::sin(m.slope_rad) * std::cos(radians(o.azimuth_deg) - radians(aspect))));
  const double neighbours[8] = {a, b, c, d, f, g, h, i};
  double squares = 0, sum = 0, hi = e, lo = e;
  for (double n : neighbours) {
    squares += (n - e) * (n - e);
    sum += n;
    hi = std::max(hi, n);
    lo = std::min(lo, n);
  }
  m.tri = std::sqrt(squares);
  m.tpi = e - sum / 8;
  m.roughness = hi - lo;
  const double r = ((a + c + d + f + g + i) / 2 - (b + e + h)) / (3 * cx * cx);
  const double s = (c - a + g - i) / (4 * cx * cy);
  const double t = ((a + b + c + g + h + i) / 2 - (d + e + f)) / (3 * cy * cy);
  const double p = (c + f + i - a - d - g) / (6 * cx);
  const double q = (g + h + i - a - b - c) / (6 * cy);
  const double ww = p * p + q * q;
  m.prof = ww <= 1e-10 ? 0.0 : -2 * (r * p * p + t * q * q + s * p * q) / (ww * ww);
  m.plan = ww <= 1e-10 ? 0.0 : -2 * (r * q * q - s * p * q + t * p * p) / ww;
  m.total = 2 * (r + t);
  return m;
}

// The window of output pixel (x, y), clamped to the input the way the kernel's edges are defined.
void window_of(const Grid& in, int32_t out_height, int32_t x, int32_t y, double (&w)[9]) {
  const int32_t context = (in.height - out_height) / 2;
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t c = 0; c < 3; ++c) {
      const int32_t row = std::clamp(y + context - 1 + r, 0, in.height - 1);
      const int32_t col = std::clamp(x - 1 + c, 0, in.width - 1);
      w[3 * r + c] = in.at(col, row);
    }
  }
}

// Differences of angles on the compass circle.
double angle_gap(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

double metric_gap(int bit, double a, double b) { return bit == 1 ? angle_gap(a, b) : std::fabs(a - b); }

// How far each metric moves when the window's values move by one float32 ulp: the kernel works in
// float32, so it may be off by about that much, while a wrong formula is off by far more.
std::vector<double> sensitivity(const double (&w)[9], const Options& o) {
  const Metrics base = reference(w, o);
  std::vector<double> worst(9, 0.0);
  const int patterns[4][9] = {{1, 1, 1, 1, 1, 1, 1, 1, 1},
                              {1, -1, 1, -1, 1, -1, 1, -1, 1},
                              {-1, -1, 1, 1, -1, 1, 1, -1, -1},
                              {1, 1, -1, -1, 1, -1, 1, 1, -1}};
  for (const auto& pattern : patterns) {
    double moved[9];
    for (int n = 0; n < 9; ++n) {
      const float v = static_cast<float>(w[n]);
      const float ulp = std::nextafter(std::fabs(v), std::numeric_limits<float>::infinity()) - std::fabs(v);
      moved[n] = w[n] + pattern[n] * static_cast<double>(ulp);
    }
    const Metrics m = reference(moved, o);
    for (int bit = 0; bit < 9; ++bit) {
      worst[bit] = std::max(worst[bit], metric_gap(bit, m.value(bit, o.unit), base.value(bit, o.unit)));
    }
  }
  return worst;
}

// Every pixel of every requested metric against the reference on its clamped window.
void expect_matches_reference(const Grid& in, int32_t out_width, int32_t out_height, uint32_t mask, const Options& o) {
  const std::vector<float> out = run(in, out_width, out_height, mask, o);
  const uint64_t plane = static_cast<uint64_t>(out_width) * out_height;
  int failures = 0;
  for (int32_t y = 0; y < out_height; ++y) {
    for (int32_t x = 0; x < out_width; ++x) {
      double w[9];
      window_of(in, out_height, x, y, w);
      const Metrics m = reference(w, o);
      const std::vector<double> spread = sensitivity(w, o);
      int band = 0;
      for (int bit = 0; bit < 9; ++bit) {
        if (!((mask >> bit) & 1u)) continue;
        const float got = out[band * plane + static_cast<uint64_t>(y) * out_width + x];
        const double want = m.value(bit, o.unit);
        // Hillshade sums terms of up to 255 that may cancel: its rounding is relative to that scale.
        const double magnitude = bit == 2 ? 255.0 : std::max(1.0, std::fabs(want));
        const double tolerance = 4 * spread[bit] + 2e-6 * magnitude;
        const bool flat_marker = bit == 1 && (want == -9999.0 || got == -9999.0f);
        const bool ok = flat_marker ? got == want : metric_gap(bit, got, want) <= tolerance;
        if (!ok && ++failures <= 20) {
          ADD_FAILURE() << kNames[bit] << " at (" << x << ", " << y << "): got " << got << ", want " << want
                        << " within " << tolerance;
        }
        ++band;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

Grid make_grid(int32_t width, int32_t height, float (*z)(int32_t col, int32_t row)) {
  Grid g{width, height, std::vector<float>(static_cast<size_t>(width) * height)};
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t col = 0; col < width; ++col) g.z[static_cast<size_t>(row) * width + col] = z(col, row);
  }
  return g;
}

// A rough surface: a tilted plane, a bump and noise, around 800 m.
Grid random_dem(int32_t width, int32_t height, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  Grid g{width, height, std::vector<float>(static_cast<size_t>(width) * height)};
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t col = 0; col < width; ++col) {
      const double bump = 40.0 * std::sin(col * 0.21) * std::cos(row * 0.17);
      g.z[static_cast<size_t>(row) * width + col] =
          static_cast<float>(800.0 + 1.5 * col - 0.7 * row + bump) + noise(gen);
    }
  }
  return g;
}

// ---- planes with closed-form answers ------------------------------------------------------------

struct PlaneCase {
  const char* name;
  float (*z)(int32_t col, int32_t row);
  // Expected interior values, by metric bit; NaN means "not checked here".
  double expected[9];
};

// Hillshade of a 45° slope facing `aspect` under the default sun (azimuth 315°, altitude 45°).
double shade45(double aspect_deg) { return 255.0 * (0.5 + 0.5 * std::cos(radians(315.0 - aspect_deg))); }

TEST(TerrainKernel, PlanesOfTheExamplesInEveryUnit) {
  const double sqrt6 = std::sqrt(6.0);
  const PlaneCase cases[] = {
      // z = x: rising to the east, so it faces west.
      {"east-rising",
       [](int32_t col, int32_t) { return static_cast<float>(col); },
       {45.0, 270.0, shade45(270.0), sqrt6, 0.0, 2.0, 0.0, 0.0, 0.0}},
      // z grows with the row index: rising to the south, facing north.
      {"south-rising",
       [](int32_t, int32_t row) { return static_cast<float>(row); },
       {45.0, 0.0, shade45(0.0), sqrt6, 0.0, 2.0, 0.0, 0.0, 0.0}},
      {"flat",
       [](int32_t, int32_t) { return 312.5f; },
       {0.0, -9999.0, 255.0 * std::cos(radians(45.0)), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
  };
  for (const PlaneCase& pc : cases) {
    SCOPED_TRACE(pc.name);
    const Grid in = make_grid(9, 7, pc.z);
    const std::vector<float> out = run(in, 9, 5, kAll, Options{});
    for (int32_t y = 0; y < 5; ++y) {
      for (int32_t x = 1; x < 8; ++x) {
        for (int bit = 0; bit < 9; ++bit) {
          EXPECT_NEAR(out[bit * 45 + y * 9 + x], pc.expected[bit], 1e-4 * std::max(1.0, std::fabs(pc.expected[bit])))
              << kNames[bit] << " at (" << x << ", " << y << ")";
        }
      }
    }
  }
  EXPECT_NEAR(255.0 * std::cos(radians(45.0)), 180.3, 0.05);  // the documented flat value

  // The east-rising plane's slope in each unit.
  const Grid east = make_grid(5, 5, [](int32_t col, int32_t) { return static_cast<float>(col); });
  const double want[3] = {45.0, 0.7853982, 100.0};
  for (int32_t unit = 0; unit < 3; ++unit) {
    Options o;
    o.unit = unit;
    const std::vector<float> out = run(east, 5, 3, TERRAIN_SLOPE, o);
    EXPECT_NEAR(out[1 * 5 + 2], want[unit], 2e-6 * want[unit]) << "unit " << unit;
  }
}

// Planes falling toward each compass point: the aspect is that bearing, and the hillshade under
// suns from the four quarters follows the angle between sun and aspect.
TEST(TerrainKernel, AspectAndHillshadeFollowTheCompass) {
  for (int bearing = 0; bearing < 360; bearing += 45) {
    for (double sun : {0.0, 90.0, 225.0, 315.0}) {
      // Falling toward the bearing: z decreases along (east, north) = (sin β, cos β); north is −row.
      const double be = std::sin(radians(bearing)), bn = std::cos(radians(bearing));
      Grid in{5, 5, std::vector<float>(25)};
      for (int32_t row = 0; row < 5; ++row) {
        for (int32_t col = 0; col < 5; ++col) in.z[row * 5 + col] = static_cast<float>(-2.0 * (be * col - bn * row));
      }
      Options o;
      o.azimuth_deg = sun;
      o.altitude_deg = 30.0;
      const std::vector<float> out = run(in, 5, 3, TERRAIN_ASPECT | TERRAIN_HILLSHADE, o);
      const float aspect = out[1 * 5 + 2];
      const float shade = out[15 + 1 * 5 + 2];
      EXPECT_LT(angle_gap(aspect, bearing), 1e-3) << "bearing " << bearing << " got " << aspect;
      const double slope = std::atan(2.0);
      const double zenith = radians(60.0);
      const double want =
          std::max(0.0, 255.0 * (std::cos(zenith) * std::cos(slope) +
                                 std::sin(zenith) * std::sin(slope) * std::cos(radians(sun - bearing))));
      EXPECT_NEAR(shade, want, 2e-3) << "bearing " << bearing << ", sun " << sun;
    }
  }
}

// ---- band layout --------------------------------------------------------------------------------

// A metric's band is the number of requested lower bits, whatever else is requested; planes past
// the requested count and the gap between planes are not written.
TEST(TerrainKernel, BandOfAMetricCountsTheRequestedLowerBits) {
  const Grid in = random_dem(21, 9, 7);
  const Options o;
  const std::vector<float> all = run(in, 21, 7, kAll, o);
  const uint64_t plane = 21 * 7;
  const uint32_t masks[] = {TERRAIN_HILLSHADE | TERRAIN_SLOPE,
                            TERRAIN_SLOPE,
                            TERRAIN_TOTAL_CURV,
                            TERRAIN_ASPECT | TERRAIN_ROUGHNESS | TERRAIN_PLAN_CURV,
                            TERRAIN_TPI | TERRAIN_TRI,
                            0x155,
                            0x0AA};
  for (uint32_t mask : masks) {
    SCOPED_TRACE("mask " + std::to_string(mask));
    const uint64_t stride = plane + 13;  // a gap between planes that nothing may touch
    const size_t bands = std::bitset<32>(mask).count();
    const std::vector<float> out = run(in, 21, 7, mask, o, stride);
    int band = 0;
    for (int bit = 0; bit < 9; ++bit) {
      if (!((mask >> bit) & 1u)) continue;
      for (uint64_t p = 0; p < plane; ++p) {
        ASSERT_EQ(out[band * stride + p], all[bit * plane + p]) << kNames[bit] << " in band " << band;
      }
      ++band;
    }
    for (size_t b = 0; b + 1 < bands; ++b) {
      for (uint64_t p = plane; p < stride; ++p) ASSERT_EQ(out[b * stride + p], kCanary) << "gap after band " << b;
    }
    for (size_t p = (bands - 1) * stride + plane; p < out.size(); ++p) ASSERT_EQ(out[p], kCanary) << "past the planes";
  }
  const std::vector<float> hs_slope = run(in, 21, 7, TERRAIN_HILLSHADE | TERRAIN_SLOPE, o);
  EXPECT_EQ(hs_slope[0], all[0]);              // band 0 = slope
  EXPECT_EQ(hs_slope[plane], all[2 * plane]);  // band 1 = hillshade
}

// ---- every metric against its definition -------------------------------------------------------

struct DefinitionCase {
  const char* name;
  Options options;
};

TEST(TerrainKernel, EveryMetricMatchesItsDefinitionOnRandomWindows) {
  const DefinitionCase cases[] = {
      {"horn, unit cells", {1.0, 1.0, 315.0, 45.0, false, 0}},
      {"horn, 30 x 20 m cells, radians, sun 90", {30.0, 20.0, 90.0, 30.0, false, 1}},
      {"horn, percent, sun 225", {10.0, 10.0, 225.0, 60.0, false, 2}},
      {"zevenbergen, unit cells, sun 0", {1.0, 1.0, 0.0, 45.0, true, 0}},
      {"zevenbergen, 25 x 30 m cells, percent", {25.0, 30.0, 315.0, 20.0, true, 2}},
  };
  // Wider than two cpu spans, with rows of context above and below.
  const Grid in = random_dem(1100, 8, 11);
  for (const DefinitionCase& dc : cases) {
    SCOPED_TRACE(dc.name);
    expect_matches_reference(in, 1100, 6, kAll, dc.options);
  }
}

// Zevenbergen–Thorne reads only the four edge neighbours; Horn weighs in the corners.
TEST(TerrainKernel, ZevenbergenIgnoresTheCornersHornDoesNot) {
  Grid in{3, 3, {10, 10, 18, 10, 10, 10, 10, 10, 10}};  // only corner c raised
  Options zt;
  zt.zevenbergen = true;
  const std::vector<float> flat = run(in, 3, 1, TERRAIN_SLOPE | TERRAIN_ASPECT, zt);
  EXPECT_EQ(flat[1], 0.0f);
  EXPECT_EQ(flat[3 + 1], -9999.0f);
  const std::vector<float> horn = run(in, 3, 1, TERRAIN_SLOPE | TERRAIN_ASPECT, Options{});
  // dzdx = 8/8, dzdy = −8/8: rising toward the north-east, so it faces south-west.
  EXPECT_NEAR(horn[1], std::atan(std::sqrt(2.0)) * 180.0 / kPi, 1e-4);
  EXPECT_NEAR(horn[3 + 1], 225.0, 1e-3);
}

// ---- edges --------------------------------------------------------------------------------------

// Columns beyond the input repeat its first or last column; rows beyond it its first or last row.
// Sizes 1 and 2 have no interior column at all; an input with no context rows clamps the rows.
TEST(TerrainKernel, EdgesRepeatTheOutermostValues) {
  struct EdgeCase {
    int32_t in_width, in_height, out_width, out_height;
  };
  const EdgeCase cases[] = {
      {9, 6, 9, 4},  // the usual strip: one context row above and below
      {1, 3, 1, 1},  // a single column
      {2, 4, 2, 2},  // two columns, both edges
      {7, 5, 7, 5},  // no context rows: rows clamp at the top and bottom
      {6, 9, 6, 5},  // two context rows on each side: the window uses the inner ones
      {5, 4, 7, 2},  // an output wider than the input: its extra columns repeat the last one
  };
  for (const EdgeCase& ec : cases) {
    SCOPED_TRACE(std::to_string(ec.in_width) + "x" + std::to_string(ec.in_height) + " -> " +
                 std::to_string(ec.out_width) + "x" + std::to_string(ec.out_height));
    const Grid in = random_dem(ec.in_width, ec.in_height, 3);
    for (bool zt : {false, true}) {
      Options o;
      o.zevenbergen = zt;
      o.cell_x = 20.0;
      o.cell_y = 15.0;
      expect_matches_reference(in, ec.out_width, ec.out_height, kAll, o);
    }
  }
}

// The edge column of a plane sees a repeated column: half the interior's Horn gradient.
TEST(TerrainKernel, EdgeColumnOfAPlaneSeesTheRepeatedColumn) {
  const Grid east = make_grid(6, 3, [](int32_t col, int32_t) { return 4.0f * col; });
  Options o;
  o.unit = 2;
  const std::vector<float> out = run(east, 6, 1, TERRAIN_SLOPE, o);
  EXPECT_NEAR(out[0], 200.0f, 1e-3);  // (c + 2f + i − 4·a)/8 with a = d = g = 0: 2
  EXPECT_NEAR(out[1], 400.0f, 1e-3);
  EXPECT_NEAR(out[4], 400.0f, 1e-3);
  EXPECT_NEAR(out[5], 200.0f, 1e-3);
}

// ---- NaN ----------------------------------------------------------------------------------------

TEST(TerrainKernel, NanElevationsPropagateButLeaveCurvatureDirectionless) {
  Grid in = random_dem(5, 5, 5);
  in.z[1 * 5 + 3] = std::numeric_limits<float>::quiet_NaN();  // neighbour c of pixel (2, 1)
  const std::vector<float> out = run(in, 5, 3, kAll, Options{});
  const uint64_t plane = 15;
  // Output pixel (2, 1) is centred on input (2, 2) (one context row); input (3, 1) is its neighbour c.
  const uint64_t at = 1 * 5 + 2;
  for (int bit = 0; bit < 6; ++bit) EXPECT_TRUE(std::isnan(out[bit * plane + at])) << kNames[bit];
  EXPECT_EQ(out[6 * plane + at], 0.0f);  // p and q are NaN: no direction, no curvature
  EXPECT_EQ(out[7 * plane + at], 0.0f);
  EXPECT_TRUE(std::isnan(out[8 * plane + at]));
  // A pixel whose window does not reach the NaN is untouched by it.
  EXPECT_FALSE(std::isnan(out[0 * plane + 2 * 5 + 0]));
}

// ---- the dispatcher -----------------------------------------------------------------------------

TEST(TerrainKernel, DispatcherRefusesInconsistentArguments) {
  std::vector<float> in(30, 1.0f), out(60, kCanary);
  const auto launch = [&](const float* src, float* dst, int32_t in_h, int32_t out_w, int32_t out_h, uint32_t mask,
                          uint64_t stride) {
    launch_terrain(src, dst, 6, in_h, out_w, out_h, mask, 1.0f, 1.0f, 0.0f, 0.7f, false, 0, stride, nullptr);
  };
  EXPECT_THROW(launch(in.data(), out.data(), 5, 6, 3, 0x200, 18), std::invalid_argument);          // unknown bit
  EXPECT_THROW(launch(nullptr, out.data(), 5, 6, 3, TERRAIN_SLOPE, 18), std::invalid_argument);    // no input
  EXPECT_THROW(launch(in.data(), nullptr, 5, 6, 3, TERRAIN_SLOPE, 18), std::invalid_argument);     // no output
  EXPECT_THROW(launch(in.data(), out.data(), 2, 6, 3, TERRAIN_SLOPE, 18), std::invalid_argument);  // too few rows
  EXPECT_THROW(launch(in.data(), out.data(), 5, 6, 3, TERRAIN_SLOPE | TERRAIN_TPI, 17),
               std::invalid_argument);  // overlapping planes
  EXPECT_THROW(launch(in.data(), out.data(), 5, -1, 3, TERRAIN_SLOPE, 18), std::invalid_argument);
  // Nothing to compute is not an error, and writes nothing.
  launch(in.data(), out.data(), 5, 0, 3, TERRAIN_SLOPE, 0);
  launch(in.data(), out.data(), 5, 6, 3, 0, 18);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == kCanary; }));
}

}  // namespace
}  // namespace kestrel
