/*
 * Turns a band-algebra string into a postfix Instruction program in three stages.
 * tokenize_expression splits the text and merges two-character comparisons. compile_expression
 * runs a shunting-yard pass that emits loads, constants and operators while growing the caller's
 * band list. validate_program replays the program's stack depth to refuse what the kernel cannot
 * run. Compilation itself never checks operand counts; that check belongs to validate_program
 * alone. Helpers in the anonymous namespace map tokens to strengths and opcodes, and opcodes to
 * names and stack effects.
 */
#include "kestrel/algebra/expression.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#if defined(_WIN32)
#include <locale.h>
#include <stdlib.h>
#else
#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__) || defined(__FreeBSD__)
#include <xlocale.h>
#endif
#endif

namespace kestrel {
namespace {

// The same six bytes isspace accepts in the C locale, fixed whatever locale the process uses.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// "=" and "!" split tokens only so that tokenize_expression can glue them into "==", "!=", ">=" or
// "<="; "," splits tokens but compiles to nothing.
bool is_operator_byte(char c) {
  switch (c) {
    case '!': case '(': case ')': case '*': case '+': case ',':
    case '-': case '/': case '<': case '=': case '>':
      return true;
    default:
      return false;
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Literals are read in the C locale whatever the process locale is: a host application that set
// a locale with a decimal comma must not turn "0.5" into 0.
#if defined(_WIN32)
float strtof_c_locale(const char* text, char** end) {
  // Created once on first use and kept for the rest of the process; a failed creation throws on
  // every call.
  static const _locale_t c_locale = _create_locale(LC_ALL, "C");
  if (c_locale == nullptr) throw std::runtime_error("cannot create the C locale");
  return _strtof_l(text, end, c_locale);
}
#else
float strtof_c_locale(const char* text, char** end) {
  // Created once on first use and kept for the rest of the process; a failed creation throws on
  // every call.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) throw std::runtime_error("cannot create the C locale");
  return strtof_l(text, end, c_locale);
}
#endif

// Leading digits after 'B', like strtol base 10: "B12x" is band 12.
int32_t parse_band_number(const std::string& token) {
  // Kept in 64 bits so the check below runs before narrowing: "B2147483648" reaches 2147483648 at
  // its last digit and throws.
  int64_t value = 0;
  for (size_t i = 1; i < token.size() && is_ascii_digit(token[i]); ++i) {
    value = value * 10 + (token[i] - '0');
    if (value > INT32_MAX) throw std::out_of_range("stoi argument out of range");
  }
  return static_cast<int32_t>(value);
}

// strtof reads the longest numeric prefix and trailing characters are ignored, so "1.5abc" gives
// 1.5. errno is cleared first so that an ERANGE left by an earlier call cannot trip the check.
float parse_literal(const std::string& token) {
  const char* begin = token.c_str();
  char* end = nullptr;
  errno = 0;
  const float value = strtof_c_locale(begin, &end);
  if (end == begin) throw std::invalid_argument("invalid stof argument");
  if (errno == ERANGE) throw std::out_of_range("stof argument out of range");
  return value;
}

// Comparisons bind weaker than + and -, so "B1 + 1 > B2 * 2" compares the two sums.
// 0 means "not an operator": such tokens are skipped by the compiler.
int strength(const std::string& token) {
  // Equal strength pops the pending operator in compile_expression, so operators are
  // left-associative: "B1 - B2 - B3" is (B1 - B2) - B3.
  if (token == ">" || token == "<" || token == ">=" || token == "<=" || token == "==" || token == "!=") return 1;
  if (token == "+" || token == "-") return 2;
  if (token == "*" || token == "/") return 3;
  return 0;
}

// Only called for tokens whose strength is above 0, so the fall-through can only be "!=".
Opcode operator_opcode(const std::string& token) {
  if (token == "+") return OP_ADD;
  if (token == "-") return OP_SUB;
  if (token == "*") return OP_MUL;
  if (token == "/") return OP_DIV;
  if (token == ">") return OP_GT;
  if (token == "<") return OP_LT;
  if (token == ">=") return OP_GE;
  if (token == "<=") return OP_LE;
  if (token == "==") return OP_EQ;
  return OP_NE;  // "!=", the only operator left
}

// How validate_program names an opcode; the expression operators read as written.
const char* opcode_name(int32_t op) {
  // Only reached for opcodes that pop something, so OP_LOAD and OP_CONST never need a name here.
  switch (op) {
    case OP_ADD: return "+";
    case OP_SUB: return "-";
    case OP_MUL: return "*";
    case OP_DIV: return "/";
    case OP_GT: return ">";
    case OP_LT: return "<";
    case OP_GE: return ">=";
    case OP_LE: return "<=";
    case OP_EQ: return "==";
    case OP_NE: return "!=";
    case OP_AND: return "and";
    case OP_OR: return "or";
    case OP_NOT: return "not";
    case OP_SELECT: return "select";
    case OP_IN_RANGE: return "in_range";
    case OP_CLAMP: return "clamp";
    case OP_MIN: return "min";
    case OP_MAX: return "max";
    default: return "?";
  }
}

// Entries an opcode pops and pushes; opcodes the kernel does not know leave the stack alone.
struct StackEffect {
  int pops;
  int pushes;
};

// OP_AND, OP_OR, OP_NOT, OP_SELECT, OP_IN_RANGE, OP_CLAMP, OP_MIN and OP_MAX are never emitted by
// compile_expression, but validate_program still counts them correctly for any program that holds
// them.
StackEffect stack_effect(int32_t op) {
  switch (op) {
    case OP_LOAD:
    case OP_CONST:
      return {0, 1};
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV:
    case OP_GT: case OP_LT: case OP_GE: case OP_LE: case OP_EQ: case OP_NE:
    case OP_AND: case OP_OR: case OP_MIN: case OP_MAX:
      return {2, 1};
    case OP_NOT:
      return {1, 1};
    case OP_SELECT: case OP_IN_RANGE: case OP_CLAMP:
      return {3, 1};
    default:
      return {0, 0};
  }
}

}  // namespace

// Works in two passes. The first splits on whitespace and operator bytes, keeping each operator
// byte as its own token. The second merges neighbouring pairs: "B1>=2" becomes raw ["B1", ">",
// "=", "2"], then ["B1", ">=", "2"].
std::vector<std::string> tokenize_expression(const std::string& expression) {
  std::vector<std::string> raw;
  std::string current;
  for (const char c : expression) {
    if (is_c_space(c) || is_operator_byte(c)) {
      if (!current.empty()) {
        raw.push_back(current);
        current.clear();
      }
      if (!is_c_space(c)) raw.emplace_back(1, c);
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) raw.push_back(current);

  std::vector<std::string> tokens;
  tokens.reserve(raw.size());
  // Pairs are tried left to right, so "===" becomes "==" then "=", and the lone "=" is later
  // skipped by the compiler.
  for (size_t i = 0; i < raw.size();) {
    if (i + 1 < raw.size()) {
      const std::string pair = raw[i] + raw[i + 1];
      if (pair == ">=" || pair == "<=" || pair == "==" || pair == "!=") {
        tokens.push_back(pair);
        i += 2;
        continue;
      }
    }
    tokens.push_back(raw[i]);
    i += 1;
  }
  return tokens;
}

// Operands go straight to the program, and operators wait on `operators` until a weaker or equal
// one, a ")" or the end releases them. "B1 + B2 * B3" gives LOAD, LOAD, LOAD, MUL, ADD.
std::vector<Instruction> compile_expression(const std::string& expression, std::vector<int32_t>& band_list) {
  std::vector<Instruction> program;
  std::vector<std::string> operators;  // "(" and pending operators, shunting-yard style

  const auto emit_operator = [&program](const std::string& token) {
    program.push_back({operator_opcode(token), 0.0f, -1});
  };

  for (const std::string& token : tokenize_expression(expression)) {
    // Only a "B" directly followed by a digit is a band; "B" alone or "Bx" falls through every
    // branch and is dropped.
    if (token.size() >= 2 && token[0] == 'B' && is_ascii_digit(token[1])) {
      const int32_t index = parse_band_number(token) - 1;
      // Bands are deduplicated against the caller's list. For "(B4 - B3) / (B4 + B3)" on an empty
      // list, band_list becomes [3, 2] and the loads use slots 0, 1, 0, 1.
      auto found = std::find(band_list.begin(), band_list.end(), index);
      if (found == band_list.end()) {
        band_list.push_back(index);
        found = band_list.end() - 1;
      }
      program.push_back({OP_LOAD, 0.0f, static_cast<int32_t>(found - band_list.begin())});
    } else if (is_ascii_digit(token[0]) || token[0] == '.') {
      program.push_back({OP_CONST, parse_literal(token), -1});
    } else if (token == "(") {
      operators.push_back(token);
    } else if (token == ")") {
      // An unmatched ")" just drains the stack: unbalanced input still compiles, and
      // validate_program judges whether the result can run.
      while (!operators.empty() && operators.back() != "(") {
        emit_operator(operators.back());
        operators.pop_back();
      }
      if (!operators.empty()) operators.pop_back();
    } else if (const int s = strength(token); s > 0) {
      while (!operators.empty() && strength(operators.back()) >= s) {
        emit_operator(operators.back());
        operators.pop_back();
      }
      operators.push_back(token);
    }
    // Anything else (identifiers, a lone "!" or "=", ",") contributes nothing.
  }
  // Operators still pending at the end are emitted from the top down; an unclosed "(" is dropped
  // silently.
  while (!operators.empty()) {
    if (operators.back() != "(") emit_operator(operators.back());
    operators.pop_back();
  }
  return program;
}

// Replays the program on a counter instead of values. "B1 +" gives LOAD (depth 1), then ADD needs
// 2 and is refused with "operator '+' is missing an operand".
void validate_program(const std::string& expression, const std::vector<Instruction>& program) {
  const auto refuse = [&expression](const std::string& reason) {
    throw std::runtime_error("Invalid algebra expression '" + expression + "': " + reason);
  };
  int depth = 0;
  int deepest = 0;
  for (const Instruction& ins : program) {
    const StackEffect effect = stack_effect(ins.opcode);
    if (depth < effect.pops) refuse(std::string("operator '") + opcode_name(ins.opcode) + "' is missing an operand");
    depth += effect.pushes - effect.pops;
    deepest = std::max(deepest, depth);
  }
  // The peak depth is measured, not the final one. A right-nested chain such as "B1 - (B1 - (B1 -
  // ..." holds one load per level before any operator runs.
  if (deepest > kAlgebraStackDepth) {
    refuse("it needs " + std::to_string(deepest) + " stack entries, the limit is " +
           std::to_string(kAlgebraStackDepth));
  }
}

}  // namespace kestrel
