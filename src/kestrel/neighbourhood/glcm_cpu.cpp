// The cpu GLCM kernel.
//
// A row of output pixels shares one set of co-occurrence counts that slides along x: moving one
// pixel to the right adds the w pairs of the entering window column and removes the w pairs of
// the leaving one, instead of recounting w² pairs. The counts are kept in the form the shared
// feature code reads (glcm_math.hpp): a compact list of the occupied cells i ≤ j (at most w² of
// them, however many levels there are), found through a levels × levels slot index, and the row,
// sum and difference projections. Features then cost O(occupied cells + levels) per pixel rather
// than O(levels²). Logarithms and reciprocals of counts come from tables, since every count is an
// integer no larger than 2·255².
//
// The samples are quantised once per launch into a byte raster (levels ≤ 128), so the sliding
// loops touch one byte per pair member.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kestrel/neighbourhood/glcm.hpp"
#include "kestrel/neighbourhood/glcm_math.hpp"
#include "kestrel/neighbourhood/texture_params.hpp"

namespace kestrel::cpu {
namespace {

constexpr uint32_t kMaxCount = 2u * kGlcmMaxWindow * kGlcmMaxWindow;

// log2 and 1/c of every count a matrix can hold.
struct CountTables {
  std::vector<double> log2_of;
  std::vector<double> inverse;
  CountTables() : log2_of(kMaxCount + 1, 0.0), inverse(kMaxCount + 1, 0.0) {
    for (uint32_t c = 1; c <= kMaxCount; ++c) {
      log2_of[c] = std::log2(static_cast<double>(c));
      inverse[c] = 1.0 / static_cast<double>(c);
    }
  }
};

const CountTables& count_tables() {
  static const CountTables tables;
  return tables;
}

struct TableCountMath {
  const double* log2_table;
  const double* inverse_table;
  double log2_of(uint32_t c) const { return log2_table[c]; }
  double inverse(uint32_t c) const { return inverse_table[c]; }
};

// The symmetric count matrix of one window, updated a pair at a time.
class WindowCounts {
 public:
  void reset_levels(int32_t levels) {
    levels_ = levels;
    const size_t cells = static_cast<size_t>(levels) * (levels + 1) / 2;
    slot_.assign(static_cast<size_t>(levels) * levels, -1);
    i_.resize(cells);
    j_.resize(cells);
    count_.resize(cells);
    key_.resize(cells);
    rows_.assign(levels, 0);
    sums_.assign(2 * levels, 0);
    diffs_.assign(levels, 0);
    size_ = 0;
  }

  void clear() {
    for (int32_t k = 0; k < size_; ++k) slot_[key_[k]] = -1;
    size_ = 0;
    std::fill(rows_.begin(), rows_.end(), 0u);
    std::fill(sums_.begin(), sums_.end(), 0u);
    std::fill(diffs_.begin(), diffs_.end(), 0u);
  }

  // The pair (a, b) counted in both orders: M[a][b] and M[b][a] (a diagonal cell twice).
  void add(uint32_t a, uint32_t b) {
    const uint32_t lo = a < b ? a : b, hi = a < b ? b : a;
    const uint32_t key = lo * static_cast<uint32_t>(levels_) + hi;
    int32_t s = slot_[key];
    if (s < 0) {
      s = size_++;
      slot_[key] = s;
      i_[s] = static_cast<uint16_t>(lo);
      j_[s] = static_cast<uint16_t>(hi);
      count_[s] = 0;
      key_[s] = key;
    }
    count_[s] += lo == hi ? 2u : 1u;
    project(a, b, lo, hi, 1u);
  }

  void remove(uint32_t a, uint32_t b) {
    const uint32_t lo = a < b ? a : b, hi = a < b ? b : a;
    const uint32_t key = lo * static_cast<uint32_t>(levels_) + hi;
    const int32_t s = slot_[key];
    count_[s] -= lo == hi ? 2u : 1u;
    if (count_[s] == 0) {
      const int32_t last = --size_;
      i_[s] = i_[last];
      j_[s] = j_[last];
      count_[s] = count_[last];
      key_[s] = key_[last];
      slot_[key_[last]] = s;
      slot_[key] = -1;
    }
    project(a, b, lo, hi, ~0u);  // −1 in modular arithmetic
  }

  GlcmCellList cells() const { return GlcmCellList{i_.data(), j_.data(), count_.data(), size_}; }
  GlcmCounts counts(uint32_t total) const {
    return GlcmCounts{rows_.data(), sums_.data(), diffs_.data(), total, levels_};
  }

 private:
  void project(uint32_t a, uint32_t b, uint32_t lo, uint32_t hi, uint32_t step) {
    rows_[a] += step;
    rows_[b] += step;
    sums_[a + b] += 2 * step;
    diffs_[hi - lo] += 2 * step;
  }

