// The cpu focal kernels. They share the definitions of focal_math.hpp with the cuda kernels but not
// their algorithm: a GPU thread visits its whole window, a CPU core reuses the work of the
// neighbouring windows.
//
//  * mean, sum, std, variance - running sums of v - K and (v - K)^2 in double, K a value typical of
//    the strip (it keeps the sum of squares from cancelling). Squares are separable: column sums
//    slide down the strip (recomputed every kResync rows, so that rounding does not build up), and
//    each output row sums 2R + 1 of them with block-wise prefix sums. Circles take, for every window
//    row, the difference of two block-wise prefix sums of that row at the ends of its chord. A strip
//    holding NaN or infinities also sums counts of them, which decide those windows' results.
//  * min, max, range - squares are separable: a two-stack queue of rows gives the extreme of the
//    window's rows per column in three comparisons per pixel (van Herk / Gil-Werman generalised
//    to windows that shrink at the raster's edges), then a sparse table (doubling) along the row
//    gives the extreme of 2R + 1 columns in log2(2R + 1) + 1 comparisons. Circles keep the sparse
//    table of every window row and combine one chord per row.
//  * median, radius 1 - the exact network of focal_math.hpp, vectorised along the row.
//  * median, other radii - the 256-bin rule. Its bins depend on each window's own min and max, so
//    a histogram shared between windows cannot give it directly. But the bin of a value is a
//    monotone function of the value (the rounded subtraction, division and multiplication all
//    preserve order), so the first bin whose running count reaches half = (n + 1) / 2 is the bin
//    of the half-th smallest value of the window (NaN, which the rule puts in bin 0, counting as
//    the smallest). The kernel takes each window's min and max from the sliding extrema above,
//    computes every value's bin exactly as the rule does, and finds the smallest bin b with
//    #{bin <= b} >= half by a binary search of 8 counting passes over the bins, 32 adjacent pixels
//    at a time in SIMD lanes of bytes. The result equals the rule's bin centre bit for bit. (A window
//    holding an infinity has an infinite range, where the bins stop being monotone; but its bin
//    centre is then +inf or NaN whichever bin it is.)
//
// The kernels run on the calling thread (the pipeline calls them from its workers) and keep nothing
// between calls.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrel/neighbourhood/focal.hpp"
#include "kestrel/neighbourhood/focal_math.hpp"

// AVX2 clones of the hot loops next to the baseline ones, picked at load time (GCC ifunc, ELF
// x86-64 only). Sanitizer builds keep the single baseline version.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_ADDRESS__)
#define KESTREL_FOCAL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KESTREL_FOCAL_CLONES
#endif

#if defined(_OPENMP)
#define KESTREL_FOCAL_SIMD _Pragma("omp simd")
#else
#define KESTREL_FOCAL_SIMD
#endif

namespace kestrel::cpu {
namespace {

using Index = std::ptrdiff_t;

constexpr int32_t kResync = 32;     // rows between fresh column sums
constexpr int32_t kBoxBlock = 512;  // columns per block of running sums
constexpr int32_t kLanes = 8;       // lanes of the probe for NaN and infinities
constexpr int32_t kGroup = 32;      // pixels per median search

// ---- strip geometry ------------------------------------------------------------------------------

struct Strip {
  const float* in;
  float* out;
  int32_t width, in_height, out_height;
  int32_t context;  // input rows above the first output row
  int32_t radius, shape;
  bool clamp;
  int32_t valid_begin, valid_end;  // input rows inside the raster (clamp false)
  int32_t full_count;              // offsets in a whole window

  const float* row(int32_t r) const { return in + static_cast<Index>(r) * width; }
  float* out_row(int32_t y) const { return out + static_cast<Index>(y) * width; }

  // Input row of window row dy of output row y; -1 when it lies outside the raster.
  int32_t window_row(int32_t y, int32_t dy) const {
    const int32_t r = y + context + dy;
    if (clamp) return std::clamp(r, 0, in_height - 1);
    return r >= valid_begin && r < valid_end ? r : -1;
  }
  // The distinct input rows of that window are first_row .. last_row (none when first > last).
  int32_t first_row(int32_t y) const { return std::max(y + context - radius, clamp ? 0 : valid_begin); }
  int32_t last_row(int32_t y) const { return std::min(y + context + radius, clamp ? in_height - 1 : valid_end - 1); }

  int32_t half_width(int32_t dy) const { return focal_half_width(dy, radius, shape); }
  // Columns of x - c .. x + c inside the raster.
  int32_t columns_inside(int32_t x, int32_t c) const { return std::min(x + c, width - 1) - std::max(x - c, 0) + 1; }

