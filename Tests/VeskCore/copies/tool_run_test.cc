#include "VeskCore/copies/tool.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk {
namespace {

TEST(Tool, BothStreamsInOneOutputAndTheCode) {
  auto r = Tool::run("/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 4"});
  EXPECT_EQ(r, (Tool::Result{4, "one\ntwo\nthree\n"}));
}

TEST(Tool, EnvironmentIsLaidOverOurs) {
  test::ScopedEnv ours("VESK_TOOL_TEST_OURS", "kept");
  auto over = Tool::run("/bin/sh", {"-c", "echo $VESK_TOOL_TEST_OURS $VESK_TOOL_TEST_ADDED"}, std::nullopt,
                        {{"VESK_TOOL_TEST_ADDED", "added"}});
  EXPECT_EQ(over.output, "kept added\n");
  auto plain = Tool::run("/bin/sh", {"-c", "echo $VESK_TOOL_TEST_OURS"});
  EXPECT_EQ(plain.output, "kept\n");
}

TEST(Tool, FolderInputAndUnreadableBytes) {
  test::TempDir dir;
  auto r = Tool::run("/bin/sh", {"-c", "pwd; cat; printf 'a\\377b'"}, dir.path().string());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, dir.path().string() + "\na\xEF\xBF\xBD" "b");
}

TEST(Tool, EchoCopiesOutputAsItComes) {
  testing::internal::CaptureStdout();
  auto r = Tool::run("/bin/sh", {"-c", "echo shown; echo also >&2"}, std::nullopt, {}, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown\nalso\n");
  EXPECT_EQ(r.output, "shown\nalso\n");
}

TEST(Tool, ProgramsThatCannotStart) {
  test::TempDir dir;
  auto plain = dir.write("plain", "not a program");
  for (const std::string& path : {(dir / "missing").string(), plain.string()}) {
    EXPECT_EQ(Tool::run(path, {"-p"}), (Tool::Result{127, "Couldn't run " + path + "."}));
  }
}

TEST(Tool, SignalEndsReportTheSignal) {
  EXPECT_EQ(Tool::run("/bin/sh", {"-c", "kill -9 $$"}).code, 9);
}

}  // namespace
}  // namespace vesk
