// The aarch64 build of vesk-remote, run under qemu where both are installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/lacking.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace cross_build_test {

namespace fs = std::filesystem;
using namespace vesk::test;

namespace {

// Starts the aarch64 vesk-remote through the qemu emulator, skipping when either is absent, and
// checks that its version output equals the native program's and that its scan lists a file.
TEST(RemoteCrossBuild, TheAarch64ProgramRunsUnderQemu) {
  const fs::path qemu = "/usr/bin/qemu-aarch64-static";
  const fs::path program = builtProgram("aarch64/vesk-remote");
  if (access(qemu.c_str(), X_OK) != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::crossBuild) << "qemu-aarch64-static is not installed";
  if (!fs::exists(program)) VESK_SKIP_LACKING(::vesk::test::Lacking::crossBuild) << "no aarch64 build (g++-aarch64-linux-gnu is not installed)";
  auto version = runProgram(qemu, {program.string(), "version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, runProgram(builtProgram("vesk-remote"), {"version"}).out);

  TempDir dir;
  dir.write("a/b.txt", "xyz");
  auto scan = runProgram(qemu, {program.string(), "scan", (dir / "a").string()});
  EXPECT_EQ(scan.exitCode, 0);
  // The entry holds the size between tabs, 3 for "xyz", then the full path ended by a null byte,
  // so a longer path with the same beginning wouldn't match.
  EXPECT_NE(scan.out.find(std::string("\t3\t") + (dir / "a/b.txt").string() + '\0'), std::string::npos);
}

}  // namespace

}  // namespace cross_build_test
