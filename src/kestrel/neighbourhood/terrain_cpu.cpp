// The cpu terrain kernel.
//
// Each output row is one pass over its three input rows, cut into spans of kSpan columns that stay
// in L1. Per span the gradient is computed once into two small buffers, then every requested metric
// runs its own tight loop over the span. The metric set is known only at run time: one loop per
// metric vectorises, where a single loop testing the mask per pixel would not, and the re-reads it
// costs come from L1.
//
// Interior columns read their neighbours in place, without clamping. The edge columns (the first,
// and every column from the input's last onward) go through the same span code on a copy of their
// clamped 3 × 3 window, so they share the interior's math exactly.
//
// The kernel runs on the calling thread: the pipeline calls it from its own workers.
#include <algorithm>
#include <cstdint>

#include "kestrel/neighbourhood/terrain.hpp"
#include "kestrel/gpu/cpu_float_mode.hpp"
#include "kestrel/neighbourhood/terrain_math.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <immintrin.h>
#define KESTREL_TERRAIN_SSE 1
#else
#include <cmath>
#define KESTREL_TERRAIN_SSE 0
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KESTREL_TERRAIN_INLINE __attribute__((always_inline)) inline
#define KESTREL_TERRAIN_LAMBDA __attribute__((always_inline))
#elif defined(_MSC_VER)
#define KESTREL_TERRAIN_INLINE __forceinline
#define KESTREL_TERRAIN_LAMBDA
#else
#define KESTREL_TERRAIN_INLINE inline
#define KESTREL_TERRAIN_LAMBDA
#endif

// An AVX2+FMA build of the span code next to the baseline one, chosen once at run time (GCC and
// clang on x86-64). The library itself is built for the baseline instruction set.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && KESTREL_TERRAIN_SSE
#define KESTREL_TERRAIN_AVX2 1
#else
#define KESTREL_TERRAIN_AVX2 0
#endif

