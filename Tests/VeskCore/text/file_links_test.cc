/*
 * Checks how a link or path string becomes a FileLink with an optional line and column. Both entry
 * points take a predicate telling whether a path exists, which decides if trailing numbers are a
 * position or belong to the name. The tables pair input with result, and no file on disk is
 * touched.
 */
#include "VeskCore/text/file_links.h"

#include <set>

#include <gtest/gtest.h>

namespace vesk {
namespace file_links_test {
namespace {

TEST(FileLinkTest, ReadsLinks) {
  const std::set<std::string> existing{"/Users/me/b.txt:12:5"};
  auto exists = [&](const std::string& p) { return existing.count(p) > 0; };
  struct Case {
    std::string url;
    std::optional<FileLink> expected;
  };
  // %2520 is decoded twice, as a query value to %20 and as a file URL to a space. An empty file=
  // gives no link even though path= follows.
  const Case cases[] = {
      {"vesk://file/Users/me/a.txt:12:5", FileLink("/Users/me/a.txt", 12, 5)},
      {"vesk://file/Users/me/b.txt:12:5", FileLink("/Users/me/b.txt:12:5")},
      {"VESK://OPEN?FILE=/tmp/x.c&Line=3&COL=2", FileLink("/tmp/x.c", 3, 2)},
      {"vesk://open?path=/tmp/x.c:9&line=0", FileLink("/tmp/x.c", 9)},
      {"vesk://open?path=/tmp/x.c&line=abc&column=4", FileLink("/tmp/x.c", std::nullopt, 4)},
      {"vesk://open?url=file:///tmp/notes.md", FileLink("/tmp/notes.md")},
      {"vesk://open?url=file:///tmp/a%2520b.md", FileLink("/tmp/a b.md")},
      {"vesk://open?url=https://example.com/x", std::nullopt},
      {"vesk://open?file=&path=/tmp/x", std::nullopt},
      {"vesk://file/tmp/../etc/x", FileLink("/etc/x")},
      {"vesk://file/tmp/a%20b.txt:3", FileLink("/tmp/a b.txt", 3)},
      {"vesk://other/x", std::nullopt},
      {"file:///tmp/x", std::nullopt},
      {"/tmp/x", std::nullopt},
      {"vesk://open?file=rel/x", std::nullopt},
      {"vesk:/file/tmp/x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileLink::parse(c.url, exists), c.expected) << c.url;
  }
}

TEST(FileLinkTest, LocatedSplitsAtMostTwoNumbers) {
  auto none = [](const std::string&) { return false; };
  struct Case {
    std::string path;
    FileLink expected;
  };
  // Numbers are taken from the end, two at most, so :12 stays in the first path. Zero and
  // negatives are no position, and a bare "7" leaves no path to split off.
  const Case cases[] = {
      {"/a/b:12:5:7", FileLink("/a/b:12", 5, 7)},
      {"/a/b:0", FileLink("/a/b:0")},
      {"/a/b:-3", FileLink("/a/b:-3")},
      {"/a/b:+4", FileLink("/a/b", 4)},
      {"/a/b:x:4", FileLink("/a/b:x", 4)},
      {"/a/b:", FileLink("/a/b:")},
      {"/a/b", FileLink("/a/b")},
      {"7", FileLink("7")},
  };
  for (const Case& c : cases) EXPECT_EQ(FileLink::located(c.path, none), c.expected) << c.path;
  EXPECT_EQ(FileLink::located("/a/b:3", [](const std::string&) { return true; }), FileLink("/a/b:3"));
}

}  // namespace
}  // namespace file_links_test
}  // namespace vesk
