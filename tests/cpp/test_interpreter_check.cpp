/*
 * Checks that interpreter_matches compares the version a module was built for against the running
 * interpreter's version string by major and minor number alone. Patch numbers and any build text
 * after them are ignored. Numbers are compared whole, so 3.1 does not match 3.11 in either
 * direction. An empty running string does not match.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "kestrel/module/interpreter_check.hpp"

namespace kestrel {
namespace {

struct VersionCase {
  const char* built_for;
  const char* running;
  bool matches;
};

// The printed form names each generated instance, for example 3.9_vs_3.10.1.
std::ostream& operator<<(std::ostream& os, const VersionCase& c) { return os << c.built_for << "_vs_" << c.running; }

class InterpreterCheck : public ::testing::TestWithParam<VersionCase> {};

TEST_P(InterpreterCheck, ComparesMajorMinorOnly) {
  const auto c = GetParam();
  EXPECT_EQ(interpreter_matches(c.built_for, c.running), c.matches) << c.built_for << " vs " << c.running;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, InterpreterCheck,
    ::testing::Values(VersionCase{"3.11", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
                      VersionCase{"3.9", "3.9.18 (main) [MSC v.1929 64 bit (AMD64)]", true},
                      VersionCase{"3.9", "3.9", true},
                      VersionCase{"3.1", "3.11.2 (main)", false},  // 3.1 is not 3.11
                      VersionCase{"3.9", "3.10.1", false}, VersionCase{"3.11", "3.12.0", false},
                      VersionCase{"3.11", "3.1", false}, VersionCase{"3.11", "", false}));

}  // namespace
}  // namespace kestrel
