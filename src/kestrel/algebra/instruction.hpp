#pragma once
// One step of a compiled band-algebra program. Host and device share this exact 12-byte layout;
// the program is copied to the device byte for byte.
#include <cstdint>

namespace kestrel {

enum Opcode : int32_t {
  OP_ADD = 0,
  OP_SUB = 1,
  OP_MUL = 2,
  OP_DIV = 3,
  OP_LOAD = 4,
  OP_CONST = 5,
  OP_GT = 6,
  OP_LT = 7,
  OP_GE = 8,
  OP_LE = 9,
  OP_EQ = 10,
  OP_NE = 11,
  OP_AND = 12,
  OP_OR = 13,
  OP_NOT = 14,
  OP_SELECT = 15,
  OP_IN_RANGE = 16,
  OP_CLAMP = 17,
  OP_MIN = 18,
  OP_MAX = 19,
};

struct Instruction {
  int32_t opcode;
  float constant;     // the literal of OP_CONST, 0.0 otherwise
  int32_t band_slot;  // position in the band list for OP_LOAD, -1 otherwise
};
static_assert(sizeof(Instruction) == 12, "Instruction is shared byte for byte with the device");

// Entries of the per-pixel evaluation stack of the algebra kernel.
constexpr int kAlgebraStackDepth = 24;

}  // namespace kestrel
