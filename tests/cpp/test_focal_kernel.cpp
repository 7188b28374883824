// The focal kernels on the cpu backend, checked against direct per-window computations written here
// from the rules of each statistic (not from the shared math header).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrel/neighbourhood/focal.hpp"
#include "kestrel/neighbourhood/focal_params.hpp"

namespace kestrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const char* const kStatNames[] = {"mean", "sum", "min", "max", "std", "variance", "median", "range"};

// A strip: `rows` input rows of `width` values; the output has out_height rows centred in it.
struct Strip {
  int32_t width = 0, rows = 0;
  std::vector<float> v;
  float at(int32_t x, int32_t r) const { return v[static_cast<size_t>(r) * width + x]; }
};

// nan_share and inf_share of the values become NaN and infinities (of either sign, or only +inf when
// inf_sign is 1).
Strip noisy_strip(int32_t width, int32_t rows, uint32_t seed, double nan_share = 0.0, double inf_share = 0.0,
                  int inf_sign = 0) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, 25.0f);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Strip s{width, rows, std::vector<float>(static_cast<size_t>(width) * rows)};
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t x = 0; x < width; ++x) {
      float value = 300.0f + 2.0f * x - 3.0f * r + noise(gen);
      const double p = u(gen);
      if (p < nan_share)
        value = kNaN;
      else if (p < nan_share + inf_share)
        value = inf_sign > 0 || u(gen) < 0.5 ? kInf : -kInf;
      s.v[static_cast<size_t>(r) * width + x] = value;
    }
  return s;
}

std::vector<float> run(const Strip& in, int32_t out_height, int32_t radius, int32_t stat, int32_t shape,
                       bool clamp = true, int32_t valid_begin = 0, int32_t valid_end = 0) {
  std::vector<float> out(static_cast<size_t>(in.width) * out_height, -12345.0f);
  cpu::launch_focal(in.v.data(), out.data(), in.width, in.rows, in.width, out_height, radius, stat, shape, clamp,
                    valid_begin, valid_end, nullptr);
  return out;
}

// ---- reference -------------------------------------------------------------------------------------

// The values of the window of output pixel (x, y), row by row. Edges repeated: columns and rows
// clamped into the strip. Edges left out: only the pixels inside the raster, that is the strip's
// columns and its rows valid_begin .. valid_end - 1.
std::vector<float> window(const Strip& in, int32_t out_height, int32_t x, int32_t y, int32_t radius, int32_t shape,
                          bool clamp, int32_t valid_begin, int32_t valid_end) {
  const int32_t h = (in.rows - out_height) / 2;
  std::vector<float> values;
  for (int32_t dy = -radius; dy <= radius; ++dy)
    for (int32_t dx = -radius; dx <= radius; ++dx) {
      if (shape == FOCAL_CIRCLE && dx * dx + dy * dy > radius * radius) continue;
      int32_t col = x + dx, row = y + h + dy;
      if (clamp) {
        values.push_back(in.at(std::clamp(col, 0, in.width - 1), std::clamp(row, 0, in.rows - 1)));
      } else {
        if (col >= 0 && col < in.width && row >= valid_begin && row < valid_end) values.push_back(in.at(col, row));
      }
    }
  return values;
}

// The radius-1 network with the C library's NaN-dropping fmin / fmax.
float network9(const float* v) {
  float a[9];
  std::copy(v, v + 9, a);
  auto ce = [&](int i, int j) {
    const float lo = std::fmin(a[i], a[j]), hi = std::fmax(a[i], a[j]);
    a[i] = lo, a[j] = hi;
  };
  auto med3 = [](float p, float q, float r) { return std::fmax(std::fmin(p, q), std::fmin(std::fmax(p, q), r)); };
  for (int row = 0; row < 9; row += 3) ce(row, row + 1), ce(row + 1, row + 2), ce(row, row + 1);
  const float lo = std::fmax(std::fmax(a[0], a[3]), a[6]);
  const float mid = med3(a[1], a[4], a[7]);
  const float hi = std::fmin(std::fmin(a[2], a[5]), a[8]);
  return med3(lo, mid, hi);
}

