#pragma once
// One output row's inside-polygon column spans, laid out identically on host and device.
#include <cstdint>

namespace kestrel {

constexpr int kMaxSpansPerRow = 1024;

struct ColumnSpan {
  int32_t x_start;  // inclusive
  int32_t x_end;    // inclusive
};

struct GpuSpanRow {
  int32_t count;  // valid entries of spans, 0 .. kMaxSpansPerRow
  ColumnSpan spans[kMaxSpansPerRow];
};
static_assert(sizeof(GpuSpanRow) == 8196, "GpuSpanRow is read with a stride of 8196 bytes");

}  // namespace kestrel
