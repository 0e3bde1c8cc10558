// Finding TeX formulas before the parse and putting them back after it.
#include "VeskCore/documents/math_text.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace math_text_test {
namespace {

std::vector<std::string> originals(const std::string& text) {
  std::vector<std::string> out;
  for (const MathText::Span& span : MathText::extract(text).spans) out.push_back(span.original);
  return out;
}

struct FindCase {
  std::string name;
  std::string text;
  std::vector<std::string> formulas;
};

class FindsFormulas : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindsFormulas, AsWritten) { EXPECT_EQ(originals(GetParam().text), GetParam().formulas); }

INSTANTIATE_TEST_SUITE_P(
    Delimiters, FindsFormulas,
    ::testing::Values(
        FindCase{"Prices", "Price $5 and $6", {}},
        FindCase{"TwoInline", "$x$ and $y$", {"$x$", "$y$"}},
        FindCase{"SpaceAfterOpening", "$ x$", {}},
        FindCase{"SpaceBeforeClosing", "$x $", {}},
        FindCase{"LetterBeforeOpening", "a$x$", {}},
        FindCase{"LetterAfterClosing", "$x$y", {}},
        FindCase{"DollarsInCurrency", "US$5 and US$6", {}},
        FindCase{"DigitsAndWords", "$5 per item and 6$", {}},
        FindCase{"DigitsWithBackslash", "$5\\,000$", {"$5\\,000$"}},
        FindCase{"DigitAndOneLetter", "$5x$", {"$5x$"}},
        FindCase{"EscapedDollar", "\\$x$ and $y$", {"$y$"}},
        FindCase{"ThreeDollars", "$$$x$$$", {}},
        FindCase{"EmptyDisplay", "$$ $$", {}},
        FindCase{"Display", "$$x^2$$", {"$$x^2$$"}},
        FindCase{"CodeSpan", "`$x$`", {}},
        FindCase{"CodeSpanLongerRun", "``a ` $x$``", {}},
        FindCase{"UnclosedBackticks", "``a $x$", {"$x$"}},
        FindCase{"InlineStopsAtLineEnd", "$a\nb$", {}},
        FindCase{"BracketDisplayFollowedByText", "\\[x\\] y", {}},
        FindCase{"BracketDisplayAlone", "\\[x\\]", {"\\[x\\]"}},
        FindCase{"BracketDisplayMidLine", "a \\[x\\]", {}},
        FindCase{"BracketDisplayInQuote", "> \\[x\\]  ", {"\\[x\\]"}},
        FindCase{"ParenthesisOverLines", "\\(a\nb\\)", {"\\(a\nb\\)"}},
        FindCase{"ParenthesisNotOverBlankLine", "\\(a\n\nb\\)", {}},
        FindCase{"ParenthesisTooShort", "\\(a", {}},
        FindCase{"DisplayNotOverBlankLine", "$$a\n\nb$$", {}},
        FindCase{"FencedCodeLeftAlone", "```\n$x$\n```\n$y$", {"$y$"}},
        FindCase{"IndentedCodeLeftAlone", "para\n\n    $x$\n\n$y$", {"$y$"}},
        FindCase{"HTMLBlockLeftAlone", "<div>\n$x$\n</div>\n\n$y$", {"$y$"}},
        FindCase{"CodeInListLeftAlone", "- a\n\n  ```\n  $x$\n  ```\n", {}},
        FindCase{"TildeFenceLeftAlone", "~~~\n$x$\n~~~\n$y$", {"$y$"}},
        FindCase{"FenceInQuoteLeftAlone", "> ```\n> $x$\n> ```\n", {}},
        FindCase{"TabIndentedCodeLeftAlone", "para\n\n\t$x$\n\n$y$", {"$y$"}},
        FindCase{"IndentedCodeInQuoteLeftAlone", ">     $x$\n\n$y$", {"$y$"}},
        FindCase{"HTMLBlockInQuoteLeftAlone", "> <div>\n> $x$\n\n$y$", {"$y$"}},
        FindCase{"HTMLBlockInListLeftAlone", "1. <div>\n   $x$\n\n$y$", {"$y$"}},
        FindCase{"HTMLBlockAfterByteOrderMark", "\xEF\xBB\xBF<div>\n$x$\n\n$y$", {"$y$"}},
        FindCase{"LessThanAndTildesInText", "a < b $x$ ~~c~~\n~~d~~ $y$", {"$x$", "$y$"}},
        FindCase{"TokenAlreadyThere", "$x$ VESKMATHZ0Z", {}},
        FindCase{"BackslashAtEnd", "a\\", {}},
        FindCase{"NonASCII", "\xC3\xA9 $\xCE\xB1$ \xC3\xA9", {"$\xCE\xB1$"}}),
    [](const ::testing::TestParamInfo<FindCase>& row) { return row.param.name; });

