// The band-algebra and mask kernels on the cpu backend, checked against scalar references written
// here from the kernel's rules (not from the shared math header).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrel/algebra/algebra.hpp"

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
// Set only when the SSE intrinsics header is available, because the floating-point mode test reads
// the SSE control and status register with _mm_getcsr.
#define TEST_HAS_MXCSR 1
#else
#define TEST_HAS_MXCSR 0
#endif

namespace kestrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// denorm_min times 1000 is still below FLT_MIN, so this value stays subnormal. It checks that
// subnormal inputs are read as zero.
const float kSubnormal = std::numeric_limits<float>::denorm_min() * 1000.0f;

// These helpers build the three instruction forms. A load names an index into the plane table, a
// constant carries its value with slot -1, and an operator carries neither.
Instruction L(int32_t slot) { return {OP_LOAD, 0.0f, slot}; }
Instruction C(float value) { return {OP_CONST, value, -1}; }
Instruction Op(int32_t op) { return {op, 0.0f, -1}; }

// Runs the cpu kernel over equally long planes.
std::vector<float> run(const std::vector<Instruction>& program, const std::vector<std::vector<float>>& planes, uint64_t n) {
  // Slot s of an OP_LOAD reads planes[s], so the table has to list the planes in slot order.
  std::vector<const float*> table;
  for (const auto& p : planes) table.push_back(p.data());
  // The output starts as -12345 rather than zero, so a pixel the kernel never writes shows up as a
  // mismatch instead of a plausible zero.
  std::vector<float> out(n, -12345.0f);
  cpu::launch_raster_algebra(program.data(), static_cast<int32_t>(program.size()), table.data(), out.data(), n, nullptr);
  return out;
}

// ---- scalar reference ---------------------------------------------------------------------------

// The kernel computes with subnormal inputs read as zero and flushes a result to zero when its
// exact value is below FLT_MIN in magnitude (x86 decides tininess before rounding: a result that
// rounds up to FLT_MIN is still flushed).
float flush(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x; }
// Flushing is decided from the exact double value, not the rounded float. For example, an exact
// value just under FLT_MIN that rounds up to FLT_MIN still returns a zero with the rounded sign.
// The product of two floats always fits exactly in a double.
float result(double exact, float rounded) { return std::fabs(exact) < FLT_MIN ? std::copysign(0.0f, rounded) : rounded; }

// Each arithmetic helper pairs the double-precision value, used to test tininess, with the float
// result the kernel would produce.
float add(float a, float b) { return result(static_cast<double>(a) + b, a + b); }
float sub(float a, float b) { return result(static_cast<double>(a) - b, a - b); }
float mul(float a, float b) { return result(static_cast<double>(a) * b, a * b); }

