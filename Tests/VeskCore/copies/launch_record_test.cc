#include "VeskCore/copies/launch_record.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(LaunchRecord, StartsCountUntilASafeStart) {
  test::TempDir dir;
  auto file = dir / "support/launching.json";
  auto first = LaunchRecord::begin(file);
  EXPECT_FALSE(first.safe);
  EXPECT_EQ(test::readFile(file), R"({"unfinished":1})");
  EXPECT_FALSE(LaunchRecord::begin(file).safe);
  auto third = LaunchRecord::begin(file);
  EXPECT_TRUE(third.safe);
  EXPECT_EQ(third.before.unfinished, 2);
  EXPECT_EQ(LaunchRecord::load(file).unfinished, 3);
}

TEST(LaunchRecord, ADamagedFileCountsAsNoStarts) {
  test::TempDir dir;
  auto file = dir.write("launching.json", R"({"unfinished":"two"})");
  EXPECT_EQ(LaunchRecord::load(file), LaunchRecord{});
  auto begun = LaunchRecord::begin(file);
  EXPECT_FALSE(begun.safe);
  EXPECT_EQ(LaunchRecord::load(file).unfinished, 1);
}

TEST(LaunchRecord, FinishWritesOnlyWhenThereIsSomethingToClear) {
  test::TempDir dir;
  auto file = dir / "launching.json";
  LaunchRecord::finish(file);
  EXPECT_FALSE(fs::exists(file));

  dir.write("launching.json", R"({"unfinished":0})");
  auto before = fs::last_write_time(file);
  fs::last_write_time(file, before - std::chrono::hours(1));
  LaunchRecord::finish(file);
  EXPECT_EQ(fs::last_write_time(file), before - std::chrono::hours(1));

  dir.write("launching.json", R"({"unfinished":0,"updatedTo":"1.5"})");
  LaunchRecord::finish(file);
  EXPECT_EQ(test::readFile(file), R"({"unfinished":0})");

  dir.write("launching.json", "{damaged");
  LaunchRecord::finish(file);
  EXPECT_EQ(test::readFile(file), "{damaged");
}

TEST(LaunchRecord, AnUpdateResetsTheCountAndKeepsBothVersions) {
  test::TempDir dir;
  auto file = dir / "launching.json";
  LaunchRecord::begin(file);
  LaunchRecord::begin(file);
  LaunchRecord::updated("1.4", "1.5", file);
  EXPECT_EQ(LaunchRecord::load(file), (LaunchRecord{0, "1.4", "1.5"}));
  LaunchRecord::updated(std::nullopt, "1.6", file);
  EXPECT_EQ(test::readFile(file), R"({"unfinished":0,"updatedTo":"1.6"})");
}

TEST(LaunchRecord, WriteFailuresAreSwallowed) {
  test::TempDir dir;
  dir.write("blocker", "x");
  LaunchRecord{3, std::nullopt, std::nullopt}.save(dir / "blocker/launching.json");
  EXPECT_FALSE(LaunchRecord::begin(dir / "blocker/launching.json").safe);
}

}  // namespace
}  // namespace vesk
