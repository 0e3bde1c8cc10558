/*
 * Runs the built vesk once per version flag and compares its exit code and whole output.
 */
#include <gtest/gtest.h>

#include "support/program_run.h"

namespace vesk::test {
namespace programs_test {
namespace {

TEST(Programs, VeskPrintsItsVersion) {
  for (const char* word : {"--version", "-v"}) {
    auto r = runProgram(builtProgram("vesk"), {word});
    EXPECT_EQ(r.exitCode, 0);
    // An exact match: a new version number must be changed here and in tools_program_test.cc.
    EXPECT_EQ(r.out, "vesk 0.5.0\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace programs_test
}  // namespace vesk::test