// Operands are flushed first and then combined by the kernel's rules. Comparisons give 1 or 0, AND
// is a product, OR is a maximum, NOT is 1 - x, and SELECT is a blend of two operands by the first.
float reference(int32_t op, const std::vector<float>& in) {
  std::vector<float> v;
  for (float x : in) v.push_back(flush(x));
  switch (op) {
    case OP_LOAD: case OP_CONST: return in[0];  // moved, not computed: nothing is flushed
    case OP_ADD: return add(v[0], v[1]);
    case OP_SUB: return sub(v[0], v[1]);
    case OP_MUL: return mul(v[0], v[1]);
    case OP_DIV: {
      // The 1e-6 offset is added with the same flushing rule. With v[1] = -1e-6 it cancels
      // exactly: 1 / (-1e-6 + 1e-6) gives +inf, and 0 divided by that zero gives NaN.
      const float divisor = add(v[1], 1e-6f);
      return result(static_cast<double>(v[0]) / divisor, v[0] / divisor);
    }
    case OP_GT: return v[0] > v[1] ? 1.0f : 0.0f;
    case OP_LT: return v[0] < v[1] ? 1.0f : 0.0f;
    case OP_GE: return v[0] >= v[1] ? 1.0f : 0.0f;
    case OP_LE: return v[0] <= v[1] ? 1.0f : 0.0f;
    case OP_EQ: return v[0] == v[1] ? 1.0f : 0.0f;
    case OP_NE: return v[0] != v[1] ? 1.0f : 0.0f;
    case OP_AND: return mul(v[0], v[1]);
    case OP_OR: return std::fmax(v[0], v[1]);
    case OP_NOT: return sub(1.0f, v[0]);
    case OP_SELECT: {
      // v[0] is the condition, v[1] the value kept when it is 1, and v[2] the value kept when it
      // is 0. The first product is fused into the sum with a single rounding. For example,
      // condition 1, v[1] = 2.5 and v[2] = -3 give other = -3 * 0 = -0, and fma(2.5, 1, -0) = 2.5.
      const float other = mul(v[2], sub(1.0f, v[0]));
      return result(static_cast<double>(v[1]) * v[0] + other, std::fma(v[1], v[0], other));
    }
    // Both bounds are inclusive. A NaN in any operand gives 0 because every comparison with NaN is
    // false.
    case OP_IN_RANGE: return (v[0] >= v[1] && v[0] <= v[2]) ? 1.0f : 0.0f;
    // v[1] is the lower bound and v[2] the upper bound. fmin and fmax return the non-NaN operand,
    // so a NaN value clamped to [0, 1] becomes fmin(NaN, 1) = 1 and then fmax(0, 1) = 1.
    case OP_CLAMP: return std::fmax(v[1], std::fmin(v[0], v[2]));
    case OP_MIN: return std::fmin(v[0], v[1]);
    case OP_MAX: return std::fmax(v[0], v[1]);
    // ADD_FAILURE is used because gtest's FAIL returns with no value and only works in void
    // functions, while this function still has to return a float.
    default: ADD_FAILURE() << "no reference for opcode " << op; return 0.0f;
  }
}

// Gives the number of operands the test generates for an opcode. LOAD and CONST count as one
// because the test pushes exactly one value for them.
int32_t arity(int32_t op) {
  switch (op) {
    case OP_LOAD: case OP_CONST: case OP_NOT: return 1;
    case OP_SELECT: case OP_IN_RANGE: case OP_CLAMP: return 3;
    default: return 2;
  }
}

// fminf/fmaxf leave the sign of a zero result open when comparing +0 with -0.
bool zero_sign_is_open(int32_t op) { return op == OP_OR || op == OP_MIN || op == OP_MAX || op == OP_CLAMP; }

// Any NaN matches any NaN, ignoring sign and payload. Otherwise the values must compare equal, and
// because +0 == -0, the sign bits are compared separately when requested.
bool same(float got, float want, bool check_zero_sign) {
  if (std::isnan(want)) return std::isnan(got);
  if (got != want) return false;
  return !check_zero_sign || std::signbit(got) == std::signbit(want);
}

// NaN, signed zeros, the divisor that cancels the 1e-6 offset, subnormals, overflow, infinities.
const std::vector<float> kInputs = {0.0f,  -0.0f,  1.0f,  -1.0f,  2.5f,       -3.0f,  0.5f,        1e-6f,   -1e-6f,
                                    3e38f, -3e38f, kInf,  -kInf,  kNaN,       kSubnormal, -kSubnormal, FLT_MIN, 1.5f};

// ---- every opcode -------------------------------------------------------------------------------

// Which operands come from constants rather than band planes.
enum OperandSource { kAllPlanes, kFirstConstant, kLastConstant, kAllConstants };

// Pairs an opcode with the choice of which operand positions become constants.
struct OpcodeCase {
  int32_t op;
  OperandSource source;
};