namespace kestrel::cpu {
namespace {

// Columns per span: the two gradient buffers, three input and up to nine output slices of a span
// fit in L1 together.
constexpr int32_t kSpan = 512;
constexpr int kMetricCount = 9;


// The three input rows of an output row, each pointing at the centre column of the span's first
// pixel: pixel j's window is columns j − 1 … j + 1.
struct Rows {
  const float* up;
  const float* mid;
  const float* down;
};

template <class F>
KESTREL_TERRAIN_INLINE void window_loop(const Rows& rows, int32_t n, float* __restrict out, F f) {
  const float* __restrict up = rows.up;
  const float* __restrict mid = rows.mid;
  const float* __restrict down = rows.down;
  for (int32_t j = 0; j < n; ++j) {
    const TerrainWindow w{up[j - 1],  up[j],       up[j + 1], mid[j - 1], mid[j],
                          mid[j + 1], down[j - 1], down[j],   down[j + 1]};
    out[j] = f(w);
  }
}

template <class F>
KESTREL_TERRAIN_INLINE void gradient_loop(const float* __restrict gx, const float* __restrict gy, int32_t n,
                                          float* __restrict out, F f) {
  for (int32_t j = 0; j < n; ++j) out[j] = f(TerrainGradient{gx[j], gy[j]});
}

template <class F>
KESTREL_TERRAIN_INLINE void map_loop(const float* __restrict x, int32_t n, float* __restrict out, F f) {
  for (int32_t j = 0; j < n; ++j) out[j] = f(x[j]);
}

template <class F>
KESTREL_TERRAIN_INLINE void fill_gradient(const Rows& rows, int32_t n, float* __restrict gx, float* __restrict gy,
                                          F f) {
  const float* __restrict up = rows.up;
  const float* __restrict mid = rows.mid;
  const float* __restrict down = rows.down;
  for (int32_t j = 0; j < n; ++j) {
    const TerrainWindow w{up[j - 1],  up[j],       up[j + 1], mid[j - 1], mid[j],
                          mid[j + 1], down[j - 1], down[j],   down[j + 1]};
    const TerrainGradient grad = f(w);
    gx[j] = grad.dzdx;
    gy[j] = grad.dzdy;
  }
}

KESTREL_TERRAIN_INLINE void shade_loop(const float* __restrict gx, const float* __restrict gy,
                                       const float* __restrict secant, int32_t n, float* __restrict out,
                                       const TerrainConstants& k) {
  for (int32_t j = 0; j < n; ++j) out[j] = terrain_hillshade_of(TerrainGradient{gx[j], gy[j]}, secant[j], k);
}

// Square roots of n floats in place. sqrtf would stay a scalar call (it may set errno), so these
// use the vector instruction directly; one variant per instruction set the span code is built for.
#if KESTREL_TERRAIN_SSE
void sqrt_baseline(float* x, int32_t n) {
  int32_t j = 0;
  for (; j + 4 <= n; j += 4) _mm_storeu_ps(x + j, _mm_sqrt_ps(_mm_loadu_ps(x + j)));
  for (; j < n; ++j) _mm_store_ss(x + j, _mm_sqrt_ss(_mm_load_ss(x + j)));
}
#else
void sqrt_baseline(float* x, int32_t n) {
  for (int32_t j = 0; j < n; ++j) x[j] = std::sqrt(x[j]);
}
#endif

#if KESTREL_TERRAIN_AVX2
__attribute__((target("avx2,fma"))) void sqrt_avx2(float* x, int32_t n) {
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(x + j, _mm256_sqrt_ps(_mm256_loadu_ps(x + j)));
  for (; j < n; ++j) _mm_store_ss(x + j, _mm_sqrt_ss(_mm_load_ss(x + j)));
}
#endif

// Every requested metric of n ≤ kSpan pixels. dst[m] is the output of metric bit m at the span's
// first pixel, or null when that metric is not requested.
template <void (*Sqrt)(float*, int32_t)>
KESTREL_TERRAIN_INLINE void span_metrics(const Rows& rows, int32_t n, float* const* dst, const TerrainConstants& k) {
  alignas(64) float gx[kSpan];
  alignas(64) float gy[kSpan];
  alignas(64) float root[kSpan];
  if (dst[0] || dst[1] || dst[2]) {
    if (k.zevenbergen) {
      fill_gradient(rows, n, gx, gy,
                    [&k](const TerrainWindow& w) KESTREL_TERRAIN_LAMBDA { return terrain_gradient_zevenbergen(w, k); });
    } else {
      fill_gradient(rows, n, gx, gy,
                    [&k](const TerrainWindow& w) KESTREL_TERRAIN_LAMBDA { return terrain_gradient_horn(w, k); });
    }
  }
  if (float* out = dst[0]) {
    gradient_loop(gx, gy, n, root,
                  [](const TerrainGradient& g) KESTREL_TERRAIN_LAMBDA { return terrain_gradient_squared(g); });
    Sqrt(root, n);
    switch (k.unit) {
      case 1:
        map_loop(root, n, out, [](float g) KESTREL_TERRAIN_LAMBDA { return terrain_slope_of(g, 1); });
        break;
      case 2:
        map_loop(root, n, out, [](float g) KESTREL_TERRAIN_LAMBDA { return terrain_slope_of(g, 2); });
        break;
      default:
        map_loop(root, n, out, [](float g) KESTREL_TERRAIN_LAMBDA { return terrain_slope_of(g, 0); });
        break;
    }
  }
  if (float* out = dst[1]) {
    gradient_loop(gx, gy, n, out, [](const TerrainGradient& g) KESTREL_TERRAIN_LAMBDA { return terrain_aspect(g); });
  }
  if (float* out = dst[2]) {
    gradient_loop(gx, gy, n, root,
                  [](const TerrainGradient& g) KESTREL_TERRAIN_LAMBDA { return 1.0f + terrain_gradient_squared(g); });
    Sqrt(root, n);
    shade_loop(gx, gy, root, n, out, k);
  }
  if (float* out = dst[3]) {
    window_loop(rows, n, out, [](const TerrainWindow& w) KESTREL_TERRAIN_LAMBDA { return terrain_tri_squared(w); });
    Sqrt(out, n);
  }
  if (float* out = dst[4]) {
    window_loop(rows, n, out, [](const TerrainWindow& w) KESTREL_TERRAIN_LAMBDA { return terrain_tpi(w); });
  }
  if (float* out = dst[5]) {
    window_loop(rows, n, out, [](const TerrainWindow& w) KESTREL_TERRAIN_LAMBDA { return terrain_roughness(w); });
  }
  if (float* out = dst[6]) {
    window_loop(rows, n, out, [&k](const TerrainWindow& w) KESTREL_TERRAIN_LAMBDA {
      return terrain_profile_curvature(terrain_curvature_terms(w, k));
    });
  }
  if (float* out = dst[7]) {
    window_loop(rows, n, out, [&k](const TerrainWindow& w) KESTREL_TERRAIN_LAMBDA {
      return terrain_plan_curvature(terrain_curvature_terms(w, k));
    });
  }
  if (float* out = dst[8]) {
    window_loop(rows, n, out, [&k](const TerrainWindow& w) KESTREL_TERRAIN_LAMBDA {
      return terrain_total_curvature(terrain_curvature_terms(w, k));
    });
  }
}

using SpanFunction = void (*)(const Rows&, int32_t, float* const*, const TerrainConstants&);

void span_baseline(const Rows& rows, int32_t n, float* const* dst, const TerrainConstants& k) {
  span_metrics<sqrt_baseline>(rows, n, dst, k);
}

#if KESTREL_TERRAIN_AVX2
__attribute__((target("avx2,fma"))) void span_avx2(const Rows& rows, int32_t n, float* const* dst,
                                                   const TerrainConstants& k) {
  span_metrics<sqrt_avx2>(rows, n, dst, k);
}
#endif

SpanFunction pick_span_function() {
#if KESTREL_TERRAIN_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return span_avx2;
#endif
  return span_baseline;
}

}  // namespace

void launch_terrain(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                    int32_t out_height, uint32_t metric_mask, float cell_x, float cell_y, float azimuth_rad,
                    float altitude_rad, bool zevenbergen, int32_t unit, uint64_t band_stride,
                    device::Stream /*stream*/) {
  if (out_width <= 0 || out_height <= 0 || (metric_mask & kTerrainAllMetrics) == 0) return;
  static const SpanFunction terrain_span = pick_span_function();
  const FlushSubnormals flush;
  const TerrainConstants k = terrain_constants(cell_x, cell_y, azimuth_rad, altitude_rad, zevenbergen, unit);

  // Plane offset of each requested metric: its band is the number of requested lower bits.
  uint64_t plane[kMetricCount] = {};
  bool requested[kMetricCount] = {};
  uint64_t band = 0;
  for (int m = 0; m < kMetricCount; ++m) {
    requested[m] = (metric_mask >> m) & 1u;
    if (requested[m]) plane[m] = band++ * band_stride;
  }

  const int32_t context = (in_height - out_height) / 2;
  const int32_t last_row = in_height - 1;
  const int32_t last_col = in_width - 1;
  // Columns 1 … interior_end − 1 have both horizontal neighbours inside the input.
  const int32_t interior_end = std::min(out_width, last_col);
  const auto column = [last_col](int32_t x) { return std::clamp(x, 0, last_col); };

  for (int32_t y = 0; y < out_height; ++y) {
    const float* row[3];
    for (int32_t r = 0; r < 3; ++r) {
      row[r] = in + static_cast<uint64_t>(std::clamp(y + context - 1 + r, 0, last_row)) * in_width;
    }
    float* const out_row = out + static_cast<uint64_t>(y) * out_width;
    float* dst[kMetricCount];
    const auto aim = [&](int32_t x) {
      for (int m = 0; m < kMetricCount; ++m) dst[m] = requested[m] ? out_row + plane[m] + x : nullptr;
    };

    for (int32_t x0 = 1; x0 < interior_end; x0 += kSpan) {
      aim(x0);
      terrain_span(Rows{row[0] + x0, row[1] + x0, row[2] + x0}, std::min(kSpan, interior_end - x0), dst, k);
    }

    const auto edge = [&](int32_t x) {
      float window[3][3];
      for (int32_t r = 0; r < 3; ++r) {
        window[r][0] = row[r][column(x - 1)];
        window[r][1] = row[r][column(x)];
        window[r][2] = row[r][column(x + 1)];
      }
      aim(x);
      terrain_span(Rows{window[0] + 1, window[1] + 1, window[2] + 1}, 1, dst, k);
    };
    edge(0);
    for (int32_t x = std::max(interior_end, 1); x < out_width; ++x) edge(x);
  }
}

}  // namespace kestrel::cpu
