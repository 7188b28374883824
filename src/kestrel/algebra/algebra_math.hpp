#pragma once
// Per-pixel band-algebra math, written once for both backends. The cuda kernel calls these per
// lane; the cpu kernel calls them inside loops over a block of pixels, where they vectorise.
//
// Both backends must produce the same bits for the same program. Two things stand in the way on
// the device and are neutralised here:
//  * nvcc fuses a multiply feeding an add into one FMA, and --use_fast_math turns `a / b` into an
//    approximate division. The __f*_rn intrinsics pin each step to one correctly rounded IEEE
//    operation that the compiler may not fuse or approximate (they still flush subnormals, as
//    the cpu does with FTZ/DAZ set).
//  * A selection (min, max) implemented as compare-and-pick returns the operand's bits untouched,
//    while a hardware min may flush a subnormal operand. Selections therefore flush their result
//    explicitly, so the answer does not depend on which instruction the compiler picked.
// Comparisons and NaN tests are written as plain IEEE comparisons (x != x for NaN): neither
// backend is built with finite-math assumptions.
#include <cstdint>
#include <math.h>

#include "kestrel/algebra/instruction.hpp"
#include "kestrel/geometry/span_row.hpp"
#include "kestrel/gpu/hd.hpp"

#if defined(__CUDACC__)
#define KESTREL_ALGEBRA_UNROLL _Pragma("unroll")
#else
#define KESTREL_ALGEBRA_UNROLL
#endif