  // Window size of output pixel (x, y): fixed when edges are repeated, counted otherwise.
  int32_t count(int32_t x, int32_t y) const {
    if (clamp) return full_count;
    int32_t n = 0;
    for (int32_t dy = -radius; dy <= radius; ++dy)
      if (window_row(y, dy) >= 0) n += columns_inside(x, half_width(dy));
    return n;
  }
  // Window sizes of a whole output row; only the 2R columns at each end can differ.
  void counts(int32_t y, int32_t* n) const {
    if (clamp) return void(std::fill(n, n + width, full_count));
    const int32_t mid = std::min(radius, width - 1);
    const int32_t interior = count(mid, y);
    for (int32_t x = 0; x < width; ++x) n[x] = (x < radius || x >= width - radius) ? count(x, y) : interior;
  }
};

// Copies src (width values) to dst with column x at dst[x + radius]; the `radius` columns on each
// side (and `slack` more on the right) repeat the edge value when clamping, else hold `outside`.
template <class Map>
void pad_row(const float* src, const Strip& s, int32_t slack, float outside, Map map, float* dst) {
  const int32_t w = s.width, r = s.radius;
  for (int32_t x = 0; x < w; ++x) dst[r + x] = map(src[x]);
  const float left = s.clamp ? dst[r] : outside;
  const float right = s.clamp ? dst[r + w - 1] : outside;
  for (int32_t i = 0; i < r; ++i) dst[i] = left;
  for (int32_t i = r + w; i < w + 2 * r + slack; ++i) dst[i] = right;
}

// ---- running sums: mean, sum, std, variance --------------------------------------------------

// out[i] = p[0] + ... + p[i - 1] for i <= n. Four values per step: the dependency chain advances
// once per step, the partial sums inside it are independent.
template <class T>
void prefix_sums(const T* __restrict p, int32_t n, T* __restrict out) {
  T acc = 0;
  out[0] = 0;
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const T a = p[i], b = p[i + 1], c = p[i + 2], d = p[i + 3];
    const T ab = a + b;
    out[i + 1] = acc + a;
    out[i + 2] = acc + ab;
    out[i + 3] = acc + (ab + c);
    acc += ab + (c + d);
    out[i + 4] = acc;
  }
  for (; i < n; ++i) out[i + 1] = acc += p[i];
}

template <class T>
KESTREL_FOCAL_CLONES void differences(const T* __restrict prefix, int32_t k, int32_t n, T* __restrict out) {
  for (int32_t j = 0; j < n; ++j) out[j] = prefix[j + k] - prefix[j];
}

// out[x] = p[x] + ... + p[x + k - 1] for x < width. The running sums restart every block, so that
// rounding does not build up along the row.
template <class T>
void box_sums(const T* p, int32_t width, int32_t k, T* out, T* scratch) {
  const int32_t block = std::max(kBoxBlock, 8 * k);
  for (int32_t x0 = 0; x0 < width; x0 += block) {
    const int32_t m = std::min(block, width - x0);
    prefix_sums(p + x0, m + k - 1, scratch);
    differences(scratch, k, m, out + x0);
  }
}
int32_t box_scratch(int32_t k) { return std::max(kBoxBlock, 8 * k) + k + 1; }

bool finite(float v) { return v - v == 0.0f; }

// Counts of NaN, +inf and -inf per column, or per window.
struct Specials {
  std::vector<int32_t> nan, pos, neg;
  explicit Specials(size_t n = 0) : nan(n, 0), pos(n, 0), neg(n, 0) {}
  bool any(Index i) const { return (nan[i] | pos[i] | neg[i]) != 0; }
};

// The running sums take v - shift, and 0 for NaN and infinities (which the counts of Specials
// account for). The loops below write that out in place: a select between two floats before any
// arithmetic (GCC vectorises it only when written in the loop itself), then the subtraction of the
// float shift, which cancels exactly for the replaced values.
double centred(float v, float shift) {
  const float u = finite(v) ? v : shift;
  return static_cast<double>(u) - static_cast<double>(shift);
}

// Column sums of one more row (sign 1) or one less (sign -1).
template <bool Squares>
KESTREL_FOCAL_CLONES void add_moments(const float* __restrict row, int32_t width, float shift, double sign,
                                      double* __restrict s1, double* __restrict s2) {
  for (int32_t x = 0; x < width; ++x) {
    float u = row[x];
    u = finite(u) ? u : shift;
    const double d = static_cast<double>(u) - static_cast<double>(shift);
    s1[x] += sign * d;
    if (Squares) s2[x] += sign * (d * d);
  }
}

// Column sums moved down one row: `in` enters, `out` leaves.
template <bool Squares>
KESTREL_FOCAL_CLONES void slide_moments(const float* __restrict in, const float* __restrict out, int32_t width,
                                        float shift, double* __restrict s1, double* __restrict s2) {
  for (int32_t x = 0; x < width; ++x) {
    float u = in[x], v = out[x];
    u = finite(u) ? u : shift;
    v = finite(v) ? v : shift;
    const double a = static_cast<double>(u) - static_cast<double>(shift);
    const double b = static_cast<double>(v) - static_cast<double>(shift);
    s1[x] += a - b;
    if (Squares) s2[x] += a * a - b * b;
  }
}

// Counts of the row's non-finite values added to c[offset + x].
void add_specials(const float* row, int32_t width, int32_t sign, Specials& c, int32_t offset) {
  for (int32_t x = 0; x < width; ++x) {
    const float v = row[x];
    if (finite(v)) continue;
    if (v != v)
      c.nan[offset + x] += sign;
    else if (v > 0)
      c.pos[offset + x] += sign;
    else
      c.neg[offset + x] += sign;
  }
}

// Input rows the windows read.
int32_t rows_begin(const Strip& s) { return s.clamp ? 0 : s.valid_begin; }
int32_t rows_end(const Strip& s) { return s.clamp ? s.in_height : s.valid_end; }

// The strip's shift K: the mean of the finite values of one row near its middle.
float typical_value(const Strip& s) {
  if (rows_begin(s) >= rows_end(s)) return 0.0f;
  const float* row = s.row(std::clamp(s.context + s.out_height / 2, rows_begin(s), rows_end(s) - 1));
  double sum = 0;
  int64_t n = 0;
  for (int32_t x = 0; x < s.width; ++x)
    if (finite(row[x])) sum += row[x], ++n;
  return n ? static_cast<float>(sum / static_cast<double>(n)) : 0.0f;
}

// Whether a row holds NaN or an infinity: v * 0 is 0 for every finite v, NaN otherwise.
KESTREL_FOCAL_CLONES bool row_has_specials(const float* __restrict row, int32_t width) {
  float probe[kLanes] = {};
  int32_t x = 0;
  for (; x + kLanes <= width; x += kLanes)
    for (int32_t j = 0; j < kLanes; ++j) probe[j] += row[x + j] * 0.0f;
  for (; x < width; ++x) probe[0] += row[x] * 0.0f;
  bool bad = false;
  for (int32_t j = 0; j < kLanes; ++j) bad |= probe[j] != 0.0f;
  return bad;
}

bool has_specials(const Strip& s) {
  for (int32_t r = rows_begin(s); r < rows_end(s); ++r)
    if (row_has_specials(s.row(r), s.width)) return true;
  return false;
}

// Finishes one output row from window sums of v - shift (s1) and its square (s2).
template <int32_t Stat>
KESTREL_FOCAL_CLONES void finish_moments_row(const double* __restrict s1, const double* __restrict s2,
                                             const int32_t* __restrict n, double shift, int32_t width,
                                             float* __restrict out) {
  // Written without float comparisons or std::max, which keep GCC from vectorising the loop.
  for (int32_t x = 0; x < width; ++x) {
    const int32_t count = n[x] > 1 ? n[x] : 1;  // s1 is 0 when n is
    const double centred = s1[x] / static_cast<double>(count);
    double m2 = 0.0;
    if (Stat == FOCAL_STD || Stat == FOCAL_VARIANCE) {
      const double d = s2[x] - s1[x] * centred;  // may round below 0 for a flat window
      m2 = 0.5 * (d + std::fabs(d));
    }
    out[x] = focal_moment_result<double>(Stat, n[x], shift * static_cast<double>(n[x]) + s1[x], shift + centred, m2);
  }
}

void finish_moments(int32_t stat, const double* s1, const double* s2, const int32_t* n, double shift, int32_t width,
                    float* out) {
  switch (stat) {
    case FOCAL_MEAN:
      return finish_moments_row<FOCAL_MEAN>(s1, s2, n, shift, width, out);
    case FOCAL_SUM:
      return finish_moments_row<FOCAL_SUM>(s1, s2, n, shift, width, out);
    case FOCAL_STD:
      return finish_moments_row<FOCAL_STD>(s1, s2, n, shift, width, out);
    default:
      return finish_moments_row<FOCAL_VARIANCE>(s1, s2, n, shift, width, out);
  }
}

void finish_specials(int32_t stat, const Specials& w, const int32_t* n, int32_t width, float* out) {
  for (int32_t x = 0; x < width; ++x)
    if (w.any(x)) out[x] = focal_moment_nonfinite(stat, n[x], w.nan[x] > 0, w.pos[x] > 0, w.neg[x] > 0);
}

// Square windows: column sums slide down, box sums along each row.
template <bool Squares>
void moments_square(const Strip& s, int32_t stat) {
  const int32_t w = s.width, r = s.radius, k = 2 * r + 1;
  const bool specials = has_specials(s);
  const float shift = typical_value(s);
  // Column sums live inside their padded rows: columns at [r, r + w), the margins refilled per row.
  const size_t padded = static_cast<size_t>(w) + 2 * r;
  std::vector<double> p1(padded), p2(Squares ? padded : 0), s1(w), s2(Squares ? w : 0), scratch(box_scratch(k));
  double* c1 = p1.data() + r;
  double* c2 = Squares ? p2.data() + r : nullptr;
  std::vector<int32_t> n(w), iscratch(specials ? box_scratch(k) : 0);
  Specials cols(specials ? padded : 0), wins(specials ? w : 0);
  if (s.clamp) s.counts(0, n.data());

  auto pad = [&](auto* row) {
    using T = std::remove_reference_t<decltype(*row)>;
    std::fill(row, row + r, s.clamp ? row[r] : T(0));
    std::fill(row + r + w, row + padded, s.clamp ? row[r + w - 1] : T(0));
  };
  auto add_row = [&](int32_t row, double sign) {
    if (row < 0) return;
    add_moments<Squares>(s.row(row), w, shift, sign, c1, c2);
    if (!specials) return;
    add_specials(s.row(row), w, static_cast<int32_t>(sign), cols, r);
  };

  for (int32_t y = 0; y < s.out_height; ++y) {
    const int32_t enter = s.window_row(y, r), leave = y > 0 ? s.window_row(y - 1, -r) : -1;
    if (y % kResync == 0) {
      std::fill(p1.begin(), p1.end(), 0.0);
      std::fill(p2.begin(), p2.end(), 0.0);
      if (specials) cols = Specials(padded);
      for (int32_t dy = -r; dy <= r; ++dy) add_row(s.window_row(y, dy), 1.0);
    } else if (enter >= 0 && leave >= 0 && !specials) {
      slide_moments<Squares>(s.row(enter), s.row(leave), w, shift, c1, c2);
    } else {
      add_row(leave, -1.0);
      add_row(enter, 1.0);
    }
    pad(p1.data());
    box_sums(p1.data(), w, k, s1.data(), scratch.data());
    if (Squares) {
      pad(p2.data());
      box_sums(p2.data(), w, k, s2.data(), scratch.data());
    }
    if (!s.clamp) s.counts(y, n.data());
    float* out = s.out_row(y);
    finish_moments(stat, s1.data(), s2.data(), n.data(), shift, w, out);
    if (specials) {
      for (auto [col, win] : {std::pair{&cols.nan, &wins.nan}, {&cols.pos, &wins.pos}, {&cols.neg, &wins.neg}}) {
        pad(col->data());
        box_sums(col->data(), w, k, win->data(), iscratch.data());
      }
      finish_specials(stat, wins, n.data(), w, out);
    }
  }
}

// A ring of per-row data for the 2R + 1 rows a window can span, filled on first use.
template <class Fill>
class RowRing {
 public:
  RowRing(int32_t slots, size_t slot_size, Fill fill)
      : tags_(slots, -1), data_(slots * slot_size), size_(slot_size), fill_(fill) {}
  template <class T = double>
  T* get(int32_t row) {
    const size_t slot = static_cast<size_t>(row) % tags_.size();
    double* p = data_.data() + slot * size_;
    if (tags_[slot] != row) {
      fill_(row, p);
      tags_[slot] = row;
    }
    return reinterpret_cast<T*>(p);
  }

