// The cpu band-algebra and mask kernels.
//
// Interpreting the program per pixel would spend most of the time in the dispatch switch. Instead
// the program is turned once per call into a plan of steps over whole blocks of pixels: every
// step is one tight loop over kBlock floats that the compiler vectorises, and the switch runs once
// per step and block. Planning also
//  * resolves the stack statically (the depth at every instruction is data-independent), so a
//    LOAD costs nothing: steps read the band planes in place;
//  * folds steps whose operands are all constants, and drops steps whose value never reaches
//    the result (e.g. everything above the bottom entry of "B1 B2");
//  * gives each step a destination distinct from its operands, so every loop is free of
//    aliasing and the restrict qualifiers hold;
//  * maps the buffer holding the final value onto the output itself, so full blocks need no
//    copy-out (unless the output overlaps an input plane).
// Blocks always hold kBlock pixels: the last, partial block runs on zero-padded copies of its
// planes, which keeps every loop's trip count a compile-time constant.
//
// The step functions are the cuda kernel's (algebra_math.hpp), in single precision with
// subnormals flushed via FTZ/DAZ, so both backends give the same values (NaN payloads aside).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrel/algebra/algebra.hpp"
#include "kestrel/algebra/algebra_math.hpp"
#include "kestrel/gpu/cpu_float_mode.hpp"

#if defined(__GNUC__) || defined(__clang__)
#define KESTREL_ALGEBRA_INLINE __attribute__((always_inline)) inline
#define KESTREL_ALGEBRA_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define KESTREL_ALGEBRA_INLINE __forceinline
#define KESTREL_ALGEBRA_NOINLINE __declspec(noinline)
#else
#define KESTREL_ALGEBRA_INLINE inline
#define KESTREL_ALGEBRA_NOINLINE
#endif

// The library is built for baseline x86-64 (SSE2, four lanes); an AVX2 clone of the block loops,
// picked at load time through a GCC ifunc (so ELF x86-64 only), runs about 1.4x faster on data
// already in cache.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define KESTREL_ALGEBRA_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KESTREL_ALGEBRA_CLONES
#endif

#if defined(_OPENMP)
#define KESTREL_ALGEBRA_SIMD _Pragma("omp simd")
#else
#define KESTREL_ALGEBRA_SIMD
#endif

