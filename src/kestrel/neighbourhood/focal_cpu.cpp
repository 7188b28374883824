// The cpu focal kernels. They share the definitions of focal_math.hpp with the cuda kernels but not
// their algorithm: a GPU thread visits its whole window, a CPU core reuses the work of the
// neighbouring windows.
//
//  * mean, sum, std, variance - running sums of v - K and (v - K)^2 in double, K a value typical of
//    the strip (it keeps the sum of squares from cancelling). Squares are separable: column sums
//    slide down the strip (recomputed every kResync rows, so that rounding does not build up), and
//    each output row sums 2R + 1 of them with block-wise prefix sums. Circles take, for every window
//    row, the difference of two prefix sums of that row at the ends of its chord. A strip holding
//    NaN or infinities also slides counts of them, which decide those windows' results.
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
//    computes every value's bin position t = (v - min) / range * 256 exactly as the rule does, and
//    finds the smallest bin b with #{t < b + 1} >= half by a binary search of 8 counting passes,
//    eight adjacent pixels at a time in SIMD lanes. The result equals the rule's bin centre bit for
//    bit. Windows holding an infinity (where the position stops being monotone) are counted
//    directly by the rule.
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

namespace kestrel::cpu {
namespace {

using Index = std::ptrdiff_t;

constexpr int32_t kResync = 32;    // rows between fresh column sums
constexpr int32_t kBoxBlock = 512;  // columns per block of running sums
constexpr int32_t kLanes = 8;       // pixels per median search

// ---- strip geometry ------------------------------------------------------------------------------

struct Strip {
  const float* in;
  float* out;
  int32_t width, in_height, out_height;
  int32_t context;  // input rows above the first output row
  int32_t radius, shape;
  bool clamp;
  int32_t valid_begin, valid_end;  // input rows inside the raster (clamp false)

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
    if (clamp) return focal_window_size(radius, shape);
    int32_t n = 0;
    for (int32_t dy = -radius; dy <= radius; ++dy)
      if (window_row(y, dy) >= 0) n += columns_inside(x, half_width(dy));
    return n;
  }
  // Window sizes of a whole output row; only the 2R columns at each end can differ.
  void counts(int32_t y, int32_t* n) const {
    const int32_t mid = std::min(radius, width - 1);
    const int32_t interior = count(mid, y);
    for (int32_t x = 0; x < width; ++x)
      n[x] = (x < radius || x >= width - radius) ? count(x, y) : interior;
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

// ---- direct windows --------------------------------------------------------------------------

// Visits the values of the window of output pixel (x, y) that the rules count.
template <class Visit>
void visit_window(const Strip& s, int32_t x, int32_t y, Visit visit) {
  for (int32_t dy = -s.radius; dy <= s.radius; ++dy) {
    const int32_t r = s.window_row(y, dy);
    if (r < 0) continue;
    const float* row = s.row(r);
    const int32_t c = s.half_width(dy);
    for (int32_t dx = -c; dx <= c; ++dx) {
      int32_t col = x + dx;
      if (col < 0 || col >= s.width) {
        if (!s.clamp) continue;
        col = std::clamp(col, 0, s.width - 1);
      }
      visit(row[col]);
    }
  }
}

// The 256-bin median of one window, counted directly by the rule.
float median_direct(const Strip& s, int32_t x, int32_t y) {
  FocalAccumulator a;
  visit_window(s, x, y, [&](float v) {
    if (v < a.mn) a.mn = v;
    if (v > a.mx) a.mx = v;
    ++a.n;
  });
  const float range = a.mx - a.mn;
  if (focal_flat(range)) return a.mn;
  FocalHistogram h;
  h.clear();
  visit_window(s, x, y, [&](float v) { h.add(v, a.mn, range); });
  return h.median(a.n, a.mn, range);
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

double centred(float v, double shift) { return finite(v) ? static_cast<double>(v) - shift : 0.0; }

// Column sums of one more row (sign 1) or one less (sign -1).
template <bool Squares>
KESTREL_FOCAL_CLONES void add_moments(const float* __restrict row, int32_t width, double shift, double sign,
                                      double* __restrict s1, double* __restrict s2) {
  for (int32_t x = 0; x < width; ++x) {
    const double d = centred(row[x], shift);
    s1[x] += sign * d;
    if (Squares) s2[x] += sign * (d * d);
  }
}

// Column sums moved down one row: `in` enters, `out` leaves.
template <bool Squares>
KESTREL_FOCAL_CLONES void slide_moments(const float* __restrict in, const float* __restrict out, int32_t width,
                                        double shift, double* __restrict s1, double* __restrict s2) {
  for (int32_t x = 0; x < width; ++x) {
    const double a = centred(in[x], shift), b = centred(out[x], shift);
    s1[x] += a - b;
    if (Squares) s2[x] += a * a - b * b;
  }
}

// Counts of the row's non-finite values added to c[offset + x].
void add_specials(const float* row, int32_t width, int32_t sign, Specials& c, int32_t offset) {
  for (int32_t x = 0; x < width; ++x) {
    const float v = row[x];
    if (finite(v)) continue;
    if (v != v) c.nan[offset + x] += sign;
    else if (v > 0) c.pos[offset + x] += sign;
    else c.neg[offset + x] += sign;
  }
}

// Input rows the windows read.
int32_t rows_begin(const Strip& s) { return s.clamp ? 0 : s.valid_begin; }
int32_t rows_end(const Strip& s) { return s.clamp ? s.in_height : s.valid_end; }

// The strip's shift K: the mean of the finite values of one row near its middle.
double typical_value(const Strip& s) {
  if (rows_begin(s) >= rows_end(s)) return 0.0;
  const float* row = s.row(std::clamp(s.context + s.out_height / 2, rows_begin(s), rows_end(s) - 1));
  double sum = 0;
  int64_t n = 0;
  for (int32_t x = 0; x < s.width; ++x)
    if (finite(row[x])) sum += row[x], ++n;
  return n ? sum / static_cast<double>(n) : 0.0;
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
  for (int32_t x = 0; x < width; ++x) {
    const double cnt = static_cast<double>(n[x]);
    const double centred = s1[x] / std::max(cnt, 1.0);  // s1 is 0 when n is
    double m2 = 0.0;
    if (Stat == FOCAL_STD || Stat == FOCAL_VARIANCE) m2 = std::max(s2[x] - s1[x] * centred, 0.0);
    out[x] = focal_moment_result<double>(Stat, n[x], shift * cnt + s1[x], shift + centred, m2);
  }
}

void finish_moments(int32_t stat, const double* s1, const double* s2, const int32_t* n, double shift,
                    int32_t width, float* out) {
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
  const double shift = typical_value(s);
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
  RowRing(int32_t slots, size_t slot_size, Fill fill) : tags_(slots, -1), data_(slots * slot_size), size_(slot_size), fill_(fill) {}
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

KESTREL_FOCAL_CLONES void add_chords(const double* __restrict p, int32_t lo, int32_t hi, int32_t width,
                                     double* __restrict acc) {
  for (int32_t x = 0; x < width; ++x) acc[x] += p[x + hi] - p[x + lo];
}

// Circular windows: per input row, prefix sums over the padded row; each window row adds the
// difference at the ends of its chord.
void moments_circle(const Strip& s, int32_t stat) {
  const int32_t w = s.width, r = s.radius;
  const bool specials = has_specials(s);
  const double shift = typical_value(s);
  const size_t len = static_cast<size_t>(w) + 2 * r + 1;  // prefix sums of the padded row
  const int32_t planes = specials ? 5 : 2;
  std::vector<float> padded(len);

  std::vector<double> d1(len), d2(len), dn, dp, dm;
  if (specials) dn.resize(len), dp.resize(len), dm.resize(len);
  auto fill = [&](int32_t row, double* slot) {
    pad_row(s.row(row), s, 0, 0.0f, [](float v) { return v; }, padded.data());
    // Columns outside the raster (clamp false) add nothing.
    const int32_t lo = s.clamp ? 0 : r, hi = s.clamp ? w + 2 * r : r + w;
    for (int32_t i = 0; i + 1 < static_cast<int32_t>(len); ++i) {
      const double d = i >= lo && i < hi ? centred(padded[i], shift) : 0.0;
      d1[i] = d;
      d2[i] = d * d;
    }
    prefix_sums(d1.data(), static_cast<int32_t>(len) - 1, slot);
    prefix_sums(d2.data(), static_cast<int32_t>(len) - 1, slot + len);
    if (!specials) return;
    for (int32_t i = 0; i + 1 < static_cast<int32_t>(len); ++i) {
      const float v = padded[i];
      const bool inside = i >= lo && i < hi;
      dn[i] = inside && v != v;
      dp[i] = inside && v == INFINITY;
      dm[i] = inside && v == -INFINITY;
    }
    prefix_sums(dn.data(), static_cast<int32_t>(len) - 1, slot + 2 * len);
    prefix_sums(dp.data(), static_cast<int32_t>(len) - 1, slot + 3 * len);
    prefix_sums(dm.data(), static_cast<int32_t>(len) - 1, slot + 4 * len);
  };
  RowRing ring(2 * r + 1, planes * len, fill);

  std::vector<double> s1(w), s2(w), sn(w), sp(w), sm(w);
  std::vector<int32_t> n(w);
  Specials wins(specials ? w : 0);
  for (int32_t y = 0; y < s.out_height; ++y) {
    for (auto* v : {&s1, &s2, &sn, &sp, &sm}) std::fill(v->begin(), v->end(), 0.0);
    for (int32_t dy = -r; dy <= r; ++dy) {
      const int32_t row = s.window_row(y, dy);
      if (row < 0) continue;
      const double* slot = ring.get(row);
      const int32_t c = s.half_width(dy);
      const int32_t lo = r - c, hi = r + c + 1;
      add_chords(slot, lo, hi, w, s1.data());
      add_chords(slot + len, lo, hi, w, s2.data());
      if (specials) {
        add_chords(slot + 2 * len, lo, hi, w, sn.data());
        add_chords(slot + 3 * len, lo, hi, w, sp.data());
        add_chords(slot + 4 * len, lo, hi, w, sm.data());
      }
    }
    s.counts(y, n.data());
    float* out = s.out_row(y);
    finish_moments(stat, s1.data(), s2.data(), n.data(), shift, w, out);
    if (specials) {
      for (int32_t x = 0; x < w; ++x) {
        wins.nan[x] = static_cast<int32_t>(sn[x]);
        wins.pos[x] = static_cast<int32_t>(sp[x]);
        wins.neg[x] = static_cast<int32_t>(sm[x]);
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
KESTREL_FOCAL_CLONES void combine(const float* __restrict v, const float* __restrict acc, int32_t n, float* __restrict out) {
  for (int32_t i = 0; i < n; ++i) out[i] = Op::apply(v[i], acc[i]);
}

template <class Op>
void combine_into(const float* v, int32_t n, float* acc) {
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
    if (back_empty_) std::copy(suffix(first_), suffix(first_) + w, result);
    else combine<Op>(suffix(first_), back_.data(), w, result);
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
    pad_row(column_.data(), s_, 0, Op::identity, [](float v) { return v; }, padded_.data());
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
    pad_row(s_.row(row), s_, 0, Op::identity, [](float v) { return Op::apply(v, Op::identity); }, table);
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
  const size_t w = s.width + kLanes;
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
    extrema_rows<true, false>(s, [&](int32_t y, const float* mn, const float*) { std::copy(mn, mn + w, s.out_row(y)); });
  } else if (stat == FOCAL_MAX) {
    extrema_rows<false, true>(s, [&](int32_t y, const float*, const float* mx) { std::copy(mx, mx + w, s.out_row(y)); });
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

// Positions t = (v - mn) / range * 256 of the window values of kLanes adjacent pixels, exactly as
// the bin rule computes them.
KESTREL_FOCAL_CLONES void lane_positions(const ChordRow* rows, int32_t count, int32_t x0, int32_t radius,
                                         const float* __restrict mn, const float* __restrict range,
                                         float* __restrict t) {
  for (int32_t i = 0; i < count; ++i) {
    const float* base = rows[i].values + x0 + radius;
    for (int32_t dx = -rows[i].half; dx <= rows[i].half; ++dx, t += kLanes) {
      const float* v = base + dx;
      for (int32_t j = 0; j < kLanes; ++j) t[j] = (v[j] - mn[j]) / range[j] * 256.0f;
    }
  }
}

// Per lane, the smallest bin b with #{t < b + 1} >= half (b = 255 when none below 255 does).
KESTREL_FOCAL_CLONES void lane_search(const float* __restrict t, int32_t values, const int32_t* __restrict half,
                                      int32_t* __restrict bin) {
  int32_t lo[kLanes], hi[kLanes];
  for (int32_t j = 0; j < kLanes; ++j) lo[j] = 0, hi[j] = kFocalBins - 1;
  for (int32_t step = 0; step < 8; ++step) {
    float threshold[kLanes];
    int32_t below[kLanes];
    for (int32_t j = 0; j < kLanes; ++j) {
      threshold[j] = static_cast<float>(((lo[j] + hi[j]) >> 1) + 1);
      below[j] = 0;
    }
    for (int32_t e = 0; e < values; ++e)
      for (int32_t j = 0; j < kLanes; ++j) below[j] += t[static_cast<Index>(e) * kLanes + j] < threshold[j] ? 1 : 0;
    for (int32_t j = 0; j < kLanes; ++j) {
      const int32_t mid = (lo[j] + hi[j]) >> 1;
      const bool enough = below[j] >= half[j];
      hi[j] = enough ? mid : hi[j];
      lo[j] = enough ? lo[j] : mid + 1;
    }
  }
  for (int32_t j = 0; j < kLanes; ++j) bin[j] = lo[j];
}

void median_histogram(const Strip& s) {
  const int32_t w = s.width, r = s.radius;
  const size_t row_len = static_cast<size_t>(w) + 2 * r + kLanes;
  // The strip once more, padded, NaN as -inf (below every position, so counted in bin 0 like the
  // rule does) and, when edges are left out, +inf outside (never counted).
  std::vector<float> values(row_len * s.in_height);
  for (int32_t row = 0; row < s.in_height; ++row)
    pad_row(s.row(row), s, kLanes, INFINITY, [](float v) { return v != v ? -INFINITY : v; },
            values.data() + row * row_len);

  std::vector<ChordRow> rows;
  std::vector<int32_t> n(w + kLanes, 0);
  std::vector<float> t(static_cast<size_t>(focal_window_size(r, s.shape)) * kLanes);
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
    for (int32_t x0 = 0; x0 < w; x0 += kLanes) {
      float lo[kLanes], range[kLanes];
      int32_t half[kLanes], bin[kLanes];
      bool search = false;
      for (int32_t j = 0; j < kLanes; ++j) {
        const float rg = mx[x0 + j] - mn[x0 + j];
        const bool counted = x0 + j < w && !focal_flat(rg) && std::isfinite(mn[x0 + j]) && std::isfinite(mx[x0 + j]) &&
                             std::isfinite(rg);
        lo[j] = counted ? mn[x0 + j] : 0.0f;
        range[j] = counted ? rg : 1.0f;
        half[j] = (n[x0 + j] + 1) / 2;
        search |= counted;
      }
      if (search) {
        lane_positions(rows.data(), static_cast<int32_t>(rows.size()), x0, r, lo, range, t.data());
        lane_search(t.data(), values_per_pixel, half, bin);
      }
      for (int32_t j = 0; j < kLanes && x0 + j < w; ++j) {
        const int32_t x = x0 + j;
        const float rg = mx[x] - mn[x];
        if (focal_flat(rg)) out[x] = mn[x];
        else if (std::isfinite(mn[x]) && std::isfinite(mx[x]) && std::isfinite(rg)) out[x] = focal_bin_centre(bin[j], mn[x], rg);
        else out[x] = median_direct(s, x, y);
      }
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
          std::clamp(valid_row_end, 0, in_height)};
  switch (stat) {
    case FOCAL_MEAN:
    case FOCAL_SUM:
    case FOCAL_STD:
    case FOCAL_VARIANCE:
      if (s.shape == FOCAL_CIRCLE) return moments_circle(s, stat);
      if (stat == FOCAL_STD || stat == FOCAL_VARIANCE) return moments_square<true>(s, stat);
      return moments_square<false>(s, stat);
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
