// The plugin, change and update commands run in the tools program beside
// vesk (libexec/vesk/vesk-tools): through vesk they print and exit exactly as
// the tools program does, a missing tools program is a plain error, and vesk
// itself loads none of the libraries only the tools need.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk::test {
namespace tools_program_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path toolsProgram() { return builtProgram("vesk").parent_path().parent_path() / "libexec/vesk/vesk-tools"; }

class ToolsProgram : public ::testing::Test {
 protected:
  ToolsProgram() { fs::create_directories(dir / "work"); }

  ProgramResult run(const fs::path& program, const std::vector<std::string>& args, const std::string& input = "") {
    ProgramOptions options;
    options.env = {{"VESK_CONFIG_HOME", (dir / "config").string()},
                   {"VESK_HOME", (dir / "support").string()},
                   {"XDG_DATA_HOME", (dir / "data").string()},
                   {"VESK_SOCKET", (dir / "app.sock").string()},
                   {"VESK_ITEM_ID", std::nullopt},
                   {"VESK_SERVER_HELPER", std::nullopt},
                   {"VESK_PLUGIN_NAME", std::nullopt},
                   {"VESK_WORKSPACE", std::nullopt}};
    options.directory = dir / "work";
    options.input = input;
    return runProgram(program, args, options);
  }

  // A built program's file at a new place (a hard link where the file system allows, else a copy).
  static fs::path place(const fs::path& program, const fs::path& placed) {
    fs::create_directories(placed.parent_path());
    fs::remove(placed);
    std::error_code error;
    fs::create_hard_link(program, placed, error);
    if (error) fs::copy_file(program, placed);
    return placed;
  }

  TempDir dir;
};

TEST_F(ToolsProgram, CommandsThroughVeskPrintAndExitAsTheToolsProgramDoes) {
  ASSERT_TRUE(fs::exists(toolsProgram())) << toolsProgram();
  struct Case {
    std::vector<std::string> words;
    int code;
  };
  const std::vector<Case> cases = {
      {{"plugin", "verify"}, 0},
      {{"plugin", "validate", "no-such-plugin"}, 1},
      {{"plugin", "new", "Not A Name!"}, 2},
      {{"--json", "change", "list"}, 0},
      {{"change", "status"}, 0},
      {{"update"}, 0},
      {{"update", "repair", "no-such-change"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto through = run(builtProgram("vesk"), c.words);
    auto direct = run(toolsProgram(), c.words);
    EXPECT_EQ(through.exitCode, c.code) << through.err;
    EXPECT_EQ(through.exitCode, direct.exitCode);
    EXPECT_EQ(through.out, direct.out);
    EXPECT_EQ(through.err, direct.err);
    EXPECT_FALSE(through.out.empty() && through.err.empty());
  }
  // A tool writes into the folders named by the environment it was handed.
  auto made = run(builtProgram("vesk"), {"plugin", "new", "handed-over", "--dir", (dir / "made").string()});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  EXPECT_TRUE(fs::exists(dir / "made/handed-over")) << made.out;
}

TEST_F(ToolsProgram, FoundBesideAnInstalledVeskAndAPlainErrorWhenMissingOrUnrunnable) {
  fs::path prefix = fs::canonical(dir.path()) / "install";
  fs::path vesk = place(builtProgram("vesk"), prefix / "bin/vesk");
  fs::path tools = prefix / "libexec/vesk/vesk-tools";

  auto missing = run(vesk, {"plugin", "verify"});
  EXPECT_EQ(missing.exitCode, 127);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Vesk's program for plugin, change and update commands can't run: " + tools.string() +
                             " (No such file or directory). Installing Vesk again puts it back.\n");

  dir.write("install/libexec/vesk/vesk-tools", "not a program\n");
  ::chmod(tools.c_str(), 0644);
  auto unrunnable = run(vesk, {"update"});
  EXPECT_EQ(unrunnable.exitCode, 126);
  EXPECT_EQ(unrunnable.err, "Vesk's program for plugin, change and update commands can't run: " + tools.string() +
                                " (Permission denied). Installing Vesk again puts it back.\n");

  // Everything else runs as before, the usage errors of the tool commands included.
  auto version = run(vesk, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "vesk 0.5.0\n");
  auto usage = run(vesk, {"change", "bogus"});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_THAT(usage.err, HasSubstr("usage: vesk change start"));
  auto hook = run(vesk, {"notify", "done"});
  EXPECT_EQ(hook.exitCode, 0) << hook.err;

  // Installed in its place, through a link to vesk on the path as people have it.
  place(toolsProgram(), tools);
  fs::create_directory_symlink(prefix / "bin", dir / "on-path");
  auto installed = run(dir / "on-path/vesk", {"plugin", "verify"});
  EXPECT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(installed.out, run(toolsProgram(), {"plugin", "verify"}).out);
  EXPECT_EQ(installed.err, "");
}

TEST_F(ToolsProgram, VeskLoadsNoneOfTheToolsLibraries) {
  // The dynamic loader lists what it would load instead of running the program.
  ProgramOptions options;
  options.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
  auto vesk = runProgram(builtProgram("vesk"), {"--version"}, options);
  ASSERT_EQ(vesk.exitCode, 0) << vesk.err;
  auto tools = runProgram(toolsProgram(), {"--version"}, options);
  ASSERT_EQ(tools.exitCode, 0) << tools.err;
  for (const char* library : {"libcurl", "libarchive", "libplist", "libxml2", "libssl", "libsqlite3"}) {
    SCOPED_TRACE(library);
    EXPECT_THAT(vesk.out, Not(HasSubstr(library)));
    EXPECT_THAT(tools.out, HasSubstr(library)) << "the check would pass on any program";
  }
}

}  // namespace
}  // namespace tools_program_test
}  // namespace vesk::test
