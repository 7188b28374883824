#pragma once
// The grey-level co-occurrence matrix of one window and its 18 features, written once for both
// backends.
//
// A window's matrix M counts every pair in both orders, so it is symmetric: px = py, μx = μy,
// σx = σy and HX = HY. Kernels hand it over as integer counts:
//  * its non-zero cells with i ≤ j, through a cell source (GlcmCellList on the cpu, which keeps a
//    compact list of the occupied cells; GlcmDenseCells on the gpu, which skips the zero cells of
//    an L × L array); M[j][i] = M[i][j] is implied;
//  * three projections kept next to the matrix (GlcmCounts): the row sums r(i), the sums
//    S(k) over i + j = k and the sums D(k) over |i − j| = k.
// Most features follow from the projections in O(L); only asm, correlation, autocorrelation,
// entropy, max_probability and imc1 need the cells. Every p, px, s(k) and d(k) that is not zero is
// at least 1 / (2·255²), so the "terms ≤ 1e-10 left out" of the entropies are exactly the zero
// counts, which the passes skip.
//
// Numerical form (equal to the definitions, without their cancellations):
//  * Moments are integer sums of counts, exact in 64 bits (T ≤ 2·255², levels < 128). Features
//    that the definitions form as differences — variance, correlation, sum_variance,
//    diff_variance — are (T·Σx² − (Σx)²) / T² with an exact integer numerator, so a nearly
//    constant window keeps its digits and both backends round only once. The cluster terms are
//    summed about μx + μy directly.
//  * Entropies are Σ m·(log2 T − log2 m) / T over integer counts m; on the cpu log2 m is a table
//    lookup, and a window with a single cell gets exactly 0.
//  * HXY1 and HXY2 sum log2(px(i)·py(j) + ε), ε = 1e-10, over the cells and over all L² level
//    pairs. With a(i) = r(i)/T, ℓ(i) = log2 a(i) and δ = ε / (a(i)·a(j)), for a(i), a(j) > 0
//        log2(a(i)a(j) + ε) = ℓ(i) + ℓ(j) + log2(1 + δ)
//        (x + ε)·log2(x + ε) = x·log2 x + ε·log2 x + ε·h(δ),  h(δ) = (1 + δ)·log2(1 + δ) / δ,
//    and since Σ_j p(i, j) = a(i) and Σ a = 1:
//        HXY1 = 2·HX − Σ_cells p·log2(1 + δ)
//        HXY2 = 2·HX − 2ε·n·Σ_i ℓ(i) − ε·Σ_{i,j} h(δ) − (L² − n²)·ε·log2 ε
//    with n the number of levels present (pairs with an absent level contribute ε·log2 ε each).
//    log2(1 + δ) is δ/ln 2 while every δ < 1e-4 (every window up to 21 × 21) and a short series
//    while δ < 1e-2. Σ h(δ) is (n² + (ε/2)(Σ 1/a)²)/ln 2 to within 1e-12 while the largest δ stays
//    below 1e-3 (every window up to 39 × 39, and larger ones without rare levels); otherwise it is
//    summed pair by pair.
//  * imc2 = sqrt(1 − 2^(−2(HXY2 − HXY))) through expm1, which keeps small differences.
#include <math.h>

#include <cstdint>

#include "kestrel/gpu/hd.hpp"

