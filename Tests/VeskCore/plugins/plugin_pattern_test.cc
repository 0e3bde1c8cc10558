/*
 * Checks which paths a plugin's file pattern selects, in tables of pattern, path and expected
 * answer. PluginPattern::matches ignores case, holds a pattern without a slash against the path's
 * last component and lets a relative pattern with a slash begin at any folder.
 * PluginPattern::wildcard is checked by itself: there case counts and the whole text is compared
 * as given. The last test loads both with many stars.
 */
#include "VeskCore/plugins/plugin_pattern.h"

#include <gtest/gtest.h>

namespace vesk {
namespace plugin_pattern_test {
namespace {

TEST(PluginPattern, MatchesFilesByNameOrPath) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"case ignored both sides", "*.PY", "src/app.py", true},
      {"case ignored in the path", "*.py", "SRC/APP.PY", true},
      {"longer extension", "*.PY", "src/app.pyc", false},
      {"last component whatever the folders", "*.py", "a/b/c.py", true},
      {"last component of an absolute path", "*.py", "/Users/me/c.py", true},
      {"name only sees the last component", "b*", "b/c.py", false},
      {"trailing slash ignored", "build", "/w/build/", true},
      {"exact name", "Makefile", "/w/makefile", true},
      {"folder pattern gets **/", "src/*.py", "src/x.py", true},
      {"folder pattern anywhere", "src/*.py", "a/src/x.py", true},
      {"folder pattern in an absolute path", "src/*.py", "/home/me/src/x.py", true},
      {"star stops at a slash", "src/*.py", "src/sub/x.py", false},
      {"folder name must be whole", "src/*.py", "mysrc/x.py", false},
      {"double star crosses folders", "docs/**", "docs/a/b.md", true},
      {"double star anywhere", "docs/**", "/w/docs/a.md", true},
      {"double star slash may be empty", "src/**/*.py", "src/x.py", true},
      {"double star slash over folders", "src/**/*.py", "src/a/b/x.py", true},
      {"absolute pattern from the start", "/tmp/*.log", "/tmp/a.log", true},
      {"absolute pattern gets no **/", "/tmp/*.log", "/var/tmp/a.log", false},
      {"leading **/ kept", "**/test_*.py", "test_a.py", true},
      {"question is one byte", "?.txt", "a.txt", true},
      {"question is not two bytes", "?.txt", "é.txt", false},
      {"two questions for two bytes", "??.txt", "é.txt", true},
      {"question is not a slash", "a?b", "a/b", false},
      {"empty pattern, empty path", "", "", true},
      {"empty pattern, a path", "", "a", false},
      {"unicode lower-cased", "ÉTÉ.md", "/w/été.md", true},
      {"star matches nothing", "a*", "a", true},
      {"stars in a name", "a**b", "/w/a-b", true},
      {"literal brackets", "[a].txt", "[a].txt", true},
      {"brackets are no class", "[a].txt", "a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginPattern::matches(c.pattern, c.path), c.matches) << c.name;
}

TEST(PluginPattern, WildcardFollowsItsRules) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"star before slash", "*/b", "a/b", true},
      {"star never covers a slash", "*b", "a/b", false},
      {"double star covers a slash", "**b", "a/b", true},
      {"double star at the end", "a/**", "a/", true},
      {"double star slash at the start, no folder", "**/x", "x", true},
      {"double star slash needs the slash or nothing", "**/x", "ax", false},
      {"double star slash after folders", "**/x", "a/b/x", true},
      {"three stars cross a slash", "a***b", "a/x/b", true},
      {"no case folding here", "A", "a", false},
      {"text left over", "a", "ab", false},
      {"pattern left over", "ab", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginPattern::wildcard(c.pattern, c.text), c.matches) << c.name;
}

// Stars that backtracking would try in every combination are settled in one pass.
TEST(PluginPattern, ManyStarsOnALongPathStillAnswer) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "**a";
  pattern += "b";
  // Without a b in the path, the mismatch shows only at the pattern's last character, after its 40
  // a's could be placed among 4000 in a vast number of ways.
  const std::string path(4000, 'a');
  EXPECT_FALSE(PluginPattern::wildcard(pattern, path));
  // The 40 literal a's take 40 of the 4000, the stars cover the other 3960, and the b ends both.
  EXPECT_TRUE(PluginPattern::wildcard(pattern, path + "b"));
  std::string single;
  for (int i = 0; i < 40; ++i) single += "*a";
  // Neither side has a slash, so the whole path counts as one name.
  EXPECT_FALSE(PluginPattern::matches(single + "b", path));
}

}  // namespace
}  // namespace plugin_pattern_test
}  // namespace vesk