float extreme_min(const std::vector<float>& v) {
  float m = FLT_MAX;
  for (float x : v)
    if (x < m) m = x;
  return m;
}
float extreme_max(const std::vector<float>& v) {
  float m = -FLT_MAX;
  for (float x : v)
    if (x > m) m = x;
  return m;
}

// 256 bins between the window's min and max; the centre of the first bin reaching (n + 1) / 2.
float histogram_median(const std::vector<float>& v) {
  const float mn = extreme_min(v), mx = extreme_max(v), range = mx - mn;
  if (range < 1.0e-10f) return mn;
  int count[256] = {};
  for (float x : v) ++count[static_cast<int>(std::fmin(std::fmax((x - mn) / range * 256.0f, 0.0f), 255.0f))];
  const int half = (static_cast<int>(v.size()) + 1) / 2;
  int total = 0;
  for (int b = 0; b < 256; ++b)
    if ((total += count[b]) >= half) return std::fma(range, (b + 0.5f) / 256.0f, mn);
  return 0.0f;
}

struct Expected {
  float value;
  float tolerance;  // 0: exact (NaN matches NaN)
};

Expected reference(int32_t stat, const std::vector<float>& v, int32_t radius, bool full_window) {
  const size_t n = v.size();
  bool nan = false, pos = false, neg = false;
  double sum = 0, magnitude = 0;
  for (float x : v) {
    nan |= std::isnan(x);
    pos |= x == kInf;
    neg |= x == -kInf;
    sum += x;
    magnitude += std::fabs(x);
  }
  const double mean = n ? sum / n : 0.0;
  double m2 = 0;
  for (float x : v) m2 += (x - mean) * (x - mean);
  const double var = n < 2 ? 0.0 : m2 / (n - 1);
  switch (stat) {
    case FOCAL_SUM:
    case FOCAL_MEAN: {
      if (nan || (pos && neg)) return {kNaN, 0};
      if (pos || neg) return {pos ? kInf : -kInf, 0};
      const double scale = stat == FOCAL_SUM ? 1.0 : 1.0 / std::max<size_t>(n, 1);
      return {static_cast<float>(stat == FOCAL_SUM ? sum : mean), static_cast<float>(5e-7 * magnitude * scale + 1e-6)};
    }
    case FOCAL_STD:
    case FOCAL_VARIANCE: {
      if (n < 2) return {0.0f, 0};
      if (nan || pos || neg) return {kNaN, 0};
      // Float32 rounding of the result, a few units in the last place.
      if (stat == FOCAL_STD)
        return {static_cast<float>(std::sqrt(var)), static_cast<float>(5e-7 * std::sqrt(var) + 1e-6)};
      return {static_cast<float>(var), static_cast<float>(5e-7 * var + 1e-6)};
    }
    case FOCAL_MIN:
      return {extreme_min(v), 0};
    case FOCAL_MAX:
      return {extreme_max(v), 0};
    case FOCAL_RANGE:
      return {extreme_max(v) - extreme_min(v), 0};
    default:  // median
      if (radius != 1) return {histogram_median(v), 0};
      if (full_window) return {network9(v.data()), 0};
      std::vector<float> sorted = v;  // inside the raster only: the lower middle
      std::sort(sorted.begin(), sorted.end());
      return {sorted[(n + 1) / 2 - 1], 0};
  }
}

bool same(float got, Expected e) {
  if (std::isnan(e.value)) return std::isnan(got);
  if (e.tolerance == 0 || std::isinf(e.value)) return std::memcmp(&got, &e.value, sizeof got) == 0 || got == e.value;
  return std::fabs(got - e.value) <= e.tolerance;
}

