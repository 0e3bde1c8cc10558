// Front matter, slugs, heading anchors and source lines of selections.
#include "VeskCore/documents/markdown_headings.h"

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "VeskCore/documents/markdown_renderer.h"

namespace vesk {
namespace markdown_headings_test {
namespace {

using MarkdownRenderer::FrontMatterSplit;
using MarkdownRenderer::HeadingAnchor;
using MarkdownRenderer::LineRange;

// The number is how many source lines the front matter takes, both fences included, so adding it
// to a line of the body gives the line in the file. It is 0 when there is no front matter, and the
// body is then the whole input, unchanged.
TEST(FrontMatter, Splits) {
  using MarkdownRenderer::splitFrontMatter;
  EXPECT_EQ(splitFrontMatter("---\ntitle: x\n---\n# Hi"), (FrontMatterSplit{"title: x", "# Hi", 3}));
  // Lines are cut at the line feed, so the last line of the matter keeps its carriage return.
  // Three dots close the block as well as three dashes.
  EXPECT_EQ(splitFrontMatter("---\r\na\r\nb\r\n...\r\nbody\r\n"), (FrontMatterSplit{"a\r\nb\r", "body\r\n", 4}));
  EXPECT_EQ(splitFrontMatter("---\n---\nText"), (FrontMatterSplit{"", "Text", 2}));
  EXPECT_EQ(splitFrontMatter("---\na\n  ---\t\n"), (FrontMatterSplit{"a", "", 3}));
  // The bytes are U+00A0 before the dashes and U+2003 after them: Unicode spaces around the
  // closing fence are ignored like the space and tab above.
  EXPECT_EQ(splitFrontMatter("---\na\n\xC2\xA0---\xE2\x80\x83\n"), (FrontMatterSplit{"a", "", 3}));
  EXPECT_EQ(splitFrontMatter("---\na\n---"), (FrontMatterSplit{"a", "", 3}));
  EXPECT_EQ(splitFrontMatter("---\nno closing fence"), (FrontMatterSplit{std::nullopt, "---\nno closing fence", 0}));
  // The opening fence is stricter than the closing one: a single trailing space is enough to make
  // it ordinary text.
  EXPECT_EQ(splitFrontMatter("--- \na\n---\n"), (FrontMatterSplit{std::nullopt, "--- \na\n---\n", 0}));
  EXPECT_EQ(splitFrontMatter("x\n---\na\n---\n"), (FrontMatterSplit{std::nullopt, "x\n---\na\n---\n", 0}));
  EXPECT_EQ(splitFrontMatter("---\na\n----\n"), (FrontMatterSplit{std::nullopt, "---\na\n----\n", 0}));
}

TEST(Slugify, Table) {
  using MarkdownRenderer::slugify;
  EXPECT_EQ(slugify("Hello, World!"), "hello-world");
  // Each space gives its own hyphen and runs are not collapsed, which is also why a dropped "&"
  // between two spaces leaves "--" below.
  EXPECT_EQ(slugify("a  b"), "a--b");
  EXPECT_EQ(slugify("X+Y & Z_2"), "xy--z_2");
  // The literal is split because "c" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(slugify("\xC3\x9Cn\xC3\xAF" "code"), "\xC3\xBCn\xC3\xAF" "code");
  // Decomposed letters keep their marks; other scripts and numbers stay.
  EXPECT_EQ(slugify("U\xCC\x88" "ber"), "u\xCC\x88" "ber");
  // Two Han characters, a space and the Arabic-Indic digit three (U+0663): the space turns into a
  // hyphen and the rest is kept.
  EXPECT_EQ(slugify("\xE6\x97\xA5\xE6\x9C\xAC \xD9\xA3"), "\xE6\x97\xA5\xE6\x9C\xAC-\xD9\xA3");
  EXPECT_EQ(slugify(" -a- "), "--a--");
  // A title of nothing but symbols has an empty slug, so callers must cope with an empty id.
  EXPECT_EQ(slugify("\xF0\x9F\x98\x80!?"), "");
}

// The anchors as the pattern <h([1-6])>(.*?)</h\1> finds them with ICU: the
// oracle for the one-pass matcher.
std::string anchorsByPattern(const std::string& html, const std::vector<MathText::Span>& math) {
  // One status goes through all the ICU calls. Once it holds an error, find returns false and the
  // loop ends.
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(html);
  // The matcher refers to the input rather than copying it, so the input must outlive it and stay
  // unchanged. DOTALL lets a heading run over a line break.
  std::unique_ptr<icu::RegexMatcher> heading(
      new icu::RegexMatcher(u"<h([1-6])>(.*?)<\\/h\\1>", input, UREGEX_DOTALL, status));
  std::map<std::string, int> counts;
  icu::UnicodeString out;
  // A UTF-16 index into the input, as ICU counts, not a byte offset into the HTML.
  int32_t copied = 0;
  while (heading->find(status) && U_SUCCESS(status)) {
    std::string level, inner;
    heading->group(1, status).toUTF8String(level);
    heading->group(2, status).toUTF8String(inner);
    icu::UnicodeString innerText = icu::UnicodeString::fromUTF8(inner);
    // The pattern needs at least one character between the brackets, so "<>" survives here and
    // slugify then drops it: "a <> b" gives "a--b".
    icu::RegexMatcher tags(u"<[^>]+>", innerText, 0, status);
    std::string text;
    tags.replaceAll(u"", status).toUTF8String(text);
    for (const MathText::Span& span : math) {
      // The search starts over after each replacement, so this ends only if an original does not
      // contain its own token.
      for (std::size_t at; (at = text.find(span.token)) != std::string::npos;) text.replace(at, span.token.size(), span.original);
    }
    // The ampersand goes last so that "&amp;lt;" becomes the text "&lt;" and not "<". The length
    // is 4 for "&lt;" and "&gt;" and 5 for "&amp;", and stepping on by one keeps a decoded "&"
    // from being read again.
    for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
      for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += 1) text.replace(at, 4 + (from[1] == 'a'), to);
    }
    std::string slug = MarkdownRenderer::slugify(text);
    // The count before this heading: 0 leaves the slug bare, and the second heading with the same
    // slug gets "-1".
    int n = counts[slug]++;
    std::string anchor = n == 0 ? slug : slug + "-" + std::to_string(n);
    out += input.tempSubStringBetween(copied, heading->start(status));
    out += icu::UnicodeString::fromUTF8("<h" + level + " id=\"" + anchor + "\">" + inner + "</h" + level + ">");
    copied = heading->end(status);
  }
  out += input.tempSubString(copied);
  std::string result;
  out.toUTF8String(result);
  return result;
}

TEST(HeadingAnchors, Cases) {
  std::vector<MathText::Span> math{{"VESKMATHZ0Z", "E=mc^2", false, "$E=mc^2$", std::nullopt}};
  // An opening with attributes is not matched. In "<h1>a</h2> <h1>b</h1>" the first opening runs
  // to the first closing tag of its own level, and the tags in between are stripped, giving "a-b".
  // An h1 that never closes is passed over, and the h2 inside it still gets its id.
  struct Case {
    std::string html, expected;
  } cases[] = {
      {"<h2>API</h2>\n<h2>API</h2>\n", "<h2 id=\"api\">API</h2>\n<h2 id=\"api-1\">API</h2>\n"},
      {"<h1>Energy VESKMATHZ0Z</h1>", "<h1 id=\"energy-emc2\">Energy VESKMATHZ0Z</h1>"},
      {"<h1>a &lt; b</h1>", "<h1 id=\"a--b\">a &lt; b</h1>"},
      {"<h3>x <code>y</code> <a href=\"z\">w</a></h3>", "<h3 id=\"x-y-w\">x <code>y</code> <a href=\"z\">w</a></h3>"},
      {"<h1>!</h1><h1>?</h1><h1></h1>", "<h1 id=\"\">!</h1><h1 id=\"-1\">?</h1><h1 id=\"-2\"></h1>"},
      {"<h1>a\nb</h1>", "<h1 id=\"ab\">a\nb</h1>"},
      {"<h1 class=\"x\">a</h1><h7>b</h7>", "<h1 class=\"x\">a</h1><h7>b</h7>"},
      {"<h1>a</h2> <h1>b</h1>", "<h1 id=\"a-b\">a</h2> <h1>b</h1>"},
      {"<h1>open <h2>inner</h2>", "<h1>open <h2 id=\"inner\">inner</h2>"},
      {"<h1>a <> b</h1>", "<h1 id=\"a--b\">a <> b</h1>"},
      {"<h1>&amp;lt;</h1>", "<h1 id=\"lt\">&amp;lt;</h1>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MarkdownRenderer::addHeadingAnchors(c.html, math), c.expected) << c.html;
    // The oracle must give the expected text too, so the random test below compares against
    // something checked by hand.
    EXPECT_EQ(anchorsByPattern(c.html, math), c.expected) << c.html;
  }
}

TEST(HeadingAnchors, SameAsThePatternOnRandomHTML) {
  // The broken pieces can join up: "<h", "1" and ">" in a row make a real opening. VESKMATHZ3Z has
  // no span and must stay as text.
  const std::vector<std::string> pieces = {"<h1>", "</h1>", "<h2>", "</h2>", "<h6>", "</h6>", "<h7>", "<h", "</h",
                                           "a", " ", "\n", "<b>", "</b>", "&lt;", "&amp;", "<", ">", "VESKMATHZ0Z",
                                           "VESKMATHZ3Z", "1", "\xC3\xA9", "-", "_"};
  std::vector<MathText::Span> math{{"VESKMATHZ0Z", "x", false, "$x$", std::nullopt}};
  // The seed is fixed and the standard defines this generator's output, so a failing round can be
  // repeated. Plain remainders are used because the results of the library's distributions may
  // differ between implementations.
  std::mt19937 random(11);
  for (int round = 0; round < 400; ++round) {
    std::string html;
    int length = static_cast<int>(random() % 30);
    for (int i = 0; i < length; ++i) html += pieces[random() % pieces.size()];
    ASSERT_EQ(MarkdownRenderer::addHeadingAnchors(html, math), anchorsByPattern(html, math)) << html;
  }
}

TEST(HeadingAnchors, UnclosedOpeningsStayLinear) {
  // Each unclosed opening would make the pattern search to the end again.
  std::string html;
  // About 1.2 million bytes without one "</h1>". No time is measured: a quadratic matcher would
  // show as a test that hardly ends.
  for (int i = 0; i < 200000; ++i) html += "<h1>x\n";
  html += "<h2>done</h2>";
  std::string out = MarkdownRenderer::addHeadingAnchors(html, {});
  EXPECT_TRUE(out.ends_with("<h2 id=\"done\">done</h2>"));
}

TEST(Headings, ListWithLinesAndSlugs) {
  using MarkdownRenderer::headings;
  // Lines count from 1 here, unlike the data-line attributes of a page, which count from 0.
  EXPECT_EQ(headings("## API\n\n## API\n"), (std::vector<HeadingAnchor>{{1, "api"}, {3, "api-1"}}));
  EXPECT_EQ(headings("---\nx: 1\n---\n# T"), (std::vector<HeadingAnchor>{{4, "t"}}));
  EXPECT_EQ(headings("# Energy $E=mc^2$\n"), (std::vector<HeadingAnchor>{{1, "energy-emc2"}}));
  // Headings in quotes and lists have ids in the page but are not listed or counted.
  EXPECT_EQ(headings("# A\n\n> # A\n\n- # A\n\n# A\n"), (std::vector<HeadingAnchor>{{1, "a"}, {7, "a-1"}}));
  // A setext heading is listed at its first text line. Its line break is dropped without a hyphen,
  // while the space before the image leaves one at the end.
  EXPECT_EQ(headings("Setext\nover two\n===\n\n# <a name=\"x\"></a>Inline *HTML* `code` ![img](i.png)\n"),
            (std::vector<HeadingAnchor>{{1, "setextover-two"}, {5, "inline-html-code-"}}));
  // In the page the quoted heading takes "a-1", so the last one becomes "a-2".
  std::string page = MarkdownRenderer::page("# A\n\n> # A\n\n# A\n", std::nullopt, "");
  EXPECT_NE(page.find("<h1 id=\"a\">A</h1>"), std::string::npos);
  EXPECT_NE(page.find("<h1 id=\"a-1\">A</h1>"), std::string::npos);
  EXPECT_NE(page.find("<h1 id=\"a-2\">A</h1>"), std::string::npos);
}

TEST(Headings, AnchorForLine) {
  using MarkdownRenderer::anchor;
  // The answer is the last heading at or before the line, and a line above the first heading has
  // none.
  std::vector<HeadingAnchor> list{{3, "a"}, {10, "b"}};
  EXPECT_EQ(anchor(1, list), std::nullopt);
  EXPECT_EQ(anchor(3, list), "a");
  EXPECT_EQ(anchor(9, list), "a");
  EXPECT_EQ(anchor(10, list), "b");
  EXPECT_EQ(anchor(500, list), "b");
  EXPECT_EQ(anchor(5, std::vector<HeadingAnchor>{}), std::nullopt);
  EXPECT_EQ(anchor(4, std::string_view("intro\n\n# One\n\n## Two\n")), "one");
  EXPECT_EQ(anchor(1, std::string_view("intro\n\n# One\n")), std::nullopt);
}

TEST(SourceLines, WithinTheBlock) {
  using MarkdownRenderer::sourceLines;
  std::string source;
  for (int i = 0; i < 10; ++i) source += "line " + std::to_string(i) + "\n";
  source += "**Bold** Text here\nlast";  // lines 10 and 11
  // Lines count from 0 and both ends are included. The match ignores case, and the block's end at
  // 14 is cut to the last line, 11.
  EXPECT_EQ(sourceLines(10, 14, "**Bold** text", source), (LineRange{10, 10}));
  EXPECT_EQ(sourceLines(10, 14, "nothing like it", source), (LineRange{10, 11}));
  EXPECT_EQ(sourceLines(10, 14, "bold text here\nlast", source), (LineRange{10, 11}));
  EXPECT_EQ(sourceLines(10, 14, "last\r\nBold", source), (LineRange{10, 11}));
  // The first and last lines of the selection set the range, and U+2028 separates lines as a line
  // feed does.
  EXPECT_EQ(sourceLines(0, 9, "line 3\u2028line 5", source), (LineRange{3, 5}));
  // A blank selection gives nothing to look for, so the block comes back as it was given. So do a
  // reversed range, a negative start and a range past the end below.
  EXPECT_EQ(sourceLines(0, 9, " \n\t", source), (LineRange{0, 9}));
  EXPECT_EQ(sourceLines(14, 10, "x", source), (LineRange{14, 10}));
  EXPECT_EQ(sourceLines(-1, 3, "x", source), (LineRange{-1, 3}));
  EXPECT_EQ(sourceLines(40, 50, "x", source), (LineRange{40, 50}));
  // A selection's needle is its first 24 characters.
  std::string longLine = "abcdefghijklmnopqrstuvwxyz and more";
  EXPECT_EQ(sourceLines(0, 1, "abcdefghijklmnopqrstuvwxQQQ", "zzz\n" + longLine), (LineRange{1, 1}));
}

}  // namespace
}  // namespace markdown_headings_test
}  // namespace vesk