// names is indexed by opcode value, so this list has to follow the opcode numbering from Add
// through Max. sources is indexed by the OperandSource enumerator.
std::string opcode_case_name(const ::testing::TestParamInfo<OpcodeCase>& info) {
  static const char* names[] = {"Add", "Sub", "Mul",    "Div",     "Load",  "Const", "Gt",  "Lt",  "Ge",  "Le",
                                "Eq",  "Ne",  "And",    "Or",      "Not",   "Select", "InRange", "Clamp", "Min", "Max"};
  static const char* sources[] = {"Planes", "FirstConstant", "LastConstant", "Constants"};
  return std::string(names[info.param.op]) + "_" + sources[info.param.source];
}

// Lets gtest print the parameter as numbers in failure messages instead of raw bytes.
void PrintTo(const OpcodeCase& c, std::ostream* os) { *os << "opcode " << c.op << ", operand source " << c.source; }

class OpcodeTest : public ::testing::TestWithParam<OpcodeCase> {};

// Every combination of kInputs over the operands: constant operands are iterated across launches,
// plane operands across the pixels of one launch.
TEST_P(OpcodeTest, MatchesScalarReference) {
  // For example, OP_SELECT with kLastConstant has k = 3 and constants {false, false, true}. That
  // makes two planes of 18 * 18 = 324 pixels each, run over 18 launches.
  const int32_t op = GetParam().op;
  const int32_t k = arity(op);
  std::vector<bool> constant(k, false);
  // OP_CONST always takes its operand from a constant and OP_LOAD always from a plane, whatever
  // the source parameter says.
  if (op == OP_CONST) constant[0] = true;
  if (op != OP_LOAD && op != OP_CONST) {
    if (GetParam().source == kAllConstants) constant.assign(k, true);
    if (GetParam().source == kFirstConstant) constant[0] = true;
    if (GetParam().source == kLastConstant) constant[k - 1] = true;
  }
  int32_t constants = 0;
  for (bool c : constant) constants += c ? 1 : 0;
  const int32_t planes = k - constants;
  const size_t m = kInputs.size();
  uint64_t n = 1;
  for (int32_t p = 0; p < planes; ++p) n *= m;
  uint64_t launches = 1;
  for (int32_t c = 0; c < constants; ++c) launches *= m;

  int failures = 0;
  // The loop stops after ten failures so that a broken opcode does not flood the log with
  // thousands of messages.
  for (uint64_t launch = 0; launch < launches && failures < 10; ++launch) {
    std::vector<std::vector<float>> plane_data(planes, std::vector<float>(n));
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t rest = i;
      // The pixel index is read as base-m digits, with the last plane as the least significant
      // digit, so every combination of inputs appears exactly once. With m = 18 and two planes,
      // pixel 20 gets plane 1 = kInputs[2] = 1.0 and plane 0 = kInputs[1] = -0.
      for (int32_t p = planes - 1; p >= 0; --p, rest /= m) plane_data[p][i] = kInputs[rest % m];
    }
    std::vector<float> constant_values(constants);
    uint64_t rest = launch;
    // The launch index is decoded into constant values the same way, again with the last constant
    // as the least significant digit.
    for (int32_t c = constants - 1; c >= 0; --c, rest /= m) constant_values[c] = kInputs[rest % m];

    std::vector<Instruction> program;
    int32_t next_plane = 0, next_constant = 0;
    for (int32_t a = 0; a < k; ++a) {
      // Operands are pushed in argument order, each taking the next plane slot or the next
      // constant, so the stack holds them left to right when the operator runs.
      program.push_back(constant[a] ? C(constant_values[next_constant++]) : L(next_plane++));
    }
    // A LOAD or CONST program is only the push itself, and the pushed value is the result.
    if (op != OP_LOAD && op != OP_CONST) program.push_back(Op(op));

    const std::vector<float> out = run(program, plane_data, n);
    for (uint64_t i = 0; i < n && failures < 10; ++i) {
      std::vector<float> operands;
      next_plane = 0;
      next_constant = 0;
      for (int32_t a = 0; a < k; ++a) {
        // The operands are rebuilt in the same order as the program, so the reference sees exactly
        // what the kernel popped.
        operands.push_back(constant[a] ? constant_values[next_constant++] : plane_data[next_plane++][i]);
      }
      const float want = reference(op, operands);
      // Zero signs are compared only for opcodes whose reference does not rely on fmin or fmax.
      if (!same(out[i], want, !zero_sign_is_open(op))) {
        ++failures;
        std::string args;
        // to_string prints subnormals and other tiny values as zero, so the (-) marker keeps the
        // operand's sign visible in the message.
        for (float x : operands) args += std::to_string(x) + (std::signbit(x) ? "(-) " : " ");
        ADD_FAILURE() << "operands " << args << "gave " << out[i] << ", expected " << want;
      }
    }
  }
}

