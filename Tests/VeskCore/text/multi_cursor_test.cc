/*
 * Checks editing with several cursors at once: typing, deleting, pasting, line operations and the
 * search for the next occurrence. The editing functions return the changes, counted in the old
 * text, together with the cursors, counted in the new one. The tests mostly parse a marked string
 * into text and selections, run a function, apply its changes and render the result with marks
 * again. In those strings a bar is a caret and angle quotes enclose a selection.
 */
#include "VeskCore/text/multi_cursor.h"

#include <gtest/gtest.h>

#include "VeskCore/text/text_editing.h"
#include "caret_markup.h"

namespace vesk {
namespace multi_cursor_test {
namespace {

std::vector<TextCursor> cursorsOf(const test::Marked& m) {
  std::vector<TextCursor> out;
  for (const TextRange& r : m.selections) out.emplace_back(r);
  return out;
}

// The text after edit with every cursor marked.
std::string rendered(const UTF16Text& text, const MultiCursor::Edit& edit) {
  // The cursors already count in the changed text, so they are marked there and not in the old
  // text.
  std::vector<TextRange> ranges;
  for (const TextCursor& c : edit.cursors) ranges.push_back(c.range());
  return test::renderMarked(applyingChanges(text, edit.changes), ranges);
}

TEST(MultiCursor, Normalized) {
  using C = TextCursor;
  // Overlapping selections become their union, (2, 6) and (1, 4) giving (1, 6), and the result is
  // sorted by position.
  const struct Case {
    std::vector<TextCursor> in, out;
  } cases[] = {
      {{C(3, 3), C(5, 3), C(3, 3)}, {C(3, 5)}},  // carets and a backward selection merge forward
      {{C(1, 3), C(3, 5)}, {C(1, 3), C(3, 5)}},  // selections that only touch stay apart
      {{C(2, 6), C(1, 4)}, {C(1, 6)}},
      {{C(5, 5), C(1, 1)}, {C(1, 1), C(5, 5)}},
      {{C(4, 2)}, {C(4, 2)}},                    // alone: unchanged, direction kept
      {{C(1, 3), C(3, 3)}, {C(1, 3)}},           // a caret touching a selection
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(MultiCursor::normalized(c.in), c.out);
}

TEST(MultiCursor, TypingDeletingAndPasting) {
  const test::Marked m = test::parseMarked("ab|cde|fg");
  EXPECT_EQ(rendered(m.text, MultiCursor::inserting(u"x", cursorsOf(m))), "abx|cdex|fg");
  const MultiCursor::Edit typed = MultiCursor::inserting(u"x", cursorsOf(m));
  // The carets were at 2 and 5. The second moves by its own x and by the one inserted before it,
  // to 7.
  EXPECT_EQ(typed.cursors, (std::vector<TextCursor>{{3, 3}, {7, 7}}));

  const test::Marked s = test::parseMarked("a«bc»d«e»f");
  // The pieces go to the selections in order, and their lengths may differ from what they replace.
  EXPECT_EQ(rendered(s.text, MultiCursor::replacing(cursorsOf(s), {u"1", u"234"})), "a1|d234|f");

  // The ranges cover 6 to 8 and 5 to 6. Deleting them separately would remove unit 6 twice, so
  // they merge into one change of 4 units from 5.
  const MultiCursor::Edit deleted = MultiCursor::deleting({{6, 3}, {5, 2}});
  EXPECT_EQ(deleted.changes, (std::vector<TextChange>{{{5, 4}, u""}}));
  EXPECT_EQ(deleted.cursors, (std::vector<TextCursor>{{5, 5}}));
  // Input need not be sorted. Units 1 to 3 go through two touching ranges, which leave a single
  // caret.
  EXPECT_EQ(rendered(u"0123456789", MultiCursor::deleting({{7, 2}, {1, 2}, {3, 1}})), "0|456|9");

  // With as many lines as cursors, each cursor gets one line; otherwise each gets the whole text.
  // A final LF counts as opening an empty last line, and only the LF is cut away, so a CR stays
  // with its piece.
  EXPECT_EQ(MultiCursor::pieces(u"a\nb", 2), (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_EQ(MultiCursor::pieces(u"a\nb", 3), (std::vector<std::u16string>(3, u"a\nb")));
  EXPECT_EQ(MultiCursor::pieces(u"a\n", 2), (std::vector<std::u16string>{u"a", u""}));
  EXPECT_EQ(MultiCursor::pieces(u"a", 1), (std::vector<std::u16string>{u"a"}));
  EXPECT_EQ(MultiCursor::pieces(u"a\r\nb", 2), (std::vector<std::u16string>{u"a\r", u"b"}));
}

TEST(MultiCursor, Combining) {
  // Each edit states its selection as if it were applied alone. Combined, the second one shifts by
  // the 3 units the first inserts, from 6 to 9.
  const std::vector<TextEdit> edits{
      {{{{1, 0}, u"abc"}}, {4, 0}},
      {{{{6, 2}, u"z"}}, {6, 1}},
  };
  const MultiCursor::Edit combined = MultiCursor::combining(edits);
  EXPECT_EQ(combined.changes.size(), 2u);
  EXPECT_EQ(combined.cursors, (std::vector<TextCursor>{{4, 4}, {9, 10}}));
}

TEST(MultiCursor, LineEditGroupsCaretsOnNeighbouringLines) {
  const UTF16Text text(u"a\nb\nc\nd");
  int calls = 0;
  // Returns no edit, so lineEdit has none to give back either; only the number of calls matters.
  const auto counting = [&](TextRange) -> std::optional<TextEdit> { return ++calls, std::nullopt; };
  EXPECT_FALSE(MultiCursor::lineEdit({{0, 0}, {2, 2}}, text, MultiCursor::LineCursors::follow, counting));
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_FALSE(MultiCursor::lineEdit({{0, 0}, {4, 4}}, text, MultiCursor::LineCursors::follow, counting));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(MultiCursor::lineEdit({}, text, MultiCursor::LineCursors::follow, counting));

  // The selection handed over runs from the first caret to the group's end without its break.
  std::vector<TextRange> handed;
  const auto recording = [&](TextRange r) -> std::optional<TextEdit> { return handed.push_back(r), std::nullopt; };
  MultiCursor::lineEdit({{1, 1}, {2, 2}, {6, 6}}, text, MultiCursor::LineCursors::follow, recording);
  // The first group ends at 3, before its LF, hence {1, 2}. A caret alone in its group is handed
  // over as it is, not stretched to the end of its line at 7.
  EXPECT_EQ(handed, (std::vector<TextRange>{{1, 2}, {6, 0}}));
}

TEST(MultiCursor, LineEditRunsAnOperationPerGroup) {
  const IndentStyle four = IndentStyle::spaces(4);
  const struct Case {
    std::string before;
    // With follow each caret stays at its place in the text, with one a group of carets turns into
    // a single selection, and with travel the carets go along with the moved lines.
    MultiCursor::LineCursors follow;
    // Called once per group, with the unchanged text and the selection of that group. In the last
    // case x has no line above to swap with, yet its caret must survive in the result.
    std::function<std::optional<TextEdit>(const UTF16Text&, TextRange)> operation;
    std::string after;
  } cases[] = {
      {"a|b\nc|d\n\ne|f", MultiCursor::LineCursors::follow,
       [&](const UTF16Text& t, TextRange s) { return TextEditing::indent(t, s, four); }, "    a|b\n    c|d\n\n    e|f"},
      {"a|b\nc|d\n\ne|f", MultiCursor::LineCursors::one,
       [&](const UTF16Text& t, TextRange s) { return TextEditing::indent(t, s, four); }, "    a«b\n    cd»\n\n    e|f"},
      {"x\na|b\nc|d\ny", MultiCursor::LineCursors::travel,
       [](const UTF16Text& t, TextRange s) { return TextEditing::moveLines(t, s, true); }, "a|b\nc|d\nx\ny"},
      {"a|b\nc\nd|e", MultiCursor::LineCursors::travel,
       [](const UTF16Text& t, TextRange s) { return TextEditing::deleteLines(t, s); }, "c|"},
      {"|ab\ncd\nef|", MultiCursor::LineCursors::follow,
       [](const UTF16Text& t, TextRange s) { return TextEditing::toggleLineTokens(t, s, u"#"); }, "# |ab\ncd\n# ef|"},
      {"|x\n\ny|", MultiCursor::LineCursors::follow,
       [](const UTF16Text& t, TextRange s) { return TextEditing::moveLines(t, s, true); }, "|x\ny|\n"},
  };
  // In the deleteLines case both carets end up behind c and show as one.
  for (const auto& c : cases) {
    const test::Marked m = test::parseMarked(c.before);
    const auto edit = MultiCursor::lineEdit(cursorsOf(m), m.text, c.follow,
                                            [&](TextRange s) { return c.operation(m.text, s); });
    ASSERT_TRUE(edit) << c.before;
    EXPECT_EQ(rendered(m.text, *edit), c.after) << c.before;
  }
}

TEST(MultiCursor, FollowCarriesEachEndThroughTheChanges) {
  // One group of two carets; the operation replaces "bcd" by "XY" and inserts "!" at 6.
  const UTF16Text text(u"abcde\nf");
  const auto operation = [](TextRange) -> std::optional<TextEdit> {
    // The changes are deliberately out of order. The selection {0, 0} does not show in the result,
    // because follow derives the carets from the old ones: 6 loses 1 unit to XY and gains 1 from
    // the "!", so it is 6 again.
    return TextEdit{{{{6, 0}, u"!"}, {{1, 3}, u"XY"}}, {0, 0}};
  };
  const auto edit = MultiCursor::lineEdit({{3, 3}, {6, 6}}, text, MultiCursor::LineCursors::follow, operation);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->changes[0].range.location, 1);  // sorted
  // 3 lies 2 into the replacement, clamped to its length 2; 6 moves behind the "!".
  EXPECT_EQ(rendered(text, *edit), "aXY|e\n!|f");
}

TEST(MultiCursor, NextOccurrence) {
  // "foo" starts at 0, 4, 13 and 17; only 0 and 17 are whole words.
  const UTF16Text text(u"foo foo_bar $foo foo");
  const struct Case {
    // The search starts here, and a match at this very offset counts. Values outside the text are
    // accepted: -4 finds the match at 0, and 99 wraps around.
    UTF16Offset after;
    // A match sharing a unit with one of these is skipped, so {0, 1} rules out the match at 0 and
    // the next is 4. When all matches are taken the result is empty.
    std::vector<TextRange> existing;
    bool wholeWord;
    std::optional<TextRange> found;
  } cases[] = {
      {1, {{0, 3}}, false, TextRange{4, 3}},
      {1, {{0, 3}}, true, TextRange{17, 3}},  // not inside foo_bar nor after "$"
      {18, {}, true, TextRange{0, 3}},         // wraps to the start
      {0, {{0, 3}, {17, 3}}, true, std::nullopt},
      {-4, {}, false, TextRange{0, 3}},
      {99, {{0, 1}}, false, TextRange{4, 3}},
      {0, {{2, 0}}, false, TextRange{0, 3}},  // a caret shares no unit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MultiCursor::nextOccurrence(u"foo", text, c.after, c.existing, c.wholeWord), c.found) << c.after;
  }
  // An empty search text would match everywhere, so it finds nothing.
  EXPECT_FALSE(MultiCursor::nextOccurrence(u"", text, 0, {}, false));
  EXPECT_FALSE(MultiCursor::nextOccurrence(u"zz", text, 0, {}, false));
}

}  // namespace
}  // namespace multi_cursor_test
}  // namespace vesk