 private:
  std::vector<int32_t> tags_;
  std::vector<double> data_;
  size_t size_;
  Fill fill_;
};

// Adds, for every column x of a block, p[x + hi] - p[x + lo].
KESTREL_FOCAL_CLONES void add_chords(const double* __restrict p, int32_t lo, int32_t hi, int32_t n,
                                     double* __restrict acc) {
  for (int32_t x = 0; x < n; ++x) acc[x] += p[x + hi] - p[x + lo];
}

// Circular windows: each window row adds the sum of its chord, the difference of two running sums
// of that row. The running sums restart every block of columns (each block's sums start R columns
// before it and run R columns past it, the longest chord), so that they stay as small as those of
// the square windows.
template <bool Squares>
void moments_circle(const Strip& s, int32_t stat) {
  const int32_t w = s.width, r = s.radius;
  const bool specials = has_specials(s);
  const float shift = typical_value(s);
  const int32_t block = std::max(kBoxBlock, 8 * (2 * r + 1));
  const int32_t blocks = (w + block - 1) / block;
  const size_t stride = static_cast<size_t>(block) + 2 * r + 1;  // running sums of one block
  const size_t plane = stride * blocks;
  const int32_t planes = (Squares ? 2 : 1) + (specials ? 3 : 0);
  const int32_t padded_len = w + 2 * r;
  std::vector<float> padded(padded_len);
  std::vector<double> values(static_cast<size_t>(planes) * padded_len);

  // The planes of a row: v - shift, its square, then the NaN, +inf and -inf indicators.
  auto fill = [&](int32_t row, double* slot) {
    pad_row(
        s.row(row), s, 0, 0.0f, [](float v) { return v; }, padded.data());
    // Columns outside the raster (clamp false) add nothing.
    const int32_t lo = s.clamp ? 0 : r, hi = s.clamp ? padded_len : r + w;
    double* d = values.data();
    for (int32_t i = 0; i < padded_len; ++i) {
      const float v = padded[i];
      const bool inside = i >= lo && i < hi;
      const double c = inside ? centred(v, shift) : 0.0;
      int32_t p = 0;
      d[p++ * padded_len + i] = c;
      if (Squares) d[p++ * padded_len + i] = c * c;
      if (specials) {
        d[p++ * padded_len + i] = inside && v != v;
        d[p++ * padded_len + i] = inside && v == INFINITY;
        d[p++ * padded_len + i] = inside && v == -INFINITY;
      }
    }
    for (int32_t p = 0; p < planes; ++p)
      for (int32_t b = 0; b < blocks; ++b) {
        const int32_t x0 = b * block, m = std::min(block, w - x0);
        prefix_sums(d + static_cast<size_t>(p) * padded_len + x0, m + 2 * r, slot + p * plane + b * stride);
      }
  };
  RowRing ring(2 * r + 1, planes * plane, fill);

  std::vector<double> sums(static_cast<size_t>(planes) * w);
  std::vector<int32_t> n(w);
  Specials wins(specials ? w : 0);
  for (int32_t y = 0; y < s.out_height; ++y) {
    std::fill(sums.begin(), sums.end(), 0.0);
    for (int32_t dy = -r; dy <= r; ++dy) {
      const int32_t row = s.window_row(y, dy);
      if (row < 0) continue;
      const double* slot = ring.get(row);
      const int32_t c = s.half_width(dy);
      for (int32_t p = 0; p < planes; ++p)
        for (int32_t b = 0; b < blocks; ++b) {
          const int32_t x0 = b * block, m = std::min(block, w - x0);
          add_chords(slot + p * plane + b * stride, r - c, r + c + 1, m, sums.data() + static_cast<size_t>(p) * w + x0);
        }
    }
    s.counts(y, n.data());
    float* out = s.out_row(y);
    const double* s1 = sums.data();
    const double* s2 = Squares ? sums.data() + w : nullptr;
    finish_moments(stat, s1, s2, n.data(), shift, w, out);
    if (specials) {
      const double* counts = sums.data() + static_cast<size_t>(Squares ? 2 : 1) * w;
      for (int32_t x = 0; x < w; ++x) {
        wins.nan[x] = static_cast<int32_t>(counts[x]);
        wins.pos[x] = static_cast<int32_t>(counts[w + x]);
        wins.neg[x] = static_cast<int32_t>(counts[2 * w + x]);
      }
      finish_specials(stat, wins, n.data(), w, out);
    }
  }
}

// ---- sliding extrema: min, max, range ---------------------------------------------------------------

// apply(v, acc) with acc never NaN: a NaN v leaves acc, as the rule's comparisons do; the identity
// is where the rule starts, so a window of NaN and +inf has the min kFocalFloatMax.
struct MinOp {
  static constexpr float identity = kFocalFloatMax;
  static float apply(float v, float acc) { return v < acc ? v : acc; }
};
struct MaxOp {
  static constexpr float identity = -kFocalFloatMax;
  static float apply(float v, float acc) { return v > acc ? v : acc; }
};

template <class Op>
KESTREL_FOCAL_CLONES void combine(const float* __restrict v, const float* __restrict acc, int32_t n,
                                  float* __restrict out) {
  for (int32_t i = 0; i < n; ++i) out[i] = Op::apply(v[i], acc[i]);
}

template <class Op>
KESTREL_FOCAL_CLONES void combine_into(const float* __restrict v, int32_t n, float* __restrict acc) {
  for (int32_t i = 0; i < n; ++i) acc[i] = Op::apply(v[i], acc[i]);
}

// out = extreme of (out, a, b), where a and b hold no NaN.
template <class Op>
KESTREL_FOCAL_CLONES void combine_pair(const float* __restrict a, const float* __restrict b, int32_t n,
                                       float* __restrict out) {
  for (int32_t i = 0; i < n; ++i) out[i] = Op::apply(Op::apply(a[i], b[i]), out[i]);
}

// Extreme per column over a window of input rows whose two ends only move down: a queue made of
// two stacks. Rows enter the back, where one running row holds their extreme; when the front runs
// empty, the back's rows move over as suffix extremes. Each row costs three comparisons per column
// however long the window.
template <class Op>
class RowQueue {
 public:
  explicit RowQueue(const Strip& s)
      : s_(s), slots_(2 * s.radius + 1), suffix_(static_cast<size_t>(slots_) * s.width), back_(s.width) {}