TEST(MathText, TokensAndSpans) {
  MathText::Extracted out = MathText::extract("$x$ and $$ y $$");
  EXPECT_EQ(out.source, "VESKMATHZ0Z and VESKMATHZ1Z");
  ASSERT_EQ(out.spans.size(), 2u);
  EXPECT_EQ(out.spans[0], (MathText::Span{"VESKMATHZ0Z", "x", false, "$x$", std::nullopt}));
  EXPECT_EQ(out.spans[1], (MathText::Span{"VESKMATHZ1Z", "y", true, "$$ y $$", std::nullopt}));
}

TEST(MathText, MultiLineFormulasKeepTheirLines) {
  MathText::Extracted out = MathText::extract("a\n\n$$\nx\n$$ after\nb");
  EXPECT_EQ(out.source, "a\n\nVESKMATHZ0Z\n\n after\nb");
  ASSERT_EQ(out.spans.size(), 1u);
  EXPECT_EQ(out.spans[0].endLine, 4);
  EXPECT_EQ(out.spans[0].tex, "x");
  EXPECT_TRUE(out.spans[0].display);
}

TEST(MathText, QuotedDisplayKeepsQuoteMarks) {
  MathText::Extracted out = MathText::extract("> $$\n> a\n> $$");
  EXPECT_EQ(out.source, "> VESKMATHZ0Z\n> \n> ");
  ASSERT_EQ(out.spans.size(), 1u);
  EXPECT_EQ(out.spans[0].tex, "a");
  EXPECT_EQ(out.spans[0].original, "$$\na\n$$");
  EXPECT_EQ(out.spans[0].endLine, 2);
}

TEST(MathText, QuickTestAndProtectedLines) {
  EXPECT_TRUE(MathText::cannotContainMath("plain \\n text"));
  EXPECT_FALSE(MathText::cannotContainMath("a $"));
  EXPECT_FALSE(MathText::cannotContainMath("\\(x"));
  EXPECT_FALSE(MathText::cannotContainMath("\\[x"));
  EXPECT_EQ(MathText::protectedLines("p\n\n```\nx\n```\n\n    y\n\nq\n\n<div>\nz\n</div>\n"),
            (std::vector<int>{2, 3, 4, 6, 10, 11, 12}));
  EXPECT_EQ(MathText::protectedLines(""), std::vector<int>{});
}

// The lines without a line feed or carriage return, by number.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Protected lines that are not blank (blank lines end formulas either way).
std::vector<int> withoutBlank(const std::vector<int>& protectedLines, const std::string& text) {
  std::vector<std::string> lines = linesOf(text);
  std::vector<int> out;
  for (int line : protectedLines) {
    bool blank = static_cast<std::size_t>(line) >= lines.size() ||
                 lines[line].find_first_not_of(" \t\r") == std::string::npos;
    if (!blank) out.push_back(line);
  }
  return out;
}

// The parse that finds protected lines is skipped where they are plain to
// see; what is seen then must be what the parser finds.
TEST(MathText, ProtectedLinesSeenWithoutTheParserAreTheParsersOwn) {
  const std::string notes = "# T $x$\n\n$$\n\\int\n$$\n\n> $$\n> a\n> $$\n\n- a $b$ < c\n   1. d\n\n```js\n  <b>\n```\n\n~~~~\n```\n~~~~~\n$y$\n";
  auto seen = MathText::protectedLinesWithoutParsing(notes);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<int>{13, 14, 15, 17, 18, 19}));
  EXPECT_EQ(*seen, MathText::protectedLines(notes));
  // Unsure: a fence in a container or after a paragraph line, and what could open an HTML or indented code block.
  for (std::string unsure : {"- a\n\n  ```\n  $x$\n  ```\n", "> ```\n$x$", "a\n```\n$x$\n```\n", "x\n<div>\n", "\n\n    x",
                             "a\r<div>", "\xEF\xBB\xBF<div>", "```a`\n", "\tx"}) {
    EXPECT_FALSE(MathText::protectedLinesWithoutParsing(unsure)) << testing::PrintToString(unsure);
  }
  const std::vector<std::string> pieces{"a", "$x$", " ", "  ", "   ", "    ", "\t", ">", "> ", "- ", "1. ", "2) ", "*",
                                        "<", "<div>", "<!--", "-->", "<b>", "```", "~~~", "````", "``", "~~", "`",
                                        "\n", "\n", "\n", "\n\n", "\n\n", "\r", "\r\n", "---", "===", "|", "\\", "x"};
  std::mt19937 random(7);
  int seenCount = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    int length = 1 + static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    auto quick = MathText::protectedLinesWithoutParsing(text);
    if (!quick) continue;
    ++seenCount;
    EXPECT_EQ(withoutBlank(*quick, text), withoutBlank(MathText::protectedLines(text), text))
        << testing::PrintToString(text);
  }
  EXPECT_GT(seenCount, 600) << "few texts were seen without the parser; the check shows little";
}

