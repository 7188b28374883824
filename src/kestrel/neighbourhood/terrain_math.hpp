#pragma once
// Per-pixel terrain math of a 3 × 3 window, written once for both backends. The cuda kernel calls
// terrain_pixel per thread; the cpu kernel calls the single-metric functions inside loops over a
// span of columns, where they vectorise.
//
// The window, rows top to bottom and columns left to right (x grows to the right, rows grow
// downward, i.e. southward on a north-up raster):
//     a b c
//     d e f
//     g h i
//
// How the results stay within float32 rounding of the definitions while staying cheap:
//  * Every sum is formed from differences of neighbouring values first. Elevations are large and
//    their differences small; subtracting neighbours is (nearly) exact, whereas summing six
//    elevations and then subtracting loses the low bits the gradient is made of.
//  * Slope and aspect use one polynomial arctangent (below) instead of atanf/atan2f: no library
//    call, so the cpu loops vectorise.
//  * Hillshade needs no angle. With g = |∇z|, cos(slope) = 1/√(1+g²) and
//    sin(slope)·cos(azimuth − aspect) = (cos(azimuth)·∂z/∂y − sin(azimuth)·∂z/∂x)/√(1+g²), because
//    the aspect points downslope: its east component is −(∂z/∂x)/g and its north component
//    (∂z/∂y)/g (∂z/∂y is taken down the rows, i.e. toward the south).
//  * Percent slope is 100·tan(atan g) = 100·g.
//  * Square roots are taken by the callers of the *_of functions: glibc's sqrtf may set errno, so
//    a compiler keeps it a scalar library call unless errno is switched off, and the cpu kernel
//    takes its square roots with vector instructions instead.
//  * Selections choose between constants or values needed anyway, never between computations:
//    a compiler moves a computation used by one arm into a branch, and a branch in a loop body
//    stops vectorisation (an arithmetic operation "could trap" and is not re-executed
//    unconditionally).
// NaN inputs propagate to every metric except the curvatures, which are 0 where p² + q² is NaN.
#include <math.h>
#include <string.h>

#include <cstdint>

#include "kestrel/gpu/hd.hpp"
#include "kestrel/neighbourhood/terrain_params.hpp"