std::vector<OpcodeCase> all_opcode_cases() {
  std::vector<OpcodeCase> cases;
  // Walks the opcode values from OP_ADD to OP_MAX. LOAD and CONST get a single case because their
  // operand source is fixed in the test.
  for (int32_t op = OP_ADD; op <= OP_MAX; ++op) {
    if (op == OP_LOAD || op == OP_CONST) {
      cases.push_back({op, kAllPlanes});
      continue;
    }
    for (OperandSource s : {kAllPlanes, kFirstConstant, kLastConstant, kAllConstants}) {
      if (arity(op) == 1 && s == kLastConstant) continue;  // same operand as kFirstConstant
      cases.push_back({op, s});
    }
  }
  return cases;
}

// Test names come from opcode_case_name, for example Select_LastConstant.
INSTANTIATE_TEST_SUITE_P(Opcodes, OpcodeTest, ::testing::ValuesIn(all_opcode_cases()), opcode_case_name);

// ---- program shapes -----------------------------------------------------------------------------

std::vector<std::vector<float>> three_planes(uint64_t n) {
  // Plane 0 runs from 1 to 1000, plane 1 cycles through -4 to 8, and plane 2 grows in steps of
  // 0.25, so the three planes differ in sign and range.
  std::vector<std::vector<float>> planes(3, std::vector<float>(n));
  for (uint64_t i = 0; i < n; ++i) {
    planes[0][i] = static_cast<float>(i % 1000) + 1.0f;
    planes[1][i] = static_cast<float>((i * 7) % 13) - 4.0f;
    planes[2][i] = static_cast<float>(i) * 0.25f;
  }
  return planes;
}

class SizeTest : public ::testing::TestWithParam<uint64_t> {};

// Sizes around the 4-pixel groups of the device layout and the cpu's 1024-pixel blocks.
TEST_P(SizeTest, EveryPixelComputedNothingBeyond) {
  const uint64_t n = GetParam();
  const auto planes = three_planes(n);
  // (B1 - B2) / (B1 + B2) * 0.5 + B3
  const std::vector<Instruction> program = {L(0), L(1), Op(OP_SUB), L(0), L(1), Op(OP_ADD), Op(OP_DIV),
                                            C(0.5f), Op(OP_MUL), L(2), Op(OP_ADD)};
  const float* table[] = {planes[0].data(), planes[1].data(), planes[2].data()};
  // The extra element out[n] must still hold -7 after the call, which shows nothing was written
  // past the end.
  std::vector<float> out(n + 1, -7.0f);  // out[n] guards against a write past the end
  cpu::launch_raster_algebra(program.data(), static_cast<int32_t>(program.size()), table, out.data(), n, nullptr);
  for (uint64_t i = 0; i < n; ++i) {
    const float a = planes[0][i], b = planes[1][i], c = planes[2][i];
    // The expected value uses float operations in the kernel's order, including the 1e-6 offset on
    // the divisor. Because ASSERT_EQ needs bit-identical results, any reordering or fusing in the
    // kernel would fail here.
    const float want = (a - b) / ((a + b) + 1e-6f) * 0.5f + c;
    ASSERT_EQ(out[i], want) << "pixel " << i;
  }
  EXPECT_EQ(out[n], -7.0f);
}