namespace kestrel {

// Output band of each feature.
enum GlcmFeature : int32_t {
  kGlcmAsm = 0,
  kGlcmContrast,
  kGlcmCorrelation,
  kGlcmVariance,
  kGlcmHomogeneity,
  kGlcmSumAverage,
  kGlcmSumVariance,
  kGlcmSumEntropy,
  kGlcmEntropy,
  kGlcmDiffVariance,
  kGlcmDiffEntropy,
  kGlcmDissimilarity,
  kGlcmAutocorrelation,
  kGlcmMaxProbability,
  kGlcmClusterShade,
  kGlcmClusterProminence,
  kGlcmImc1,
  kGlcmImc2,
  kGlcmFeatureTotal
};

// ---- one sample ----------------------------------------------------------------------------------

KESTREL_HD float glcm_inverse_range(float val_min, float val_max) {
  return val_max > val_min ? 1.0f / (val_max - val_min) : 1.0f;
}

// 10·log10(v); non-positive values and NaN become −100.
KESTREL_HD float glcm_log_transform(float v) { return v > 0.0f ? log2f(v) * 0.30103f * 10.0f : -100.0f; }

// Level of a (transformed) sample; NaN falls to level 0.
KESTREL_HD int32_t glcm_quantise(float v, float val_min, float inv_range, int32_t levels) {
  float q = (v - val_min) * inv_range * static_cast<float>(levels);
  q = q > 0.0f ? q : 0.0f;  // also maps NaN to 0
  const float top = static_cast<float>(levels - 1);
  q = q < top ? q : top;
  return static_cast<int32_t>(q);
}

KESTREL_HD int32_t glcm_clamp(int32_t v, int32_t last) { return v < 0 ? 0 : (v > last ? last : v); }

// ---- the matrix of one window --------------------------------------------------------------------

// Projections of the symmetric count matrix M (Σ M = total).
struct GlcmCounts {
  const uint32_t* rows;   // r(i) = Σ_j M[i][j], levels entries
  const uint32_t* sums;   // S(k) = Σ_{i+j=k} M[i][j], 2·levels − 1 entries
  const uint32_t* diffs;  // D(k) = Σ_{|i−j|=k} M[i][j], levels entries
  uint32_t total;
  int32_t levels;
};

// Non-zero cells i ≤ j as parallel arrays.
struct GlcmCellList {
  const uint16_t* i;
  const uint16_t* j;
  const uint32_t* count;
  int32_t size;
  template <typename F>
  KESTREL_HD void for_each(F&& f) const {
    for (int32_t k = 0; k < size; ++k) f(static_cast<int32_t>(i[k]), static_cast<int32_t>(j[k]), count[k]);
  }
};

// The whole levels × levels array, row-major.
struct GlcmDenseCells {
  const uint32_t* m;
  int32_t levels;
  template <typename F>
  KESTREL_HD void for_each(F&& f) const {
    for (int32_t i = 0; i < levels; ++i) {
      for (int32_t j = i; j < levels; ++j) {
        const uint32_t c = m[i * levels + j];
        if (c != 0) f(i, j, c);
      }
    }
  }
};

namespace glcm_detail {

KESTREL_HD float log2_of(float x) { return log2f(x); }
KESTREL_HD double log2_of(double x) { return log2(x); }
KESTREL_HD float log1p_of(float x) { return log1pf(x); }
KESTREL_HD double log1p_of(double x) { return log1p(x); }
KESTREL_HD float expm1_of(float x) { return expm1f(x); }
KESTREL_HD double expm1_of(double x) { return expm1(x); }
KESTREL_HD float sqrt_of(float x) { return sqrtf(x); }
KESTREL_HD double sqrt_of(double x) { return sqrt(x); }

constexpr double kEps = 1.0e-10;
constexpr double kLog2Eps = -33.219280948873624;  // log2(1e-10)
constexpr double kInvLn2 = 1.4426950408889634;
constexpr double kLn2 = 0.6931471805599453;

// log2(1 + δ), δ ≥ 0.
template <typename Real>
KESTREL_HD Real log2_1p(Real d) {
  if (d < Real(1.0e-2))
    return d * (Real(1) - d * (Real(0.5) - d * (Real(1) / Real(3) - d * Real(0.25)))) * Real(kInvLn2);
  return log1p_of(d) * Real(kInvLn2);
}

// h(δ) = (1 + δ)·log2(1 + δ) / δ, δ > 0.
template <typename Real>
KESTREL_HD Real h_of(Real d) {
  return (Real(1) + d) * log2_1p(d) / d;
}

}  // namespace glcm_detail

// log2 and reciprocal of a count, computed directly. (The cpu kernel substitutes tables.)
template <typename Real>
struct GlcmCountMath {
  KESTREL_HD Real log2_of(uint32_t c) const { return glcm_detail::log2_of(static_cast<Real>(c)); }
  KESTREL_HD Real inverse(uint32_t c) const { return Real(1) / static_cast<Real>(c); }
};

namespace glcm_detail {

// A running sum. In float (the gpu) the entropy sums run over up to L(L + 1)/2 small terms and the
// cluster sums over terms that largely cancel; plain accumulation would lose several digits, so
// they carry their rounding error along (Neumaier). In double plain accumulation is already far
// below float rounding.
template <typename Real>
struct Accumulator {
  Real sum = 0;
  KESTREL_HD void add(Real x) { sum += x; }
  KESTREL_HD Real value() const { return sum; }
};

template <>
struct Accumulator<float> {
  float sum = 0, carry = 0;
  KESTREL_HD void add(float x) {
    const float t = sum + x;
    carry += fabsf(sum) >= fabsf(x) ? (sum - t) + x : (x - t) + sum;
    sum = t;
  }
  KESTREL_HD float value() const { return sum + carry; }
};

// Variance-like quotients (T·Σx² − (Σx)²) / T² from exact integer sums: no cancellation.
template <typename Real>
KESTREL_HD Real spread_of(uint64_t total, uint64_t first, uint64_t second, Real inv_total) {
  return static_cast<Real>(total * second - first * first) * inv_total * inv_total;
}

// Everything taken from the row sums r(i).
template <typename Real>
struct LevelStats {
  Real mean, variance, hx;
  uint64_t first, second;  // Σ i·r(i), Σ i²·r(i)
  Real log_sum;            // Σ ℓ(i) over the present levels
  Real inverse_sum;        // Σ 1/r(i)
  int32_t present, lowest, highest;
  Real largest_delta;  // ε/(a(i)·a(j)) at the rarest level
};

template <typename Real, typename CountMath>
KESTREL_HD LevelStats<Real> level_stats(const GlcmCounts& c, const CountMath& cm, Real inv_total, Real log_total,
                                        Real* inverse_rows) {
  uint64_t first = 0, second = 0;
  Real hx = 0, log_sum = 0, inverse_sum = 0;
  int32_t present = 0, lowest = c.levels, highest = -1;
  uint32_t min_count = c.total;
  for (int32_t i = 0; i < c.levels; ++i) {
    const uint32_t r = c.rows[i];
    if (r == 0) continue;
    const Real l = cm.log2_of(r) - log_total;
    first += static_cast<uint64_t>(i) * r;
    second += static_cast<uint64_t>(i) * static_cast<uint64_t>(i) * r;
    hx -= static_cast<Real>(r) * l;
    log_sum += l;
    inverse_rows[i] = cm.inverse(r);
    inverse_sum += inverse_rows[i];
    present += 1;
    lowest = i < lowest ? i : lowest;
    highest = i;
    min_count = r < min_count ? r : min_count;
  }
  const Real mean = static_cast<Real>(first) * inv_total;
  const Real variance = spread_of<Real>(c.total, first, second, inv_total);
  const Real rarest = static_cast<Real>(min_count);
  const Real total = static_cast<Real>(c.total);
  return LevelStats<Real>{mean,
                          variance,
                          hx * inv_total,
                          first,
                          second,
                          log_sum,
                          inverse_sum,
                          present,
                          lowest,
                          highest,
                          Real(kEps) * total * total / (rarest * rarest)};
}

// Sums over the occupied cells, each standing for M[i][j] and M[j][i].
template <typename Real>
struct CellStats {
  uint64_t squares;  // Σ M²
  uint64_t cross;    // Σ i·j·M
  Real entropy;      // HXY
  Real hxy1_gap;     // Σ p·log2(1 + δ)
  uint32_t max_count;
};

// With every δ below 1e-4 the cells only sum M/(r(i)·r(j)): log2(1 + δ) = δ/ln 2 to within
// δ²/(2 ln 2), which weighted by p ≤ a(i), a(j) stays below √ε·1e-6 = 1e-11 per cell.
template <bool kLinearGap, typename Real, typename Cells, typename CountMath>
KESTREL_HD CellStats<Real> cell_stats(const Cells& cells, const CountMath& cm, Real inv_total, Real log_total,
                                      Real eps_total_sq, const Real* inverse_rows) {
  uint64_t squares = 0, cross = 0;
  uint32_t max_count = 0;
  Accumulator<Real> entropy, gap;
  cells.for_each([&](int32_t i, int32_t j, uint32_t m) {
    const uint32_t w = i == j ? 1u : 2u;
    squares += static_cast<uint64_t>(w * m) * m;
    cross += static_cast<uint64_t>(w * m) * static_cast<uint64_t>(i * j);
    const Real wm = static_cast<Real>(w * m);
    entropy.add(wm * (log_total - cm.log2_of(m)));
    if constexpr (kLinearGap) {
      gap.add(wm * inverse_rows[i] * inverse_rows[j]);
    } else {
      gap.add(wm * log2_1p(eps_total_sq * inverse_rows[i] * inverse_rows[j]));
    }
    max_count = m > max_count ? m : max_count;
  });
  const Real gap_scale = kLinearGap ? eps_total_sq * Real(kInvLn2) * inv_total : inv_total;
  return CellStats<Real>{squares, cross, entropy.value() * inv_total, gap.value() * gap_scale, max_count};
}

// Everything taken from S(k); it is zero outside 2·lowest … 2·highest.
template <typename Real>
struct SumStats {
  Real average, variance, entropy, shade, prominence;
};

template <typename Real, typename CountMath>
KESTREL_HD SumStats<Real> sum_stats(const GlcmCounts& c, const CountMath& cm, Real inv_total, Real log_total,
                                    const LevelStats<Real>& lv) {
  uint64_t first = 0, second = 0;
  Real entropy = 0;
  // The cluster terms are small differences of large powers: compensated in float.
  Accumulator<Real> shade, prominence;
  const Real centre = Real(2) * lv.mean;  // μx + μy
  for (int32_t k = 2 * lv.lowest; k <= 2 * lv.highest; ++k) {
    const uint32_t n = c.sums[k];
    if (n == 0) continue;
    const Real u = static_cast<Real>(k) - centre;
    const Real un = u * u * static_cast<Real>(n);
    first += static_cast<uint64_t>(k) * n;
    second += static_cast<uint64_t>(k) * static_cast<uint64_t>(k) * n;
    entropy += static_cast<Real>(n) * (log_total - cm.log2_of(n));
    shade.add(un * u);
    prominence.add(un * u * u);
  }
  return SumStats<Real>{static_cast<Real>(first) * inv_total, spread_of<Real>(c.total, first, second, inv_total),
                        entropy * inv_total, shade.value() * inv_total, prominence.value() * inv_total};
}

// Everything taken from D(k); it is zero beyond highest − lowest.
template <typename Real>
struct DiffStats {
  Real contrast, dissimilarity, homogeneity, variance, entropy;
};

template <typename Real, typename CountMath>
KESTREL_HD DiffStats<Real> diff_stats(const GlcmCounts& c, const CountMath& cm, Real inv_total, Real log_total,
                                      const LevelStats<Real>& lv) {
  uint64_t first = 0, second = 0;
  Real homogeneity = 0, entropy = 0;
  for (int32_t k = 0; k <= lv.highest - lv.lowest; ++k) {
    const uint32_t n = c.diffs[k];
    if (n == 0) continue;
    first += static_cast<uint64_t>(k) * n;
    second += static_cast<uint64_t>(k) * static_cast<uint64_t>(k) * n;
    homogeneity += static_cast<Real>(n) / static_cast<Real>(1 + k * k);
    entropy += static_cast<Real>(n) * (log_total - cm.log2_of(n));
  }
  return DiffStats<Real>{static_cast<Real>(second) * inv_total, static_cast<Real>(first) * inv_total,
                         homogeneity * inv_total, spread_of<Real>(c.total, first, second, inv_total),
                         entropy * inv_total};
}

// Σ_{i,j present} h(δ(i, j)).
template <typename Real>
KESTREL_HD Real h_sum(const GlcmCounts& c, const LevelStats<Real>& lv, Real eps_total_sq, const Real* inverse_rows) {
  const Real n = static_cast<Real>(lv.present);
  if (lv.largest_delta < Real(1.0e-3))
    return (n * n + Real(0.5) * eps_total_sq * lv.inverse_sum * lv.inverse_sum) * Real(kInvLn2);
  Real sum = 0;
  for (int32_t i = 0; i < c.levels; ++i) {
    if (c.rows[i] == 0) continue;
    for (int32_t j = 0; j < c.levels; ++j) {
      if (c.rows[j] != 0) sum += h_of(eps_total_sq * inverse_rows[i] * inverse_rows[j]);
    }
  }
  return sum;
}

}  // namespace glcm_detail

// The 18 features of one window, in band order, into out[0..17]. inverse_rows is scratch of
// `levels` entries. Real is the accumulation type: float on the gpu, double on the cpu.
template <typename Real, typename Cells, typename CountMath>
KESTREL_HD void glcm_features(const Cells& cells, const GlcmCounts& c, const CountMath& cm, Real* inverse_rows,
                              float* out) {
  using namespace glcm_detail;
  const Real inv_total = c.total >= 1 ? Real(1) / static_cast<Real>(c.total) : Real(1);
  const Real log_total = c.total >= 1 ? cm.log2_of(c.total) : Real(0);
  const Real total = static_cast<Real>(c.total);
  const Real eps_total_sq = Real(kEps) * total * total;  // δ(i, j) = this / (r(i)·r(j))

  const LevelStats<Real> lv = level_stats<Real>(c, cm, inv_total, log_total, inverse_rows);
  const CellStats<Real> cs = lv.largest_delta < Real(1.0e-4)
                                 ? cell_stats<true, Real>(cells, cm, inv_total, log_total, eps_total_sq, inverse_rows)
                                 : cell_stats<false, Real>(cells, cm, inv_total, log_total, eps_total_sq, inverse_rows);
  const SumStats<Real> ss = sum_stats<Real>(c, cm, inv_total, log_total, lv);
  const DiffStats<Real> ds = diff_stats<Real>(c, cm, inv_total, log_total, lv);

  const Real hx = lv.hx;
  const Real hxy = cs.entropy;
  const Real hxy1 = Real(2) * hx - cs.hxy1_gap;
  const Real n = static_cast<Real>(lv.present);
  const Real level_pairs = static_cast<Real>(c.levels) * static_cast<Real>(c.levels);
  const Real hxy2 = Real(2) * hx - Real(2) * Real(kEps) * n * lv.log_sum -
                    Real(kEps) * h_sum<Real>(c, lv, eps_total_sq, inverse_rows) -
                    (level_pairs - n * n) * Real(kEps) * Real(kLog2Eps);
  const Real radicand = -expm1_of(Real(-2) * (hxy2 - hxy) * Real(kLn2));

  // Σ i·j·p − μx·μy = (T·Σ i·j·M − (Σ i·r)²) / T², exact in integers.
  const int64_t covariance = static_cast<int64_t>(static_cast<uint64_t>(c.total) * cs.cross - lv.first * lv.first);
  const int64_t spread = static_cast<int64_t>(static_cast<uint64_t>(c.total) * lv.second - lv.first * lv.first);

  out[kGlcmAsm] = static_cast<float>(static_cast<Real>(cs.squares) * inv_total * inv_total);
  out[kGlcmContrast] = static_cast<float>(ds.contrast);
  out[kGlcmCorrelation] = static_cast<float>(
      lv.variance > Real(kEps) ? static_cast<Real>(covariance) / static_cast<Real>(spread) : Real(0));
  out[kGlcmVariance] = static_cast<float>(lv.variance);
  out[kGlcmHomogeneity] = static_cast<float>(ds.homogeneity);
  out[kGlcmSumAverage] = static_cast<float>(ss.average);
  out[kGlcmSumVariance] = static_cast<float>(ss.variance);
  out[kGlcmSumEntropy] = static_cast<float>(ss.entropy);
  out[kGlcmEntropy] = static_cast<float>(hxy);
  out[kGlcmDiffVariance] = static_cast<float>(ds.variance);
  out[kGlcmDiffEntropy] = static_cast<float>(ds.entropy);
  out[kGlcmDissimilarity] = static_cast<float>(ds.dissimilarity);
  out[kGlcmAutocorrelation] = static_cast<float>(static_cast<Real>(cs.cross) * inv_total);
  out[kGlcmMaxProbability] = static_cast<float>(static_cast<Real>(cs.max_count) * inv_total);
  out[kGlcmClusterShade] = static_cast<float>(ss.shade);
  out[kGlcmClusterProminence] = static_cast<float>(ss.prominence);
  out[kGlcmImc1] = static_cast<float>(hx > Real(kEps) ? (hxy - hxy1) / hx : Real(0));
  out[kGlcmImc2] = static_cast<float>(radicand > Real(0) ? sqrt_of(radicand) : Real(0));
}

}  // namespace kestrel
