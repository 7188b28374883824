#pragma once
// Per-pixel rules of the focal statistics, written once for both backends: the window shape, the
// moment and extreme accumulation, the finishing of each statistic, the exact 3 x 3 median
// network and the 256-bin histogram median. The cuda kernels call these per thread; the cpu
// kernels use other algorithms for the bulk of the work (running sums, sliding extrema, counted
// bin searches) and call these for the window shape, the bins, the network and the finishing step.
// Host branches are written as selects, so that the cpu loops calling them vectorise.
//
// Values that are not data take part as ordinary numbers: a NaN makes the moments NaN, min and max
// never take a NaN (they start at the largest finite float and only move on a true comparison),
// the histogram counts a NaN in bin 0, and the median network drops NaN operands.
#include <math.h>

#include <cstdint>

#include "kestrel/gpu/hd.hpp"
#include "kestrel/neighbourhood/focal_params.hpp"

namespace kestrel {

constexpr float kFocalFloatMax = 3.4028235e38f;  // the start of min (and, negated, of max)
constexpr float kFocalFlatRange = 1.0e-10f;      // below this window range the median is the min
constexpr int32_t kFocalBins = 256;

// ---- window shape ------------------------------------------------------------------------------

KESTREL_HD bool focal_in_window(int32_t dx, int32_t dy, int32_t radius, int32_t shape) {
  return shape != FOCAL_CIRCLE || dx * dx + dy * dy <= radius * radius;
}

// Half-width of the window's row at offset dy (|dy| <= radius): the row spans dx = -c .. c.
KESTREL_HD int32_t focal_half_width(int32_t dy, int32_t radius, int32_t shape) {
  if (shape != FOCAL_CIRCLE) return radius;
  const int32_t rest = radius * radius - dy * dy;
  int32_t c = static_cast<int32_t>(sqrtf(static_cast<float>(rest)));
  while (c * c > rest) --c;
  while ((c + 1) * (c + 1) <= rest) ++c;
  return c;
}

// Number of offsets in a full window.
KESTREL_HD constexpr int32_t focal_window_size(int32_t radius, int32_t shape) {
  if (shape != FOCAL_CIRCLE) return (2 * radius + 1) * (2 * radius + 1);
  int32_t n = 0;
  for (int32_t dy = -radius; dy <= radius; ++dy)
    for (int32_t dx = -radius; dx <= radius; ++dx) n += dx * dx + dy * dy <= radius * radius ? 1 : 0;
  return n;
}

// ---- NaN-dropping selections (fminf / fmaxf semantics) -----------------------------------------

// On the host these are written as selects so that loops over them vectorise.
KESTREL_HD float focal_fmin(float a, float b) {
#if defined(__CUDA_ARCH__)
  return fminf(a, b);
#else
  return (a < b || b != b) ? a : b;
#endif
}

KESTREL_HD float focal_fmax(float a, float b) {
#if defined(__CUDA_ARCH__)
  return fmaxf(a, b);
#else
  return (a > b || b != b) ? a : b;
#endif
}

// ---- radius 1: the exact median network -----------------------------------------------------------

KESTREL_HD void focal_sort2(float& a, float& b) {
  const float lo = focal_fmin(a, b);
  b = focal_fmax(a, b);
  a = lo;
}

KESTREL_HD float focal_median3(float a, float b, float c) {
  return focal_fmax(focal_fmin(a, b), focal_fmin(focal_fmax(a, b), c));
}

// The fifth smallest of nine values (rows a, b, c of the 3 x 3 window): each row sorted by three
// compare-exchanges, then the median of (largest row minimum, median of the row middles, smallest
// row maximum).
KESTREL_HD float focal_median9(float a0, float a1, float a2, float b0, float b1, float b2, float c0, float c1,
                               float c2) {
  focal_sort2(a0, a1);
  focal_sort2(a1, a2);
  focal_sort2(a0, a1);
  focal_sort2(b0, b1);
  focal_sort2(b1, b2);
  focal_sort2(b0, b1);
  focal_sort2(c0, c1);
  focal_sort2(c1, c2);
  focal_sort2(c0, c1);
  const float lo = focal_fmax(focal_fmax(a0, b0), c0);
  const float mid = focal_median3(a1, b1, c1);
  const float hi = focal_fmin(focal_fmin(a2, b2), c2);
  return focal_median3(lo, mid, hi);
}

// The radius-1 median of a window that lies partly outside the raster (clamp_border false): the
// n values inside are the (n + 1) / 2-th smallest of them - the lower middle when n is even, as the
// histogram median counts to half = (n + 1) / 2. The network always returns the fifth smallest of
// nine, so the missing places are filled with 5 - (n + 1) / 2 copies of -inf (all below the data)
// and the rest with +inf (all above). `present` has bit k set when v[k] (row-major) is in the raster.
KESTREL_HD float focal_median9_partial(float (&v)[9], uint32_t present) {
  int32_t n = 0;
  for (int32_t k = 0; k < 9; ++k) n += (present >> k) & 1u;
  int32_t below = 5 - (n + 1) / 2;
  for (int32_t k = 0; k < 9; ++k) {
    if ((present >> k) & 1u) continue;
    v[k] = below > 0 ? -INFINITY : INFINITY;
    --below;
  }
  return focal_median9(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
}

// ---- the 256-bin histogram median -------------------------------------------------------------------

// Bin of v in a window of minimum mn and range (max - min): truncation of the clamped position.
// A NaN lands in bin 0 (fmaxf drops it).
KESTREL_HD int32_t focal_bin(float v, float mn, float range) {
  float t = (v - mn) / range * 256.0f;
#if defined(__CUDA_ARCH__)
  t = fminf(fmaxf(t, 0.0f), 255.0f);
#else
  t = t > 0.0f ? t : 0.0f;  // fmaxf(t, 0), NaN included, written as selects that vectorise
  t = t < 255.0f ? t : 255.0f;
#endif
  return static_cast<int32_t>(t);
}

// The result for bin b: its centre.
KESTREL_HD float focal_bin_centre(int32_t b, float mn, float range) {
  return fmaf(range, (static_cast<float>(b) + 0.5f) / 256.0f, mn);
}

KESTREL_HD bool focal_flat(float range) { return range < kFocalFlatRange; }

// One window's histogram (1 KiB, per thread on the device).
struct FocalHistogram {
  int32_t count[kFocalBins];

  KESTREL_HD void clear() {
    for (int32_t b = 0; b < kFocalBins; ++b) count[b] = 0;
  }
  KESTREL_HD void add(float v, float mn, float range) { ++count[focal_bin(v, mn, range)]; }
  // The centre of the first bin whose running total reaches half = (n + 1) / 2.
  KESTREL_HD float median(int32_t n, float mn, float range) const {
    const int32_t half = (n + 1) / 2;
    int32_t total = 0;
    for (int32_t b = 0; b < kFocalBins; ++b) {
      total += count[b];
      if (total >= half) return focal_bin_centre(b, mn, range);
    }
    return 0.0f;
  }
};

// ---- moments and extremes ------------------------------------------------------------------------

// A window's sum, min, max and Welford mean/M2 in visiting order, plus which non-finite values it
// held (Welford's running mean turns NaN after an infinity, while the mean of such a window is the
// infinity).
struct FocalAccumulator {
  float sum = 0.0f;
  float mn = kFocalFloatMax;
  float mx = -kFocalFloatMax;
  float mean = 0.0f;
  float m2 = 0.0f;
  int32_t n = 0;
  bool nan = false, pos_inf = false, neg_inf = false;

  KESTREL_HD void add(float v) {
    sum += v;
    if (v < mn) mn = v;
    if (v > mx) mx = v;
    ++n;
    const float delta = v - mean;
    mean += delta / static_cast<float>(n);
    m2 = fmaf(delta, v - mean, m2);
    nan = nan || v != v;
    pos_inf = pos_inf || v == INFINITY;
    neg_inf = neg_inf || v == -INFINITY;
  }
};

// mean, sum, std or variance of a window whose values were all finite. T is the accumulation type
// (float on the device, double on the cpu); m2 is the sum of squared deviations from the mean.
template <class T>
KESTREL_HD float focal_moment_result(int32_t stat, int32_t n, T sum, T mean, T m2) {
  // The tests on n are products with 0 or 1 (the values are finite here), so that host loops over
  // pixels need no branch and vectorise.
  const T any = n > 0 ? T(1) : T(0);
  const T several = n > 1 ? T(1) : T(0);
  const T variance = m2 / static_cast<T>(n > 1 ? n - 1 : 1) * several;
  switch (stat) {
    case FOCAL_MEAN:
      return static_cast<float>(mean * any);
    case FOCAL_SUM:
      return static_cast<float>(sum);
    case FOCAL_STD:
      return static_cast<float>(sqrt(variance));
    case FOCAL_VARIANCE:
      return static_cast<float>(variance);
    default:
      return 0.0f;
  }
}

// The same statistics for a window holding a NaN or an infinity: the sum and mean are that infinity
// (NaN when both signs or a NaN are present), std and variance NaN (0 below two values).
KESTREL_HD float focal_moment_nonfinite(int32_t stat, int32_t n, bool nan, bool pos_inf, bool neg_inf) {
  if (stat == FOCAL_STD || stat == FOCAL_VARIANCE) return n < 2 ? 0.0f : NAN;
  if (nan || (pos_inf && neg_inf)) return NAN;
  return pos_inf ? INFINITY : -INFINITY;
}

// Every statistic but the median from one window's accumulator.
KESTREL_HD float focal_result(int32_t stat, const FocalAccumulator& a) {
  switch (stat) {
    case FOCAL_MIN:
      return a.mn;
    case FOCAL_MAX:
      return a.mx;
    case FOCAL_RANGE:
      return a.mx - a.mn;
    case FOCAL_MEAN:
    case FOCAL_SUM:
    case FOCAL_STD:
    case FOCAL_VARIANCE:
      if (a.nan || a.pos_inf || a.neg_inf) return focal_moment_nonfinite(stat, a.n, a.nan, a.pos_inf, a.neg_inf);
      return focal_moment_result<float>(stat, a.n, a.sum, a.mean, a.m2);
    default:
      return 0.0f;
  }
}

}  // namespace kestrel