namespace kestrel {

constexpr uint32_t kTerrainAllMetrics = 0x1FF;
constexpr uint32_t kTerrainGradientMetrics = TERRAIN_SLOPE | TERRAIN_ASPECT | TERRAIN_HILLSHADE;
constexpr uint32_t kTerrainCurvatureMetrics = TERRAIN_PROF_CURV | TERRAIN_PLAN_CURV | TERRAIN_TOTAL_CURV;
constexpr float kTerrainFlatAspect = -9999.0f;
constexpr float kTerrainDegreesPerRadian = 57.29578f;
constexpr float kTerrainHalfPi = 1.57079633f;

struct TerrainWindow {
  float a, b, c, d, e, f, g, h, i;
};

struct TerrainGradient {
  float dzdx;  // along a row, per ground unit
  float dzdy;  // down a column (southward), per ground unit
};

// r, s, t: second derivatives (xx, xy, yy); p, q: first derivatives of the 3 × 3 quadratic fit.
struct TerrainCurvatureTerms {
  float r, s, t, p, q;
};

// Everything a launch derives from its scalar arguments, once.
struct TerrainConstants {
  float gradient_x;  // Horn 1/(8·cx), Zevenbergen–Thorne 1/(2·cx)
  float gradient_y;
  bool zevenbergen;
  int32_t unit;       // 0 degrees, 1 radians, 2 percent
  float shade_flat;   // 255·cos(zenith)
  float shade_north;  // 255·sin(zenith)·cos(azimuth)
  float shade_east;   // 255·sin(zenith)·sin(azimuth)
  float r_scale;      // 1/(6·cx²)
  float t_scale;      // 1/(6·cy²)
  float s_scale;      // 1/(4·cx·cy)
  float p_scale;      // 1/(6·cx)
  float q_scale;      // 1/(6·cy)
};

KESTREL_HD TerrainConstants terrain_constants(float cell_x, float cell_y, float azimuth_rad, float altitude_rad,
                                              bool zevenbergen, int32_t unit) {
  const float zenith = kTerrainHalfPi - altitude_rad;
  const float shade = 255.0f * sinf(zenith);
  const float span = zevenbergen ? 2.0f : 8.0f;
  TerrainConstants k;
  k.gradient_x = 1.0f / (span * cell_x);
  k.gradient_y = 1.0f / (span * cell_y);
  k.zevenbergen = zevenbergen;
  k.unit = unit;
  k.shade_flat = 255.0f * cosf(zenith);
  k.shade_north = shade * cosf(azimuth_rad);
  k.shade_east = shade * sinf(azimuth_rad);
  k.r_scale = 1.0f / (6.0f * cell_x * cell_x);
  k.t_scale = 1.0f / (6.0f * cell_y * cell_y);
  k.s_scale = 1.0f / (4.0f * cell_x * cell_y);
  k.p_scale = 1.0f / (6.0f * cell_x);
  k.q_scale = 1.0f / (6.0f * cell_y);
  return k;
}

// v where keep holds, else +0. On the host a mask on the bits: that reads v unconditionally, so
// its computation stays out of any branch.
KESTREL_HD float terrain_keep_if(bool keep, float v) {
#if defined(__CUDA_ARCH__)
  return keep ? v : 0.0f;
#else
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  bits &= keep ? 0xFFFFFFFFu : 0u;
  memcpy(&v, &bits, sizeof bits);
  return v;
#endif
}

// ---- gradient -----------------------------------------------------------------------------------

// (c + 2f + i) − (a + 2d + g) over 8·cx, and (g + 2h + i) − (a + 2b + c) over 8·cy.
KESTREL_HD TerrainGradient terrain_gradient_horn(const TerrainWindow& w, const TerrainConstants& k) {
  const float x = ((w.c - w.a) + (w.i - w.g)) + 2.0f * (w.f - w.d);
  const float y = ((w.g - w.a) + (w.i - w.c)) + 2.0f * (w.h - w.b);
  return TerrainGradient{x * k.gradient_x, y * k.gradient_y};
}

// (f − d) over 2·cx, and (h − b) over 2·cy.
KESTREL_HD TerrainGradient terrain_gradient_zevenbergen(const TerrainWindow& w, const TerrainConstants& k) {
  return TerrainGradient{(w.f - w.d) * k.gradient_x, (w.h - w.b) * k.gradient_y};
}

KESTREL_HD TerrainGradient terrain_gradient(const TerrainWindow& w, const TerrainConstants& k) {
  return k.zevenbergen ? terrain_gradient_zevenbergen(w, k) : terrain_gradient_horn(w, k);
}

KESTREL_HD float terrain_gradient_squared(const TerrainGradient& grad) {
  return grad.dzdx * grad.dzdx + grad.dzdy * grad.dzdy;
}

// ---- arctangent ---------------------------------------------------------------------------------

// atan(x) for x in [0, 1]: x + x·z·P(z) with z = x², P a minimax fit of relative error 1.7e-8
// (within 1.3 ulp of atan in float arithmetic).
KESTREL_HD float terrain_atan_unit(float x) {
  const float z = x * x;
  float u = 0.0029206909f;
  u = u * z - 0.016367923f;
  u = u * z + 0.043211851f;
  u = u * z - 0.07552214f;
  u = u * z + 0.10666005f;
  u = u * z - 0.14211056f;
  u = u * z + 0.19993773f;
  u = u * z - 0.33333153f;
  return x + x * (z * u);
}

// atan(g) of a gradient magnitude g ≥ 0, in radians or degrees; beyond 1 the complement of
// atan(1/g). The reciprocal also decides which side of 1 g lies on, so it is always computed.
KESTREL_HD float terrain_slope_angle(float g, bool degrees) {
  const float inverse = 1.0f / g;
  const bool steep = inverse < g;
  const float angle = terrain_atan_unit(steep ? inverse : g) * (degrees ? kTerrainDegreesPerRadian : 1.0f);
  const float quarter = degrees ? 90.0f : kTerrainHalfPi;
  return fabsf((steep ? quarter : 0.0f) - angle);  // angle ≤ quarter / 2: the reflection is exact
}

// Compass bearing in degrees, [0, 360), of a non-zero horizontal vector (east, north): 0 north,
// 90 east. Each reflection is |offset − v| with v below the offset's half; selections rather than
// fminf/fmaxf, so that a NaN component reaches the result.
KESTREL_HD float terrain_bearing(float east, float north) {
  const float ae = fabsf(east);
  const float an = fabsf(north);
  const bool east_major = ae > an;
  const float hi = east_major ? ae : an;
  const float lo = east_major ? an : ae;
  float v = terrain_atan_unit(lo / hi) * kTerrainDegreesPerRadian;  // from the nearer axis
  v = fabsf((east_major ? 90.0f : 0.0f) - v);                       // from north, in [0, 90]
  v = fabsf((north < 0.0f ? 180.0f : 0.0f) - v);                    // [0, 180]
  v = fabsf((east < 0.0f ? 360.0f : 0.0f) - v);                     // [0, 360]
  return v >= 360.0f ? 0.0f : v;                                    // a westward vector a hair from north rounds to 360
}

// ---- gradient metrics ---------------------------------------------------------------------------

// Slope from the gradient magnitude g = √(dzdx² + dzdy²).
KESTREL_HD float terrain_slope_of(float g, int32_t unit) {
  if (unit == 1) return terrain_slope_angle(g, false);
  if (unit == 2) return 100.0f * g;
  return terrain_slope_angle(g, true);
}

KESTREL_HD float terrain_slope(const TerrainGradient& grad, int32_t unit) {
  return terrain_slope_of(sqrtf(terrain_gradient_squared(grad)), unit);
}

// Downslope compass direction. Flat cells (slope below 1e-6 rad, where atan(g) = g to float
// precision) have none.
KESTREL_HD float terrain_aspect(const TerrainGradient& grad) {
  const float bearing = terrain_bearing(-grad.dzdx, grad.dzdy);
  return terrain_gradient_squared(grad) < 1.0e-12f ? kTerrainFlatAspect : bearing;
}

// Hillshade from the gradient and secant = √(1 + dzdx² + dzdy²).
KESTREL_HD float terrain_hillshade_of(const TerrainGradient& grad, float secant, const TerrainConstants& k) {
  const float lit = k.shade_flat + k.shade_north * grad.dzdy - k.shade_east * grad.dzdx;
  const float v = lit / secant;
  return v < 0.0f ? 0.0f : v;
}

KESTREL_HD float terrain_hillshade(const TerrainGradient& grad, const TerrainConstants& k) {
  return terrain_hillshade_of(grad, sqrtf(1.0f + terrain_gradient_squared(grad)), k);
}

// ---- window metrics -----------------------------------------------------------------------------

// TRI is the square root of this.
KESTREL_HD float terrain_tri_squared(const TerrainWindow& w) {
  const float da = w.a - w.e, db = w.b - w.e, dc = w.c - w.e, dd = w.d - w.e;
  const float df = w.f - w.e, dg = w.g - w.e, dh = w.h - w.e, di = w.i - w.e;
  return ((da * da + db * db) + (dc * dc + dd * dd)) + ((df * df + dg * dg) + (dh * dh + di * di));
}

KESTREL_HD float terrain_tri(const TerrainWindow& w) { return sqrtf(terrain_tri_squared(w)); }

// e minus the mean of the 8 neighbours, as minus the mean of the differences.
KESTREL_HD float terrain_tpi(const TerrainWindow& w) {
  const float sum = (((w.a - w.e) + (w.b - w.e)) + ((w.c - w.e) + (w.d - w.e))) +
                    (((w.f - w.e) + (w.g - w.e)) + ((w.h - w.e) + (w.i - w.e)));
  return -0.125f * sum;
}

KESTREL_HD float terrain_pick_max(float m, float v) { return (v > m || v != v) ? v : m; }
KESTREL_HD float terrain_pick_min(float m, float v) { return (v < m || v != v) ? v : m; }

KESTREL_HD float terrain_roughness(const TerrainWindow& w) {
  float hi = terrain_pick_max(terrain_pick_max(terrain_pick_max(w.a, w.b), terrain_pick_max(w.c, w.d)),
                              terrain_pick_max(terrain_pick_max(w.f, w.g), terrain_pick_max(w.h, w.i)));
  float lo = terrain_pick_min(terrain_pick_min(terrain_pick_min(w.a, w.b), terrain_pick_min(w.c, w.d)),
                              terrain_pick_min(terrain_pick_min(w.f, w.g), terrain_pick_min(w.h, w.i)));
  hi = terrain_pick_max(hi, w.e);
  lo = terrain_pick_min(lo, w.e);
  return hi - lo;
}

// ---- curvature ----------------------------------------------------------------------------------

KESTREL_HD TerrainCurvatureTerms terrain_curvature_terms(const TerrainWindow& w, const TerrainConstants& k) {
  // (a + c + d + f + g + i)/2 − (b + e + h) over 3·cx² is this sum of differences over 6·cx²; t
  // likewise across the rows.
  const float rr = ((w.a - w.b) + (w.c - w.b)) + ((w.d - w.e) + (w.f - w.e)) + ((w.g - w.h) + (w.i - w.h));
  const float tt = ((w.a - w.d) + (w.g - w.d)) + ((w.b - w.e) + (w.h - w.e)) + ((w.c - w.f) + (w.i - w.f));
  const float ss = (w.c - w.a) + (w.g - w.i);
  const float pp = ((w.c - w.a) + (w.f - w.d)) + (w.i - w.g);
  const float qq = ((w.g - w.a) + (w.h - w.b)) + (w.i - w.c);
  return TerrainCurvatureTerms{rr * k.r_scale, ss * k.s_scale, tt * k.t_scale, pp * k.p_scale, qq * k.q_scale};
}

// Both curvatures are 0 where w = p² + q² ≤ 1e-10 or NaN (a level surface has no direction).
KESTREL_HD float terrain_profile_curvature(const TerrainCurvatureTerms& m) {
  const float w = m.p * m.p + m.q * m.q;
  const float num = m.r * m.p * m.p + m.t * m.q * m.q + m.s * m.p * m.q;
  return terrain_keep_if(w > 1.0e-10f, -2.0f * num / (w * w));
}

KESTREL_HD float terrain_plan_curvature(const TerrainCurvatureTerms& m) {
  const float w = m.p * m.p + m.q * m.q;
  const float num = m.r * m.q * m.q - m.s * m.p * m.q + m.t * m.p * m.p;
  return terrain_keep_if(w > 1.0e-10f, -2.0f * num / w);
}

KESTREL_HD float terrain_total_curvature(const TerrainCurvatureTerms& m) { return 2.0f * (m.r + m.t); }

// ---- one pixel, every requested metric ----------------------------------------------------------

// Calls store(band, value) for each metric bit set in `mask`, in bit order, band counting the
// metrics stored before it.
template <class Store>
KESTREL_HD void terrain_pixel(const TerrainWindow& w, uint32_t mask, const TerrainConstants& k, Store&& store) {
  uint32_t band = 0;
  if (mask & kTerrainGradientMetrics) {
    const TerrainGradient grad = terrain_gradient(w, k);
    if (mask & TERRAIN_SLOPE) store(band++, terrain_slope(grad, k.unit));
    if (mask & TERRAIN_ASPECT) store(band++, terrain_aspect(grad));
    if (mask & TERRAIN_HILLSHADE) store(band++, terrain_hillshade(grad, k));
  }
  if (mask & TERRAIN_TRI) store(band++, terrain_tri(w));
  if (mask & TERRAIN_TPI) store(band++, terrain_tpi(w));
  if (mask & TERRAIN_ROUGHNESS) store(band++, terrain_roughness(w));
  if (mask & kTerrainCurvatureMetrics) {
    const TerrainCurvatureTerms m = terrain_curvature_terms(w, k);
    if (mask & TERRAIN_PROF_CURV) store(band++, terrain_profile_curvature(m));
    if (mask & TERRAIN_PLAN_CURV) store(band++, terrain_plan_curvature(m));
    if (mask & TERRAIN_TOTAL_CURV) store(band++, terrain_total_curvature(m));
  }
}

}  // namespace kestrel