// 0 is empty; 1 and 3 are shorter than one 4-pixel group; 4 and 5 sit at that group's edge; 1023,
// 1024 and 1025 sit at a block edge; 2049 is two blocks plus one; 1000003 is a large odd size.
INSTANTIATE_TEST_SUITE_P(Sizes, SizeTest, ::testing::Values(0, 1, 3, 4, 5, 1023, 1024, 1025, 2049, 1000003));

TEST(AlgebraKernel, EmptyProgramWritesZeros) {
  // 1030 pixels is more than one 1024-pixel block, so a partial second block is checked too.
  const std::vector<float> plane(1030, 3.0f);
  const float* table[] = {plane.data()};
  const Instruction unused = L(0);
  // A zero or negative instruction count runs as an empty program, and every pixel must become +0
  // rather than stay NaN.
  for (int32_t count : {0, -1}) {
    std::vector<float> out(plane.size(), kNaN);
    cpu::launch_raster_algebra(&unused, count, table, out.data(), out.size(), nullptr);
    for (float v : out) ASSERT_TRUE(v == 0.0f && !std::signbit(v)) << "count " << count << " left " << v;
  }
  std::vector<float> out(5, kNaN);
  // A null program and a null plane table are accepted when the count is zero.
  cpu::launch_raster_algebra(nullptr, 0, nullptr, out.data(), out.size(), nullptr);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

// expected maps the three band values of a pixel to the value the program should leave there.
struct ShapeCase {
  const char* name;
  std::vector<Instruction> program;
  float (*expected)(float b1, float b2, float b3);
};

// Fills all kAlgebraStackDepth entries with loads, then adds them together.
std::vector<Instruction> full_stack_sum() {
  std::vector<Instruction> program;
  // Entry e loads band e % 3, so the three bands cycle up the stack.
  for (int e = 0; e < kAlgebraStackDepth; ++e) program.push_back(L(e % 3));
  for (int e = 1; e < kAlgebraStackDepth; ++e) program.push_back(Op(OP_ADD));
  return program;
}

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ProgramShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// The shapes show that entries left above the bottom of the stack are discarded, and that the
// bottom entry is written out.
TEST_P(ProgramShapeTest, ResultIsTheBottomEntry) {
  const uint64_t n = 2500;
  const auto planes = three_planes(n);
  // 2500 pixels cross two 1024-pixel block boundaries.
  const auto out = run(GetParam().program, planes, n);
  for (uint64_t i = 0; i < n; ++i) {
    ASSERT_EQ(out[i], GetParam().expected(planes[0][i], planes[1][i], planes[2][i])) << "pixel " << i;
  }
}

// UnknownOpcodesIgnored shows that opcodes 42 and -3 neither pop nor push. ConstantsOnly works out
// as 2 * 3 - 1 = 5 on every pixel.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ProgramShapeTest,
    ::testing::Values(
        ShapeCase{"TwoLoads", {L(0), L(1)}, [](float a, float, float) { return a; }},
        ShapeCase{"SumAboveBottom", {L(0), L(1), L(2), Op(OP_ADD)}, [](float a, float, float) { return a; }},
        ShapeCase{"ConstantBelowBand", {C(7.0f), L(0)}, [](float, float, float) { return 7.0f; }},
        ShapeCase{"BandBelowConstant", {L(1), C(7.0f)}, [](float, float b, float) { return b; }},
        ShapeCase{"TwoResultsKeepsFirst", {L(0), L(1), Op(OP_ADD), L(2), L(0), Op(OP_MUL)},
                  [](float a, float b, float) { return a + b; }},
        ShapeCase{"UnknownOpcodesIgnored", {L(0), Op(42), L(1), Op(-3), Op(OP_SUB)},
                  [](float a, float b, float) { return a - b; }},
        ShapeCase{"ConstantsOnly", {C(2.0f), C(3.0f), Op(OP_MUL), C(1.0f), Op(OP_SUB)},
                  [](float, float, float) { return 5.0f; }},
        ShapeCase{"SameBandTwice", {L(2), L(2), Op(OP_MUL)}, [](float, float, float c) { return c * c; }},
        ShapeCase{"DoubleNot", {L(0), Op(OP_NOT), Op(OP_NOT)}, [](float a, float, float) { return 1.0f - (1.0f - a); }},
        ShapeCase{"FullStack", full_stack_sum(),
                  [](float a, float b, float c) {
                    // Entry e holds band e % 3; the sum folds from the top: e0 + (e1 + (... + e23)).
                    const float v[3] = {a, b, c};
                    // Entry 23 holds band 23 % 3 = 2, and the sum adds downward from there. This
                    // repeats the kernel's float addition order, so the exact comparison holds.
                    float sum = v[(kAlgebraStackDepth - 1) % 3];
                    for (int e = kAlgebraStackDepth - 2; e >= 0; --e) sum = v[e % 3] + sum;
                    return sum;
                  }}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(AlgebraKernel, NdviOnRandomDataMatchesDoublePrecision) {
  // 2^20 + 7 pixels is not a multiple of the block size, so the last block is a partial one.
  const uint64_t n = (1u << 20) + 7;
  // A fixed seed makes the random planes the same on every run.
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<float> reflectance(0.0f, 10000.0f);
  std::vector<std::vector<float>> planes(2, std::vector<float>(n));
  for (uint64_t i = 0; i < n; ++i) {
    // Pixels that are zero in both bands give 0 / (0 + 1e-6) = 0 rather than NaN.
    planes[0][i] = (i % 997 == 0) ? 0.0f : reflectance(rng);  // B4; some pixels dark in both bands
    planes[1][i] = (i % 997 == 0) ? 0.0f : reflectance(rng);  // B3
  }
  const std::vector<Instruction> ndvi = {L(0), L(1), Op(OP_SUB), L(0), L(1), Op(OP_ADD), Op(OP_DIV)};
  const auto out = run(ndvi, planes, n);
  for (uint64_t i = 0; i < n; ++i) {
    const double nir = planes[0][i], red = planes[1][i];
    const double want = (nir - red) / (nir + red + 1e-6);
    // The tolerance allows a few float roundings relative to the result. The 1e-30 floor keeps the
    // tolerance positive when the expected value is zero.
    ASSERT_NEAR(out[i], want, 3.0 * FLT_EPSILON * std::fabs(want) + 1e-30) << "pixel " << i;
  }
}

TEST(AlgebraKernel, OutputMayAliasAnInputPlane) {
  const uint64_t n = 3000;
  const auto planes = three_planes(n);
  const std::vector<Instruction> program = {L(0), L(1), Op(OP_SUB), L(0), L(1), Op(OP_ADD), Op(OP_DIV), L(2), Op(OP_MUL)};
  // The reference comes from a run that writes into a separate output buffer.
  const auto expected = run(program, planes, n);
  for (int aliased = 0; aliased < 3; ++aliased) {
    // Each round takes a fresh copy, so in-place writes from an earlier round cannot change the
    // inputs of the next one.
    auto inplace = planes;
    const float* table[] = {inplace[0].data(), inplace[1].data(), inplace[2].data()};
    // The output is the same buffer as one input plane. The test passes only if each pixel's
    // inputs are read before that pixel's result is stored.
    cpu::launch_raster_algebra(program.data(), static_cast<int32_t>(program.size()), table, inplace[aliased].data(), n,
                               nullptr);
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(inplace[aliased][i], expected[i]) << "plane " << aliased << " pixel " << i;
  }
}

TEST(AlgebraKernel, RefusesProgramsThatBreakTheStack) {
  const std::vector<float> plane(8, 1.0f);
  const float* table[] = {plane.data()};
  std::vector<float> out(8);
  // The ADD has only one entry below it. The 25 loads exceed the 24 entries that FullStack fills.
  const std::vector<Instruction> underflow = {L(0), Op(OP_ADD)};
  const std::vector<Instruction> overflow(25, L(0));
  EXPECT_THROW(cpu::launch_raster_algebra(underflow.data(), 2, table, out.data(), 8, nullptr), std::invalid_argument);
  EXPECT_THROW(cpu::launch_raster_algebra(overflow.data(), 25, table, out.data(), 8, nullptr), std::invalid_argument);
}

#if TEST_HAS_MXCSR
TEST(AlgebraKernel, RestoresTheCallersFloatingPointMode) {
  // The register is saved before the call. The kernel runs with subnormals treated as zero, as
  // out[0] shows, and the register must read the same afterwards.
  const unsigned before = _mm_getcsr();
  std::vector<std::vector<float>> planes = {{kSubnormal, 1.0f, 2.0f}};
  const auto out = run({L(0), C(2.0f), Op(OP_MUL)}, planes, 3);
  EXPECT_EQ(out[0], 0.0f);  // flushed inside the call
  EXPECT_EQ(_mm_getcsr(), before);
  // Back in the caller, doubling the subnormal gives a nonzero subnormal again.
  EXPECT_NE(kSubnormal * 2.0f, 0.0f);  // and gradual underflow is back for the caller
}
#endif

// ---- dispatcher (active backend: cpu on a machine without a device) -----------------------------

TEST(AlgebraDispatch, ChecksArgumentsAndRunsTheActiveBackend) {
  // The planes are host memory, so they can only be passed to the cpu backend.
  if (device::active_backend() != device::Backend::Cpu) GTEST_SKIP() << "host pointers need the cpu backend";
  const auto planes = three_planes(100);
  const float* table[] = {planes[0].data(), planes[1].data()};
  const std::vector<Instruction> program = {L(0), L(1), Op(OP_SUB)};
  std::vector<float> out(100);
  // The instruction count is 3 and the table holds slots 0 and 1, which covers both loads.
  launch_raster_algebra(program.data(), 3, table, out.data(), 100, nullptr);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], planes[0][i] - planes[1][i]);

  // A null output or a null program is refused when pixels are requested. With zero pixels, every
  // pointer may be null.
  EXPECT_THROW(launch_raster_algebra(program.data(), 3, table, nullptr, 100, nullptr), std::invalid_argument);
  EXPECT_THROW(launch_raster_algebra(nullptr, 3, table, out.data(), 100, nullptr), std::invalid_argument);
  EXPECT_NO_THROW(launch_raster_algebra(nullptr, 3, nullptr, nullptr, 0, nullptr));

  // The row is zero-initialized. A width of 0 and a null data pointer are each refused by the mask
  // dispatcher.
  GpuSpanRow row{};
  EXPECT_THROW(launch_apply_mask(out.data(), 100, 0, &row, nullptr), std::invalid_argument);
  EXPECT_THROW(launch_apply_mask(nullptr, 100, 10, &row, nullptr), std::invalid_argument);
}

