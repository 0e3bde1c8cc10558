// The HTML of each Markdown node kind, the escapes, and the typed tree under it.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/documents/document_html.h"
#include "VeskCore/documents/markdown_renderer.h"
#include "VeskCore/documents/markdown_tree.h"

namespace vesk {
namespace markdown_writer_test {
namespace {

using MarkdownRenderer::DocumentHTML;

// The HTML of a text's top-level nodes, joined, without wrappers or anchors.
std::string written(const std::string& markdown, MarkdownRenderer::HighlightFunction highlight = {}) {
  MarkdownTree tree = MarkdownTree::parse(markdown);
  std::string out;
  for (MarkdownNode node : tree.topLevel()) {
    // A fresh writer per top-level node keeps one node's output and state out of the next; the
    // pieces are joined in the order topLevel() gives them.
    DocumentHTML writer;
    writer.highlight = highlight;
    writer.visit(node);
    out += writer.result;
  }
  return out;
}

// One row of the table below. The name becomes the suffix of the generated test, so it has to be
// unique and fit for an identifier; markdown is the input and html the expected output, compared
// byte for byte with its line feeds.
struct WriterCase {
  std::string name;
  std::string markdown;
  std::string html;
};

class Writer : public ::testing::TestWithParam<WriterCase> {};

// No highlighter is passed, so the code block rows show the writer's own escaping of the code.
TEST_P(Writer, WritesTheNode) { EXPECT_EQ(written(GetParam().markdown), GetParam().html); }

// Each row goes through written(), and a difference in a single newline fails it. In TableShortRow
// the header has two columns and the body row one cell, so the second cell is still written, empty
// but with its column's center alignment. QuotesStayInText puts backslashes before its quotes,
// which keeps them straight; in SmartPunctuation bare quotes turn into curly ones. In the rows
// shown as text only the opening "<" of a start tag changes, so the matching "</iframe>" passes
// through as it was.
INSTANTIATE_TEST_SUITE_P(
    NodeKinds, Writer,
    ::testing::Values(
        WriterCase{"Paragraph", "a", "<p>a</p>\n"},
        WriterCase{"Headings", "# a\n\nb\n---", "<h1>a</h1>\n<h2>b</h2>\n"},
        WriterCase{"OrderedFromOne", "1. a", "<ol>\n<li><p>a</p>\n</li>\n</ol>\n"},
        WriterCase{"OrderedFromThree", "3. a", "<ol start=\"3\">\n<li><p>a</p>\n</li>\n</ol>\n"},
        WriterCase{"Unordered", "- a\n- b", "<ul>\n<li><p>a</p>\n</li>\n<li><p>b</p>\n</li>\n</ul>\n"},
        WriterCase{"TaskChecked", "- [x] done",
                   "<ul>\n<li><input type=\"checkbox\" disabled=\"\" checked=\"\" /> <p>done</p>\n</li>\n</ul>\n"},
        WriterCase{"TaskOpen", "- [ ] todo",
                   "<ul>\n<li><input type=\"checkbox\" disabled=\"\" /> <p>todo</p>\n</li>\n</ul>\n"},
        WriterCase{"BlockQuote", "> a", "<blockquote>\n<p>a</p>\n</blockquote>\n"},
        WriterCase{"ThematicBreak", "***", "<hr />\n"},
        WriterCase{"CodeWithoutLanguage", "```\nx < y\n```", "<pre><code>x &lt; y\n</code></pre>\n"},
        WriterCase{"IndentedCode", "    a & b", "<pre><code>a &amp; b\n</code></pre>\n"},
        WriterCase{"CodeLanguageEscaped", "```a\"b\nx\n```", "<pre><code class=\"language-a&quot;b\">x\n</code></pre>\n"},
        WriterCase{"HTMLBlockUnchanged", "<div a=\"1\">\n<b>x</b>\n</div>", "<div a=\"1\">\n<b>x</b>\n</div>\n"},
        WriterCase{"TextEscaped", "a < b & c", "<p>a &lt; b &amp; c</p>\n"},
        WriterCase{"QuotesStayInText", "say \\\"hi\\\"", "<p>say \"hi\"</p>\n"},
        WriterCase{"SmartPunctuation", "\"a\" -- b...", "<p>\u201ca\u201d \u2013 b\u2026</p>\n"},
        WriterCase{"Inlines", "*a* **b** ~~c~~ `d<e`", "<p><em>a</em> <strong>b</strong> <del>c</del> <code>d&lt;e</code></p>\n"},
        WriterCase{"InlineHTMLUnchanged", "a <span title=\"x\">b</span>", "<p>a <span title=\"x\">b</span></p>\n"},
        WriterCase{"Link", "[a](b?c=1&d=\"e\")", "<p><a href=\"b?c=1&amp;d=&quot;e&quot;\">a</a></p>\n"},
        WriterCase{"LinkEmptyDestination", "[a]()", "<p><a href=\"\">a</a></p>\n"},
        WriterCase{"LinkTitleNotWritten", "[a](b \"t\")", "<p><a href=\"b\">a</a></p>\n"},
        WriterCase{"ImageSourceOnly", "![](x.png)", "<p><img src=\"x.png\" /></p>\n"},
        WriterCase{"ImageAltQuoted", "![a \\\"b\\\"](x.png)", "<p><img src=\"x.png\" alt=\"a &quot;b&quot;\" /></p>\n"},
        WriterCase{"ImageAltPlainTextAndTitle", "![a *b* `c`](x.png \"t\")",
                   "<p><img src=\"x.png\" alt=\"a b c\" title=\"t\" /></p>\n"},
        WriterCase{"ImageWithoutSource", "![a](<>)", "<p><img alt=\"a\" /></p>\n"},
        WriterCase{"HardBreak", "a  \nb", "<p>a<br />\nb</p>\n"},
        WriterCase{"SoftBreak", "a\nb", "<p>a\nb</p>\n"},
        WriterCase{"TableAlignments", "|a|b|c|d|\n|:-|-:|:-:|-|\n|1|2|3|4|",
                   "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"right\">b</th>\n"
                   "<th align=\"center\">c</th>\n<th>d</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
                   "<td align=\"left\">1</td>\n<td align=\"right\">2</td>\n<td align=\"center\">3</td>\n"
                   "<td>4</td>\n</tr>\n</tbody>\n</table>\n"},
        WriterCase{"TableWithoutBody", "|a|\n|-|", "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n</table>\n"},
        WriterCase{"TableShortRow", "|a|b|\n|-|:-:|\n|1|",
                   "<table>\n<thead>\n<tr>\n<th>a</th>\n<th align=\"center\">b</th>\n</tr>\n</thead>\n<tbody>\n"
                   "<tr>\n<td>1</td>\n<td align=\"center\"></td>\n</tr>\n</tbody>\n</table>\n"},
        WriterCase{"NoAutolinks", "see www.example.com", "<p>see www.example.com</p>\n"},
        WriterCase{"NoTagFilter", "<title>x</title>", "<title>x</title>\n"},
        WriterCase{"MetaShownAsText", "<meta http-equiv=\"refresh\" content=\"0; url=x\">",
                   "&lt;meta http-equiv=\"refresh\" content=\"0; url=x\">\n"},
        WriterCase{"InlineLinkAndFramesShownAsText", "a <LINK rel=preconnect href=x> <iframe\nsrc=y></iframe> <frame/>",
                   "<p>a &lt;LINK rel=preconnect href=x> &lt;iframe\nsrc=y></iframe> &lt;frame/></p>\n"},
        WriterCase{"SimilarNamesStay", "<metadata>m</metadata> <linker> <iframes>",
                   "<p><metadata>m</metadata> <linker> <iframes></p>\n"}),
    [](const ::testing::TestParamInfo<WriterCase>& row) { return row.param.name; });

// appendRawHTML turns just the "<" of these tags into "&lt;" and copies the rest. To tell "<link"
// from "<linker" it has to look at the byte after the name, so input that stops right after the
// name is the edge case here.
TEST(RawHTML, TagsThatReachServersAreTextUpToTheLastByte) {
  for (std::string name : {"meta", "link", "iframe", "frame", "LINK", "Meta", "IFrame", "fRaMe"}) {
    SCOPED_TRACE(name);
    // Starts from an empty string, so the result holds nothing but what appendRawHTML appended.
    auto raw = [](const std::string& html) {
      std::string out;
      MarkdownRenderer::appendRawHTML(out, html);
      return out;
    };
    // The tag's name as the very last bytes, and before each byte that ends a tag name.
    EXPECT_EQ(raw("x<" + name), "x&lt;" + name);
    // For "meta" and "/" this expects "&lt;meta/": the byte that ends the name is kept as it is.
    for (std::string end : {" ", "\t", "\n", "\r", "\f", "/", ">"}) EXPECT_EQ(raw("<" + name + end), "&lt;" + name + end);
    // A longer name is another element; a name cut short is no tag of these.
    EXPECT_EQ(raw("<" + name + "s>"), "<" + name + "s>");
    // For "link" the input is "<lin", which must come back unchanged: reaching the end of the
    // input halfway through a name is not a match.
    EXPECT_EQ(raw("<" + name.substr(0, name.size() - 1)), "<" + name.substr(0, name.size() - 1));
  }
}

// One fragment and the verdict expected from isSelfContained: false if its end could leave a tag,
// comment or element open that takes in whatever markup follows it.
struct ContainedCase {
  std::string name;
  std::string html;
  bool contained;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ContainedCase. Failures then print the row's name.
void PrintTo(const ContainedCase& c, std::ostream* os) { *os << c.name; }

class SelfContained : public ::testing::TestWithParam<ContainedCase> {};

TEST_P(SelfContained, Judged) { EXPECT_EQ(MarkdownRenderer::isSelfContained(GetParam().html), GetParam().contained); }

// The verdict leans to false where the reading depends on context. MarkupInRawText does close its
// style element, yet is refused, because inside SVG the same "<b>" would be a real tag;
// RawTextReadAsMarkupInSVG shows how a textarea can be left open that way. LessThanAtTheEnd is
// false because text placed after it could complete a tag, while "3<4" cannot start one.
// StrayEndTagsDoNotBalance has one start and one end tag, so comparing totals would pass it; order
// has to count.
INSTANTIATE_TEST_SUITE_P(
    Fragments, SelfContained,
    ::testing::Values(
        ContainedCase{"Empty", "", true},
        ContainedCase{"PlainMarkup", "<p class=\"a\">x &lt; y</p><br/><img src=x alt='>'>", true},
        ContainedCase{"TextLessThan", "a < b and 3<4", true},
        ContainedCase{"LessThanAtTheEnd", "a <", false},
        ContainedCase{"ClosedComment", "<!-- a > b -- c -->after", true},
        ContainedCase{"AbruptComments", "<!--><!--->x", true},
        ContainedCase{"BangClosedComment", "<!-- a --!>x", true},
        ContainedCase{"UnclosedComment", "<!-- a -- >", false},
        ContainedCase{"OpenTag", "<div", false},
        ContainedCase{"OpenAttributeValue", "<div title=\"a>b", false},
        ContainedCase{"OpenSingleQuotedValue", "<div title='a>", false},
        ContainedCase{"QuotedGreaterThan", "<div title=\"a>b\" data-x='>'>x</div>", true},
        ContainedCase{"EndTagWithAttribute", "</div title=\">\">", true},
        ContainedCase{"OpenEndTag", "</div", false},
        ContainedCase{"EmptyEndTag", "</>x", true},
        ContainedCase{"BogusComment", "</3 x><?php x ?><!DOCTYPE html>", true},
        ContainedCase{"OpenBogusComment", "<?php", false},
        ContainedCase{"OpenDoctype", "<!DOCTYPE", false},
        ContainedCase{"ClosedRawText", "<style>a > b {}</style ><TEXTAREA>x</textarea><title>t</TITLE>", true},
        ContainedCase{"UnclosedTextarea", "<textarea>x", false},
        ContainedCase{"UnclosedStyle", "<style>x", false},
        ContainedCase{"UnclosedXmp", "<xmp>", false},
        ContainedCase{"UnclosedNoscript", "<noscript>", false},
        ContainedCase{"UnclosedScript", "<script>", false},
        ContainedCase{"UnclosedNoembed", "<noembed>", false},
        ContainedCase{"Plaintext", "<plaintext></plaintext>", false},
        ContainedCase{"WrongEndTag", "<title>x</titles>", false},
        ContainedCase{"MarkupInRawText", "<style><b></style>", false},
        ContainedCase{"RawTextReadAsMarkupInSVG", "<svg><style></svg><textarea></style>", false},
        ContainedCase{"EscapedScript", "<script><!--<script></script>x</script>", false},
        ContainedCase{"ClosedCdata", "<svg><![CDATA[ a ]]></svg>", true},
        ContainedCase{"CdataEndsElsewhereOutsideSVG", "<svg><![CDATA[ > <!-- ]]></svg><style>x-->", false},
        ContainedCase{"UnclosedCdata", "<![CDATA[ x", false},
        // Outside SVG the section ends at its first ">", and the style element opened after it takes in the page.
        ContainedCase{"CdataOpeningAStyleOutsideSVG", "<![CDATA[ > <style> ]]>", false},
        ContainedCase{"ClosedTemplateAndSelect", "<template><b>x</b></template><select><option>a</select>", true},
        ContainedCase{"UnclosedTemplate", "<template>", false},
        ContainedCase{"UnclosedSelect", "<select><option>a", false},
        ContainedCase{"StrayEndTagsDoNotBalance", "</select><select>", false}),
    [](const ::testing::TestParamInfo<ContainedCase>& row) { return row.param.name; });

// A different question from isSelfContained: whether end tags in the fragment match elements it
// opened itself, so that it neither closes an element around it nor lets formatting run on into
// what follows.
TEST(RawHTML, BalancedMarkupKeepsToItself) {
  using MarkdownRenderer::isBalancedMarkup;
  // Omitted end tags of li, td and p are accepted, and so is a div left open. The "</div>" inside
  // the title value and the one inside the comment are not end tags and must not be counted.
  for (const char* balanced : {"<div><p>a<br></p><ul><li>x<li>y</ul></div>", "<div>left open", "<p>a <br/>",
                               "<a title=\"</div>\">x</a><!-- </div> -->", "<table><tr><td>x</table>", "<p>x</p><p>y"}) {
    // The fragment is printed because all of them share this one line, and the line alone would
    // not tell which failed.
    EXPECT_TRUE(isBalancedMarkup(balanced)) << balanced;
  }
  // Covers stray, mismatched and overlapping end tags, an open comment and an open table. Unclosed
  // a, b and s are refused where an unclosed div is not, because HTML parsers reopen such
  // formatting elements in the content that comes after.
  for (const char* unbalanced : {"<p>a</p></div>", "<p>x</P></p>", "<b>x</i>", "<div><b>x</div>", "<p>x <s>y</p>",
                                 "left <a href=x>open", "<table><tr><td>x", "<b><i>x</b></i>", "<!-- x"}) {
    EXPECT_FALSE(isBalancedMarkup(unbalanced)) << unbalanced;
  }
}

TEST(Writer, HighlightsOnlyWhatItMay) {
  std::vector<std::string> asked;
  // Records each request, then declines python by returning nullopt and answers the others with
  // ready HTML. The views are copied into strings because the record is read after the calls have
  // ended.
  auto highlight = [&](std::string_view code, std::string_view language) -> std::optional<std::string> {
    asked.push_back(std::string(language) + ":" + std::string(code));
    if (language == "python") return std::nullopt;
    return "<span class=\"tk-keyword\">" + std::string(language) + "</span>";
  };
  // The returned HTML goes in unescaped and replaces the whole content, so the code's final line
  // feed is gone before "</code>".
  EXPECT_EQ(written("```rust\nfn\n```", highlight),
            "<pre><code class=\"language-rust\"><span class=\"tk-keyword\">rust</span></code></pre>\n");
  // A declined request falls back to the escaped source, as if there were no highlighter.
  EXPECT_EQ(written("```python\nlet a = 1 < 2\n```", highlight),
            "<pre><code class=\"language-python\">let a = 1 &lt; 2\n</code></pre>\n");
  // Diagrams are drawn later; no language, nothing to ask.
  EXPECT_EQ(written("```mermaid\na --> b\n```", highlight),
            "<pre><code class=\"language-mermaid\">a --&gt; b\n</code></pre>\n");
  // The language is matched without regard to case, but the class keeps the spelling of the
  // source.
  EXPECT_EQ(written("```MerMaid\na\n```", highlight), "<pre><code class=\"language-MerMaid\">a\n</code></pre>\n");
  EXPECT_EQ(written("    plain\n", highlight), "<pre><code>plain\n</code></pre>\n");
  // Compares calls as well as order: this highlighter would have answered for mermaid, so its
  // absence shows that it was not asked. The code arrives unescaped and with its final line feed.
  EXPECT_EQ(asked, (std::vector<std::string>{"rust:fn\n", "python:let a = 1 < 2\n"}));
}

TEST(Writer, DeepNestingNeedsNoDeepStack) {
  // Far deeper than a recursive writer's stack would allow under the sanitizers.
  std::string stars(30000, '*');
  std::string emphasis = written(stars + "a" + stars + "\n");
  // The tags p, em and strong contain no letter "a", so the first one found is the text between
  // the stars.
  EXPECT_GT(emphasis.find("a"), 20000u);
  std::string lists;
  // Each item is indented two spaces more than the one before, which makes it a child of that
  // item: "- a", then "  - a", and so on for 1500 levels.
  for (int depth = 0; depth < 1500; ++depth) lists += std::string(2 * depth, ' ') + "- a\n";
  EXPECT_EQ(std::count(lists.begin(), lists.end(), '\n'), 1500);
  std::string html = written(lists);
  EXPECT_NE(html.find("<ul>\n<li><p>a</p>\n<ul>"), std::string::npos);
  // The same depth inside an image description, where plainText has to drop the emphasis and keep
  // the text. The temporary tree lives until the end of the full expression, so it still exists
  // while plainText runs.
  EXPECT_EQ(plainText(MarkdownTree::parse("![" + stars + "b" + stars + "](x)").topLevel().front().firstChild().value()),
            "b");
}

// Moves on by one byte after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa". The tags counted below cannot overlap themselves.
std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST(Writer, NestingOpenedByOneLineIsBounded) {
  std::string dashes;
  for (int i = 0; i < 100; ++i) dashes += "- ";
  std::string html = written(dashes + "a\n");
  // Of the 100 markers 64 open lists; the other 36 stay as text in the innermost item, which is
  // why "- - a" appears in the output.
  EXPECT_EQ(occurrences(html, "<ul>"), 64u);
  EXPECT_NE(html.find("- - a"), std::string::npos);
  EXPECT_EQ(occurrences(written(std::string(100, '>') + " x\n"), "<blockquote>"), 64u);
  std::string ordered;
  for (int i = 0; i < 80; ++i) ordered += "1. ";
  // Here 80 markers give 64 lists and leave 16 as text.
  EXPECT_EQ(occurrences(written(ordered + "x\n"), "<ol>"), 64u);
  EXPECT_NE(written(ordered + "x\n").find("1. 1. x"), std::string::npos);
  // A long thematic break stays one.
  EXPECT_EQ(written(dashes + "\n"), "<hr />\n");
  // Exactly at the limit, all 64 markers still open a quote.
  EXPECT_EQ(occurrences(written(std::string(64, '>') + " x\n"), "<blockquote>"), 64u);
  // A carriage return alone ends a line for the parser.
  EXPECT_EQ(occurrences(written("x\r" + std::string(100, '>') + " y\n"), "<blockquote>"), 64u);
}

// Shapes that make the parser walk every open block for every line: one line
// opening thousands of blocks, then many lines continuing the innermost.
TEST(Writer, DeeplyOpenedBlocksDoNotStallTheParse) {
  // These lines carry no marker, so they are lazy continuations of the innermost paragraph and
  // keep all the blocks around it open.
  std::string lazy;
  for (int i = 0; i < 20000; ++i) lazy += "x\n";
  std::string dashes;
  for (int i = 0; i < 50000; ++i) dashes += "- ";
  // Without the limit, 200000 open quotes walked for 20000 lines would be 4 billion steps; with 64
  // it is about 1.3 million.
  for (const std::string& text : {std::string(200000, '>') + " a\n" + lazy, dashes + "a\n" + lazy}) {
    std::string page = MarkdownRenderer::page(text, std::nullopt, "");
    // There is no clock here, so a stall shows as a test that does not finish; the ending shows
    // that the page was written to its end.
    EXPECT_TRUE(page.ends_with("</main></body></html>"));
  }
}

TEST(Escapes, TextAndAttribute) {
  EXPECT_EQ(MarkdownRenderer::escapeText("a<b & \"c\" >"), "a&lt;b &amp; \"c\" &gt;");
  EXPECT_EQ(MarkdownRenderer::escapeAttribute("a<b & \"c\" >"), "a&lt;b &amp; &quot;c&quot; &gt;");
  // Existing entities are not recognized, so escaping a string twice changes it again; escape
  // once.
  EXPECT_EQ(MarkdownRenderer::escapeText("&amp;"), "&amp;amp;");
  EXPECT_EQ(MarkdownRenderer::escapeText(""), "");
}

TEST(MarkdownTree, RangesKindsAndProperties) {
  MarkdownTree tree = MarkdownTree::parse("# T\n\n```py x\ncode\n```\n\n| a |\n|:-:|\n\n5. five\n");
  std::vector<MarkdownNode> top = tree.topLevel();
  // Has to be ASSERT, since the lines below index into top.
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0].kind(), MarkdownKind::heading);
  // Lines and columns count from 1, and the upper end is one past the last character: "# T" fills
  // columns 1 to 3, so it ends at 4.
  EXPECT_EQ(top[0].range(), (SourceRange{{1, 1}, {1, 4}}));
  EXPECT_EQ(top[1].kind(), MarkdownKind::codeBlock);
  // language() gives the whole info string of the fence, not just its first word.
  EXPECT_EQ(top[1].language(), std::optional<std::string_view>("py x"));
  EXPECT_EQ(top[1].range()->upper.line, 5);
  EXPECT_EQ(top[2].kind(), MarkdownKind::table);
  EXPECT_EQ(top[2].columnAlignments(), (std::vector<std::optional<ColumnAlignment>>{ColumnAlignment::center}));
  EXPECT_EQ(top[2].firstChild()->kind(), MarkdownKind::tableHead);
  EXPECT_EQ(top[3].kind(), MarkdownKind::orderedList);
  EXPECT_EQ(top[3].listStart(), 5);
  EXPECT_EQ(top[3].firstChild()->taskChecked(), std::nullopt);
  EXPECT_EQ(top[3].firstChild()->parent(), top[3]);
  // Invalid UTF-8 reads as U+FFFD.
  MarkdownTree broken = MarkdownTree::parse("a\xff" "b");
  // The literal is split before "b" because "b" is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(broken.topLevel().front().firstChild()->literal(), "a\xEF\xBF\xBD" "b");
  MarkdownTree zero = MarkdownTree::parse(std::string("a\0b", 3));
  // The explicit length 3 above is needed, as a string built from the bare literal would stop at
  // the zero byte. That byte is read as U+FFFD too, which takes three bytes in UTF-8.
  EXPECT_EQ(zero.topLevel().front().firstChild()->literal(), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace markdown_writer_test
}  // namespace vesk