  // Moves the window to input rows a .. b and writes its extreme per column.
  void window(int32_t a, int32_t b, float* result) {
    const int32_t w = s_.width;
    if (a > b || end_ < a) first_ = mid_ = end_ = a, back_empty_ = true;
    if (a > b) {
      std::fill(result, result + w, Op::identity);
      return;
    }
    for (; end_ <= b; ++end_) {
      if (back_empty_) std::fill(back_.begin(), back_.end(), Op::identity);
      combine_into<Op>(s_.row(end_), w, back_.data());
      back_empty_ = false;
    }
    for (; first_ < a; ++first_)
      if (first_ == mid_) transfer();
    if (first_ == mid_) transfer();
    if (back_empty_)
      std::copy(suffix(first_), suffix(first_) + w, result);
    else
      combine<Op>(suffix(first_), back_.data(), w, result);
  }

 private:
  float* suffix(int32_t row) { return suffix_.data() + static_cast<size_t>(row % slots_) * s_.width; }
  void transfer() {
    const int32_t w = s_.width;
    for (int32_t r = end_ - 1; r >= first_; --r) {
      if (r == end_ - 1) {
        std::fill(suffix(r), suffix(r) + w, Op::identity);
        combine_into<Op>(s_.row(r), w, suffix(r));
      } else {
        combine<Op>(s_.row(r), suffix(r + 1), w, suffix(r));
      }
    }
    mid_ = end_;
    back_empty_ = true;
  }