// Compares every output pixel with the reference; reports the first few differences.
void expect_matches(const Strip& in, int32_t out_height, int32_t radius, int32_t stat, int32_t shape, bool clamp = true,
                    int32_t valid_begin = 0, int32_t valid_end = 0) {
  SCOPED_TRACE(std::string(kStatNames[stat]) + (shape == FOCAL_CIRCLE ? " circle" : " square") + " radius " +
               std::to_string(radius) + (clamp ? "" : " clamp_border false") + " width " + std::to_string(in.width) +
               " out_height " + std::to_string(out_height));
  const std::vector<float> out = run(in, out_height, radius, stat, shape, clamp, valid_begin, valid_end);
  int failures = 0;
  for (int32_t y = 0; y < out_height && failures < 5; ++y)
    for (int32_t x = 0; x < in.width && failures < 5; ++x) {
      // The radius-1 median takes the full 3 x 3 square whatever the shape.
      const int32_t window_shape = stat == FOCAL_MEDIAN && radius == 1 ? FOCAL_SQUARE : shape;
      const std::vector<float> v = window(in, out_height, x, y, radius, window_shape, clamp, valid_begin, valid_end);
      const Expected e = reference(stat, v, radius, v.size() == 9);
      const float got = out[static_cast<size_t>(y) * in.width + x];
      if (!same(got, e)) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): got " << got << ", expected " << e.value << " +- "
                      << e.tolerance << " over " << v.size() << " values";
        ++failures;
      }
    }
}

// ---- every statistic, shape and radius -----------------------------------------------------------

TEST(FocalKernel, EveryStatisticAndShapeMatchesDirectWindows) {
  // Radius 4 is a generic radius of the device, 15 the largest tiled one; the width is odd and not a
  // multiple of the cpu's lanes; out_height 1 is a strip of one row.
  for (int32_t radius : {0, 1, 2, 4, 15})
    for (int32_t out_height : {9, 1}) {
      const Strip in = noisy_strip(37, out_height + 2 * radius, 17u + radius * 7u + out_height);
      for (int32_t shape : {FOCAL_SQUARE, FOCAL_CIRCLE})
        for (int32_t stat = FOCAL_MEAN; stat <= FOCAL_RANGE; ++stat)
          expect_matches(in, out_height, radius, stat, shape);
    }
}

TEST(FocalKernel, RastersNarrowerThanTheWindow) {
  for (int32_t width : {1, 2, 3, 5})
    for (int32_t radius : {1, 2, 4})
      for (bool clamp : {true, false}) {
        const Strip in = noisy_strip(width, 3 + 2 * radius, 71u + width);
        for (int32_t shape : {FOCAL_SQUARE, FOCAL_CIRCLE})
          for (int32_t stat = FOCAL_MEAN; stat <= FOCAL_RANGE; ++stat)
            expect_matches(in, 3, radius, stat, shape, clamp, 1, in.rows - 1);
      }
}

TEST(FocalKernel, StripsWiderAndTallerThanTheRunningSumBlocks) {
  // Long rows and many output rows: the running sums restart along the row and down the strip.
  const Strip in = noisy_strip(1100, 70 + 10, 99u);
  for (int32_t shape : {FOCAL_SQUARE, FOCAL_CIRCLE})
    for (int32_t stat : {FOCAL_MEAN, FOCAL_STD, FOCAL_MAX, FOCAL_MEDIAN}) expect_matches(in, 70, 5, stat, shape);
}

TEST(FocalKernel, NaNAndInfinitiesFollowTheRules) {
  // NaN makes the moments NaN, min and max pass over it, the histogram counts it in bin 0 and the
  // network drops it; an infinity makes the sum and mean infinite and std and variance NaN, and
  // gives windows whose median positions are not monotone (counted directly).
  struct Mix {
    double nan_share, inf_share;
    int inf_sign;
  };
  for (auto [nan_share, inf_share, inf_sign] :
       {Mix{0.03, 0.0, 0}, {0.0, 0.02, 0}, {0.3, 0.0, 0}, {0.02, 0.02, 0}, {0.0, 0.6, 1}})
    for (int32_t radius : {0, 1, 2, 4}) {
      const Strip in = noisy_strip(37, 12 + 2 * radius, 5u + radius, nan_share, inf_share, inf_sign);
      for (int32_t shape : {FOCAL_SQUARE, FOCAL_CIRCLE})
        for (int32_t stat = FOCAL_MEAN; stat <= FOCAL_RANGE; ++stat) expect_matches(in, 12, radius, stat, shape);
    }
}