namespace kestrel::cpu {
namespace {

// Pixels per block: the live buffers of a typical program stay in L1/L2 and the per-step dispatch
// is amortised over enough work.
constexpr int kBlock = 1024;


struct AlignedFloats {
  explicit AlignedFloats(size_t count)
      : data(static_cast<float*>(::operator new(count * sizeof(float), std::align_val_t{64}))) {}
  ~AlignedFloats() { ::operator delete(data, std::align_val_t{64}); }
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  float* data;
};

// ---- planning -----------------------------------------------------------------------------------

// A stack entry while the program is walked symbolically.
struct Value {
  enum Kind : uint8_t { Plane, Constant, Computed } kind;
  int32_t index;   // band slot (Plane) or node (Computed)
  float constant;  // Constant
};

struct Node {
  int32_t op;
  int32_t arity;
  Value args[3];
};

// One block loop. Operands and destination index the per-block pointer table, laid out as
// [scratch buffers][constant buffers][planes].
struct Step {
  int32_t op;
  int32_t dst;
  int32_t args[3];
};

struct Plan {
  bool empty = true;  // nothing left on the stack: every pixel is 0
  Value result{};
  std::vector<Step> steps;
  int32_t scratch_count = 0;
  std::vector<float> constants;     // one buffer each, filled once per call
  std::vector<int32_t> plane_slots; // band slots the steps read
  int32_t result_buffer = -1;       // scratch buffer holding the result of the last step
};

[[noreturn]] void refuse(const std::string& reason) {
  throw std::invalid_argument("launch_raster_algebra: " + reason);
}

int32_t arity_of(int32_t op) {
  if (op == OP_NOT) return 1;
  if (algebra_is_binary(op)) return 2;
  if (algebra_is_ternary(op)) return 3;
  return 0;
}

float fold(int32_t op, const Value* args) {
  if (op == OP_NOT) return algebra_not(args[0].constant);
  if (algebra_is_binary(op)) return algebra_binary(op, args[0].constant, args[1].constant);
  return algebra_ternary(op, args[0].constant, args[1].constant, args[2].constant);
}

// Kept out of line so that the constant folding cannot be moved across the MXCSR update.
KESTREL_ALGEBRA_NOINLINE Plan make_plan(const Instruction* program, int32_t count) {
  std::vector<Node> nodes;
  Value stack[kAlgebraStackDepth];
  int depth = 0;
  for (int32_t k = 0; k < count; ++k) {
    const Instruction ins = program[k];
    if (ins.opcode == OP_LOAD || ins.opcode == OP_CONST) {
      if (depth == kAlgebraStackDepth) refuse("the program overflows the stack at instruction " + std::to_string(k));
      if (ins.opcode == OP_LOAD) {
        if (ins.band_slot < 0) refuse("negative band slot at instruction " + std::to_string(k));
        stack[depth++] = Value{Value::Plane, ins.band_slot, 0.0f};
      } else {
        stack[depth++] = Value{Value::Constant, -1, ins.constant};
      }
      continue;
    }
    const int32_t arity = arity_of(ins.opcode);
    if (arity == 0) continue;  // unknown opcode: no effect, as on the device
    if (depth < arity) refuse("operand missing at instruction " + std::to_string(k));
    Value* args = stack + depth - arity;
    bool all_constant = true;
    for (int32_t a = 0; a < arity; ++a) all_constant = all_constant && args[a].kind == Value::Constant;
    if (all_constant) {
      args[0] = Value{Value::Constant, -1, fold(ins.opcode, args)};
    } else {
      Node node{ins.opcode, arity, {}};
      for (int32_t a = 0; a < arity; ++a) node.args[a] = args[a];
      nodes.push_back(node);
      args[0] = Value{Value::Computed, static_cast<int32_t>(nodes.size() - 1), 0.0f};
    }
    depth -= arity - 1;
  }

  Plan plan;
  if (depth == 0) return plan;
  plan.empty = false;
  plan.result = stack[0];
  if (plan.result.kind != Value::Computed) return plan;

  // Liveness, then the last reader of every live node (the result is read after the last step).
  const int32_t node_count = static_cast<int32_t>(nodes.size());
  std::vector<char> live(node_count, 0);
  std::vector<int32_t> last_use(node_count, -1);
  live[plan.result.index] = 1;
  last_use[plan.result.index] = node_count;
  for (int32_t i = node_count - 1; i >= 0; --i) {
    if (!live[i]) continue;
    for (int32_t a = 0; a < nodes[i].arity; ++a) {
      const Value& v = nodes[i].args[a];
      if (v.kind == Value::Computed) {
        live[v.index] = 1;
        last_use[v.index] = std::max(last_use[v.index], i);
      }
    }
  }

  // Operands are first recorded in three index spaces and flattened once their sizes are known.
  enum Space : int32_t { Scratch = 0, ConstantBuffer = 1, PlaneBuffer = 2 };
  struct Ref {
    Space space;
    int32_t index;
  };
  struct PendingStep {
    int32_t op;
    int32_t dst;
    int32_t arity;
    Ref args[3];
  };
  std::vector<PendingStep> pending;
  std::vector<int32_t> buffer_of(node_count, -1);
  std::vector<int32_t> holder;  // per scratch buffer: the node whose value it holds, or -1
  const auto constant_buffer = [&plan](float value) {
    for (size_t c = 0; c < plan.constants.size(); ++c) {
      if (std::memcmp(&plan.constants[c], &value, sizeof(float)) == 0) return static_cast<int32_t>(c);
    }
    plan.constants.push_back(value);
    return static_cast<int32_t>(plan.constants.size() - 1);
  };
  const auto plane_buffer = [&plan](int32_t slot) {
    const auto found = std::find(plan.plane_slots.begin(), plan.plane_slots.end(), slot);
    if (found != plan.plane_slots.end()) return static_cast<int32_t>(found - plan.plane_slots.begin());
    plan.plane_slots.push_back(slot);
    return static_cast<int32_t>(plan.plane_slots.size() - 1);
  };
  for (int32_t i = 0; i < node_count; ++i) {
    if (!live[i]) continue;
    PendingStep step{nodes[i].op, -1, nodes[i].arity, {}};
    for (int32_t a = 0; a < step.arity; ++a) {
      const Value& v = nodes[i].args[a];
      if (v.kind == Value::Computed) step.args[a] = Ref{Scratch, buffer_of[v.index]};
      else if (v.kind == Value::Constant) step.args[a] = Ref{ConstantBuffer, constant_buffer(v.constant)};
      else step.args[a] = Ref{PlaneBuffer, plane_buffer(v.index)};
    }
    // Lowest buffer whose value is dead before this step; the operands are still live here, so
    // the destination never aliases them.
    int32_t dst = -1;
    for (size_t b = 0; b < holder.size() && dst < 0; ++b) {
      if (holder[b] < 0 || last_use[holder[b]] < i) dst = static_cast<int32_t>(b);
    }
    if (dst < 0) {
      holder.push_back(-1);
      dst = static_cast<int32_t>(holder.size() - 1);
    }
    holder[dst] = i;
    buffer_of[i] = dst;
    step.dst = dst;
    pending.push_back(step);
  }

  plan.scratch_count = static_cast<int32_t>(holder.size());
  const int32_t constant_base = plan.scratch_count;
  const int32_t plane_base = constant_base + static_cast<int32_t>(plan.constants.size());
  for (const PendingStep& p : pending) {
    Step step{p.op, p.dst, {0, 0, 0}};
    for (int32_t a = 0; a < p.arity; ++a) {
      const int32_t base = p.args[a].space == Scratch ? 0 : p.args[a].space == ConstantBuffer ? constant_base : plane_base;
      step.args[a] = base + p.args[a].index;
    }
    plan.steps.push_back(step);
  }
  plan.result_buffer = buffer_of[plan.result.index];
  return plan;
}

// ---- block loops --------------------------------------------------------------------------------

template <class F>
KESTREL_ALGEBRA_INLINE void map1(float* __restrict d, const float* __restrict x, F f) {
  KESTREL_ALGEBRA_SIMD
  for (int j = 0; j < kBlock; ++j) d[j] = f(x[j]);
}

template <class F>
KESTREL_ALGEBRA_INLINE void map2(float* __restrict d, const float* __restrict a, const float* __restrict b, F f) {
  KESTREL_ALGEBRA_SIMD
  for (int j = 0; j < kBlock; ++j) d[j] = f(a[j], b[j]);
}

template <class F>
KESTREL_ALGEBRA_INLINE void map3(float* __restrict d, const float* __restrict x, const float* __restrict y,
                                 const float* __restrict z, F f) {
  KESTREL_ALGEBRA_SIMD
  for (int j = 0; j < kBlock; ++j) d[j] = f(x[j], y[j], z[j]);
}

KESTREL_ALGEBRA_CLONES void run_steps(const Step* steps, size_t count, float* const* table) {
  for (size_t s = 0; s < count; ++s) {
    const Step& st = steps[s];
    float* d = table[st.dst];
    const float* a = table[st.args[0]];
    const float* b = table[st.args[1]];
    const float* c = table[st.args[2]];
    switch (st.op) {
      case OP_ADD: map2(d, a, b, [](float x, float y) { return algebra_add(x, y); }); break;
      case OP_SUB: map2(d, a, b, [](float x, float y) { return algebra_sub(x, y); }); break;
      case OP_MUL: map2(d, a, b, [](float x, float y) { return algebra_mul(x, y); }); break;
      case OP_DIV: map2(d, a, b, [](float x, float y) { return algebra_div(x, y); }); break;
      case OP_GT: map2(d, a, b, [](float x, float y) { return algebra_gt(x, y); }); break;
      case OP_LT: map2(d, a, b, [](float x, float y) { return algebra_lt(x, y); }); break;
      case OP_GE: map2(d, a, b, [](float x, float y) { return algebra_ge(x, y); }); break;
      case OP_LE: map2(d, a, b, [](float x, float y) { return algebra_le(x, y); }); break;
      case OP_EQ: map2(d, a, b, [](float x, float y) { return algebra_eq(x, y); }); break;
      case OP_NE: map2(d, a, b, [](float x, float y) { return algebra_ne(x, y); }); break;
      case OP_AND: map2(d, a, b, [](float x, float y) { return algebra_and(x, y); }); break;
      case OP_OR: map2(d, a, b, [](float x, float y) { return algebra_or(x, y); }); break;
      case OP_MIN: map2(d, a, b, [](float x, float y) { return algebra_min(x, y); }); break;
      case OP_MAX: map2(d, a, b, [](float x, float y) { return algebra_max(x, y); }); break;
      case OP_NOT: map1(d, a, [](float x) { return algebra_not(x); }); break;
      case OP_SELECT: map3(d, a, b, c, [](float x, float y, float z) { return algebra_select(x, y, z); }); break;
      case OP_IN_RANGE: map3(d, a, b, c, [](float x, float y, float z) { return algebra_in_range(x, y, z); }); break;
      case OP_CLAMP: map3(d, a, b, c, [](float x, float y, float z) { return algebra_clamp(x, y, z); }); break;
      default: break;  // planning keeps only the opcodes above
    }
  }
}

KESTREL_ALGEBRA_CLONES void mask_row(float* __restrict row, const float* __restrict coverage, int32_t len) {
  KESTREL_ALGEBRA_SIMD
  for (int32_t j = 0; j < len; ++j) row[j] = mask_multiply(coverage[j], row[j]);
}

// A block's steps touch its planes in short bursts (one per step) and then compute from cache,
// which leaves the memory system idle between bursts; the hardware prefetcher does not look far
// enough ahead to cover that. Requesting the planes of a later block into L2 keeps the memory
// busy; on rasters far larger than the cache this is worth roughly a fifth of the run time.
constexpr uint64_t kPrefetchBlocks = 2;

inline void prefetch_block(const float* block) {
#if defined(__GNUC__) || defined(__clang__)
  const char* bytes = reinterpret_cast<const char*>(block);
  for (size_t offset = 0; offset < kBlock * sizeof(float); offset += 64) __builtin_prefetch(bytes + offset, 0, 2);
#else
  (void)block;
#endif
}

bool overlaps(const float* a, const float* b, uint64_t n) {
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  const uintptr_t bytes = static_cast<uintptr_t>(n) * sizeof(float);
  return pa < pb + bytes && pb < pa + bytes;
}

const float* plane_pointer(const float* const* bands, int32_t slot) {
  if (bands == nullptr) refuse("the program loads a band but the plane table is null");
  const float* plane = bands[slot];
  if (plane == nullptr) refuse("the plane of band slot " + std::to_string(slot) + " is null");
  return plane;
}

}  // namespace

void launch_raster_algebra(const Instruction* program, int32_t count, const float* const* bands, float* out,
                           uint64_t n, device::Stream /*stream*/) {
  if (n == 0) return;
  if (out == nullptr) refuse("out is null");
  if (count > 0 && program == nullptr) refuse("program is null");
  const FlushSubnormals flush;
  const Plan plan = make_plan(program, count);

  if (plan.empty) {
    std::fill(out, out + n, 0.0f);
    return;
  }
  if (plan.result.kind == Value::Constant) {
    std::fill(out, out + n, plan.result.constant);
    return;
  }
  if (plan.result.kind == Value::Plane) {
    const float* plane = plane_pointer(bands, plan.result.index);
    if (plane != out) std::memmove(out, plane, n * sizeof(float));
    return;
  }

  const size_t scratch = static_cast<size_t>(plan.scratch_count);
  const size_t constants = plan.constants.size();
  const size_t planes = plan.plane_slots.size();
  AlignedFloats storage((scratch + constants + planes) * kBlock);
  std::vector<float*> table(scratch + constants + planes);
  for (size_t i = 0; i < table.size(); ++i) table[i] = storage.data + i * kBlock;
  for (size_t c = 0; c < constants; ++c) std::fill(table[scratch + c], table[scratch + c] + kBlock, plan.constants[c]);
  float** const plane_entries = table.data() + scratch + constants;
  std::vector<float*> staging(plane_entries, plane_entries + planes);  // zero-padded copies for the last block

  std::vector<const float*> plane_data(planes);
  bool out_overlaps_input = false;
  for (size_t p = 0; p < planes; ++p) {
    plane_data[p] = plane_pointer(bands, plan.plane_slots[p]);
    out_overlaps_input = out_overlaps_input || overlaps(plane_data[p], out, n);
  }

  float* const result_scratch = table[plan.result_buffer];
  const uint64_t full_blocks = n / kBlock;
  for (uint64_t blk = 0; blk < full_blocks; ++blk) {
    const uint64_t base = blk * kBlock;
    for (size_t p = 0; p < planes; ++p) plane_entries[p] = const_cast<float*>(plane_data[p] + base);
    if (blk + kPrefetchBlocks < full_blocks) {
      for (size_t p = 0; p < planes; ++p) prefetch_block(plane_data[p] + base + kPrefetchBlocks * kBlock);
    }
    // Writing the result straight into out is only safe when no input plane lives there; an
    // exact alias (out == a plane) still works through the copy, because a block's inputs are
    // all read before its output is written.
    table[plan.result_buffer] = out_overlaps_input ? result_scratch : out + base;
    run_steps(plan.steps.data(), plan.steps.size(), table.data());
    if (out_overlaps_input) std::memcpy(out + base, result_scratch, kBlock * sizeof(float));
  }
  const uint64_t base = full_blocks * kBlock;
  const size_t tail = static_cast<size_t>(n - base);
  if (tail > 0) {
    for (size_t p = 0; p < planes; ++p) {
      std::memcpy(staging[p], plane_data[p] + base, tail * sizeof(float));
      std::fill(staging[p] + tail, staging[p] + kBlock, 0.0f);
      plane_entries[p] = staging[p];
    }
    table[plan.result_buffer] = result_scratch;
    run_steps(plan.steps.data(), plan.steps.size(), table.data());
    std::memcpy(out + base, result_scratch, tail * sizeof(float));
  }
}

void launch_apply_mask(float* data, uint64_t n, int32_t width, const GpuSpanRow* spans, device::Stream /*stream*/) {
  if (n == 0 || spans == nullptr) return;
  if (data == nullptr) throw std::invalid_argument("launch_apply_mask: data is null");
  if (width <= 0) throw std::invalid_argument("launch_apply_mask: width must be positive");
  const FlushSubnormals flush;
  AlignedFloats coverage(static_cast<size_t>(width));
  const uint64_t rows = (n + static_cast<uint64_t>(width) - 1) / static_cast<uint64_t>(width);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t start = r * static_cast<uint64_t>(width);
    const int32_t len = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(width), n - start));
    std::fill(coverage.data, coverage.data + len, 0.0f);
    const GpuSpanRow& row = spans[r];
    const int32_t span_count = std::clamp(row.count, 0, kMaxSpansPerRow);
    for (int32_t k = 0; k < span_count; ++k) {
      const int32_t first = std::max(row.spans[k].x_start, 0);
      const int32_t last = std::min(row.spans[k].x_end, len - 1);
      if (first <= last) std::fill(coverage.data + first, coverage.data + last + 1, 1.0f);
    }
    mask_row(data + start, coverage.data, len);
  }
}

}  // namespace kestrel::cpu