  const Strip& s_;
  int32_t slots_;
  std::vector<float> suffix_, back_;
  int32_t first_ = 0, mid_ = 0, end_ = 0;
  bool back_empty_ = true;
};

// Levels of a sparse table over a padded row: level j holds the extreme of 2^j consecutive values.
template <class Op>
KESTREL_FOCAL_CLONES void next_level(const float* __restrict prev, int32_t step, int32_t n, float* __restrict next) {
  for (int32_t i = 0; i < n; ++i) next[i] = Op::apply(prev[i], prev[i + step]);
}

int32_t floor_log2(int32_t v) {
  int32_t j = 0;
  while ((2 << j) <= v) ++j;
  return j;
}

// out[x] = extreme of padded[x .. x + k - 1] for x < width, by doubling.
template <class Op>
void slide_row(const float* padded, int32_t width, int32_t k, float* out, float* a, float* b) {
  const int32_t top = floor_log2(k);
  const float* cur = padded;
  for (int32_t j = 1; j <= top; ++j) {
    const int32_t step = 1 << (j - 1);
    float* next = (j & 1) ? a : b;
    next_level<Op>(cur, step, width + k - (1 << j), next);
    cur = next;
  }
  next_level<Op>(cur, k - (1 << top), width, out);
}

// Square windows: the row queue, then doubling along the row.
template <class Op>
class SquareExtrema {
 public:
  explicit SquareExtrema(const Strip& s)
      : s_(s), queue_(s), column_(s.width), padded_(s.width + 2 * s.radius), a_(padded_.size()), b_(padded_.size()) {}
  void row(int32_t y, float* out) {
    const int32_t w = s_.width, r = s_.radius;
    queue_.window(s_.first_row(y), s_.last_row(y), column_.data());
    pad_row(
        column_.data(), s_, 0, Op::identity, [](float v) { return v; }, padded_.data());
    slide_row<Op>(padded_.data(), w, 2 * r + 1, out, a_.data(), b_.data());
  }

