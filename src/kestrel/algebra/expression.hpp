#pragma once
// Band-algebra expressions ("(B4 - B3) / (B4 + B3)") compiled to the postfix programs the algebra
// kernel runs. The language is deliberately small: band references B<n> (1-based), decimal
// literals, + - * /, the six comparisons, and parentheses. Anything else is skipped rather than
// rejected, so a program that cannot run is caught by validate_program, not by the parser.
#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/algebra/instruction.hpp"

namespace kestrel {

// Splits on whitespace and on the operator bytes ! ( ) * + , - / < = >, then merges adjacent
// tokens that spell >=, <=, == or != (so "B1 > = B2" reads as "B1 >= B2").
std::vector<std::string> tokenize_expression(const std::string& expression);

// Appends newly referenced 0-based band indices to band_list (first-appearance order, no
// duplicates); OP_LOAD slots index band_list, so several expressions can share one list.
// Throws std::out_of_range for a band number beyond int32, std::invalid_argument for a literal
// with no numeric prefix ("."), std::out_of_range for a literal float cannot hold ("1e39").
std::vector<Instruction> compile_expression(const std::string& expression, std::vector<int32_t>& band_list);

// Refuses programs the kernel cannot run, with std::runtime_error
// "Invalid algebra expression '<expression>': <reason>": an operator without enough operands, or
// more than kAlgebraStackDepth live entries. A program leaving several values is valid (the
// kernel returns the bottom one), and so is an empty one (every pixel 0).
void validate_program(const std::string& expression, const std::vector<Instruction>& program);

}  // namespace kestrel