// ---- the median's rules ------------------------------------------------------------------------------

TEST(FocalKernel, HistogramMedianIsABinCentre) {
  // Radius 2, 24 zeros and one 100: bin 0 holds 24 >= 13 values, so the median is the centre of
  // bin 0, 100 * 0.5 / 256, not 0.
  Strip in{5, 5, std::vector<float>(25, 0.0f)};
  in.v[12] = 100.0f;
  const std::vector<float> out = run(in, 1, 2, FOCAL_MEDIAN, FOCAL_SQUARE);
  EXPECT_FLOAT_EQ(out[2], 0.1953125f);

  // Radius 4 over 81 values 0 .. 80: the 41st smallest is 40, in bin trunc(40 / 80 * 256) = 128,
  // whose centre is 80 * 128.5 / 256.
  Strip ramp{9, 9, std::vector<float>(81)};
  for (int i = 0; i < 81; ++i) ramp.v[i] = static_cast<float>((i * 37) % 81);  // shuffled
  EXPECT_FLOAT_EQ(run(ramp, 1, 4, FOCAL_MEDIAN, FOCAL_SQUARE)[4], 80.0f * 128.5f / 256.0f);
}

TEST(FocalKernel, ConstantWindows) {
  const float c = 2.5f;
  for (int32_t radius : {0, 1, 2, 4})
    for (int32_t shape : {FOCAL_SQUARE, FOCAL_CIRCLE}) {
      SCOPED_TRACE("radius " + std::to_string(radius) + (shape ? " circle" : " square"));
      const Strip in{11, 3 + 2 * radius, std::vector<float>(static_cast<size_t>(11) * (3 + 2 * radius), c)};
      const float n = static_cast<float>(radius == 0 ? 1
                                                     : (shape == FOCAL_SQUARE ? (2 * radius + 1) * (2 * radius + 1)
                                                                              : (radius == 1   ? 5
                                                                                 : radius == 2 ? 13
                                                                                               : 49)));
      const std::pair<int32_t, float> expected[] = {{FOCAL_MEAN, c},   {FOCAL_SUM, n * c}, {FOCAL_MIN, c},
                                                    {FOCAL_MAX, c},    {FOCAL_STD, 0.0f},  {FOCAL_VARIANCE, 0.0f},
                                                    {FOCAL_MEDIAN, c}, {FOCAL_RANGE, 0.0f}};
      for (auto [stat, value] : expected) {
        const std::vector<float> out = run(in, 3, radius, stat, shape);
        for (float got : out) ASSERT_EQ(got, value) << kStatNames[stat];
      }
    }
}

TEST(FocalKernel, RadiusOneMedianNetworkDropsNaN) {
  struct Case {
    float v[9];
    float expected;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, kNaN, 6, 7, 8, 9}, 4.0f},  // the NaN becomes a second 4 in its row
      {{kNaN, 2, 3, 4, 5, 6, 7, 8, 9}, 5.0f},  // ... a second 2
      {{9, 8, 7, 6, 5, 4, 3, 2, 1}, 5.0f},     // the fifth smallest
      {{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, kNaN},
  };
  for (const Case& c : cases) {
    Strip in{3, 3, std::vector<float>(c.v, c.v + 9)};
    const float got = run(in, 1, 1, FOCAL_MEDIAN, FOCAL_SQUARE)[1];
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got));
    else
      EXPECT_EQ(got, c.expected);
  }
  // Many NaN patterns along a row (the vectorised interior and the edge columns).
  const Strip in = noisy_strip(41, 3, 3u, 0.35);
  expect_matches(in, 1, 1, FOCAL_MEDIAN, FOCAL_CIRCLE);
}