// ---- polygon mask -------------------------------------------------------------------------------

// Outside a span the kernel multiplies by zero: NaN and infinities become NaN, negatives -0.
float masked_outside(float v) {
  // Multiplying by +0 turns NaN and infinities into NaN, and gives each finite value a zero with
  // that value's sign.
  if (std::isnan(v) || std::isinf(v)) return kNaN;
  return std::signbit(v) ? -0.0f : 0.0f;
}

// Both ends of a span are inclusive. A span with start greater than end matches nothing, and the
// order or overlap of spans does not matter.
bool inside_spans(const GpuSpanRow& row, int32_t col) {
  for (int32_t k = 0; k < row.count; ++k) {
    if (col >= row.spans[k].x_start && col <= row.spans[k].x_end) return true;
  }
  return false;
}

std::unique_ptr<GpuSpanRow[]> make_rows(const std::vector<std::vector<ColumnSpan>>& rows) {
  // The trailing () value-initializes the rows, so counts and unused spans start at zero.
  std::unique_ptr<GpuSpanRow[]> out(new GpuSpanRow[rows.size()]());
  for (size_t r = 0; r < rows.size(); ++r) {
    out[r].count = static_cast<int32_t>(rows[r].size());
    for (size_t k = 0; k < rows[r].size(); ++k) out[r].spans[k] = rows[r][k];
  }
  return out;
}

