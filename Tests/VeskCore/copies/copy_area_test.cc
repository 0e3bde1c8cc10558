/*
 * Checks where Vesk's personal copies live on disk, how a developer folder is judged to hold a
 * compiler, and how ISO dates are read and written. The folder tests set environment variables
 * through scoped objects and build small trees in a temporary folder. The date test needs neither:
 * it reads texts and compares the instants they stand for.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "VeskCore/copies/compiler_tools.h"
#include "VeskCore/core/iso_date.h"
#include "VeskCore/copies/your_vesk.h"
#include "support/temp_dir.h"

namespace vesk {
namespace copy_area_test {
namespace {

namespace fs = std::filesystem;

TEST(YourVesk, EveryPlaceFollowsTheSupportFolder) {
  test::TempDir dir;
  test::ScopedEnv home("VESK_HOME", dir.path().c_str());
  auto root = dir / "your-vesk";
  EXPECT_EQ(YourVesk::root(), root);
  EXPECT_EQ(YourVesk::source(), root / "source");
  EXPECT_EQ(YourVesk::current(), root / "copies/current/Vesk.app");
  EXPECT_EQ(YourVesk::previous(), root / "copies/previous/Vesk.app");
  EXPECT_EQ(YourVesk::ready(), root / "copies/ready/Vesk.app");
  EXPECT_EQ(YourVesk::readyNote(), root / "copies/ready/ready.json");
  EXPECT_EQ(YourVesk::building(), root / "copies/building");
  EXPECT_EQ(YourVesk::rejected(), root / "copies/rejected/Vesk.app");
  EXPECT_EQ(YourVesk::identity(), root / "identity");
  EXPECT_EQ(YourVesk::draftFile(), root / "draft.json");
  EXPECT_EQ(YourVesk::stateFile(), root / "state.json");
  EXPECT_EQ(YourVesk::tools(), root / "tools");
  EXPECT_EQ(YourVesk::testCopies(), root / "test-copy");
  EXPECT_EQ(YourVesk::updates(), root / "updates");
  {
    // Changing the variable after the paths were first asked for shows that they are worked out at
    // each call and not remembered.
    test::ScopedEnv other("VESK_HOME", (dir / "other").c_str());
    EXPECT_EQ(YourVesk::stateFile(), dir / "other/your-vesk/state.json");
  }
  EXPECT_EQ(YourVesk::personalBundleID("com.example.vesk"), "com.example.vesk.personal");
  EXPECT_EQ(YourVesk::personalBundleID(""), ".personal");
  EXPECT_STREQ(VeskCoreVersion::string, "0.5.0");
}

TEST(CompilerTools, FindsTheCompilerUnderADeveloperFolder) {
  test::TempDir dir;
  auto developer = dir / "Developer";
  auto plain = dir.write("Developer/usr/bin/c++", "#!/bin/sh\n");
  EXPECT_FALSE(CompilerTools::areHere(developer.string()));  // not executable yet
  fs::permissions(plain, fs::perms(0755));
  EXPECT_TRUE(CompilerTools::areHere(developer.string()));

  // The compiler is now in the toolchain folder and not in usr/bin, so this passes through the
  // second place alone.
  auto toolchain = dir.write("Other/Toolchains/XcodeDefault.xctoolchain/usr/bin/c++", "#!/bin/sh\n");
  fs::permissions(toolchain, fs::perms(0755));
  EXPECT_TRUE(CompilerTools::areHere((dir / "Other").string()));
  // Makes c++ itself a folder. Folders normally carry execute permission, so checking the
  // permission alone would wrongly accept it.
  fs::create_directories(dir / "Folder/usr/bin/c++");
  EXPECT_FALSE(CompilerTools::areHere((dir / "Folder").string()));  // a folder is no compiler
  EXPECT_FALSE(CompilerTools::areHere(std::string()));
  EXPECT_FALSE(CompilerTools::areHere((dir / "missing").string()));
}

TEST(CompilerTools, PretendingTheToolsAreMissing) {
  test::TempDir dir;
  fs::permissions(dir.write("Developer/usr/bin/c++", ""), fs::perms(0755));
  // The variable makes the call without a folder answer no, whatever tools the machine has.
  test::ScopedEnv missing("VESK_DEV_NO_DEVELOPER_TOOLS", "1");
  EXPECT_FALSE(CompilerTools::areHere());
  // A folder given explicitly is still checked.
  EXPECT_TRUE(CompilerTools::areHere((dir / "Developer").string()));
}

TEST(ISODate, WholeSecondsInUTC) {
  using namespace std::chrono;
  auto date = parseISODate("2024-05-01T09:30:00Z");
  ASSERT_TRUE(date);
  EXPECT_EQ(isoDateText(*date), "2024-05-01T09:30:00Z");
  // Fractions of a second are dropped, not rounded: 09:30:00.999 is still written as 09:30:00.
  EXPECT_EQ(isoDateText(*date + milliseconds(999)), "2024-05-01T09:30:00Z");
  // Offsets are taken off to reach UTC: 11:30 at +02:00 and 04:00 at -0530 are both 09:30. The
  // colon in the offset is optional.
  EXPECT_EQ(parseISODate("2024-05-01T11:30:00+02:00"), date);
  EXPECT_EQ(parseISODate("2024-05-01T04:00:00-0530"), date);
  // One second before the epoch, where the count is negative.
  EXPECT_EQ(isoDateText(Date{} - seconds(1)), "1969-12-31T23:59:59Z");
  // In turn: no zone, a space for the T, month 13, hour 24, a fraction, a cut offset, no text, and
  // 29 February in a year that isn't a leap year.
  for (const char* bad : {"2024-05-01T09:30:00", "2024-05-01 09:30:00Z", "2024-13-01T09:30:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T09:30:00.5Z", "2024-05-01T09:30:00+2", "",
                          "2023-02-29T00:00:00Z"}) {
    EXPECT_EQ(parseISODate(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace copy_area_test
}  // namespace vesk
