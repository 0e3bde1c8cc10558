#include "VeskCore/text/terminal_characters.h"

#include <thread>

#include <gtest/gtest.h>

#include "VeskCore/text/path_link_detector.h"
#include "path_candidate_print.h"

namespace vesk {
namespace terminal_characters_test {
namespace {

TEST(TerminalCharacters, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    int characters;
  } cases[] = {
      {"", 0},
      {"src/app.c", 9},
      {"a\r\nb", 3},                                            // CR LF is one character
      {"a\rb", 3},
      {"\xE2\x80\x98quoted\xE2\x80\x99 \xE2\x94\x82", 10},      // quotes and a box line, one each
      {"cafe\xCC\x81", 4},                                      // e and a combining accent
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},  // two flags
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB!", 2},     // a joined emoji sequence
      {"\xE1\x84\x80\xE1\x85\xA1", 1},                          // Hangul jamo L V
      {"bad\xFFutf8", 8},                                       // an invalid byte is one replacement
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalCharacters::of(c.text).size(), c.characters) << c.text;
    EXPECT_EQ(TerminalCharacters::count(c.text), c.characters) << c.text;
  }
}

TEST(TerminalCharacters, SlicesKeepClustersAndMapOffsets) {
  // Flags pair regional indicators from the left; a slice must not pair them again.
  const std::string flags = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  TerminalCharacters c = TerminalCharacters::of("x" + flags + "/a.c");
  ASSERT_EQ(c.size(), 7);
  TerminalCharacters tail = c.slice(2, 7);
  EXPECT_EQ(tail.size(), 5);
  EXPECT_EQ(tail.text(0, 1), "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
  EXPECT_TRUE(tail.is(1, U'/'));
  EXPECT_FALSE(c.is(1, U'\U0001F1EB'));  // several scalars are never one
  EXPECT_EQ(c.first(1), U'\U0001F1EB');
  // Offsets inside a cluster round up to the next character.
  EXPECT_EQ(c.characterAt(c.offset(1) + 1), 2);
  EXPECT_EQ(c.characterAt(c.offset(2)), 2);
  EXPECT_EQ(c.characterAt(static_cast<int>(c.utf16().size())), 7);

  // Only the first characters, when asked.
  for (const std::string& text : {"x" + flags + "/a.c", std::string("plain/a.c")}) {
    TerminalCharacters head = TerminalCharacters::of(text, 3);
    EXPECT_EQ(head.size(), 3);
    EXPECT_EQ(head.text(), TerminalCharacters::of(text).text(0, 3));
    EXPECT_EQ(head.offset(3), static_cast<int>(head.utf16().size()));
  }
}

// The detector keeps no state that threads could share by mistake.
TEST(TerminalCharacters, DetectorRunsOnManyThreadsAtOnce) {
  const std::vector<std::string> lines = {
      "\x1b[01msrc/app.c:12:5:\x1b[m error", "  File \"/a b/c.py\", line 3, in f", "at g (/x/y.js:1:2)",
      "open /Users/me/My Documents/report final.pdf now", "+++ b/src/app.c", "Main.java(12, 5)",
  };
  std::vector<std::vector<PathCandidate>> expected;
  for (const auto& line : lines) {
    auto found = PathLinkDetector::candidates(line);
    auto under = PathLinkDetector::candidates(8, line);
    found.insert(found.end(), under.begin(), under.end());
    expected.push_back(found);
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
          auto found = PathLinkDetector::candidates(lines[i]);
          auto under = PathLinkDetector::candidates(8, lines[i]);
          found.insert(found.end(), under.begin(), under.end());
          if (found != expected[i]) ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace terminal_characters_test
}  // namespace vesk
