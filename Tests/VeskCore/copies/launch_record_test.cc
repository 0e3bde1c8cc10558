/*
 * Exercises the count of unfinished starts that LaunchRecord keeps in a JSON file. begin adds one
 * and answers with the record as it stood before, plus a safe flag; finish clears what is left
 * there, and updated zeroes the count and stores versions. Each test makes its own TempDir, so
 * none sees another's count.
 */
#include "VeskCore/copies/launch_record.h"

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk {
namespace launch_record_test {
namespace {

namespace fs = std::filesystem;

// The flag depends on the count before the start: 0 and 1 leave it false, 2 sets it. The third
// start is still counted itself, so the file ends at 3.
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

// Starts begun at once (two apps, or one while a command records an update)
// are each counted once: none is lost, none sees the count another saw.
TEST(LaunchRecord, StartsBegunAtOnceAreEachCounted) {
  test::TempDir dir;
  auto file = dir / "launching.json";
  constexpr int kStarters = 3, kEach = 25;
  std::mutex seenGuard;
  std::multiset<std::int64_t> seen;
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        auto begun = LaunchRecord::begin(file);
        // Taken only after begin returns: it protects the set, not the file, so the starts really
        // do compete.
        std::lock_guard guard(seenGuard);
        seen.insert(begun.before.unfinished);
      }
    });
  }
  for (auto& starter : starters) starter.join();
  EXPECT_EQ(LaunchRecord::load(file).unfinished, kStarters * kEach);
  // The multiset keeps duplicates and the set drops them, so equal sizes mean all 75 earlier
  // counts were different.
  EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()).size(), seen.size());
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
  // Moved back an hour so that a rewrite would show even where file times are coarse.
  fs::last_write_time(file, before - std::chrono::hours(1));
  LaunchRecord::finish(file);
  EXPECT_EQ(fs::last_write_time(file), before - std::chrono::hours(1));

  // The count is already 0 here, but a leftover version is enough to make finish write.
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
  // With no earlier version given, the stored 1.4 must go too, not stay beside 1.6.
  LaunchRecord::updated(std::nullopt, "1.6", file);
  EXPECT_EQ(test::readFile(file), R"({"unfinished":0,"updatedTo":"1.6"})");
}

TEST(LaunchRecord, WriteFailuresAreSwallowed) {
  test::TempDir dir;
  // A regular file where a folder is needed makes every write below it fail, whatever the
  // permissions.
  dir.write("blocker", "x");
  LaunchRecord{3, std::nullopt, std::nullopt}.save(dir / "blocker/launching.json");
  EXPECT_FALSE(LaunchRecord::begin(dir / "blocker/launching.json").safe);
}

}  // namespace
}  // namespace launch_record_test
}  // namespace vesk