TEST(ApplyMask, KeepsInsideAndZeroesOutsideByMultiplying) {
  const int32_t width = 7;
  // With a width of 7, rows 0 to 2 are full (21 pixels) and row 3 has 4 pixels.
  const uint64_t n = 25;  // three full rows and a partial one
  const auto rows = make_rows({
      {{1, 2}, {4, 4}},          // two spans
      {},                        // nothing inside
      {{5, 100}, {-3, 0}},       // spans running past both edges
      {{3, 5}, {2, 4}, {4, 2}},  // unsorted, overlapping, and one empty span; row is 4 pixels long
  });
  // These nine values cycle over the pixels and include NaN of both signs, infinities and signed
  // zeros.
  const float values[] = {2.5f, -1.5f, kNaN, -kInf, kInf, 0.0f, -0.0f, 7.0f, -kNaN};
  std::vector<float> data(n);
  for (uint64_t i = 0; i < n; ++i) data[i] = values[i % 9];
  data[4] = kSubnormal;  // inside (row 0, column 4): flushed like any arithmetic result
  const std::vector<float> before = data;

  cpu::launch_apply_mask(data.data(), n, width, rows.get(), nullptr);

  int inside_count = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t row = static_cast<int32_t>(i / width), col = static_cast<int32_t>(i % width);
    const bool inside = inside_spans(rows[row], col);
    inside_count += inside ? 1 : 0;
    float want = inside ? before[i] : masked_outside(before[i]);
    // The subnormal inside the span comes out as +0 instead of its original value.
    if (i == 4) want = 0.0f;
    EXPECT_TRUE(same(data[i], want, true)) << "pixel " << i << " (row " << row << ", col " << col << ") "
                                           << before[i] << " -> " << data[i];
  }
  // Row 0 keeps columns 1, 2 and 4. Row 2 keeps columns 5 and 6 (the span clipped to the width)
  // plus column 0. Row 3 keeps columns 2 and 3, since the span {4, 2} is empty.
  EXPECT_EQ(inside_count, 3 + 0 + 3 + 2);
}