 private:
  const Strip& s_;
  RowQueue<Op> queue_;
  std::vector<float> column_, padded_, a_, b_;
};

// Circular windows: the sparse table of each window row; each output pixel combines one chord per
// row (two table entries).
template <class Op>
class CircleExtrema {
 public:
  explicit CircleExtrema(const Strip& s)
      : s_(s),
        len_(s.width + 2 * s.radius),
        levels_(floor_log2(2 * s.radius + 1) + 1),
        ring_(2 * s.radius + 1, (static_cast<size_t>(levels_) * len_ + 1) / 2 + 1, Fill{this}) {}

  void row(int32_t y, float* out) {
    const int32_t w = s_.width, r = s_.radius;
    std::fill(out, out + w, Op::identity);
    for (int32_t dy = -r; dy <= r; ++dy) {
      const int32_t row = s_.window_row(y, dy);
      if (row < 0) continue;
      const float* table = ring_.template get<float>(row);
      const int32_t c = s_.half_width(dy), k = 2 * c + 1, j = floor_log2(k);
      const float* level = table + static_cast<size_t>(j) * len_;
      combine_pair<Op>(level + r - c, level + r - c + k - (1 << j), w, out);
    }
  }

 private:
  struct Fill {
    CircleExtrema* self;
    void operator()(int32_t row, double* slot) const { self->build(row, reinterpret_cast<float*>(slot)); }
  };
  void build(int32_t row, float* table) {
    pad_row(
        s_.row(row), s_, 0, Op::identity, [](float v) { return Op::apply(v, Op::identity); }, table);
    for (int32_t j = 1; j < levels_; ++j)
      next_level<Op>(table + static_cast<size_t>(j - 1) * len_, 1 << (j - 1), len_ - (1 << j) + 1,
                     table + static_cast<size_t>(j) * len_);
  }
  const Strip& s_;
  int32_t len_, levels_;
  RowRing<Fill> ring_;
};

// Calls emit(y, min_row, max_row) for every output row (either row may be null when not wanted).
template <bool WantMin, bool WantMax, class Emit>
void extrema_rows(const Strip& s, Emit emit) {
  const size_t w = s.width + kGroup;
  std::vector<float> mn(WantMin ? w : 0), mx(WantMax ? w : 0);
  auto run = [&](auto* lo, auto* hi) {
    for (int32_t y = 0; y < s.out_height; ++y) {
      if (lo) lo->row(y, mn.data());
      if (hi) hi->row(y, mx.data());
      emit(y, lo ? mn.data() : nullptr, hi ? mx.data() : nullptr);
    }
  };
  if (s.shape == FOCAL_CIRCLE) {
    std::optional<CircleExtrema<MinOp>> lo;
    std::optional<CircleExtrema<MaxOp>> hi;
    if (WantMin) lo.emplace(s);
    if (WantMax) hi.emplace(s);
    run(lo ? &*lo : nullptr, hi ? &*hi : nullptr);
  } else {
    std::optional<SquareExtrema<MinOp>> lo;
    std::optional<SquareExtrema<MaxOp>> hi;
    if (WantMin) lo.emplace(s);
    if (WantMax) hi.emplace(s);
    run(lo ? &*lo : nullptr, hi ? &*hi : nullptr);
  }
}

void extrema(const Strip& s, int32_t stat) {
  const int32_t w = s.width;
  if (stat == FOCAL_MIN) {
    extrema_rows<true, false>(s,
                              [&](int32_t y, const float* mn, const float*) { std::copy(mn, mn + w, s.out_row(y)); });
  } else if (stat == FOCAL_MAX) {
    extrema_rows<false, true>(s,
                              [&](int32_t y, const float*, const float* mx) { std::copy(mx, mx + w, s.out_row(y)); });
  } else {
    extrema_rows<true, true>(s, [&](int32_t y, const float* mn, const float* mx) {
      float* out = s.out_row(y);
      for (int32_t x = 0; x < w; ++x) out[x] = mx[x] - mn[x];
    });
  }
}

// ---- median, radius 1: the network ------------------------------------------------------------------

KESTREL_FOCAL_CLONES void median9_row(const float* __restrict a, const float* __restrict b, const float* __restrict c,
                                      int32_t x0, int32_t x1, float* __restrict out) {
  for (int32_t x = x0; x < x1; ++x)
    out[x] = focal_median9(a[x - 1], a[x], a[x + 1], b[x - 1], b[x], b[x + 1], c[x - 1], c[x], c[x + 1]);
}

// One pixel of the network, with edge columns repeated or (clamp false) left out.
float median9_pixel(const Strip& s, int32_t x, int32_t y) {
  float v[9];
  uint32_t present = 0;
  for (int32_t dy = -1; dy <= 1; ++dy) {
    const int32_t r = s.window_row(y, dy);
    for (int32_t dx = -1; dx <= 1; ++dx) {
      const int32_t k = (dy + 1) * 3 + dx + 1;
      const int32_t col = x + dx;
      const bool inside = r >= 0 && (s.clamp || (col >= 0 && col < s.width));
      v[k] = inside ? s.row(r)[std::clamp(col, 0, s.width - 1)] : 0.0f;
      present |= inside ? 1u << k : 0u;
    }
  }
  return present == 0x1ffu ? focal_median9(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8])
                           : focal_median9_partial(v, present);
}

