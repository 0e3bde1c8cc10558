/*
 * Checks how ContentSearch finds a query, first in bytes held in memory, then in files on disk.
 * The tests of matches go through find and look at line, column, excerpt and limit. The tests of
 * run write files to a temporary folder, pass their paths and gather the batches that the callback
 * receives, partly from several workers. The Cancellation works in both directions: a caller sets
 * it to stop the search, and run sets it once the total limit is reached.
 */
#include "VeskCore/text/content_search.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk {
namespace content_search_test {
namespace {

namespace fs = std::filesystem;

// The path is only a label here, as the bytes are passed in directly; it comes back in the match's
// id, as in "f:2:3".
std::vector<ContentMatch> find(std::string_view bytes, std::string_view query, std::int64_t limit = 200) {
  return ContentSearch::matches(bytes, "f", query, limit);
}

TEST(ContentSearchMatchesTest, CaseRule) {
  struct Case {
    std::string text;
    std::string query;
    std::vector<std::int64_t> lines;
  };
  // A query in lower case matches either case, while a capital in it makes the comparison exact:
  // "foo" hits all three lines, "Foo" only the second.
  const Case cases[] = {
      {"FOO\nFoo\nfoo\n", "foo", {1, 2, 3}},
      {"FOO\nFoo\nfoo\n", "Foo", {2}},
      {"\xC3\x89t\xC3\xA9\n\xC3\xA9t\xC3\xA9\n", "\xC3\xA9t\xC3\xA9", {2}},  // only ASCII folds
      {"foo foo foo\n", "foo", {1}},                                       // one hit per line
      {"a\nb\nc", "\nb", {}},                                              // "\n" never starts a hit
      {"ab\ncd\n", "b\nc", {1}},                                           // a hit may span lines
      {"xyz", "xyzw", {}},
      {"", "a", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> lines;
    for (const ContentMatch& m : find(c.text, c.query)) lines.push_back(m.line);
    EXPECT_EQ(lines, c.lines) << c.query << " in " << c.text;
  }
}

TEST(ContentSearchMatchesTest, ExcerptAndColumn) {
  // Tabs are skipped in the excerpt but counted as one character in the column.
  auto tabbed = find("x\n\t\tneedle here\r\n", "needle");
  ASSERT_EQ(tabbed.size(), 1u);
  EXPECT_EQ(tabbed[0].line, 2);
  EXPECT_EQ(tabbed[0].column, 3);
  EXPECT_EQ(tabbed[0].text, "needle here");  // no carriage return
  // The offset counts from the start of the excerpt, which lies behind the two tabs, while the
  // column counts from the start of the line.
  EXPECT_EQ(tabbed[0].matchOffset, 0);
  EXPECT_EQ(tabbed[0].matchLength, 6);
  EXPECT_EQ(tabbed[0].id(), "f:2:3");

  // 100 bytes in: the excerpt starts 60 bytes before the hit.
  std::string line(100, 'a');
  auto far = find(line + "needle", "needle");
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].matchOffset, 60);
  EXPECT_EQ(far[0].text, std::string(60, 'a') + "needle");
  EXPECT_EQ(far[0].column, 101);

  // When the 60th byte before is inside a character, the excerpt starts at the next one.
  std::string wide = std::string(40, 'a') + "\xC3\xA9" + std::string(59, 'b') + "needle";
  auto cut = find(wide, "needle");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].matchOffset, 59);
  EXPECT_EQ(cut[0].text, std::string(59, 'b') + "needle");
  EXPECT_EQ(cut[0].column, 40 + 1 + 59 + 1);

  // Long lines end 220 bytes after the excerpt start, never inside a character.
  std::string longLine = "needle" + std::string(213, 'c') + "\xC3\xA9" + std::string(50, 'd');
  auto trimmed = find(longLine, "needle");
  ASSERT_EQ(trimmed.size(), 1u);
  EXPECT_EQ(trimmed[0].text, "needle" + std::string(213, 'c'));

  // Invalid bytes become U+FFFD and count as characters.
  auto invalid = find("\xFF\xFEneedle", "needle");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].text, "\xEF\xBF\xBD\xEF\xBF\xBDneedle");
  EXPECT_EQ(invalid[0].column, 3);
}

TEST(ContentSearchMatchesTest, BinaryTestLooksAtTheFirst8KiB) {
  // The zero byte is index 8191, the last of the first 8 KiB; in the second text it is index 8192,
  // just outside. It is added as a char because a string literal would end at it.
  std::string early = std::string(8191, 'a') + '\0' + "\nneedle\n";
  EXPECT_TRUE(find(early, "needle").empty());
  std::string late = std::string(8192, 'a') + '\0' + "\nneedle\n";
  EXPECT_EQ(find(late, "needle").size(), 1u);
}

TEST(ContentSearchMatchesTest, LimitEndsTheScan) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "hit\n";
  EXPECT_EQ(find(text, "hit", 3).size(), 3u);
  // A limit of 0 still gives the first hit, so it does not mean "none".
  EXPECT_EQ(find(text, "hit", 0).size(), 1u);
}