TEST(ApplyMask, RowWithTheMaximumNumberOfSpans) {
  const int32_t width = 4100;
  std::vector<std::vector<ColumnSpan>> spans(2);
  // The spans cover columns 4k and 4k+1. Pixels outside them are -1 multiplied by zero, which
  // gives -0.
  for (int32_t k = 0; k < kMaxSpansPerRow; ++k) spans[0].push_back({4 * k, 4 * k + 1});
  spans[1].push_back({0, width - 1});
  const auto rows = make_rows(spans);
  std::vector<float> data(2 * width, -1.0f);
  cpu::launch_apply_mask(data.data(), data.size(), width, rows.get(), nullptr);
  for (int32_t col = 0; col < width; ++col) {
    const bool inside = col < 4 * kMaxSpansPerRow && col % 4 < 2;  // the last span, [4092, 4093], counts too
    ASSERT_TRUE(same(data[col], inside ? -1.0f : -0.0f, true)) << "column " << col;
    // Row 1 has one span covering the whole width, so all of its pixels keep -1.
    ASSERT_EQ(data[width + col], -1.0f) << "second row, column " << col;
  }
}

TEST(ApplyMask, NothingHappensWithoutSpansOrPixels) {
  std::vector<float> data = {1.0f, -2.0f, kNaN};
  const auto rows = make_rows({{}});
  // Neither a null row table nor a zero pixel count may touch the data.
  cpu::launch_apply_mask(data.data(), 3, 3, nullptr, nullptr);
  cpu::launch_apply_mask(data.data(), 0, 3, rows.get(), nullptr);
  EXPECT_EQ(data[0], 1.0f);
  EXPECT_EQ(data[1], -2.0f);
  EXPECT_TRUE(std::isnan(data[2]));
}

}  // namespace
}  // namespace kestrel
