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
//  * Correlation and the cluster terms use central moments, Σ (i − μ)(j − μ)·p rather than
//    Σ i·j·p − μ², so a nearly constant window keeps its digits.
//  * Entropies are Σ p·(log2 T − log2 m) over integer counts m of the total T; on the cpu log2 m
//    is a table lookup, and a window with a single cell gets exactly 0.
//  * HXY1 and HXY2 sum log2(px(i)·py(j) + ε), ε = 1e-10, over the cells and over all L² level
//    pairs. With a(i) = r(i)/T, ℓ(i) = log2 a(i) and δ = ε / (a(i)·a(j)), for a(i), a(j) > 0
//        log2(a(i)a(j) + ε) = ℓ(i) + ℓ(j) + log2(1 + δ)
//        (x + ε)·log2(x + ε) = x·log2 x + ε·log2 x + ε·h(δ),  h(δ) = (1 + δ)·log2(1 + δ) / δ,
//    and since Σ_j p(i, j) = a(i) and Σ a = 1:
//        HXY1 = 2·HX − Σ_cells p·log2(1 + δ)
//        HXY2 = 2·HX − 2ε·n·Σ_i ℓ(i) − ε·Σ_{i,j} h(δ) − (L² − n²)·ε·log2 ε
//    with n the number of levels present (pairs with an absent level contribute ε·log2 ε each).
//    log2(1 + δ) is a short series while δ < 1e-2. Σ h(δ) is (n² + (ε/2)(Σ 1/a)²)/ln 2 to
//    within 1e-12 while the largest δ stays below 1e-3 (every window up to 39 × 39, and larger
//    ones without rare levels); otherwise it is summed pair by pair.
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
  if (d < Real(1.0e-2)) return d * (Real(1) - d * (Real(0.5) - d * (Real(1) / Real(3) - d * Real(0.25)))) * Real(kInvLn2);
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

// A running sum. In float (the gpu) the cell sums run over up to L(L + 1)/2 small terms of a total
// near 10, where plain accumulation loses several digits; those carry their rounding error along
// (Neumaier). In double plain accumulation is already far below float rounding.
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

// Everything taken from the row sums.
template <typename Real>
struct LevelStats {
  Real mean = 0, variance = 0, hx = 0;
  Real log_sum = 0;      // Σ ℓ(i) over present levels
  Real inverse_sum = 0;  // Σ 1/r(i)
  int32_t present = 0;
  uint32_t min_count = 0;
};

template <typename Real, typename CountMath>
KESTREL_HD LevelStats<Real> level_stats(const GlcmCounts& c, const CountMath& cm, Real inv_total, Real log_total,
                                        Real* inverse_rows) {
  LevelStats<Real> s;
  s.min_count = c.total;
  uint64_t moment = 0;  // Σ i·r(i), exact
  for (int32_t i = 0; i < c.levels; ++i) {
    const uint32_t r = c.rows[i];
    if (r == 0) continue;
    const Real a = static_cast<Real>(r) * inv_total;
    const Real l = cm.log2_of(r) - log_total;
    moment += static_cast<uint64_t>(i) * r;
    s.hx -= a * l;
    s.log_sum += l;
    inverse_rows[i] = cm.inverse(r);
    s.inverse_sum += inverse_rows[i];
    s.present += 1;
    s.min_count = r < s.min_count ? r : s.min_count;
  }
  s.mean = static_cast<Real>(moment) * inv_total;
  for (int32_t i = 0; i < c.levels; ++i) {
    if (c.rows[i] == 0) continue;
    const Real t = static_cast<Real>(i) - s.mean;
    s.variance += t * t * static_cast<Real>(c.rows[i]) * inv_total;
  }
  return s;
}

template <typename Real>
struct CellStats {
  Real asm_, covariance, autocorrelation, entropy;
  Real hxy1_gap;  // Σ p·log2(1 + δ)
  uint32_t max_count;
};