TEST(MathText, Restore) {
  MathText::Extracted out = MathText::extract("$a<b$ and $c$");
  auto render = [](const MathText::Span& span) { return "[" + span.tex + "]"; };
  // Inside a tag the formula's source comes back escaped; outside it is rendered.
  EXPECT_EQ(MathText::restore("<img alt=\"VESKMATHZ0Z\" /> VESKMATHZ1Z", out.spans, render),
            "<img alt=\"$a&lt;b$\" /> [c]");
  // Tokens that do not parse, or name no span, stay.
  EXPECT_EQ(MathText::restore("VESKMATHZ7Z VESKMATHZ1 VESKMATHZ VESKMATHZxZ", out.spans, render),
            "VESKMATHZ7Z VESKMATHZ1 VESKMATHZ VESKMATHZxZ");
  EXPECT_EQ(MathText::restore("VESKMATHZ99999999999999999999999Z", out.spans, render),
            "VESKMATHZ99999999999999999999999Z");
  EXPECT_EQ(MathText::restore("no spans VESKMATHZ0Z", {}, render), "no spans VESKMATHZ0Z");
  // In a page with room, whether each formula comes back longer or shorter than its token.
  MathText::Extracted short_ = MathText::extract("$x$ then $y$");
  for (const char* html : {"<p>VESKMATHZ0Z VESKMATHZ1Z</p>", "<a title=\"VESKMATHZ0Z\">VESKMATHZ1Z</a>"}) {
    std::string page = html;
    page.reserve(4096);
    MathText::restoreInPlace(page, short_.spans, render);
    EXPECT_EQ(page, MathText::restore(html, short_.spans, render)) << html;
  }
  std::string page = "<a title=\"VESKMATHZ0Z\">VESKMATHZ1Z</a>";
  MathText::restoreInPlace(page, short_.spans, render);
  EXPECT_EQ(page, "<a title=\"$x$\">[y]</a>");
  EXPECT_EQ(MathText::tokenIndex("VESKMATHZ12Z"), 12u);
  EXPECT_EQ(MathText::tokenIndex("VESKMATHZZ"), std::nullopt);
}

TEST(MathText, LineCountNeverChanges) {
  // Every kind of formula over several lines, quoted or not, inside and outside code.
  std::string text =
      "# Notes\n\n$$\na\\\\\nb\n$$\n\n> \\[\n> x\n> \\]\n\nText \\(p\nq\\) and $r$.\n\n```\n$$\n$$\n```\n"
      "- $$a\n  b$$\n\n| $x$ | y |\n|-|-|\n| $$z$$ | w |\n";
  for (int copies : {1, 7}) {
    std::string many;
    for (int i = 0; i < copies; ++i) many += text;
    MathText::Extracted out = MathText::extract(many);
    EXPECT_EQ(std::count(out.source.begin(), out.source.end(), '\n'), std::count(many.begin(), many.end(), '\n'));
    EXPECT_EQ(out.spans.size(), 7u * copies);
  }
}

// Texts shaped to make a naive scanner search the rest of a paragraph again
// and again, or write far more than it read; each must still finish in one pass.
TEST(MathText, FormulasPastLongFailedSearchesAreStillFound) {
  // Display openings whose closer comes with text after it: each searches to
  // it, and once those searches have read the paragraph over, the rest of it
  // is searched another way; what is found must not change.
  std::string failed;
  for (int i = 0; i < 300; ++i) failed += "\\[ a\n";
  failed += "\\] z";
  const std::vector<FindCase> cases = {
      {"DisplayAfter", failed + "\n\\[b\\]", {"\\[b\\]"}},
      {"InlineAfter", failed + " \\(c\\) and \\(d\\)", {"\\(c\\)", "\\(d\\)"}},
      {"DollarsAfter", failed + " $e$", {"$e$"}},
  };
  for (const FindCase& c : cases) EXPECT_EQ(originals(c.text), c.formulas) << c.name;
}

TEST(MathText, HostileShapesStayLinear) {
  std::string runs;  // backtick runs of ever longer, never repeated lengths: none closes
  std::size_t count = 0;
  for (int length = 1; runs.size() < 3'000'000; ++length, ++count) runs += std::string(length, '`') + " $x$ ";
  MathText::Extracted out = MathText::extract(runs);
  EXPECT_EQ(out.spans.size(), count);
  std::string brackets;  // display openings at line starts that never close
  for (int i = 0; i < 200000; ++i) brackets += "> \\[ a\n";
  EXPECT_TRUE(MathText::extract(brackets).spans.empty());
  std::string parentheses;
  for (int i = 0; i < 300000; ++i) parentheses += "\\(a ";
  EXPECT_TRUE(MathText::extract(parentheses).spans.empty());
  std::string quoted = std::string(1'000'000, '>') + " $$\n";  // a deep prefix, a formula over many lines
  for (int i = 0; i < 100000; ++i) quoted += "x\n";
  quoted += "$$\n";
  out = MathText::extract(quoted);
  ASSERT_EQ(out.spans.size(), 1u);
  EXPECT_LE(out.source.size(), quoted.size());
  EXPECT_EQ(std::count(out.source.begin(), out.source.end(), '\n'), std::count(quoted.begin(), quoted.end(), '\n'));
}

}  // namespace
}  // namespace math_text_test
}  // namespace vesk