void median_radius1(const Strip& s) {
  const int32_t w = s.width;
  for (int32_t y = 0; y < s.out_height; ++y) {
    float* out = s.out_row(y);
    const int32_t r0 = s.window_row(y, -1), r1 = s.window_row(y, 0), r2 = s.window_row(y, 1);
    int32_t inner_end = 1;
    if (r0 >= 0 && r1 >= 0 && r2 >= 0 && w > 2) {
      median9_row(s.row(r0), s.row(r1), s.row(r2), 1, w - 1, out);
      inner_end = w - 1;
    }
    out[0] = median9_pixel(s, 0, y);
    for (int32_t x = inner_end; x < w; ++x) out[x] = median9_pixel(s, x, y);
  }
}

// ---- median, other radii: counted bin search ---------------------------------------------------------

struct ChordRow {
  const float* values;  // the padded median row: column x at values[x + radius]
  int32_t half;
};

// Bins of the window values of kGroup adjacent pixels. NaN (stored as -inf) lands in bin 0 as the
// rule puts it; columns outside the raster (+inf) land in bin 255, which no count below looks at.
KESTREL_FOCAL_CLONES void group_bins(const ChordRow* rows, int32_t count, int32_t x0, int32_t radius,
                                     const float* __restrict mn, const float* __restrict range,
                                     uint8_t* __restrict bins) {
  for (int32_t i = 0; i < count; ++i) {
    const float* base = rows[i].values + x0 + radius;
    for (int32_t dx = -rows[i].half; dx <= rows[i].half; ++dx, bins += kGroup) {
      const float* v = base + dx;
      KESTREL_FOCAL_SIMD
      for (int32_t j = 0; j < kGroup; ++j) bins[j] = static_cast<uint8_t>(focal_bin(v[j], mn[j], range[j]));
    }
  }
}