  int32_t levels_ = 0;
  int32_t size_ = 0;
  std::vector<int32_t> slot_;  // per cell lo·L + hi: its place in the list, or −1
  std::vector<uint16_t> i_, j_;
  std::vector<uint32_t> count_;
  std::vector<uint32_t> key_;
  std::vector<uint32_t> rows_, sums_, diffs_;
};

struct Workspace {
  std::vector<uint8_t> levels;  // quantised input
  std::vector<const uint8_t*> ref_rows, nb_rows;
  std::vector<double> inverse_rows;
  WindowCounts counts;
};

void quantise(const float* in, size_t n, int32_t levels, float val_min, float inv_range, bool log_scale, uint8_t* q) {
  if (log_scale) {
    for (size_t k = 0; k < n; ++k)
      q[k] = static_cast<uint8_t>(glcm_quantise(glcm_log_transform(in[k]), val_min, inv_range, levels));
  } else {
    for (size_t k = 0; k < n; ++k) q[k] = static_cast<uint8_t>(glcm_quantise(in[k], val_min, inv_range, levels));
  }
}

// The window rows of one output row: reference and neighbour rows of the quantised input, and the
// column rule (columns clamp first, then the neighbour's column clamps again).
struct RowView {
  const uint8_t* const* ref_rows;
  const uint8_t* const* nb_rows;
  int32_t window, last_col, dx;
  int32_t column(int32_t c) const { return glcm_clamp(c, last_col); }
  int32_t neighbour(int32_t c) const { return glcm_clamp(column(c) + dx, last_col); }

  // Adds (or removes) the w pairs of window column c.
  template <bool kAdd>
  void update(WindowCounts& wc, int32_t c) const {
    const int32_t col = column(c), nb_col = neighbour(c);
    for (int32_t k = 0; k < window; ++k) {
      const uint32_t a = ref_rows[k][col], b = nb_rows[k][nb_col];
      if constexpr (kAdd)
        wc.add(a, b);
      else
        wc.remove(a, b);
    }
  }

  // Whether columns c and e hold the same pairs in the same order, so that swapping one for the
  // other leaves the matrix as it is (flat or repetitive areas).
  bool same_pairs(int32_t c, int32_t e) const {
    const int32_t col = column(c), nb_col = neighbour(c), col2 = column(e), nb_col2 = neighbour(e);
    if (col == col2) return true;
    for (int32_t k = 0; k < window; ++k) {
      if (ref_rows[k][col] != ref_rows[k][col2] || nb_rows[k][nb_col] != nb_rows[k][nb_col2]) return false;
    }
    return true;
  }
};

// One output row: the window's counts slide along x, and the features are recomputed only when
// the matrix changed.
void glcm_row(const RowView& view, WindowCounts& wc, const TableCountMath& math, double* inverse_rows, uint32_t total,
              int32_t out_width, uint64_t band_stride, float* row_out) {
  const int32_t half = view.window / 2;
  wc.clear();
  for (int32_t c = -half; c <= half; ++c) view.update<true>(wc, c);
  float f[kGlcmFeatureTotal];
  for (int32_t x = 0; x < out_width; ++x) {
    const int32_t entering = x + half, leaving = x - 1 - half;
    if (x == 0 || !view.same_pairs(entering, leaving)) {
      if (x > 0) {
        view.update<true>(wc, entering);
        view.update<false>(wc, leaving);
      }
      glcm_features<double>(wc.cells(), wc.counts(total), math, inverse_rows, f);
    }
    for (int32_t b = 0; b < kGlcmFeatureTotal; ++b) row_out[b * band_stride + x] += f[b];
  }
}

}  // namespace

void launch_glcm(const float* in, float* out, int32_t in_width, int32_t in_height, int32_t out_width,
                 int32_t out_height, int32_t window, int32_t levels, float val_min, float val_max, int32_t dx,
                 int32_t dy, uint64_t band_stride, bool log_scale, device::Stream) {
  if (out_width <= 0 || out_height <= 0) return;
  thread_local Workspace ws;
  const CountTables& tables = count_tables();
  const TableCountMath math{tables.log2_of.data(), tables.inverse.data()};

  const size_t in_pixels = static_cast<size_t>(in_width) * in_height;
  ws.levels.resize(in_pixels);
  quantise(in, in_pixels, levels, val_min, glcm_inverse_range(val_min, val_max), log_scale, ws.levels.data());
  ws.ref_rows.resize(window);
  ws.nb_rows.resize(window);
  ws.inverse_rows.resize(levels);
  ws.counts.reset_levels(levels);

  const int32_t context = (in_height - out_height) / 2;
  const int32_t half = window / 2, last_row = in_height - 1;
  const uint32_t total = 2u * static_cast<uint32_t>(window) * static_cast<uint32_t>(window);
  const RowView view{ws.ref_rows.data(), ws.nb_rows.data(), window, in_width - 1, dx};
  for (int32_t y = 0; y < out_height; ++y) {
    for (int32_t k = 0; k < window; ++k) {
      const int32_t row = glcm_clamp(y + context - half + k, last_row);
      ws.ref_rows[k] = ws.levels.data() + static_cast<size_t>(row) * in_width;
      ws.nb_rows[k] = ws.levels.data() + static_cast<size_t>(glcm_clamp(row + dy, last_row)) * in_width;
    }
    glcm_row(view, ws.counts, math, ws.inverse_rows.data(), total, out_width, band_stride,
             out + static_cast<size_t>(y) * out_width);
  }
}

void launch_glcm_avg_divide(float* out, uint64_t n, int32_t band_count, int32_t direction_count, device::Stream) {
  if (band_count < 1) return;
  const float scale = 1.0f / static_cast<float>(direction_count);
  const uint64_t count = n * static_cast<uint64_t>(band_count);
  for (uint64_t k = 0; k < count; ++k) out[k] *= scale;
}

}  // namespace kestrel::cpu
