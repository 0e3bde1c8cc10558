/*
 * Checks a log file that CappedLog::append cuts down once it passes a limit and
 * CappedLog::lastLines reads back from its end. Each test works in a temporary folder of its own:
 * the append tests compare the raw bytes left, the reading tests the trimmed lines that are not
 * blank. The last test has four threads append to one path and looks for torn lines.
 */
#include "VeskCore/core/capped_log.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk {
namespace capped_log_test {
namespace {

using test::readFile;

// The letters run A to Z over and over, and from carries the run on across chunks: numbered(3, 25)
// gives ZAB. A slice kept from the wrong place shows, unless it is off by a multiple of 26.
std::string numbered(std::size_t count, std::size_t from = 0) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) bytes += static_cast<char>('A' + (from + i) % 26);
  return bytes;
}

TEST(CappedLog, AppendCutsToHalfTheLimit) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::size_t> appends;  // sizes, numbered on from each other
    // 60 and 60 bytes pass a limit of 100, so the last 100 / 2 = 50 stay, from byte 70. Exactly
    // 100 are not cut, and a limit of 101 halves to 50.
    std::size_t keptFrom, keptSize;    // what remains, as a slice of everything appended
  } cases[] = {
      {"under the limit", 100, {60, 40}, 0, 100},
      {"60 and 60 past 100", 100, {60, 60}, 70, 50},
      {"250 at once", 100, {250}, 200, 50},
      {"odd limit", 101, {102}, 52, 50},
      {"limit 0", 0, {10, 3}, 13, 0},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto log = dir / "logs/server.log";
    std::string all;
    for (auto size : c.appends) {
      std::string chunk = numbered(size, all.size());
      all += chunk;
      CappedLog::append(chunk, log, c.limit);
    }
    EXPECT_EQ(readFile(log), all.substr(c.keptFrom, c.keptSize)) << c.name;
    // Limit 0 leaves no bytes, yet the file must still be there.
    EXPECT_TRUE(std::filesystem::exists(log)) << c.name;
  }
}

TEST(CappedLog, EmptyAppendTouchesNothing) {
  test::TempDir dir;
  CappedLog::append("", dir / "logs/server.log", 100);
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

TEST(CappedLog, LastLines) {
  test::TempDir dir;
  auto log = dir.write("a.log", "a\n\n  b \t\r\nc");
  struct Case {
    std::size_t count;
    std::vector<std::string> lines;
  } cases[] = {{3, {"a", "b", "c"}}, {2, {"b", "c"}}, {10, {"a", "b", "c"}}, {0, {}}};
  for (const auto& c : cases) EXPECT_EQ(CappedLog::lastLines(log, c.count), c.lines) << c.count;

  EXPECT_TRUE(CappedLog::lastLines(dir / "missing.log", 5).empty());

  // Every line break splits; no-break spaces are trimmed like spaces.
  auto breaks = dir.write("b.log", "one\vtwo\fthree\xC2\x85" "four\xE2\x80\xA8" "five\xE2\x80\xA9\xC2\xA0six\xC2\xA0\rseven");
  EXPECT_EQ(CappedLog::lastLines(breaks, 10),
            (std::vector<std::string>{"one", "two", "three", "four", "five", "six", "seven"}));
}

TEST(CappedLog, ReadsOnlyTheLast16KiB) {
  test::TempDir dir;
  // "é" is two bytes: the 16,384-byte window starts in the middle of one.
  std::string text = "old line\n" + std::string(1, 'x');
  for (int i = 0; i < 9000; ++i) text += "\xC3\xA9";
  // These five bytes leave 16,379 of the window to the two-byte characters, an odd number, so it
  // opens on a second byte, which reads as U+FFFD.
  text += "\nlast";
  auto log = dir.write("c.log", text);
  auto lines = CappedLog::lastLines(log, 5);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("\xEF\xBF\xBD\xC3\xA9")) << lines[0].substr(0, 8);
  EXPECT_EQ(lines[1], "last");
}

TEST(CappedLog, ConcurrentAppendsDoNotInterleave) {
  test::TempDir dir;
  auto log = dir / "shared.log";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // 32,800 bytes in all, far below the limit, so no cut removes a line.
      for (int i = 0; i < 200; ++i) CappedLog::append(std::string(40, static_cast<char>('a' + t)) + "\n", log, 1'000'000);
    });
  }
  for (auto& w : writers) w.join();
  std::string all = readFile(log);
  ASSERT_EQ(all.size(), 4u * 200u * 41u);
  for (std::size_t at = 0; at < all.size(); at += 41) {
    EXPECT_EQ(all.substr(at, 41), std::string(40, all[at]) + "\n") << at;
    if (all.substr(at, 41) != std::string(40, all[at]) + "\n") break;
  }
}

}  // namespace
}  // namespace capped_log_test
}  // namespace vesk
