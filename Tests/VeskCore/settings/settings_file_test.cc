#include "VeskCore/settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "children_at_once.h"

#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace settings_file_test {
namespace {

TEST(SettingsFile, MissingFileIsMadeWithTheDefaultText) {
  test::TempDir dir;
  auto path = dir / "config" / "vesk" / "settings.json";
  auto loaded = SettingsFile::load(path);
  ASSERT_TRUE(loaded) << test::errorOf(loaded).description();
  EXPECT_TRUE(loaded->created);
  EXPECT_EQ(loaded->settings, VeskSettings());
  EXPECT_EQ(test::readFile(path), VeskSettings::defaultFileContents());

  // The second time it is read, not made again.
  auto again = SettingsFile::load(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->settings, VeskSettings());
}

// Two first launches at once: the file is made once, and neither load fails
// on the other's file ("File exists"), nor reads it half written.
TEST(SettingsFile, TwoFirstLaunchesAtOnceBothLoad) {
  for (int round = 0; round < 10; ++round) {
    test::TempDir dir;
    auto path = dir / "config" / "vesk" / "settings.json";
    std::vector<int> codes = test::inChildrenAtOnce(2, [&](int) {
      auto loaded = SettingsFile::load(path);
      return !loaded ? 2 : loaded->created ? 1 : 0;
    });
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 1})) << "round " << round;
    EXPECT_EQ(test::readFile(path), VeskSettings::defaultFileContents());
  }
}

TEST(SettingsFile, ProblemsComeWithTheSettings) {
  test::TempDir dir;
  auto path = dir.write("settings.json", "{\n  \"theme\": \"light\",\n  \"terminal.fontSize\": \"big\",\n}\n");
  auto loaded = SettingsFile::load(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings.theme, ThemeMode::light);
  ASSERT_EQ(loaded->problems.size(), 1u);
  EXPECT_EQ(loaded->problems[0].description(), "\"terminal.fontSize\" must be a number");
}

// A file that cannot be read is reported and left exactly as it was.
TEST(SettingsFile, UnreadableFilesAreLeftAlone) {
  struct Case {
    const char* name;
    std::string bytes;
    SettingsFileFailure::Kind kind;
  } cases[] = {
      {"not UTF-8", "{\"theme\": \"dark\xff\"}", SettingsFileFailure::Kind::unreadable},
      {"too large", "{\"x\": \"" + std::string(SettingsFile::kMaxBytes, 'a') + "\"}",
       SettingsFileFailure::Kind::unreadable},
      {"not JSON", "{ \"theme\": dark }", SettingsFileFailure::Kind::notSettings},
      {"an array", "[]", SettingsFileFailure::Kind::notSettings},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto path = dir.write("settings.json", c.bytes);
    auto loaded = SettingsFile::load(path);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(test::errorOf(loaded).kind, c.kind) << c.name;
    EXPECT_NE(test::errorOf(loaded).description().find(path.string()), std::string::npos) << c.name;
    EXPECT_EQ(test::readFile(path), c.bytes) << c.name;
  }
  auto notAnObject = [] {
    test::TempDir dir;
    return test::errorOf(SettingsFile::load(dir.write("s.json", "[]"))).description();
  }();
  EXPECT_NE(notAnObject.find("The top level must be an object"), std::string::npos) << notAnObject;
}

// The size limit is exact: a file of the limit is read, one byte more is not.
TEST(SettingsFile, AFileOfTheSizeLimitIsRead) {
  test::TempDir dir;
  const std::string head = "{\"terminal.shell\": \"";
  const std::string tail = "\"}";
  const std::string atLimit = head + std::string(SettingsFile::kMaxBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(atLimit.size(), SettingsFile::kMaxBytes);
  auto loaded = SettingsFile::load(dir.write("settings.json", atLimit));
  ASSERT_TRUE(loaded) << test::errorOf(loaded).description();
  EXPECT_EQ(loaded->settings.terminalShell.size(), SettingsFile::kMaxBytes - head.size() - tail.size());

  const std::string overLimit = head + std::string(SettingsFile::kMaxBytes - head.size() - tail.size() + 1, 'a') + tail;
  auto path = dir.write("settings.json", overLimit);
  auto refused = SettingsFile::load(path);
  EXPECT_EQ(test::errorOf(refused).kind, SettingsFileFailure::Kind::unreadable);
  EXPECT_NE(test::errorOf(refused).description().find("larger than 4 MB"), std::string::npos);
  EXPECT_EQ(test::readFile(path), overLimit);
}

TEST(SettingsFile, NothingInThePlaceIsOverwritten) {
  test::TempDir dir;
  // A dangling link where the file goes: reported, not followed or replaced.
  auto link = dir / "settings.json";
  ASSERT_EQ(::symlink((dir / "elsewhere.json").c_str(), link.c_str()), 0);
  auto loaded = SettingsFile::load(link);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(test::errorOf(loaded).kind, SettingsFileFailure::Kind::unreadable);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.json"));

  // A folder, and a pipe, in the file's place: refused, never read as an
  // empty file of defaults, and left as they are.
  std::filesystem::create_directory(dir / "folder.json");
  EXPECT_EQ(test::errorOf(SettingsFile::load(dir / "folder.json")).kind, SettingsFileFailure::Kind::unreadable);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "folder.json"));
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  auto pipe = SettingsFile::load(dir / "pipe.json");
  EXPECT_EQ(test::errorOf(pipe).kind, SettingsFileFailure::Kind::unreadable);
  EXPECT_NE(test::errorOf(pipe).description().find("it isn't a regular file"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(dir / "pipe.json").type(), std::filesystem::file_type::fifo);
}

}  // namespace
}  // namespace settings_file_test
}  // namespace vesk