namespace kestrel {

KESTREL_HD float algebra_fadd(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fadd_rn(a, b);
#else
  return a + b;
#endif
}

KESTREL_HD float algebra_fsub(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fsub_rn(a, b);
#else
  return a - b;
#endif
}

KESTREL_HD float algebra_fmul(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}

KESTREL_HD float algebra_fdiv(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fdiv_rn(a, b);
#else
  return a / b;
#endif
}

// Subnormal -> zero of the same sign; everything else (NaN included) unchanged. |x| < FLT_MIN is
// also true for a subnormal when the comparison itself treats it as zero.
KESTREL_HD float algebra_flush(float x) {
  const float magnitude = fabsf(x);
  return (magnitude < 1.17549435e-38f) ? copysignf(0.0f, x) : x;
}

// ---- two-operand steps: a is the entry below the top, b the top -------------------------------

KESTREL_HD float algebra_add(float a, float b) { return algebra_fadd(a, b); }
KESTREL_HD float algebra_sub(float a, float b) { return algebra_fsub(a, b); }
KESTREL_HD float algebra_mul(float a, float b) { return algebra_fmul(a, b); }
// The offset is applied to every divisor, not only to zero ones: a ratio like NDVI then stays
// finite over empty pixels without a data-dependent branch.
KESTREL_HD float algebra_div(float a, float b) { return algebra_fdiv(a, algebra_fadd(b, 1e-6f)); }

KESTREL_HD float algebra_gt(float a, float b) { return (a > b) ? 1.0f : 0.0f; }
KESTREL_HD float algebra_lt(float a, float b) { return (a < b) ? 1.0f : 0.0f; }
KESTREL_HD float algebra_ge(float a, float b) { return (a >= b) ? 1.0f : 0.0f; }
KESTREL_HD float algebra_le(float a, float b) { return (a <= b) ? 1.0f : 0.0f; }
KESTREL_HD float algebra_eq(float a, float b) { return (a == b) ? 1.0f : 0.0f; }
KESTREL_HD float algebra_ne(float a, float b) { return (a == b) ? 0.0f : 1.0f; }

// fminf/fmaxf: a NaN operand loses to a number; two NaNs give NaN.
KESTREL_HD float algebra_min(float a, float b) {
  const float picked = (b != b) ? a : (a != a) ? b : (b < a) ? b : a;
  return algebra_flush(picked);
}
KESTREL_HD float algebra_max(float a, float b) {
  const float picked = (b != b) ? a : (a != a) ? b : (b > a) ? b : a;
  return algebra_flush(picked);
}

// Masks are 0/1 planes: AND is their product, OR their maximum.
KESTREL_HD float algebra_and(float a, float b) { return algebra_fmul(a, b); }
KESTREL_HD float algebra_or(float a, float b) { return algebra_max(a, b); }

// ---- one-operand step ---------------------------------------------------------------------------

KESTREL_HD float algebra_not(float x) { return algebra_fsub(1.0f, x); }

// ---- three-operand steps: x is the deepest of the three, z the top -----------------------------

// x picks y (x = 1) or z (x = 0); fractional x blends. The z term is rounded first and the rest
// is one fused multiply-add, on both backends.
KESTREL_HD float algebra_select(float x, float y, float z) {
  const float other = algebra_fmul(z, algebra_fsub(1.0f, x));
  return fmaf(y, x, other);
}
KESTREL_HD float algebra_in_range(float x, float y, float z) { return (x >= y && x <= z) ? 1.0f : 0.0f; }
KESTREL_HD float algebra_clamp(float x, float y, float z) { return algebra_max(y, algebra_min(x, z)); }

// ---- opcode classes -----------------------------------------------------------------------------

KESTREL_HD bool algebra_is_binary(int32_t op) {
  return (op >= OP_ADD && op <= OP_DIV) || (op >= OP_GT && op <= OP_OR) || op == OP_MIN || op == OP_MAX;
}
KESTREL_HD bool algebra_is_ternary(int32_t op) { return op >= OP_SELECT && op <= OP_CLAMP; }

KESTREL_HD float algebra_binary(int32_t op, float a, float b) {
  switch (op) {
    case OP_ADD: return algebra_add(a, b);
    case OP_SUB: return algebra_sub(a, b);
    case OP_MUL: return algebra_mul(a, b);
    case OP_DIV: return algebra_div(a, b);
    case OP_GT: return algebra_gt(a, b);
    case OP_LT: return algebra_lt(a, b);
    case OP_GE: return algebra_ge(a, b);
    case OP_LE: return algebra_le(a, b);
    case OP_EQ: return algebra_eq(a, b);
    case OP_NE: return algebra_ne(a, b);
    case OP_AND: return algebra_and(a, b);
    case OP_OR: return algebra_or(a, b);
    case OP_MIN: return algebra_min(a, b);
    case OP_MAX: return algebra_max(a, b);
    default: return a;
  }
}

KESTREL_HD float algebra_ternary(int32_t op, float x, float y, float z) {
  switch (op) {
    case OP_SELECT: return algebra_select(x, y, z);
    case OP_IN_RANGE: return algebra_in_range(x, y, z);
    case OP_CLAMP: return algebra_clamp(x, y, z);
    default: return x;
  }
}

// Runs `count` instructions for N pixels at once and returns the bottom stack entry per lane (0
// for an empty stack). `fetch(k)` yields instruction k; `load(slot, lanes)` fills the N lanes of
// a band. The stack is not bounds-checked: validate_program refuses programs that would overflow
// or underflow it.
template <int N, class Fetch, class Load>
KESTREL_HD void algebra_evaluate(int32_t count, Fetch fetch, Load load, float (&result)[N]) {
  float stack[kAlgebraStackDepth][N];
  int depth = 0;
  for (int32_t k = 0; k < count; ++k) {
    const Instruction ins = fetch(k);
    const int32_t op = ins.opcode;
    if (op == OP_LOAD) {
      load(ins.band_slot, stack[depth]);
      ++depth;
    } else if (op == OP_CONST) {
KESTREL_ALGEBRA_UNROLL
      for (int l = 0; l < N; ++l) stack[depth][l] = ins.constant;
      ++depth;
    } else if (op == OP_NOT) {
KESTREL_ALGEBRA_UNROLL
      for (int l = 0; l < N; ++l) stack[depth - 1][l] = algebra_not(stack[depth - 1][l]);
    } else if (algebra_is_binary(op)) {
KESTREL_ALGEBRA_UNROLL
      for (int l = 0; l < N; ++l) stack[depth - 2][l] = algebra_binary(op, stack[depth - 2][l], stack[depth - 1][l]);
      --depth;
    } else if (algebra_is_ternary(op)) {
KESTREL_ALGEBRA_UNROLL
      for (int l = 0; l < N; ++l) {
        stack[depth - 3][l] = algebra_ternary(op, stack[depth - 3][l], stack[depth - 2][l], stack[depth - 1][l]);
      }
      depth -= 2;
    }
  }
KESTREL_ALGEBRA_UNROLL
  for (int l = 0; l < N; ++l) result[l] = (depth > 0) ? stack[0][l] : 0.0f;
}

// ---- polygon masks ------------------------------------------------------------------------------

// Whether `col` lies in one of the row's spans (both ends inclusive). Spans may be unsorted or
// overlap; the first hit decides.
KESTREL_HD bool column_in_spans(const GpuSpanRow& row, int32_t col) {
  for (int32_t k = 0; k < row.count; ++k) {
    if (row.spans[k].x_start <= col && col <= row.spans[k].x_end) return true;
  }
  return false;
}

// Masking is exactly coverage x value, a multiply rather than a select: an outside NaN stays NaN
// and an outside negative becomes -0, the same on both backends.
KESTREL_HD float mask_multiply(float coverage, float value) { return algebra_fmul(coverage, value); }
KESTREL_HD float mask_multiply(bool inside, float value) { return mask_multiply(inside ? 1.0f : 0.0f, value); }

}  // namespace kestrel