template <typename Real, typename Cells, typename CountMath>
KESTREL_HD CellStats<Real> cell_stats(const Cells& cells, const CountMath& cm, Real inv_total, Real log_total,
                                      Real mean, Real eps_total_sq, const Real* inverse_rows) {
  Accumulator<Real> asm_, covariance, autocorrelation, entropy, hxy1_gap;
  uint32_t max_count = 0;
  cells.for_each([&](int32_t i, int32_t j, uint32_t m) {
    const Real p = static_cast<Real>(m) * inv_total;
    const Real wp = (i == j) ? p : Real(2) * p;  // cell (j, i) holds the same count
    asm_.add(wp * p);
    covariance.add(wp * (static_cast<Real>(i) - mean) * (static_cast<Real>(j) - mean));
    autocorrelation.add(wp * static_cast<Real>(i * j));
    entropy.add(wp * (log_total - cm.log2_of(m)));
    hxy1_gap.add(wp * log2_1p(eps_total_sq * inverse_rows[i] * inverse_rows[j]));
    max_count = m > max_count ? m : max_count;
  });
  return CellStats<Real>{asm_.value(), covariance.value(), autocorrelation.value(), entropy.value(),
                         hxy1_gap.value(), max_count};
}

// Everything taken from s(k), k = 0 … 2L − 2.
template <typename Real>
struct SumStats {
  Real average = 0, variance = 0, entropy = 0, shade = 0, prominence = 0;
};

template <typename Real, typename CountMath>
KESTREL_HD SumStats<Real> sum_stats(const GlcmCounts& c, const CountMath& cm, Real inv_total, Real log_total,
                                    Real mean) {
  SumStats<Real> s;
  const int32_t count = 2 * c.levels - 1;
  uint64_t moment = 0;  // Σ k·S(k), exact
  for (int32_t k = 0; k < count; ++k) {
    if (c.sums[k] == 0) continue;
    const Real p = static_cast<Real>(c.sums[k]) * inv_total;
    moment += static_cast<uint64_t>(k) * c.sums[k];
    s.entropy += p * (log_total - cm.log2_of(c.sums[k]));
  }
  s.average = static_cast<Real>(moment) * inv_total;
  // The cluster terms are small differences of large powers: compensated in float.
  Accumulator<Real> variance, shade, prominence;
  for (int32_t k = 0; k < count; ++k) {
    if (c.sums[k] == 0) continue;
    const Real p = static_cast<Real>(c.sums[k]) * inv_total;
    const Real t = static_cast<Real>(k) - s.average;
    const Real u = static_cast<Real>(k) - Real(2) * mean;  // i + j − μx − μy
    variance.add(t * t * p);
    shade.add(u * u * u * p);
    prominence.add(u * u * u * u * p);
  }
  s.variance = variance.value();
  s.shade = shade.value();
  s.prominence = prominence.value();
  return s;
}

// Everything taken from d(k), k = 0 … L − 1.
template <typename Real>
struct DiffStats {
  Real contrast = 0, dissimilarity = 0, homogeneity = 0, variance = 0, entropy = 0;
};

template <typename Real, typename CountMath>
KESTREL_HD DiffStats<Real> diff_stats(const GlcmCounts& c, const CountMath& cm, Real inv_total, Real log_total) {
  DiffStats<Real> s;
  uint64_t first = 0, second = 0;  // Σ k·D(k) and Σ k²·D(k), exact
  for (int32_t k = 0; k < c.levels; ++k) {
    const uint32_t n = c.diffs[k];
    if (n == 0) continue;
    const Real p = static_cast<Real>(n) * inv_total;
    const Real kk = static_cast<Real>(k);
    first += static_cast<uint64_t>(k) * n;
    second += static_cast<uint64_t>(k) * static_cast<uint64_t>(k) * n;
    s.homogeneity += p / (Real(1) + kk * kk);
    s.entropy += p * (log_total - cm.log2_of(n));
  }
  s.contrast = static_cast<Real>(second) * inv_total;
  s.dissimilarity = static_cast<Real>(first) * inv_total;
  const Real mean = s.dissimilarity;  // μd = Σ k·d(k)
  for (int32_t k = 0; k < c.levels; ++k) {
    if (c.diffs[k] == 0) continue;
    const Real t = static_cast<Real>(k) - mean;
    s.variance += t * t * static_cast<Real>(c.diffs[k]) * inv_total;
  }
  return s;
}

