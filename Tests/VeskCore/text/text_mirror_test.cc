/*
 * Checks that TextMirror keeps its line table in step with its text while ranges are replaced, and
 * that each edit reports the lines it touched. A LineEdit names the first touched line, then how
 * many lines after it were removed and how many inserted. Fixed cases pin down offsets and
 * reports, and a long random run compares the table with one built afresh.
 */
#include "VeskCore/text/text_mirror.h"

#include <random>

#include <gtest/gtest.h>

namespace vesk {
namespace text_mirror_test {
namespace {

// An empty text still has one line, and the offset at the very end is a valid position.
TEST(TextMirror, Positions) {
  const TextMirror empty(u"");
  EXPECT_EQ(empty.length(), 0);
  EXPECT_EQ(empty.lines().count(), 1);
  EXPECT_EQ(empty.position(0), (LinePosition{0, 0}));

  const TextMirror mirror(u"ab\ncd\r\nef\rg\u2028h");
  const std::pair<UTF16Offset, LinePosition> cases[] = {
      {0, {0, 0}}, {2, {0, 2}}, {3, {1, 0}}, {5, {1, 2}}, {6, {1, 3}},  // between CR and LF: the CR's line
      {7, {2, 0}}, {10, {3, 0}}, {12, {3, 2}}, {13, {3, 3}},           // U+2028 ends no line here
  };
  for (const auto& [offset, position] : cases) EXPECT_EQ(mirror.position(offset), position) << offset;
}

TEST(TextMirror, ApplyAnswersTheLinesTouched) {
  const std::u16string lines = u"l0\nl1\nl2\nl3\nline4\nl5\n";  // line 4 starts at 12
  const struct Case {
    std::u16string text;
    TextRange range;
    std::u16string replacement;
    LineEdit touched;
  } cases[] = {
      {lines, {14, 0}, u"x", {4, 0, 0}},
      {lines, {14, 0}, u"\n", {4, 0, 1}},
      {lines, {12, 6}, u"", {4, 1, 0}},
      {lines, {12, 6}, u"new\n", {4, 0, 0}},  // both end with a break: line 5 untouched
      {lines, {12, 6}, u"a\nb\n", {4, 0, 1}},
      {lines, {12, 0}, u"x\n", {4, 0, 1}},
      {u"l0\nl1\nl2\nl3\nline4\rl5\n", {18, 0}, u"\n", {4, 1, 1}},  // joins the CR ending line 4
      {u"a\r\nb", {2, 1}, u"", {0, 1, 1}},                          // parts CR and LF
      {u"abc", {0, 3}, u"", {0, 0, 0}},
      {u"", {0, 0}, u"a\nb\n", {0, 0, 2}},
  };
  for (const auto& c : cases) {
    TextMirror mirror{UTF16Text(c.text)};
    EXPECT_EQ(mirror.apply(c.range, c.replacement), c.touched) << utf8(c.text) << " @" << c.range.location;
  }
}

TEST(TextMirror, BetweenFromTwoTables) {
  const LineTable before(UTF16Text(u"a\nb\nc\n"));
  const LineTable after(UTF16Text(u"a\nX\nY\nc\n"));
  EXPECT_EQ(LineEdit::between(before, after, {2, 2}, 4, false), (LineEdit{1, 0, 1}));
  EXPECT_EQ(LineEdit::between(before, after, {2, 2}, 4, true), (LineEdit{0, 1, 2}));
}

// After any edits the table matches a fresh one, and the lines outside the
// touched ones are the same before and after.
TEST(TextMirror, RandomEditsKeepLinesInStepAndReportUntouchedLines) {
  // The fixed seed makes a failing step, printed as i, repeatable.
  std::mt19937 rng(4104);
  // Four of the six units are CR or LF, so edits often join or part a CR LF pair.
  const std::u16string alphabet = u"ab\r\n\n\r";
  TextMirror mirror(u"");
  const auto lineTexts = [](const TextMirror& m) {
    std::vector<std::u16string> out;
    const auto& starts = m.lines().starts;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const UTF16Offset end = i + 1 < starts.size() ? starts[i + 1] : m.length();
      out.push_back(m.text().substring(TextRange::between(starts[i], end)));
    }
    return out;
  };
  // Up to 5 units go in against at most 4 out, so the text grows; past 200 units only up to 2 go
  // in, which keeps it short.
  for (int i = 0; i < 3000; ++i) {
    const UTF16Offset length = mirror.length();
    const UTF16Offset at = std::uniform_int_distribution<std::int64_t>(0, length.value())(rng);
    const UTF16Offset removed =
        std::uniform_int_distribution<std::int64_t>(0, std::min<UTF16Offset>(length - at, 4).value())(rng);
    std::u16string inserted(std::uniform_int_distribution<std::size_t>(0, length > 200 ? 2 : 5)(rng), u' ');
    for (char16_t& c : inserted) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];

    // The old lines must be copied before apply, which changes the mirror in place.
    const std::vector<std::u16string> old = lineTexts(mirror);
    const LineEdit e = mirror.apply({at, removed}, inserted);
    const std::vector<std::u16string> now = lineTexts(mirror);
    ASSERT_EQ(mirror.lines(), LineTable(mirror.text())) << i;
    ASSERT_EQ(static_cast<std::int64_t>(old.size()) - e.removed, static_cast<std::int64_t>(now.size()) - e.inserted) << i;
    for (LineIndex l = 0; l < e.start; ++l) ASSERT_EQ(old[l.value()], now[l.value()]) << i;
    // Counting from 1 skips the last touched line. The bound checks only the old lines; the size
    // check above guarantees a matching new one.
    for (std::size_t k = 1; e.start + e.removed + static_cast<LineIndex>(k) < static_cast<LineIndex>(old.size()); ++k) {
      ASSERT_EQ(old[(e.start + e.removed + static_cast<LineIndex>(k)).value()],
                now[(e.start + e.inserted + static_cast<LineIndex>(k)).value()])
          << i;
    }
  }
  mirror.replaceAll(u"x\ny");
  EXPECT_EQ(mirror.lines().starts, (std::vector<UTF16Offset>{0, 2}));
  EXPECT_EQ(mirror.text().units(), u"x\ny");
}

}  // namespace
}  // namespace text_mirror_test
}  // namespace vesk
