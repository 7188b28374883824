// The GLCM kernels on the cpu backend, and the shared feature code driven the way the gpu kernel
// drives it (a dense matrix, float accumulation), against a dense computation written here from
// the definitions in long double: pairs → matrix → p → the 18 formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kestrel/neighbourhood/glcm.hpp"
#include "kestrel/neighbourhood/glcm_math.hpp"
#include "kestrel/neighbourhood/texture_params.hpp"

namespace kestrel {
namespace {

using Features = std::array<long double, 18>;
using Pairs = std::vector<std::pair<int, int>>;

enum Band {
  ASM,
  CONTRAST,
  CORRELATION,
  VARIANCE,
  HOMOGENEITY,
  SUM_AVERAGE,
  SUM_VARIANCE,
  SUM_ENTROPY,
  ENTROPY,
  DIFF_VARIANCE,
  DIFF_ENTROPY,
  DISSIMILARITY,
  AUTOCORRELATION,
  MAX_PROBABILITY,
  CLUSTER_SHADE,
  CLUSTER_PROMINENCE,
  IMC1,
  IMC2
};

constexpr int kDirections[4][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- reference ------------------------------------------------------------------------------------

Features reference_features(const Pairs& pairs, int L) {
  std::vector<long double> p(static_cast<size_t>(L) * L, 0.0L);
  for (auto [a, b] : pairs) {
    p[a * L + b] += 1;
    p[b * L + a] += 1;
  }
  const long double total = 2.0L * pairs.size();
  for (auto& v : p) v /= total;
  const auto P = [&](int i, int j) { return p[i * L + j]; };
  const long double e = 1.0e-10L;

  std::vector<long double> px(L, 0), py(L, 0), s(2 * L, 0), d(L, 0);
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < L; ++j) {
      px[i] += P(i, j);
      py[j] += P(i, j);
      s[i + j] += P(i, j);
      d[std::abs(i - j)] += P(i, j);
    }
  long double mx = 0, my = 0, vx = 0, vy = 0;
  for (int i = 0; i < L; ++i) mx += i * px[i], my += i * py[i];
  for (int i = 0; i < L; ++i) vx += (i - mx) * (i - mx) * px[i], vy += (i - my) * (i - my) * py[i];
  const long double sx = std::sqrt(std::max(vx, e)), sy = std::sqrt(std::max(vy, e));

  Features f{};
  long double ijp = 0, hxy = 0, hxy1 = 0, hxy2 = 0, hx = 0, hy = 0;
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < L; ++j) {
      const long double q = P(i, j), u = i + j - mx - my;
      f[ASM] += q * q;
      f[CONTRAST] += (i - j) * (i - j) * q;
      ijp += i * j * q;
      f[VARIANCE] += (i - mx) * (i - mx) * q;
      f[HOMOGENEITY] += q / (1 + (i - j) * (i - j));
      if (q > e) hxy -= q * std::log2(q);
      f[DISSIMILARITY] += std::abs(i - j) * q;
      f[MAX_PROBABILITY] = std::max(f[MAX_PROBABILITY], q);
      f[CLUSTER_SHADE] += u * u * u * q;
      f[CLUSTER_PROMINENCE] += u * u * u * u * q;
      hxy1 -= q * std::log2(px[i] * py[j] + e);
      hxy2 -= (px[i] * py[j] + e) * std::log2(px[i] * py[j] + e);
    }
  f[CORRELATION] = sx * sy <= e ? 0 : (ijp - mx * my) / (sx * sy);
  f[AUTOCORRELATION] = ijp;
  f[ENTROPY] = hxy;
  for (int k = 0; k < 2 * L; ++k) f[SUM_AVERAGE] += k * s[k];
  for (int k = 0; k < 2 * L; ++k) {
    f[SUM_VARIANCE] += (k - f[SUM_AVERAGE]) * (k - f[SUM_AVERAGE]) * s[k];
    if (s[k] > e) f[SUM_ENTROPY] -= s[k] * std::log2(s[k]);
  }
  long double md = 0;
  for (int k = 0; k < L; ++k) md += k * d[k];
  for (int k = 0; k < L; ++k) {
    f[DIFF_VARIANCE] += (k - md) * (k - md) * d[k];
    if (d[k] > e) f[DIFF_ENTROPY] -= d[k] * std::log2(d[k]);
  }
  for (int i = 0; i < L; ++i) {
    if (px[i] > e) hx -= px[i] * std::log2(px[i]);
    if (py[i] > e) hy -= py[i] * std::log2(py[i]);
  }
  const long double hmax = std::max(hx, hy);
  f[IMC1] = hmax <= e ? 0 : (hxy - hxy1) / hmax;
  const long double radicand = 1 - std::exp2(-2 * (hxy2 - hxy));
  f[IMC2] = radicand <= 0 ? 0 : std::sqrt(radicand);
  return f;
}

struct Quantiser {
  int levels;
  float val_min, val_max;
  bool log_scale;
  int operator()(float v) const {
    if (log_scale) v = v > 0 ? std::log2(v) * 0.30103f * 10.0f : -100.0f;
    if (std::isnan(v)) return 0;
    const float inv = val_max > val_min ? 1.0f / (val_max - val_min) : 1.0f;
    return static_cast<int>(std::trunc(std::min(float(levels - 1), std::max(0.0f, (v - val_min) * inv * levels))));
  }
};

// An input strip: `height` rows of `width` samples, of which the middle `out_height` are output rows.
struct Strip {
  int width, height, out_height;
  std::vector<float> v;
  float at(int row, int col) const { return v[static_cast<size_t>(row) * width + col]; }
};

Pairs window_pairs(const Strip& s, int x, int y, int window, int dx, int dy, const Quantiser& q) {
  const int h = (s.height - s.out_height) / 2, r = window / 2;
  const auto clampi = [](int v, int hi) { return std::min(std::max(v, 0), hi); };
  Pairs pairs;
  for (int t = 0; t < window * window; ++t) {
    const int row = clampi(y + h - r + t / window, s.height - 1), col = clampi(x - r + t % window, s.width - 1);
    const int nrow = clampi(row + dy, s.height - 1), ncol = clampi(col + dx, s.width - 1);
    pairs.emplace_back(q(s.at(row, col)), q(s.at(nrow, ncol)));
  }
  return pairs;
}

// ---- running the kernel ---------------------------------------------------------------------------

struct GlcmRun {
  int window, dx, dy;
  Quantiser q;
};

// Output planes (18 × plane) after one launch onto planes holding `initial`.
std::vector<float> run_glcm(const Strip& s, const GlcmRun& run, float initial = 0.0f, uint64_t stride = 0) {
  const uint64_t plane = static_cast<uint64_t>(s.width) * s.out_height;
  if (stride == 0) stride = plane;
  std::vector<float> out(stride * 18, initial);
  cpu::launch_glcm(s.v.data(), out.data(), s.width, s.height, s.width, s.out_height, run.window, run.q.levels,
                   run.q.val_min, run.q.val_max, run.dx, run.dy, stride, run.q.log_scale, nullptr);
  return out;
}

Strip random_strip(int width, int out_height, int context, float lo, float hi, uint32_t seed) {
  Strip s{width, out_height + 2 * context, out_height, {}};
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  s.v.resize(static_cast<size_t>(s.width) * s.height);
  for (auto& v : s.v) v = dist(gen);
  return s;
}

// Tolerances are relative to each feature's size, except for cluster shade: a sum of cubes that
// cancel, whose rounding follows the size of its terms, E|u|³ ≤ (E u⁴)^(3/4) = prominence^(3/4).
void expect_features(const float* got, uint64_t stride, const Features& want, double rel, double abs,
                     const std::string& where) {
  for (int b = 0; b < 18; ++b) {
    const double w = static_cast<double>(want[b]);
    const double size =
        b == CLUSTER_SHADE ? std::pow(static_cast<double>(want[CLUSTER_PROMINENCE]), 0.75) : std::fabs(w);
    EXPECT_NEAR(got[b * stride], w, rel * size + abs) << where << " feature " << kGlcmFeatureNames[b];
  }
}

void expect_strip_matches_reference(const Strip& s, const GlcmRun& run, const std::string& label) {
  const auto out = run_glcm(s, run);
  const uint64_t plane = static_cast<uint64_t>(s.width) * s.out_height;
  for (int y = 0; y < s.out_height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const Features want = reference_features(window_pairs(s, x, y, run.window, run.dx, run.dy, run.q), run.q.levels);
      expect_features(out.data() + static_cast<size_t>(y) * s.width + x, plane, want, 2.5e-7, 1e-12,
                      label + " pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")");
    }
}

// ---- tests ----------------------------------------------------------------------------------------

struct StripCase {
  const char* name;
  int width, out_height, context, window, levels;
  float lo, hi, val_min, val_max;
  bool log_scale;
};

// Every output pixel of small strips in all four directions: window columns slide across the
// borders, neighbours reach one step past the window and are clamped at every edge.
TEST(GlcmKernel, EveryPixelMatchesTheDenseReference) {
  const StripCase cases[] = {
      {"w3 L8", 11, 5, 1, 3, 8, 0.0f, 1.0f, 0.0f, 1.0f, false},
      {"w5 L32", 13, 4, 2, 5, 32, 0.0f, 1.0f, 0.0f, 1.0f, false},
      {"w7 L5 narrower than the window", 4, 3, 3, 7, 5, 0.0f, 1.0f, 0.0f, 1.0f, false},
      {"w11 L32", 17, 3, 5, 11, 32, 0.0f, 1.0f, 0.0f, 1.0f, false},
      {"w5 L16 no context rows", 9, 6, 0, 5, 16, 0.0f, 1.0f, 0.0f, 1.0f, false},
      {"w5 L16 a context row beyond the window", 9, 4, 3, 5, 16, 0.0f, 1.0f, 0.0f, 1.0f, false},
      {"w3 L16 samples outside the range", 10, 4, 1, 3, 16, -2.0f, 3.0f, 0.0f, 1.0f, false},
      {"w3 L16 equal range ends", 10, 4, 1, 3, 16, 4.5f, 6.5f, 5.0f, 5.0f, false},
      {"w5 L12 log scale", 12, 4, 2, 5, 12, -5.0f, 1000.0f, -20.0f, 30.0f, true},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    const Strip s = random_strip(c.width, c.out_height, c.context, c.lo, c.hi, seed++);
    for (const auto& d : kDirections) {
      const GlcmRun run{c.window, d[0], d[1], Quantiser{c.levels, c.val_min, c.val_max, c.log_scale}};
      expect_strip_matches_reference(
          s, run, std::string(c.name) + " (" + std::to_string(d[0]) + ", " + std::to_string(d[1]) + ")");
    }
  }
}

// Pairs reach one row below the window, so a strip given window / 2 + 1 context rows computes
// exactly what one tall strip computes for the same rows; with only window / 2 rows the last row
// of a strip loses the pairs of the row below.
TEST(GlcmKernel, StripsWithOneContextRowBeyondTheWindowMatchOneTallStrip) {
  const int width = 11, height = 20, window = 5, half = window / 2;
  const Strip raster = random_strip(width, height, 0, 0.0f, 1.0f, 31);
  const auto strip_of = [&](int first, int rows, int context) {
    Strip s{width, rows + 2 * context, rows, {}};
    for (int j = 0; j < s.height; ++j) {
      const int row = std::min(std::max(first - context + j, 0), height - 1);
      s.v.insert(s.v.end(), raster.v.begin() + row * width, raster.v.begin() + (row + 1) * width);
    }
    return s;
  };
  for (const auto& d : kDirections) {
    const GlcmRun run{window, d[0], d[1], Quantiser{16, 0.0f, 1.0f, false}};
    const auto whole = run_glcm(strip_of(0, height, half + 1), run);
    for (const int context : {half + 1, half}) {
      const auto top = run_glcm(strip_of(0, 8, context), run), bottom = run_glcm(strip_of(8, 12, context), run);
      int differing = 0;
      for (int b = 0; b < 18; ++b)
        for (int k = 0; k < 8 * width; ++k) differing += top[b * 8 * width + k] != whole[b * height * width + k];
      for (int b = 0; b < 18; ++b)
        for (int k = 0; k < 12 * width; ++k)
          differing += bottom[b * 12 * width + k] != whole[b * height * width + 8 * width + k];
      if (context == half + 1 || d[1] == 0) {
        EXPECT_EQ(differing, 0) << "context " << context << " direction " << d[0] << ", " << d[1];
      } else {
        EXPECT_GT(differing, 0) << "context " << context << " direction " << d[0] << ", " << d[1];
      }
    }
  }
}

// Flat patches, stripes and isolated specks: where the entering and leaving window columns hold
// the same pairs the matrix does not change, and everywhere else it does.
TEST(GlcmKernel, PatchyRasterMatchesTheDenseReference) {
  const int width = 29, out_height = 7, context = 3;
  Strip s{width, out_height + 2 * context, out_height, {}};
  for (int row = 0; row < s.height; ++row)
    for (int col = 0; col < width; ++col) {
      float v = col < 12 ? 0.3f : (col < 20 ? (row % 2 ? 0.9f : 0.1f) : ((col / 3 + row / 2) % 4) * 0.25f);
      if ((row * 7 + col * 3) % 23 == 0) v = 0.55f;
      s.v.push_back(v);
    }
  for (const auto& d : kDirections) {
    expect_strip_matches_reference(s, GlcmRun{7, d[0], d[1], Quantiser{8, 0.0f, 1.0f, false}},
                                   "patchy (" + std::to_string(d[0]) + ", " + std::to_string(d[1]) + ")");
  }
}

TEST(GlcmKernel, NaNSamplesFallToLevelZero) {
  Strip s = random_strip(8, 3, 2, 0.2f, 1.0f, 11);
  for (size_t k = 0; k < s.v.size(); k += 3) s.v[k] = kNaN;
  expect_strip_matches_reference(s, GlcmRun{5, 1, 1, Quantiser{8, 0.0f, 1.0f, false}}, "NaN");
}

TEST(GlcmKernel, ConstantRasterHasASingleCell) {
  Strip s{7, 3, 1, std::vector<float>(21, 0.4f)};  // level 12 of 32
  for (const auto& d : kDirections) {
    const auto out = run_glcm(s, GlcmRun{3, d[0], d[1], Quantiser{32, 0.0f, 1.0f, false}});
    const uint64_t plane = 7;
    for (int x = 0; x < 7; ++x) {
      const float* f = out.data() + x;
      EXPECT_FLOAT_EQ(f[ASM * plane], 1.0f);
      EXPECT_FLOAT_EQ(f[MAX_PROBABILITY * plane], 1.0f);
      EXPECT_FLOAT_EQ(f[HOMOGENEITY * plane], 1.0f);
      EXPECT_FLOAT_EQ(f[SUM_AVERAGE * plane], 24.0f);
      EXPECT_FLOAT_EQ(f[AUTOCORRELATION * plane], 144.0f);
      for (int b :
           {ENTROPY, CONTRAST, DISSIMILARITY, CORRELATION, IMC1, VARIANCE, SUM_ENTROPY, DIFF_ENTROPY, CLUSTER_SHADE}) {
        EXPECT_EQ(f[b * plane], 0.0f) << kGlcmFeatureNames[b];
      }
    }
  }
}

TEST(GlcmKernel, DiffVarianceIsContrastMinusSquaredDissimilarity) {
  const Strip s = random_strip(16, 6, 3, 0.0f, 1.0f, 5);
  const auto out = run_glcm(s, GlcmRun{7, 1, 1, Quantiser{16, 0.0f, 1.0f, false}});
  const uint64_t plane = 16 * 6;
  for (uint64_t k = 0; k < plane; ++k) {
    const double contrast = out[CONTRAST * plane + k], dissimilarity = out[DISSIMILARITY * plane + k];
    EXPECT_NEAR(out[DIFF_VARIANCE * plane + k], contrast - dissimilarity * dissimilarity, 2e-6 * contrast);
    EXPECT_GT(out[DIFF_VARIANCE * plane + k], 0.0f);
  }
}

// Window 1: the matrix is one pair counted in both orders; the values follow by hand.
TEST(GlcmKernel, WindowOneCountsOnePairTwice) {
  struct PairCase {
    int a, b;
  };
  for (const PairCase c : {PairCase{1, 4}, PairCase{7, 0}, PairCase{3, 3}}) {
    // Levels of 8 over [0, 8): sample v has level floor(v). Pixel 0 pairs (a, b); pixel 1 pairs
    // (b, b), its neighbour clamped back onto itself.
    Strip s{2, 1, 1, {c.a + 0.5f, c.b + 0.5f}};
    const auto out = run_glcm(s, GlcmRun{1, 1, 0, Quantiser{8, 0.0f, 8.0f, false}});
    const double a = c.a, b = c.b, k = std::fabs(a - b), same = c.a == c.b;
    const float* f = out.data();
    const uint64_t plane = 2;
    EXPECT_FLOAT_EQ(f[ASM * plane], same ? 1.0 : 0.5);
    EXPECT_FLOAT_EQ(f[MAX_PROBABILITY * plane], same ? 1.0 : 0.5);
    EXPECT_FLOAT_EQ(f[ENTROPY * plane], same ? 0.0 : 1.0);
    EXPECT_FLOAT_EQ(f[CONTRAST * plane], k * k);
    EXPECT_FLOAT_EQ(f[DISSIMILARITY * plane], k);
    EXPECT_FLOAT_EQ(f[HOMOGENEITY * plane], 1.0 / (1.0 + k * k));
    EXPECT_FLOAT_EQ(f[AUTOCORRELATION * plane], a * b);
    EXPECT_FLOAT_EQ(f[SUM_AVERAGE * plane], a + b);
    EXPECT_FLOAT_EQ(f[VARIANCE * plane], k * k / 4);
    EXPECT_FLOAT_EQ(f[CORRELATION * plane], same ? 0.0 : -1.0);
    EXPECT_FLOAT_EQ(f[IMC1 * plane], same ? 0.0 : -1.0);  // HXY = 1, HXY1 = 2, HX = 1
    EXPECT_EQ(f[DIFF_VARIANCE * plane], 0.0f);
    EXPECT_EQ(f[SUM_ENTROPY * plane], 0.0f);
    // Pixel 1: a single diagonal cell at level b.
    EXPECT_FLOAT_EQ(f[ASM * plane + 1], 1.0f);
    EXPECT_FLOAT_EQ(f[AUTOCORRELATION * plane + 1], b * b);
  }
}

// Under log_scale every non-positive sample and NaN becomes −100: with the range [−200, 0] and
// 8 levels that is level 4, whatever the sample.
TEST(GlcmKernel, LogScaleSendsNonPositiveValuesToMinus100) {
  const float inf = std::numeric_limits<float>::infinity();
  Strip s{
      5, 3, 1, {0.0f, -3.0f, kNaN, -inf, -0.0f, -1e-30f, -7.0f, 0.0f, kNaN, -1.0f, -2.0f, 0.0f, -5.0f, kNaN, -0.5f}};
  for (const auto& d : kDirections) {
    const auto out = run_glcm(s, GlcmRun{3, d[0], d[1], Quantiser{8, -200.0f, 0.0f, true}});
    for (int x = 0; x < 5; ++x) {
      EXPECT_FLOAT_EQ(out[ASM * 5 + x], 1.0f);
      EXPECT_FLOAT_EQ(out[SUM_AVERAGE * 5 + x], 8.0f);
      EXPECT_FLOAT_EQ(out[AUTOCORRELATION * 5 + x], 16.0f);
    }
  }
}

// val_min = val_max: the inverse range is 1, so levels are (v − val_min)·L truncated.
TEST(GlcmKernel, EqualRangeEndsUseUnitInverseRange) {
  Strip s{2, 1, 1, {5.3f, 5.6f}};  // levels 1 and 2 of 4
  const auto out = run_glcm(s, GlcmRun{1, 1, 0, Quantiser{4, 5.0f, 5.0f, false}});
  EXPECT_FLOAT_EQ(out[SUM_AVERAGE * 2], 3.0f);
  EXPECT_FLOAT_EQ(out[CONTRAST * 2], 1.0f);
  Strip below{2, 1, 1, {4.0f, 6.2f}};  // levels 0 and 3 (clamped)
  const auto out2 = run_glcm(below, GlcmRun{1, 1, 0, Quantiser{4, 5.0f, 5.0f, false}});
  EXPECT_FLOAT_EQ(out2[SUM_AVERAGE * 2], 3.0f);
  EXPECT_FLOAT_EQ(out2[CONTRAST * 2], 9.0f);
}

// The ends of the accepted ranges. Window 255 over a strip far smaller than itself holds 130050
// pair counts; with 128 levels some levels are rare, which the information measures must handle
// pair by pair.
TEST(GlcmKernel, ExtremeLevelsAndWindowsMatchTheReference) {
  struct Extreme {
    int width, out_height, window, levels;
  };
  for (const Extreme c : {Extreme{6, 3, 3, 2}, Extreme{9, 3, 3, 128}, Extreme{5, 2, 255, 128}, Extreme{4, 2, 255, 2},
                          Extreme{6, 2, 41, 128}}) {
    Strip s = random_strip(c.width, c.out_height, c.window / 2, 0.0f, 1.0f, 100 + c.window + c.levels);
    s.v[s.v.size() / 2] = 0.999f;  // a level that occurs once
    const GlcmRun run{c.window, 1, 1, Quantiser{c.levels, 0.0f, 1.0f, false}};
    expect_strip_matches_reference(s, run,
                                   "window " + std::to_string(c.window) + " levels " + std::to_string(c.levels));
  }
}

// Features are added onto the planes; planes lie band_stride apart and the gaps stay untouched.
// Four directions accumulated on cleared planes and divided by launch_glcm_avg_divide give the
// mean of the four separate results.
TEST(GlcmKernel, AddsOntoPlanesAndAveragesDirections) {
  const Strip s = random_strip(9, 4, 2, 0.0f, 1.0f, 21);
  const uint64_t plane = 36, stride = 40;
  const GlcmRun run{5, -1, 1, Quantiser{16, 0.0f, 1.0f, false}};
  const auto fresh = run_glcm(s, run);
  const auto added = run_glcm(s, run, 2.5f, stride);
  for (int b = 0; b < 18; ++b) {
    for (uint64_t k = 0; k < plane; ++k) EXPECT_FLOAT_EQ(added[b * stride + k], fresh[b * plane + k] + 2.5f);
    for (uint64_t k = plane; k < stride; ++k) EXPECT_EQ(added[b * stride + k], 2.5f);
  }

  std::vector<float> sum(18 * plane + 5, 0.0f), mean(18 * plane, 0.0f);
  for (const auto& d : kDirections) {
    const GlcmRun dir{5, d[0], d[1], run.q};
    cpu::launch_glcm(s.v.data(), sum.data(), s.width, s.height, s.width, s.out_height, 5, 16, 0.0f, 1.0f, d[0], d[1],
                     plane, false, nullptr);
    const auto one = run_glcm(s, dir);
    for (uint64_t k = 0; k < 18 * plane; ++k) mean[k] += one[k] / 4;
  }
  std::fill(sum.end() - 5, sum.end(), 7.0f);
  cpu::launch_glcm_avg_divide(sum.data(), plane, 18, 4, nullptr);
  for (uint64_t k = 0; k < 18 * plane; ++k) EXPECT_NEAR(sum[k], mean[k], 1e-6 * std::fabs(mean[k]) + 1e-7) << k;
  for (size_t k = 18 * plane; k < sum.size(); ++k) EXPECT_EQ(sum[k], 7.0f);
}

TEST(GlcmKernel, DispatcherRejectsArgumentsTheKernelsCannotHold) {
  std::vector<float> in(16, 0.5f), out(18 * 16, 0.0f);
  struct Bad {
    const char* what;
    int window, levels;
    uint64_t stride;
  };
  for (const Bad b : {Bad{"levels 1", 3, 1, 16}, Bad{"levels 129", 3, 129, 16}, Bad{"window 0", 0, 8, 16},
                      Bad{"window 256", 256, 8, 16}, Bad{"stride below a plane", 3, 8, 15}}) {
    EXPECT_THROW(
        launch_glcm(in.data(), out.data(), 4, 4, 4, 4, b.window, b.levels, 0.0f, 1.0f, 1, 0, b.stride, false, nullptr),
        std::invalid_argument)
        << b.what;
  }
  EXPECT_THROW(launch_glcm(in.data(), out.data(), 4, 3, 4, 4, 3, 8, 0.0f, 1.0f, 1, 0, 16, false, nullptr),
               std::invalid_argument);
  EXPECT_THROW(launch_glcm_avg_divide(out.data(), 16, 18, 0, nullptr), std::invalid_argument);
  // Nothing to do is not an error, and touches nothing.
  launch_glcm(nullptr, nullptr, 4, 4, 4, 0, 3, 8, 0.0f, 1.0f, 1, 0, 0, false, nullptr);
  launch_glcm_avg_divide(nullptr, 0, 18, 4, nullptr);
}

// ---- the shared feature code as the gpu kernel runs it --------------------------------------------

// A dense levels × levels matrix and its projections, built from pairs as the gpu kernel counts them.
struct DenseMatrix {
  int levels;
  std::vector<uint32_t> m, rows, sums, diffs;
  uint32_t total = 0;
  DenseMatrix(const Pairs& pairs, int L)
      : levels(L), m(static_cast<size_t>(L) * L, 0), rows(L, 0), sums(2 * L, 0), diffs(L, 0) {
    for (auto [a, b] : pairs) {
      ++m[a * L + b];
      ++m[b * L + a];
      ++rows[a];
      ++rows[b];
      sums[a + b] += 2;
      diffs[std::abs(a - b)] += 2;
      total += 2;
    }
  }
  template <typename Real>
  std::array<float, 18> features() const {
    std::vector<Real> scratch(levels);
    std::array<float, 18> f{};
    glcm_features<Real>(GlcmDenseCells{m.data(), levels},
                        GlcmCounts{rows.data(), sums.data(), diffs.data(), total, levels}, GlcmCountMath<Real>{},
                        scratch.data(), f.data());
    return f;
  }
};

Pairs random_pairs(int count, int L, int spread, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> centre(0, L - 1), step(-spread, spread);
  Pairs pairs;
  for (int k = 0; k < count; ++k) {
    const int a = centre(gen);
    pairs.emplace_back(a, std::min(L - 1, std::max(0, a + step(gen))));
  }
  return pairs;
}

TEST(GlcmMath, DenseMatrixInFloatAndDoubleMatchesTheReference) {
  struct MatrixCase {
    const char* name;
    int window, levels, spread;
  };
  const MatrixCase cases[] = {
      {"w11 L32 noise", 11, 32, 31}, {"w11 L32 smooth", 11, 32, 2}, {"w5 L8", 5, 8, 7},    {"w1 L2", 1, 2, 1},
      {"w63 L128", 63, 128, 20},     {"w255 L128", 255, 128, 127},  {"constant", 9, 16, 0}};
  uint32_t seed = 7;
  for (const auto& c : cases) {
    Pairs pairs = random_pairs(c.window * c.window, c.levels, c.spread, seed++);
    if (c.spread == 0) pairs.assign(pairs.size(), {5, 5});
    const Features want = reference_features(pairs, c.levels);
    const DenseMatrix dense(pairs, c.levels);
    expect_features(dense.features<double>().data(), 1, want, 2.5e-7, 1e-12, std::string(c.name) + " double");
    // float accumulation, compensated over the cells: within a few float ulps of the larger terms
    expect_features(dense.features<float>().data(), 1, want, 1e-5, 1e-6, std::string(c.name) + " float");
  }
}

}  // namespace
}  // namespace kestrel