// ---- clamp_border false ----------------------------------------------------------------------------

TEST(FocalKernel, ClampBorderFalseCountsOnlyPixelsInsideTheRaster) {
  // The strip's context rows outside the raster hold values that must not count; some strips also
  // hold NaN inside the raster, which count as the rules say.
  for (double nan_share : {0.0, 0.05})
    for (int32_t radius : {1, 2, 4})
      for (int32_t out_height : {1, 6}) {
        const int32_t rows = out_height + 2 * radius;
        const struct {
          int32_t begin, end;  // valid input rows: top of the raster, bottom, a raster shorter than the window
        } layouts[] = {{radius, rows}, {0, rows - radius}, {radius, radius + out_height}};
        for (auto [begin, end] : layouts) {
          Strip in = noisy_strip(23, rows, 41u + radius + begin, nan_share);
          for (int32_t r = 0; r < in.rows; ++r)
            if (r < begin || r >= end)
              for (int32_t x = 0; x < in.width; ++x) in.v[static_cast<size_t>(r) * in.width + x] = 1e30f;
          for (int32_t shape : {FOCAL_SQUARE, FOCAL_CIRCLE})
            for (int32_t stat = FOCAL_MEAN; stat <= FOCAL_RANGE; ++stat) {
              // With NaN, the network's answer for a window cut by the edge is not the sorted one.
              if (nan_share > 0 && radius == 1 && stat == FOCAL_MEDIAN) continue;
              expect_matches(in, out_height, radius, stat, shape, false, begin, end);
            }
        }
      }
}

TEST(FocalKernel, ClampBorderFalseRadiusOneMedianTakesTheLowerMiddle) {
  // Corner of a 2 x 2 raster: values 1, 2, 3, 4 -> n = 4, the 2nd smallest.
  Strip in{2, 2, {4, 1, 3, 2}};
  std::vector<float> out(4);
  cpu::launch_focal(in.v.data(), out.data(), 2, 2, 2, 2, 1, FOCAL_MEDIAN, FOCAL_SQUARE, false, 0, 2, nullptr);
  EXPECT_EQ(out, (std::vector<float>{2, 2, 2, 2}));
}

// ---- the dispatcher ----------------------------------------------------------------------------------

TEST(FocalKernel, DispatcherRunsTheActiveBackendAndChecksArguments) {
  const Strip in = noisy_strip(19, 7, 8u);
  std::vector<float> out(19 * 3);
  launch_focal(in.v.data(), out.data(), 19, 7, 19, 3, 2, FOCAL_MEDIAN, FOCAL_CIRCLE, true, 0, 7, nullptr);
  EXPECT_EQ(out, run(in, 3, 2, FOCAL_MEDIAN, FOCAL_CIRCLE));

  auto call = [&](int32_t out_width, int32_t out_height, int32_t radius, int32_t stat, int32_t shape) {
    launch_focal(in.v.data(), out.data(), 19, 7, out_width, out_height, radius, stat, shape, true, 0, 7, nullptr);
  };
  EXPECT_THROW(call(18, 3, 2, FOCAL_MEAN, FOCAL_SQUARE), std::invalid_argument);  // columns differ
  EXPECT_THROW(call(19, 8, 2, FOCAL_MEAN, FOCAL_SQUARE), std::invalid_argument);  // more rows out than in
  EXPECT_THROW(call(19, 3, -1, FOCAL_MEAN, FOCAL_SQUARE), std::invalid_argument);
  EXPECT_THROW(call(19, 3, 2, 8, FOCAL_SQUARE), std::invalid_argument);
  EXPECT_THROW(call(19, 3, 2, FOCAL_MEAN, 2), std::invalid_argument);
  EXPECT_THROW(launch_focal(nullptr, out.data(), 19, 7, 19, 3, 1, FOCAL_MEAN, FOCAL_SQUARE, true, 0, 7, nullptr),
               std::invalid_argument);
}

}  // namespace
}  // namespace kestrel