// Σ_{i,j present} h(δ(i, j)).
template <typename Real>
KESTREL_HD Real h_sum(const GlcmCounts& c, const LevelStats<Real>& lv, Real eps_total_sq, const Real* inverse_rows) {
  const Real largest = eps_total_sq / (static_cast<Real>(lv.min_count) * static_cast<Real>(lv.min_count));
  const Real n = static_cast<Real>(lv.present);
  if (largest < Real(1.0e-3)) return (n * n + Real(0.5) * eps_total_sq * lv.inverse_sum * lv.inverse_sum) * Real(kInvLn2);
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
  const CellStats<Real> cs = cell_stats<Real>(cells, cm, inv_total, log_total, lv.mean, eps_total_sq, inverse_rows);

  const SumStats<Real> ss = sum_stats<Real>(c, cm, inv_total, log_total, lv.mean);
  const DiffStats<Real> ds = diff_stats<Real>(c, cm, inv_total, log_total);

  const Real hx = lv.hx;
  const Real hxy = cs.entropy;
  const Real hxy1 = Real(2) * hx - cs.hxy1_gap;
  const Real n = static_cast<Real>(lv.present);
  const Real level_pairs = static_cast<Real>(c.levels) * static_cast<Real>(c.levels);
  const Real hxy2 = Real(2) * hx - Real(2) * Real(kEps) * n * lv.log_sum -
                    Real(kEps) * h_sum<Real>(c, lv, eps_total_sq, inverse_rows) -
                    (level_pairs - n * n) * Real(kEps) * Real(kLog2Eps);
  const Real radicand = -expm1_of(Real(-2) * (hxy2 - hxy) * Real(kLn2));

  out[kGlcmAsm] = static_cast<float>(cs.asm_);
  out[kGlcmContrast] = static_cast<float>(ds.contrast);
  out[kGlcmCorrelation] = static_cast<float>(lv.variance > Real(kEps) ? cs.covariance / lv.variance : Real(0));
  out[kGlcmVariance] = static_cast<float>(lv.variance);
  out[kGlcmHomogeneity] = static_cast<float>(ds.homogeneity);
  out[kGlcmSumAverage] = static_cast<float>(ss.average);
  out[kGlcmSumVariance] = static_cast<float>(ss.variance);
  out[kGlcmSumEntropy] = static_cast<float>(ss.entropy);
  out[kGlcmEntropy] = static_cast<float>(hxy);
  out[kGlcmDiffVariance] = static_cast<float>(ds.variance);
  out[kGlcmDiffEntropy] = static_cast<float>(ds.entropy);
  out[kGlcmDissimilarity] = static_cast<float>(ds.dissimilarity);
  out[kGlcmAutocorrelation] = static_cast<float>(cs.autocorrelation);
  out[kGlcmMaxProbability] = static_cast<float>(static_cast<Real>(cs.max_count) * inv_total);
  out[kGlcmClusterShade] = static_cast<float>(ss.shade);
  out[kGlcmClusterProminence] = static_cast<float>(ss.prominence);
  out[kGlcmImc1] = static_cast<float>(hx > Real(kEps) ? (hxy - hxy1) / hx : Real(0));
  out[kGlcmImc2] = static_cast<float>(radicand > Real(0) ? sqrt_of(radicand) : Real(0));
}

}  // namespace kestrel
