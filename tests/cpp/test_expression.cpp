// The band-algebra expression compiler: tokens, postfix programs, band lists, errors.
#include <gtest/gtest.h>

#include <clocale>
#include <ostream>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrel/algebra/expression.hpp"

namespace kestrel {
namespace {

// ---- tokenizer ----------------------------------------------------------------------------------

struct TokenCase {
  // expression is the input text and tokens is the exact token list expected back.
  const char* name;
  std::string expression;
  std::vector<std::string> tokens;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenizeTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeTest, SplitsAndMerges) {
  // Compared as whole vectors, so the order and count of tokens matter as well as their text.
  EXPECT_EQ(tokenize_expression(GetParam().expression), GetParam().tokens);
}

// Whitespace separates tokens and operators stand alone. A comparison pair merges even across
// whitespace, but only the first two characters of === merge. Reversed pairs such as =< stay
// split, and an exponent sign splits a number. Any other byte stays inside the token it follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizeTest,
    ::testing::Values(
        TokenCase{"Empty", "", {}},
        TokenCase{"OnlyWhitespace", " \t\n\v\f\r", {}},
        TokenCase{"OperatorsSplitWithoutSpaces", "(B4-B3)/(B4+B3)", {"(", "B4", "-", "B3", ")", "/", "(", "B4", "+", "B3", ")"}},
        TokenCase{"EveryWhitespaceByteSeparates", "B1\t*\n0.5\v+\fB2\rB3 B4", {"B1", "*", "0.5", "+", "B2", "B3", "B4"}},
        TokenCase{"ComparisonsMergeAcrossWhitespace", "B1 > = B2 <= B3 ! = B4 == B5", {"B1", ">=", "B2", "<=", "B3", "!=", "B4", "==", "B5"}},
        TokenCase{"TripleEqualsMergesOnlyTheFirstPair", "B1===B2", {"B1", "==", "=", "B2"}},
        TokenCase{"LessThanThenDoubleEquals", "B1<==B2", {"B1", "<=", "=", "B2"}},
        TokenCase{"ReversedPairsStaySplit", "B1=<B2=>B3=!B4", {"B1", "=", "<", "B2", "=", ">", "B3", "=", "!", "B4"}},
        TokenCase{"LoneBangAndEquals", "!B1 = B2", {"!", "B1", "=", "B2"}},
        TokenCase{"ExponentSignIsAnOperator", "1e-5", {"1e", "-", "5"}},
        TokenCase{"CommasAndIdentifiers", "max(B1,ndvi)", {"max", "(", "B1", ",", "ndvi", ")"}},
        TokenCase{"OtherBytesJoinTheToken", "B1\xc3\xa9_x.y", {"B1\xc3\xa9_x.y"}}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

// ---- compiler -----------------------------------------------------------------------------------

Instruction L(int32_t slot) { return {OP_LOAD, 0.0f, slot}; }
Instruction C(float value) { return {OP_CONST, value, -1}; }
// Takes the Opcode enum, whereas the hand-built unknown-opcode instructions below use raw
// integers.
Instruction Op(Opcode op) { return {op, 0.0f, -1}; }

// Constants are compared with memcmp, so +0 and -0 differ and NaN payloads are compared bit for
// bit, unlike with ==.
bool same_program(const std::vector<Instruction>& a, const std::vector<Instruction>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].opcode != b[i].opcode || a[i].band_slot != b[i].band_slot ||
        std::memcmp(&a[i].constant, &b[i].constant, sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

std::string describe(const std::vector<Instruction>& program) {
  std::string text;
  for (const Instruction& ins : program) {
    text += "{" + std::to_string(ins.opcode) + "," + std::to_string(ins.constant) + "," + std::to_string(ins.band_slot) + "} ";
  }
  return text;
}

// Entry s of bands is the zero-based band number that load slot s reads, for example B4 gives 3.
struct CompileCase {
  const char* name;
  std::string expression;
  std::vector<Instruction> program;
  std::vector<int32_t> bands;
};

void PrintTo(const CompileCase& c, std::ostream* os) { *os << c.name; }

class CompileTest : public ::testing::TestWithParam<CompileCase> {};

TEST_P(CompileTest, EmitsPostfixProgramAndBandList) {
  std::vector<int32_t> bands;
  const std::vector<Instruction> program = compile_expression(GetParam().expression, bands);
  EXPECT_TRUE(same_program(program, GetParam().program))
      << "got      " << describe(program) << "\nexpected " << describe(GetParam().program);
  EXPECT_EQ(bands, GetParam().bands);
}

// Ndvi gives B4 slot 0 and B3 slot 1. Commas, function names, a lone ! or =, and lower-case
// identifiers are dropped without an error, and unmatched parentheses are tolerated.
INSTANTIATE_TEST_SUITE_P(
    Examples, CompileTest,
    ::testing::Values(
        CompileCase{"Ndvi", "(B4 - B3) / (B4 + B3)", {L(0), L(1), Op(OP_SUB), L(0), L(1), Op(OP_ADD), Op(OP_DIV)}, {3, 2}},
        CompileCase{"MulBeforeAdd", "B1 + 2 * B2", {L(0), C(2.0f), L(1), Op(OP_MUL), Op(OP_ADD)}, {0, 1}},
        CompileCase{"ScaleFactor", "B2 * 0.0001", {L(0), C(0.0001f), Op(OP_MUL)}, {1}},
        CompileCase{"TwoValuesNoOperator", "B1 B2", {L(0), L(1)}, {0, 1}},
        CompileCase{"RepeatedBandSharesSlot", "B3 + B3", {L(0), L(0), Op(OP_ADD)}, {2}},
        CompileCase{"Empty", "", {}, {}},
        // Lower-case b1 is not a band: only the literal and the operator remain.
        CompileCase{"LowerCaseBandSkipped", "b1 + 1", {C(1.0f), Op(OP_ADD)}, {}},
        CompileCase{"CommaSkipped", "B1,B2", {L(0), L(1)}, {0, 1}},
        CompileCase{"FunctionNameSkipped", "max(B1, B2)", {L(0), L(1)}, {0, 1}},
        CompileCase{"LoneBangAndEqualsSkipped", "B1 ! B2 = B3", {L(0), L(1), L(2)}, {0, 1, 2}},
        CompileCase{"IdentifierSkipped", "ndvi * B1", {L(0), Op(OP_MUL)}, {0}},
        CompileCase{"ExtraOpenParenthesis", "((B1 + B2)", {L(0), L(1), Op(OP_ADD)}, {0, 1}},
        CompileCase{"ExtraCloseParenthesis", "B1 + B2)", {L(0), L(1), Op(OP_ADD)}, {0, 1}},
        CompileCase{"CloseParenthesisFirst", ") B1 * B2", {L(0), L(1), Op(OP_MUL)}, {0, 1}}),
    [](const ::testing::TestParamInfo<CompileCase>& info) { return std::string(info.param.name); });

// Comparisons bind more loosely than + and -, which bind more loosely than * and /. Operators of
// the same level apply left to right, and a closed group no longer blocks pending operators.
INSTANTIATE_TEST_SUITE_P(
    Precedence, CompileTest,
    ::testing::Values(
        CompileCase{"ComparisonAfterSums", "B1 + 1 > B2 * 2",
                    {L(0), C(1.0f), Op(OP_ADD), L(1), C(2.0f), Op(OP_MUL), Op(OP_GT)}, {0, 1}},
        CompileCase{"ComparisonBeforeSumOnRight", "B1 <= 2 - B2", {L(0), C(2.0f), L(1), Op(OP_SUB), Op(OP_LE)}, {0, 1}},
        CompileCase{"SubtractionLeftAssociative", "B1 - B2 - B3", {L(0), L(1), Op(OP_SUB), L(2), Op(OP_SUB)}, {0, 1, 2}},
        CompileCase{"DivisionLeftAssociative", "B1 / B2 * B3", {L(0), L(1), Op(OP_DIV), L(2), Op(OP_MUL)}, {0, 1, 2}},
        CompileCase{"ComparisonsLeftAssociative", "B1 < B2 == B3 != B1",
                    {L(0), L(1), Op(OP_LT), L(2), Op(OP_EQ), L(0), Op(OP_NE)}, {0, 1, 2}},
        CompileCase{"ParenthesesOverride", "B1 - (B2 - B3)", {L(0), L(1), L(2), Op(OP_SUB), Op(OP_SUB)}, {0, 1, 2}},
        CompileCase{"ParenthesisedSumTimes", "(B1 + B2) * B3", {L(0), L(1), Op(OP_ADD), L(2), Op(OP_MUL)}, {0, 1, 2}},
        CompileCase{"ClosedGroupNoLongerShieldsTheStack", "B1 * (B2 - B3) + B4",
                    {L(0), L(1), L(2), Op(OP_SUB), Op(OP_MUL), L(3), Op(OP_ADD)}, {0, 1, 2, 3}},
        CompileCase{"SplitGreaterEqual", "B1 > = B2", {L(0), L(1), Op(OP_GE)}, {0, 1}},
        CompileCase{"GreaterLess", "B1 > B2 < B3", {L(0), L(1), Op(OP_GT), L(2), Op(OP_LT)}, {0, 1, 2}}),
    [](const ::testing::TestParamInfo<CompileCase>& info) { return std::string(info.param.name); });

// After B, the leading digits are read as an integer and one is subtracted, and trailing
// characters are ignored. A literal is its longest numeric prefix, and hexadecimal floats are
// accepted, so 0x1p3 is 8.
INSTANTIATE_TEST_SUITE_P(
    Operands, CompileTest,
    ::testing::Values(
        CompileCase{"BandTrailingCharactersIgnored", "B12x", {L(0)}, {11}},
        CompileCase{"BandLeadingZeros", "B007", {L(0)}, {6}},
        CompileCase{"LargestBandNumber", "B2147483647", {L(0)}, {2147483646}},
        CompileCase{"LoneBIsNotABand", "B + B1", {L(0), Op(OP_ADD)}, {0}},
        CompileCase{"LeadingDot", ".5", {C(0.5f)}, {}},
        CompileCase{"TrailingDot", "2.", {C(2.0f)}, {}},
        CompileCase{"Exponent", "1.5e2", {C(150.0f)}, {}},
        CompileCase{"LongestNumericPrefix", "1.5.3", {C(1.5f)}, {}},
        CompileCase{"DanglingExponent", "3e", {C(3.0f)}, {}},
        CompileCase{"HexadecimalFloat", "0x1p3", {C(8.0f)}, {}}),
    [](const ::testing::TestParamInfo<CompileCase>& info) { return std::string(info.param.name); });

// The band list is shared between compilations. B2 takes slot 0 in the first one, and B1 is
// appended as slot 1 in the second.
TEST(CompileExpression, SharedBandListKeepsEarlierSlots) {
  std::vector<int32_t> bands;
  const auto first = compile_expression("B2", bands);
  const auto second = compile_expression("B1 * 2", bands);
  EXPECT_TRUE(same_program(first, {L(0)}));
  EXPECT_TRUE(same_program(second, {L(1), C(2.0f), Op(OP_MUL)})) << describe(second);
  EXPECT_EQ(bands, (std::vector<int32_t>{1, 0}));
}

TEST(CompileExpression, LiteralsIgnoreTheProcessLocale) {
  // Each candidate uses a comma as its decimal separator. The test is skipped if none of them can
  // be set.
  const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"};
  // The name is copied into a std::string because the pointer setlocale returns may be overwritten
  // by the next setlocale call.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  const char* chosen = nullptr;
  for (const char* name : candidates) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
  std::vector<int32_t> bands;
  const auto program = compile_expression("0.25", bands);
  // The process locale is restored before checking, so other tests keep running under the previous
  // one.
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_TRUE(same_program(program, {C(0.25f)})) << "under " << chosen << ": " << describe(program);
}

// ---- compile errors -----------------------------------------------------------------------------

template <class Exception>
std::string compile_error(const std::string& expression) {
  // Returns what() of an exception of the expected type. Exceptions of any other type propagate
  // and fail the test, and no exception returns the marker text.
  std::vector<int32_t> bands;
  try {
    compile_expression(expression, bands);
  } catch (const Exception& e) {
    return e.what();
  }
  return "<no exception of the expected type>";
}

TEST(CompileExpression, BandNumberBeyondInt32IsOutOfRange) {
  // The expected texts are the messages std::stoi and std::stof throw. The first value is one
  // above the largest int32.
  EXPECT_EQ(compile_error<std::out_of_range>("B2147483648"), "stoi argument out of range");
  EXPECT_EQ(compile_error<std::out_of_range>("B1 + B99999999999999999999"), "stoi argument out of range");
}

TEST(CompileExpression, LiteralWithoutNumericPrefixIsInvalid) {
  // Neither . nor .e5 has a digit to start a number, so no numeric prefix can be read.
  EXPECT_EQ(compile_error<std::invalid_argument>("."), "invalid stof argument");
  EXPECT_EQ(compile_error<std::invalid_argument>("B1 * .e5"), "invalid stof argument");
}

TEST(CompileExpression, LiteralBeyondFloatIsOutOfRange) {
  // Both literals are larger than the largest finite float, about 3.4e38.
  EXPECT_EQ(compile_error<std::out_of_range>("1e39"), "stof argument out of range");
  EXPECT_EQ(compile_error<std::out_of_range>("B1 * 3.5e38"), "stof argument out of range");
}

// ---- validation ---------------------------------------------------------------------------------

// "B1+(B1+(...(B1)...))" with `bands` references keeps every load on the stack at once.
std::string right_nested_sum(int bands) {
  // right_nested_sum(3) is "B1+(B1+(B1))", which pushes three loads before the first add runs.
  std::string text;
  for (int i = 1; i < bands; ++i) text += "B1+(";
  text += "B1";
  text += std::string(bands - 1, ')');
  return text;
}

struct RefusedCase {
  const char* name;
  std::string expression;
  std::string reason;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ValidateRefusesTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ValidateRefusesTest, NamesTheProblem) {
  std::vector<int32_t> bands;
  // The source text is passed to validate_program only so that it appears in the message.
  const auto program = compile_expression(GetParam().expression, bands);
  try {
    validate_program(GetParam().expression, program);
    FAIL() << "accepted " << describe(program);
  } catch (const std::runtime_error& e) {
    // The message is always "Invalid algebra expression '<text>': " followed by the reason.
    EXPECT_EQ(std::string(e.what()), "Invalid algebra expression '" + GetParam().expression + "': " + GetParam().reason);
  }
}

// -B1 compiles to a load followed by a one-operand subtraction. In b1 > 1, b1 is dropped, so only
// the constant sits under '>'. TooDeep needs one stack entry more than the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateRefusesTest,
    ::testing::Values(
        RefusedCase{"UnaryMinus", "-B1", "operator '-' is missing an operand"},
        // "*" is emitted when "-" arrives, before the 2 it would have needed.
        RefusedCase{"NegativeLiteral", "B1 * -2", "operator '*' is missing an operand"},
        RefusedCase{"TrailingOperator", "B1 +", "operator '+' is missing an operand"},
        RefusedCase{"LowerCaseBand", "b1 > 1", "operator '>' is missing an operand"},
        RefusedCase{"TooDeep", right_nested_sum(25), "it needs 25 stack entries, the limit is 24"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(ValidateProgram, AcceptsRunnablePrograms) {
  // The empty program, leftover values, and a nested sum exactly at the 24-entry limit are all
  // accepted.
  for (const std::string& expression : {std::string(""), std::string("B1 B2"), std::string("(B4 - B3) / (B4 + B3)"),
                                       right_nested_sum(24)}) {
    std::vector<int32_t> bands;
    const auto program = compile_expression(expression, bands);
    EXPECT_NO_THROW(validate_program(expression, program)) << expression;
  }
}

TEST(ValidateProgram, CountsOperandsOfEveryOpcode) {
  // Hand-built programs for the opcodes the parser never emits.
  const std::vector<Instruction> select_short = {L(0), L(1), Op(OP_SELECT)};
  // NOT on an empty stack has no operand, while SELECT above gets only two of its three operands.
  const std::vector<Instruction> not_empty = {Op(OP_NOT)};
  // CLAMP pops three operands and pushes one, so the NOT that follows has an operand.
  const std::vector<Instruction> clamp_ok = {L(0), C(0.0f), C(1.0f), Op(OP_CLAMP), Op(OP_NOT)};
  // Validation skips the unknown opcode 42 without popping, so the MAX that follows still finds
  // two operands.
  const std::vector<Instruction> unknown_opcode = {L(0), Instruction{42, 0.0f, -1}, L(1), Op(OP_MAX)};
  EXPECT_THROW(validate_program("x", select_short), std::runtime_error);
  EXPECT_THROW(validate_program("x", not_empty), std::runtime_error);
  EXPECT_NO_THROW(validate_program("x", clamp_ok));
  EXPECT_NO_THROW(validate_program("x", unknown_opcode));
}

}  // namespace
}  // namespace kestrel
