/*
 * Runs the TextEditing operations on short texts and compares the outcome exactly. Most tests are
 * tables of marked strings: expectCases parses the caret or selection out of the first string,
 * runs the operation, checks the order of the changes, then renders the edit back to marked text,
 * so that text and selection are compared together. The tests of line endings, covered lines, line
 * content and selection mapping compare returned values directly, with ranges written as location
 * and length in UTF-16 units.
 */
#include "VeskCore/text/text_editing.h"

#include <functional>

#include <gtest/gtest.h>

#include "caret_markup.h"

namespace vesk {
namespace text_editing_test {
namespace {

using test::parseMarked;
using test::renderEdit;

// An absent result is stricter than one equal to the input: the operation must return no edit at
// all, not an edit that changes nothing.
struct Case {
  std::string before;                // "|" caret, "«" "»" selection
  std::optional<std::string> after;  // absent: the operation answers nothing
};

using Operation = std::function<std::optional<TextEdit>(const UTF16Text&, TextRange)>;

// Runs every case and checks the changes are ascending and apart, as callers rely on.
void expectCases(const Operation& operation, const std::vector<Case>& cases) {
  // A failed ASSERT_TRUE returns from this helper only, so the remaining cases of the table are
  // skipped while the calling test goes on to its next table.
  for (const Case& c : cases) {
    const test::Marked m = parseMarked(c.before);
    const std::optional<TextEdit> edit = operation(m.text, m.selection());
    if (!c.after) {
      EXPECT_FALSE(edit) << c.before;
      continue;
    }
    ASSERT_TRUE(edit) << c.before;
    // Starting at 1 lets edits with no change or a single one pass. Touching changes are allowed,
    // since two insertions may share one offset.
    for (std::size_t i = 1; i < edit->changes.size(); ++i) {
      EXPECT_LE(edit->changes[i - 1].range.end(), edit->changes[i].range.location) << c.before;
    }
    EXPECT_EQ(renderEdit(m.text, *edit), *c.after) << c.before;
  }
}

// The width counts for tabs too: it sets the stops to which outdenting removes spaces.
const IndentStyle kFour = IndentStyle::spaces(4);
const IndentStyle kTabs = IndentStyle::tabs(4);

TEST(TextEditing, LineEnding) {
  // The first break of any kind decides, whatever follows. If it is U+2028 or a form feed, the
  // answer is a line feed, even with CR LF later in the text.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"abc", u"\n"},           {u"", u"\n"},           {u"a\u2028b\r\nc", u"\n"},
      {u"a\rb\r\nc", u"\r"},     {u"a\r\nb\n", u"\r\n"}, {u"a\nb\r\n", u"\n"},
      {u"a\r", u"\r"},           {u"a\fb\r\n", u"\n"},
  };
  for (const auto& [text, ending] : cases) EXPECT_EQ(TextEditing::lineEnding(text), ending) << utf8(text);
}

// The range runs over whole lines with their terminators: in "a«b\nc»d\ne" the selection widens to
// offsets 0 to 6. U+2028 separates lines and lies in the range, yet does not count for
// endsWithLineBreak.
TEST(TextEditing, CoveredLines) {
  struct LinesCase {
    std::string marked;
    std::vector<UTF16Offset> starts;
    TextRange range;
    bool endsWithLineBreak;
  } cases[] = {
      {"|", {0}, {0, 0}, false},
      {"ab\n«cd\nef\n»gh", {3, 6}, {3, 6}, true},  // ends just after a break: next line not taken
      {"ab\ncd|", {3}, {3, 2}, false},
      {"«a\r\n»b", {0}, {0, 3}, true},
      {"|a\u2028b", {0}, {0, 2}, false},
      {"a\n\n|", {3}, {3, 0}, false},
      {"a«b\nc»d\ne", {0, 3}, {0, 6}, true},
  };
  for (const auto& c : cases) {
    const test::Marked m = parseMarked(c.marked);
    const TextEditing::Lines lines = TextEditing::lines(m.text, m.selection());
    EXPECT_EQ(lines.starts, c.starts) << c.marked;
    EXPECT_EQ(lines.range, c.range) << c.marked;
    EXPECT_EQ(lines.endsWithLineBreak, c.endsWithLineBreak) << c.marked;
  }
}

// Any offset in a line, its terminator included, gives that line. The last offset, 11, equals the
// text length and still gives the final line.
TEST(TextEditing, ContentDropsOnlyLineFeedAndCarriageReturn) {
  const UTF16Text text(u"ab\r\ncd\u2028ef\rg");
  EXPECT_EQ(TextEditing::content(text, 1), (TextRange{0, 2}));
  EXPECT_EQ(TextEditing::content(text, 3), (TextRange{0, 2}));  // between CR and LF
  EXPECT_EQ(TextEditing::content(text, 5), (TextRange{4, 3}));  // U+2028 stays
  EXPECT_EQ(TextEditing::content(text, 8), (TextRange{7, 2}));
  EXPECT_EQ(TextEditing::content(text, 11), (TextRange{10, 1}));
}

// A bare caret moves behind text inserted at it, but the start of a selection stays in front, so
// the selection grows. An end inside a replacement goes to its new end: 2 to 5 with 4 to 7
// replaced by four units ends at 4 + 4 = 8, hence length 6.
TEST(TextEditing, MapSelection) {
  struct MapCase {
    TextRange selection;
    std::vector<TextChange> changes;
    TextRange mapped;
  } cases[] = {
      {{5, 0}, {{{5, 0}, u"xy"}}, {7, 0}},                  // caret moves behind an insertion at it
      {{5, 0}, {{{3, 4}, u"ab"}}, {5, 0}},                  // inside a replacement: its new end
      {{5, 0}, {{{6, 1}, u""}}, {5, 0}},
      {{5, 0}, {{{1, 2}, u""}, {{8, 0}, u"z"}}, {3, 0}},
      {{2, 3}, {{{2, 0}, u"xx"}}, {2, 5}},                  // insertion at the start ends up inside
      {{2, 3}, {{{5, 0}, u"x"}}, {2, 4}},                   // and at the end too
      {{2, 3}, {{{1, 2}, u""}}, {1, 2}},
      {{2, 3}, {{{4, 3}, u"abcd"}}, {2, 6}},
      {{2, 3}, {{{0, 2}, u""}}, {0, 3}},
      {{2, 3}, {{{0, 9}, u""}}, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextEditing::mapSelection(c.selection, c.changes), c.mapped)
        << c.selection.location << "," << c.selection.length;
  }
}

// Tokens are added in one column, here 2 for lines indented by 4 and 2, but removed wherever each
// line has its own.
TEST(TextEditing, ToggleLineComment) {
  const CommentSyntax slashes{"//", std::nullopt};
  expectCases([&](const UTF16Text& t, TextRange s) { return TextEditing::toggleLineComment(t, s, slashes); },
              {
                  {"|a", "// |a"},
                  {"«    a\n  b»", "«  //   a\n  // b»"},  // at the least indentation
                  {"«  //   a\n  // b»", "«    a\n  b»"},  // one space after the token goes too
                  {"//a|", "a|"},
                  {"«//a\nb»", "«// //a\n// b»"},          // not all commented: comment all
                  {"«a\n\n  b»", "«// a\n\n//   b»"},        // blank lines left alone
                  {"«// a\n\n  // b»", "«a\n\n  b»"},
                  {"  |\n  ", "  // |\n  "},                 // only blank lines: one token
                  {"\t|x", "\t// |x"},
              });
  // With no line token the block pair wraps the line instead; with neither, there is no edit.
  const CommentSyntax block{std::nullopt, CommentSyntax::Block{"/*", "*/"}};
  expectCases([&](const UTF16Text& t, TextRange s) { return TextEditing::toggleLineComment(t, s, block); },
              {{"|x", "/* |x */"}});
  expectCases([&](const UTF16Text& t, TextRange s) { return TextEditing::toggleLineComment(t, s, {}); },
              {{"|x", std::nullopt}});
}

// A caret stands for its whole line. Tokens go inside the outer blanks, and removal takes at most
// one blank beside each token: of three blanks between them one is left, while a single blank is
// not counted twice.
TEST(TextEditing, ToggleBlock) {
  expectCases([](const UTF16Text& t, TextRange s) { return TextEditing::toggleBlock(t, s, u"/*", u"*/"); },
              {
                  {"  «x»", "  «/* x */»"},
                  {"/* x */|", "x|"},
                  {"|/*x*/", "|x"},
                  {"|/* */", "|"},
                  {"|/*  */", "|"},
                  {"|/*   */", "| "},
                  {"«  a\n  b»", "«  /* a\n  b */»"},
                  {"«  /* a\n  b */  »", "«  a\n  b  »"},
                  {"  |", "  /*  */|"},  // only blanks: both tokens at one place, in order
                  {"|", "/*  */|"},
              });
  // The tokens must not share characters: "<!-->" starts with one and ends with the other, but has
  // 5 characters where the two need 4 + 3 = 7, so it is wrapped, not unwrapped.
  expectCases([](const UTF16Text& t, TextRange s) { return TextEditing::toggleBlock(t, s, u"<!--", u"-->"); },
              {{"|<!---->", "|"}, {"|<!-->", "<!-- |<!--> -->"}});
}

// Spaces go in after the existing indentation and only fill up to the next stop: two blanks get 2
// more, one blank gets 3. If no line has anything to indent, there is no edit.
TEST(TextEditing, Indent) {
  expectCases([](const UTF16Text& t, TextRange s) { return TextEditing::indent(t, s, kFour); },
              {
                  {"|a", "    |a"},
                  {"  «a\n\n b»", "  «  a\n\n    b»"},  // to the next tab stop; empty lines get nothing
                  {"a\t|b", "    a\t|b"},
                  {"\t|a", "\t    |a"},                 // the TAB already reaches column 4
                  {"|", std::nullopt},
                  {"|\n", std::nullopt},
              });
  // In tab style one TAB goes in front of the existing blanks, which stay as they are.
  expectCases([](const UTF16Text& t, TextRange s) { return TextEditing::indent(t, s, kTabs); },
              {{"«a\n\tb»", "«\ta\n\t\tb»"}, {"  |a", "\t  |a"}});
}

// Blanks come off the end of the indentation, back to the previous stop: 6 columns become 4, and "
// \t " loses just its last space. Spaces followed by a TAB, as in "  \t|a", give no edit.
TEST(TextEditing, Outdent) {
  expectCases([](const UTF16Text& t, TextRange s) { return TextEditing::outdent(t, s, kFour); },
              {
                  {"      |a", "    |a"},
                  {"    |a", "|a"},
                  {"\t|a", "|a"},
                  {"  \t|a", std::nullopt},
                  {" |a", "|a"},
                  {"|a", std::nullopt},
                  {"«  a\n    b»", "«a\nb»"},
                  {" \t |a", " \t|a"},
                  {"   |", "|"},
              });
  expectCases([](const UTF16Text& t, TextRange s) { return TextEditing::outdent(t, s, kTabs); },
              {{"      |a", "    |a"}, {"\t\t|a", "\t|a"}});
}

// Within a line, spaces fill up to the next stop from the column where the selection starts:
// column 1 takes three. Unlike indent, the key also works on an empty line.
TEST(TextEditing, TabKey) {
  expectCases([](const UTF16Text& t, TextRange s) { return TextEditing::tab(t, s, kFour); },
              {
                  {"ab|", "ab  |"},
                  {"abcdef|", "abcdef  |"},
                  {"\t|", "\t    |"},
                  {"a«bc»d", "a   |d"},
                  {"«ab\ncd»", "«    ab\n    cd»"},  // two lines: indent
                  {"«ab»\ncd", "«    ab»\ncd"},      // the whole line: indent
                  {"|", "    |"},
              });
  expectCases([](const UTF16Text& t, TextRange s) { return TextEditing::tab(t, s, kTabs); },
              {{"ab|", "ab\t|"}, {"|", "\t|"}});
}

TEST(TextEditing, ReturnKey) {
  // The style and the flag are captured by value because the returned lambda outlives the
  // parameters of run. Its optional return type matches Operation.
  const auto run = [](const IndentStyle& style, bool colon) {
    return [style, colon](const UTF16Text& t, TextRange s) {
      return std::optional<TextEdit>(TextEditing::newline(t, s, style, colon));
    };
  };
  // A closing bracket gets its own line only if nothing but blanks separates it from the opening
  // one; those blanks are dropped. New breaks follow the text's own line ending.
  expectCases(run(kFour, false),
              {
                  {"  foo|", "  foo\n  |"},
                  {"  foo {|}", "  foo {\n      |\n  }"},
                  {"  foo {|  }", "  foo {\n      |\n  }"},
                  {"  f(|)", "  f(\n      |\n  )"},
                  {"if x:|", "if x:\n|"},
                  {"    |", "\n    |"},  // blanks only: the ended line is left empty
                  {"  a|b", "  a\n  |b"},
                  {"(|", "(\n    |"},
                  {"  «x»y", "  \n  |y"},
                  {"a {|}\r\nb", "a {\r\n    |\r\n}\r\nb"},
                  {"{|x}", "{\n    |x}"},
                  {"{ |", "{ \n    |"},
                  {"x\n|", "x\n\n|"},
              });
  // The colon is recognised behind trailing blanks, which stay on the ended line; the new line has
  // 2 + 4 = 6 spaces.
  expectCases(run(kFour, true), {{"if x:|", "if x:\n    |"}, {"  else:  |", "  else:  \n      |"}});
  expectCases(run(kTabs, false), {{"\tif {|", "\tif {\n\t\t|"}});
}

// The caret's column does not matter, as the line is never split. Below, the new line goes after
// the last covered one and is deeper after an opening bracket; above, it copies the indentation.
TEST(TextEditing, InsertLineBelowAndAbove) {
  expectCases(
      [](const UTF16Text& t, TextRange s) { return std::optional<TextEdit>(TextEditing::insertLineBelow(t, s, kFour, false)); },
      {{"  a|bc\nd", "  abc\n  |\nd"}, {"  foo {|", "  foo {\n      |"}, {"«a\nb»\nc", "a\nb\n|\nc"}});
  expectCases([](const UTF16Text& t, TextRange s) { return std::optional<TextEdit>(TextEditing::insertLineAbove(t, s)); },
              {{"  a|bc", "  |\n  abc"}, {"x\n\t|y", "x\n\t|\n\ty"}, {"   |", "   |\n   "}, {"a\r\n|b", "a\r\n|\r\nb"}});
}

// With true the covered lines move up. The terminators keep their places while the contents swap,
// so a last line without a break stays without one.
TEST(TextEditing, MoveLines) {
  expectCases([](const UTF16Text& t, TextRange s) { return TextEditing::moveLines(t, s, true); },
              {
                  {"a\n|b", "|b\na"},  // the last line keeps the text without a final break
                  {"a\nb|\nc", "b|\na\nc"},
                  {"|a\nb", std::nullopt},
                  {"a\r\nb\r\n«c»", "a\r\n«c»\r\nb"},
                  {"x\n«a\nb»\nc", "«a\nb»\nx\nc"},
              });
  // The empty line after a final break is no partner to swap with, so "a\n|b\n" answers nothing.
  expectCases([](const UTF16Text& t, TextRange s) { return TextEditing::moveLines(t, s, false); },
              {
                  {"|a\nb", "b\n|a"},  // over a last line without a terminator
                  {"|a\nb\nc", "b\n|a\nc"},
                  {"a\n|b", std::nullopt},
                  {"a\r\n|b\r\nc", "a\r\nc\r\n|b"},
                  {"a\n|b\n", std::nullopt},
              });
}

// Both directions give the same text; the flag only decides whether the selection stays on the
// upper copy or goes to the lower one.
TEST(TextEditing, CopyLines) {
  expectCases(
      [](const UTF16Text& t, TextRange s) { return std::optional<TextEdit>(TextEditing::copyLines(t, s, true)); },
      {{"a\n|b", "a\n|b\nb"}, {"«a\nb»\nc", "«a\nb»\na\nb\nc"}, {"x\r\n|y", "x\r\n|y\r\ny"}});
  expectCases(
      [](const UTF16Text& t, TextRange s) { return std::optional<TextEdit>(TextEditing::copyLines(t, s, false)); },
      {{"a\n|b", "a\nb\n|b"}, {"|a\nb", "a\n|a\nb"}, {"x\r\n|y", "x\r\ny\r\n|y"}, {"«a»", "a\n«a»"}});
}

// The caret keeps its column on the line that takes over, cut to that line's length: column 3
// becomes 2 on "ab". A selection collapses to a caret at the column of its start.
TEST(TextEditing, DeleteLines) {
  expectCases([](const UTF16Text& t, TextRange s) { return TextEditing::deleteLines(t, s); },
              {
                  {"|a", "|"},
                  {"|", std::nullopt},
                  {"ab\nc|d", "a|b"},  // the break before the last line goes too, column kept
                  {"ab\r\ncde|f", "ab|"},
                  {"a|bc\nd\n", "d|\n"},
                  {"a\nxyz|\n", "a\n|"},
                  {"abc|d\nx", "x|"},
                  {"«a\nb»\nc", "|c"},
                  {"a\u2028b|", "a|"},
              });
}

}  // namespace
}  // namespace text_editing_test
}  // namespace vesk