// Per pixel, the smallest bin b with #{bin <= b} >= half (b = 255 when no bin below 255 has
// enough): the answer lies in lo .. lo + 2^(step + 1) - 1, and each counting pass halves that.
// Counts run in bytes over at most 255 values at a time.
KESTREL_FOCAL_CLONES void group_search(const uint8_t* __restrict bins, int32_t values, const int32_t* __restrict half,
                                       int32_t* __restrict bin) {
  int32_t lo[kGroup];
  for (int32_t j = 0; j < kGroup; ++j) lo[j] = 0;
  for (int32_t step = 7; step >= 0; --step) {
    uint8_t limit[kGroup];
    int32_t below[kGroup];
    for (int32_t j = 0; j < kGroup; ++j) {
      limit[j] = static_cast<uint8_t>(lo[j] + (1 << step) - 1);
      below[j] = 0;
    }
    for (int32_t e0 = 0; e0 < values; e0 += 255) {
      uint8_t part[kGroup] = {};
      const uint8_t* p = bins + static_cast<Index>(e0) * kGroup;
      const int32_t e1 = std::min(values - e0, 255);
      for (int32_t e = 0; e < e1; ++e, p += kGroup) {
        KESTREL_FOCAL_SIMD
        for (int32_t j = 0; j < kGroup; ++j) part[j] += p[j] <= limit[j] ? 1 : 0;
      }
      for (int32_t j = 0; j < kGroup; ++j) below[j] += part[j];
    }
    KESTREL_FOCAL_SIMD
    for (int32_t j = 0; j < kGroup; ++j) lo[j] += below[j] >= half[j] ? 0 : (1 << step);
  }
  for (int32_t j = 0; j < kGroup; ++j) bin[j] = lo[j];
}

void median_histogram(const Strip& s) {
  const int32_t w = s.width, r = s.radius;
  const size_t row_len = static_cast<size_t>(w) + 2 * r + kGroup;
  // The strip once more, padded, NaN as -inf and, when edges are left out, +inf outside.
  std::vector<float> values(row_len * s.in_height);
  for (int32_t row = 0; row < s.in_height; ++row)
    pad_row(
        s.row(row), s, kGroup, INFINITY, [](float v) { return v != v ? -INFINITY : v; }, values.data() + row * row_len);

  std::vector<ChordRow> rows;
  std::vector<int32_t> n(w + kGroup, 0);
  std::vector<uint8_t> bins(static_cast<size_t>(focal_window_size(r, s.shape)) * kGroup);
  extrema_rows<true, true>(s, [&](int32_t y, const float* mn, const float* mx) {
    rows.clear();
    int32_t values_per_pixel = 0;
    for (int32_t dy = -r; dy <= r; ++dy) {
      const int32_t row = s.window_row(y, dy);
      if (row < 0) continue;
      rows.push_back({values.data() + row * row_len, s.half_width(dy)});
      values_per_pixel += 2 * rows.back().half + 1;
    }
    s.counts(y, n.data());
    float* out = s.out_row(y);
    for (int32_t x0 = 0; x0 < w; x0 += kGroup) {
      float lo[kGroup], range[kGroup];
      int32_t half[kGroup], bin[kGroup];
      bool counted[kGroup];
      int32_t search = 0;
      for (int32_t j = 0; j < kGroup; ++j) {
        const float rg = mx[x0 + j] - mn[x0 + j];
        counted[j] = !focal_flat(rg);
        lo[j] = counted[j] ? mn[x0 + j] : 0.0f;
        range[j] = counted[j] ? rg : 1.0f;
        half[j] = (n[x0 + j] + 1) / 2;
        search += counted[j];
      }
      if (search) {
        group_bins(rows.data(), static_cast<int32_t>(rows.size()), x0, r, lo, range, bins.data());
        group_search(bins.data(), values_per_pixel, half, bin);
      }
      const int32_t lanes = std::min(kGroup, w - x0);
      for (int32_t j = 0; j < lanes; ++j)
        out[x0 + j] = counted[j] ? focal_bin_centre(bin[j], lo[j], range[j]) : mn[x0 + j];
    }
  });
}

}  // namespace

void launch_focal(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                  int32_t out_height, int32_t radius, int32_t stat, int32_t shape, bool clamp_border,
                  int32_t valid_row_begin, int32_t valid_row_end, device::Stream) {
  if (out_height <= 0 || out_width <= 0) return;
  Strip s{in,
          out,
          in_width,
          in_height,
          out_height,
          (in_height - out_height) / 2,
          radius,
          shape == FOCAL_CIRCLE ? FOCAL_CIRCLE : FOCAL_SQUARE,
          clamp_border,
          std::clamp(valid_row_begin, 0, in_height),
          std::clamp(valid_row_end, 0, in_height),
          focal_window_size(radius, shape)};
  switch (stat) {
    case FOCAL_MEAN:
    case FOCAL_SUM:
    case FOCAL_STD:
    case FOCAL_VARIANCE:
      if (stat == FOCAL_STD || stat == FOCAL_VARIANCE)
        return s.shape == FOCAL_CIRCLE ? moments_circle<true>(s, stat) : moments_square<true>(s, stat);
      return s.shape == FOCAL_CIRCLE ? moments_circle<false>(s, stat) : moments_square<false>(s, stat);
    case FOCAL_MIN:
    case FOCAL_MAX:
    case FOCAL_RANGE:
      return extrema(s, stat);
    case FOCAL_MEDIAN:
      return radius == 1 ? median_radius1(s) : median_histogram(s);
    default:
      std::fill(out, out + static_cast<Index>(out_width) * out_height, 0.0f);
  }
}

}  // namespace kestrel::cpu