// Gathers the batches of a run. Batches may come from several workers, so the callback takes the
// lock. It holds a pointer to the collector, which must outlive the run.
struct Collector {
  std::mutex lock;
  std::vector<ContentMatch> hits;
  int batches = 0;
  ContentSearch::Found callback() {
    return [this](std::vector<ContentMatch> batch) {
      std::lock_guard<std::mutex> guard(lock);
      ++batches;
      for (auto& m : batch) hits.push_back(std::move(m));
    };
  }
};

TEST(ContentSearchRunTest, SizeLimitAndFileKinds) {
  test::TempDir dir;
  std::string exact(ContentSearch::maximumFileBytes, 'a');
  exact.replace(exact.size() - 7, 7, "\nneedle");
  std::vector<std::string> paths;
  paths.push_back(dir.write("exact", exact).string());
  paths.push_back(dir.write("over", exact + "x").string());
  paths.push_back(dir.write("crlf", "one\r\ntwo needle\r\n").string());
  // The link leads to a file that does hold the query, so following it would show up as a third
  // hit.
  fs::create_symlink(paths[2], dir / "link");
  paths.push_back((dir / "link").string());
  paths.push_back(dir.path().string());
  paths.push_back((dir / "missing").string());
  Collector c;
  ContentSearch::Cancellation cancel;
  ContentSearch::run(paths, "needle", cancel, c.callback());
  ASSERT_EQ(c.hits.size(), 2u);
  EXPECT_EQ(c.hits[0].path, paths[0]);
  EXPECT_EQ(c.hits[0].line, 2);
  EXPECT_EQ(c.hits[1].path, paths[2]);
  EXPECT_EQ(c.hits[1].line, 2);
  EXPECT_EQ(c.hits[1].text, "two needle");
  EXPECT_FALSE(cancel.isCancelled());
}

TEST(ContentSearchRunTest, StopsAtFiveHundredHitsAndCancels) {
  test::TempDir dir;
  std::vector<std::string> paths;
  std::string content;
  // 100 files with 6 hits each make 600. As 500 is no multiple of 6, the total has to be cut
  // within one file's hits.
  for (int i = 0; i < 6; ++i) content += "needle\n";
  for (int i = 0; i < 100; ++i) paths.push_back(dir.write("f" + std::to_string(i), content).string());
  Collector c;
  ContentSearch::Cancellation cancel;
  ContentSearch::run(paths, "needle", cancel, c.callback(), 4);
  EXPECT_EQ(c.hits.size(), ContentSearch::maximumMatches);
  EXPECT_TRUE(cancel.isCancelled());
  // One file over 200 hits gives 200.
  std::string many;
  for (int i = 0; i < 300; ++i) many += "needle\n";
  Collector one;
  // The first run left its flag set, so a second search with it would deliver nothing.
  ContentSearch::Cancellation fresh;
  ContentSearch::run({dir.write("many", many).string()}, "needle", fresh, one.callback());
  EXPECT_EQ(one.hits.size(), ContentSearch::matchesPerFile);
}

TEST(ContentSearchRunTest, EmptyInputsAndCancelledSearchDeliverNothing) {
  test::TempDir dir;
  auto path = dir.write("a", "needle\n").string();
  Collector c;
  ContentSearch::Cancellation cancel;
  ContentSearch::run({path}, "", cancel, c.callback());
  ContentSearch::run({}, "needle", cancel, c.callback());
  // Cancelled only now, so that the two runs above deliver nothing because of their empty input,
  // not because of the flag.
  cancel.cancel();
  ContentSearch::run({path}, "needle", cancel, c.callback());
  EXPECT_EQ(c.batches, 0);
}

TEST(ContentSearchRunTest, CancelFromAnotherThreadStopsTheWorkers) {
  test::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 64 * 40; ++i) {
    paths.push_back(dir.write("d/f" + std::to_string(i), "x\n").string());
  }
  // A flag set on another thread before the run: nothing is read or delivered.
  ContentSearch::Cancellation cancel;
  std::atomic<int> batches{0};
  // Joining before the run makes certain that the flag is set when the search starts.
  std::thread canceller([&] { cancel.cancel(); });
  canceller.join();
  ContentSearch::run(paths, "x", cancel, [&](std::vector<ContentMatch>) { ++batches; }, 4);
  EXPECT_EQ(batches.load(), 0);

  // Cancelling while running: no batch arrives after the flag was seen set.
  ContentSearch::Cancellation live;
  std::atomic<bool> sawCancelled{false};
  std::atomic<int> lateBatches{0};
  std::atomic<int> delivered{0};
  std::thread stopper;
  ContentSearch::run(
      paths, "x", live,
      [&](std::vector<ContentMatch>) {
        if (sawCancelled.load()) ++lateBatches;
        // Just one call sees the count become 1, so the thread is started once even when workers
        // deliver together.
        if (++delivered == 1) {
          stopper = std::thread([&] {
            live.cancel();
            // Set after cancel, so a batch that reads it as true was certainly delivered after the
            // cancellation.
            sawCancelled = true;
          });
          stopper.join();
        }
      },
      4);
  EXPECT_GE(delivered.load(), 1);
  // Workers already past their last test may still deliver one batch each.
  EXPECT_LE(lateBatches.load(), 4);
  EXPECT_LT(delivered.load(), 40);
}

}  // namespace
}  // namespace content_search_test
}  // namespace vesk
