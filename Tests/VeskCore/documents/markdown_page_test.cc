// Whole pages: the skeleton, source-line wrappers, front matter, formulas and diagrams.
#include "VeskCore/documents/markdown_renderer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace markdown_page_test {
namespace {

using MarkdownRenderer::Fragments;

// Only a main element without attributes is found, so a page wrapped with a class gives the marker
// text. The end is searched from the back, so a "</main>" inside the content does not cut it
// short. The 6 is the length of "<main>".
std::string mainOf(const std::string& page) {
  std::size_t start = page.find("<main>");
  std::size_t end = page.rfind("</main>");
  if (start == std::string::npos || end == std::string::npos) return "<no main>";
  return page.substr(start + 6, end - start - 6);
}

// Both tags must be present, since the positions are used unchecked. The 7 is the length of
// "<style>".
std::string styleOf(const std::string& page) {
  std::size_t start = page.find("<style>");
  std::size_t end = page.find("</style>");
  return page.substr(start + 7, end - start - 7);
}

DocumentExtras mathRenderer() {
  DocumentExtras extras;
  extras.renderMath = [](std::string_view tex, bool display) -> std::optional<std::string> {
    if (tex == "bad") return std::nullopt;
    return std::string(display ? "D:" : "I:") + std::string(tex);
  };
  extras.mathStylesheet = [] { return std::string(".katex{}\n"); };
  return extras;
}

// A long text whose page is short: the room the page was written in for
// the longest page is not kept past its end.
TEST(MarkdownPage, KeepsNoRoomPastItsEnd) {
  // Link reference definitions produce no HTML, so some 600,000 bytes of source come down to one
  // short paragraph.
  std::string text;
  for (int i = 0; text.size() < 600'000; ++i) text += "[l" + std::to_string(i) + "]: https://example.org/" + std::to_string(i) + "\n";
  text += "\nshort\n";
  const std::string page = MarkdownRenderer::page(text, std::nullopt, "t");
  ASSERT_NE(page.find("<p>short</p>"), std::string::npos);
  const std::size_t pageBytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(page.data());
  // Rounded up past the text and its terminating null, while the end below is rounded down, so
  // just the memory pages lying wholly in the spare room are looked at. With pages of 4096 bytes,
  // text ending at 5000 makes the check start at 8192.
  const std::uintptr_t from = (start + page.size() + 1 + pageBytes - 1) & ~(pageBytes - 1);
  const std::uintptr_t to = (start + page.capacity() + 1) & ~(pageBytes - 1);
  // With no whole memory page of spare room there is nothing to measure, and mincore needs a range
  // that starts on a page boundary.
  if (to <= from) return;  // written into room of its own size
  // mincore writes one byte for each memory page, and its lowest bit says whether that page is
  // resident.
  std::vector<unsigned char> resident((to - from) / pageBytes);
  ASSERT_EQ(mincore(reinterpret_cast<void*>(from), to - from, resident.data()), 0);
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }), 0)
      << "of " << resident.size() << " pages past a page of " << page.size() << " bytes";
}

TEST(MarkdownPage, EmptyText) {
  RenderedDocument page = MarkdownRenderer::render("", std::nullopt, "T", DocumentExtras{});
  EXPECT_EQ(mainOf(page.html), "");
  EXPECT_FALSE(page.hasDiagrams);
  EXPECT_FALSE(page.hasPendingDiagrams);
  // With no formulas and no diagrams, nothing is added to the base style sheet.
  EXPECT_EQ(styleOf(page.html), MarkdownRenderer::baseStyleSheet());
  // The exact size is pinned, so an edit to the sheet that changes its length must change this
  // number too.
  EXPECT_EQ(MarkdownRenderer::baseStyleSheet().size(), 2706u);
}

TEST(MarkdownPage, Skeleton) {
  std::string page = MarkdownRenderer::page("x", std::string("a\"b"), "a<b & \"c\"");
  // The quote is escaped in the href attribute but left alone in the title, where it is plain
  // text. The base has no scheme, so the policy falls back to 'self'.
  EXPECT_EQ(page,
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"default-src 'none'; img-src vesk-file: data: https:; media-src vesk-file:; "
            "style-src 'unsafe-inline'; font-src vesk-file: data:; form-action 'none'; base-uri 'self'\">"
            "<base href=\"a&quot;b\"><title>a&lt;b &amp; \"c\"</title><style>" +
                std::string(MarkdownRenderer::baseStyleSheet()) +
                "</style></head><body><main><div class=\"src\" data-line=\"0\" data-line-end=\"0\"><p>x</p>\n"
                "</div>\n</main></body></html>");
  // Without a base there is no base element and the policy says 'none'. The last argument becomes
  // the class of main, and the styles are placed as given.
  EXPECT_EQ(MarkdownRenderer::wrap("B", std::nullopt, "", "S", std::string("notebook")),
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"default-src 'none'; img-src vesk-file: data: https:; media-src vesk-file:; "
            "style-src 'unsafe-inline'; font-src vesk-file: data:; form-action 'none'; base-uri 'none'\">"
            "<title></title><style>S</style></head><body><main class=\"notebook\">B</main></body></html>");
}

TEST(MarkdownPage, BaseAddressLimitsThePolicyToItsScheme) {
  auto policy = MarkdownRenderer::contentSecurityPolicy;
  EXPECT_TRUE(policy(std::string("vesk-file:///Users/me/notes/")).ends_with("; base-uri vesk-file:"));
  // The scheme is put in lower case.
  EXPECT_TRUE(policy(std::string("HTTPS://example.com/")).ends_with("; base-uri https:"));
  // A path can carry ";" and new directives; only the scheme goes in.
  EXPECT_TRUE(policy(std::string("vesk-file:///a; script-src *;/")).ends_with("; base-uri vesk-file:"));
  // A URL scheme must start with a letter, so "1x" does not count as one and the base is treated
  // as relative.
  EXPECT_TRUE(policy(std::string("1x:/a")).ends_with("; base-uri 'self'"));
  EXPECT_TRUE(policy(std::nullopt).ends_with("; base-uri 'none'"));
}

// One row: the Markdown and the exact content of main expected for it. The name becomes part of
// the test's name, so it must be unique and made of letters and digits.
struct WrapperCase {
  std::string name;
  std::string markdown;
  std::string main;
};

class Wrappers : public ::testing::TestWithParam<WrapperCase> {};

// Compares the whole content, so a changed line break or attribute order fails as much as a wrong
// line number.
TEST_P(Wrappers, RecordSourceLines) {
  EXPECT_EQ(mainOf(MarkdownRenderer::page(GetParam().markdown, std::nullopt, "")), GetParam().main);
}

INSTANTIATE_TEST_SUITE_P(
    FrontMatterAndBlocks, Wrappers,
    ::testing::Values(
        WrapperCase{"FrontMatter", "---\ntitle: x\n---\n# Hi",
                    "<pre class=\"front-matter\"><code>title: x</code></pre>\n"
                    "<div class=\"src\" data-line=\"3\" data-line-end=\"3\"><h1 id=\"hi\">Hi</h1>\n</div>\n"},
        WrapperCase{"FrontMatterCRLF", "---\r\ntitle: x\r\n---\r\n# Hi",
                    "<pre class=\"front-matter\"><code>title: x\r</code></pre>\n"
                    "<div class=\"src\" data-line=\"3\" data-line-end=\"3\"><h1 id=\"hi\">Hi</h1>\n</div>\n"},
        WrapperCase{"EmptyFrontMatter", "---\n---\nText",
                    "<pre class=\"front-matter\"><code></code></pre>\n"
                    "<div class=\"src\" data-line=\"2\" data-line-end=\"2\"><p>Text</p>\n</div>\n"},
        WrapperCase{"FrontMatterOfOneBlankLine", "---\n\n---\nText",
                    "<pre class=\"front-matter\"><code></code></pre>\n"
                    "<div class=\"src\" data-line=\"3\" data-line-end=\"3\"><p>Text</p>\n</div>\n"},
        WrapperCase{"NoClosingFence", "---\nno closing fence",
                    "<div class=\"src\" data-line=\"0\" data-line-end=\"0\"><hr />\n</div>\n"
                    "<div class=\"src\" data-line=\"1\" data-line-end=\"1\"><p>no closing fence</p>\n</div>\n"},
        WrapperCase{"BlocksOverLines", "a\nb\n\n- x\n- y\n\n```\nc\n```\n",
                    "<div class=\"src\" data-line=\"0\" data-line-end=\"1\"><p>a\nb</p>\n</div>\n"
                    "<div class=\"src\" data-line=\"3\" data-line-end=\"4\"><ul>\n<li><p>x</p>\n</li>\n<li><p>y</p>\n"
                    "</li>\n</ul>\n</div>\n"
                    "<div class=\"src\" data-line=\"6\" data-line-end=\"8\"><pre><code>c\n</code></pre>\n</div>\n"},
        // A list ends on its last line, not on the blank lines the parser reads to close it.
        WrapperCase{"ListBeforeBlankLines", "- x\n  \n\r\n\n- y\n\n\nz",
                    "<div class=\"src\" data-line=\"0\" data-line-end=\"4\"><ul>\n<li><p>x</p>\n</li>\n<li><p>y</p>\n"
                    "</li>\n</ul>\n</div>\n"
                    "<div class=\"src\" data-line=\"7\" data-line-end=\"7\"><p>z</p>\n</div>\n"},
        WrapperCase{"NestedListsAndQuote", "1. a\n   - b\n\n> q\n\nc",
                    "<div class=\"src\" data-line=\"0\" data-line-end=\"1\"><ol>\n<li><p>a</p>\n<ul>\n<li><p>b</p>\n"
                    "</li>\n</ul>\n</li>\n</ol>\n</div>\n"
                    "<div class=\"src\" data-line=\"3\" data-line-end=\"3\"><blockquote>\n<p>q</p>\n</blockquote>\n</div>\n"
                    "<div class=\"src\" data-line=\"5\" data-line-end=\"5\"><p>c</p>\n</div>\n"},
        WrapperCase{"ListAtTheEnd", "- x\n- y\n\n",
                    "<div class=\"src\" data-line=\"0\" data-line-end=\"1\"><ul>\n<li><p>x</p>\n</li>\n<li><p>y</p>\n"
                    "</li>\n</ul>\n</div>\n"},
        WrapperCase{"TallDisplayFormula", "a\n\nb\n\n$$\nx\n+y\n$$\n",
                    "<div class=\"src\" data-line=\"0\" data-line-end=\"0\"><p>a</p>\n</div>\n"
                    "<div class=\"src\" data-line=\"2\" data-line-end=\"2\"><p>b</p>\n</div>\n"
                    "<div class=\"src\" data-line=\"4\" data-line-end=\"7\"><p><code class=\"math-failed\">$$\nx\n+y\n$$"
                    "</code></p>\n</div>\n"},
        WrapperCase{"TaskItems", "- [x] a\n- b",
                    "<div class=\"src\" data-line=\"0\" data-line-end=\"1\"><ul>\n<li class=\"task\"><input "
                    "type=\"checkbox\" disabled=\"\" checked=\"\" /> <p>a</p>\n</li>\n<li><p>b</p>\n</li>\n</ul>\n"
                    "</div>\n"}),
    [](const ::testing::TestParamInfo<WrapperCase>& row) { return row.param.name; });

TEST(Fragments, NoWrappersWithoutOffset) {
  Fragments fragments{DocumentExtras{}};
  // Without an offset the blocks come out bare, with nothing to trace them back to the source.
  EXPECT_EQ(fragments.html("# A\n\nb", std::nullopt), "<h1 id=\"a\">A</h1>\n<p>b</p>\n");
  // The offset is the line number given to the first line of the text, so a fragment can be placed
  // within a longer document.
  EXPECT_EQ(fragments.html("x", 10), "<div class=\"src\" data-line=\"10\" data-line-end=\"10\"><p>x</p>\n</div>\n");
}

TEST(Fragments, FormulasWithAndWithoutRenderer) {
  Fragments plain{DocumentExtras{}};
  // With no renderer the formula is shown as its source, delimiters included. It does not count as
  // math, so no math styles are asked for.
  EXPECT_EQ(plain.html("$x$", std::nullopt), "<p><code class=\"math-failed\">$x$</code></p>\n");
  EXPECT_FALSE(plain.usesMath);
  EXPECT_EQ(plain.extraStyles(), "");

  Fragments rendered{mathRenderer()};
  // The data-tex attribute holds the escaped source with its delimiters, while the renderer's
  // result goes in as HTML without escaping, as "I:a<b" shows. The formula that fails is shown as
  // source and does not affect the others.
  EXPECT_EQ(rendered.html("$$x$$ and $a<b$ and $bad$", std::nullopt),
            "<p><span class=\"math math-display\" data-tex=\"$$x$$\">D:x</span> and "
            "<span class=\"math\" data-tex=\"$a&lt;b$\">I:a<b</span> and <code class=\"math-failed\">$bad$</code></p>\n");
  EXPECT_TRUE(rendered.usesMath);
  // The fixed rules come first and the renderer's own sheet after them.
  EXPECT_EQ(rendered.extraStyles(),
            ".math-display { display:block; margin:1em 0; overflow-x:auto; overflow-y:hidden; }\n"
            ".math-display .katex-display { margin:0; }\n"
            "code.math-failed { white-space:pre-wrap; color:var(--muted); }\n.katex{}\n");
  // Underscores in TeX never become emphasis; a formula in an alt text comes back as source.
  Fragments again{mathRenderer()};
  // An attribute cannot hold markup, so the alt text gets the escaped source of the formula
  // instead of a rendered span.
  EXPECT_EQ(again.html("$a_1$ and $b_2$ ![$x<y$](i.png)", std::nullopt),
            "<p><span class=\"math\" data-tex=\"$a_1$\">I:a_1</span> and <span class=\"math\" "
            "data-tex=\"$b_2$\">I:b_2</span> <img src=\"i.png\" alt=\"$x&lt;y$\" /></p>\n");
}

TEST(Fragments, TextHoldingATokenGetsNoFormulas) {
  Fragments fragments{mathRenderer()};
  // Formulas are swapped for tokens during parsing. A text that already holds such a token could
  // have its own words replaced by a formula, so formulas are left alone in the whole text and the
  // dollar signs stay.
  EXPECT_EQ(fragments.html("VESKMATHZ0Z $x$", std::nullopt), "<p>VESKMATHZ0Z $x$</p>\n");
  EXPECT_FALSE(fragments.usesMath);
}

TEST(Diagrams, KeyOfTheEmptyText) {
  // A fixed value pins how keys are derived. The comparisons below would still pass if the
  // derivation changed.
  EXPECT_EQ(MarkdownRenderer::diagramKey(""), "33niihzj4ux45");
  EXPECT_EQ(MarkdownRenderer::diagramKey("a --&gt; b\n"), MarkdownRenderer::diagramKey("a --&gt; b\n"));
  EXPECT_NE(MarkdownRenderer::diagramKey("a"), MarkdownRenderer::diagramKey("b"));
}

TEST(Diagrams, PendingDrawnAndFailed) {
  const std::string source = "```mermaid\ngraph TD\na --> b\n```\n";
  // The key is made from the escaped text as it stands in the HTML, not from the Markdown. A
  // drawing stored under the key of the raw "-->" would not be found.
  const std::string escaped = "graph TD\na --&gt; b\n";
  const std::string key = MarkdownRenderer::diagramKey(escaped);
  const std::string attributes = "data-key=\"" + key + "\" data-diagram=\"" + escaped + "\"";

  RenderedDocument pending = MarkdownRenderer::render(source, std::nullopt, "", DocumentExtras{});
  // Both flags are set here: the page has a diagram, and it has no drawing yet. With a drawing
  // supplied, below, just the second one is cleared.
  EXPECT_TRUE(pending.hasDiagrams);
  EXPECT_TRUE(pending.hasPendingDiagrams);
  EXPECT_EQ(mainOf(pending.html), "<div class=\"src\" data-line=\"0\" data-line-end=\"3\"><figure class=\"mermaid "
                                  "pending\" " + attributes + "><pre><code>" + escaped + "</code></pre></figure>\n"
                                  "</div>\n");
  // The source of a pending diagram is hidden but still takes up room.
  EXPECT_NE(styleOf(pending.html).find("figure.mermaid.pending pre { visibility:hidden; }\n"), std::string::npos);

  DocumentExtras drawn;
  drawn.diagrams[key] = DocumentExtras::Diagram::drawn("<svg/>");
  RenderedDocument done = MarkdownRenderer::render(source + "\n" + source, std::nullopt, "", drawn);
  EXPECT_TRUE(done.hasDiagrams);
  EXPECT_FALSE(done.hasPendingDiagrams);
  // Two identical blocks share one key and one drawing.
  std::string figure = "<figure class=\"mermaid\" " + attributes + "><svg/></figure>\n</div>\n";
  std::string body = mainOf(done.html);
  // The drawing replaces the pre element and goes in as markup, without escaping.
  EXPECT_EQ(body, "<div class=\"src\" data-line=\"0\" data-line-end=\"3\">" + figure +
                      "<div class=\"src\" data-line=\"5\" data-line-end=\"8\">" + figure);

  DocumentExtras failed;
  // The message is plain text, so its angle brackets are escaped in the caption. The source stays
  // in view above it, and the class changes to "broken".
  failed.diagrams[key] = DocumentExtras::Diagram::failed("bad <arrow>");
  Fragments fragments{failed};
  EXPECT_EQ(fragments.html(source, std::nullopt),
            "<figure class=\"mermaid broken\" " + attributes + "><pre><code>" + escaped +
                "</code></pre><figcaption>bad &lt;arrow&gt;</figcaption></figure>\n");
}

TEST(Diagrams, OnlyExactLanguageAndClosedBlocks) {
  Fragments fragments{DocumentExtras{}};
  // The language is compared with case, so "Mermaid" stays an ordinary code block and does not set
  // the diagram flag.
  EXPECT_EQ(fragments.html("```Mermaid\na\n```", std::nullopt), "<pre><code class=\"language-Mermaid\">a\n</code></pre>\n");
  EXPECT_FALSE(fragments.hasDiagrams);
  // A quote in the source is escaped in the attribute only.
  EXPECT_EQ(fragments.placeDiagrams("<pre><code class=\"language-mermaid\">a\"b</code></pre>"),
            "<figure class=\"mermaid pending\" data-key=\"" + MarkdownRenderer::diagramKey("a\"b") +
                "\" data-diagram=\"a&quot;b\"><pre><code>a\"b</code></pre></figure>");
  // Without a closing tag the rest stays as it was.
  EXPECT_EQ(fragments.placeDiagrams("x<pre><code class=\"language-mermaid\">a"),
            "x<pre><code class=\"language-mermaid\">a");
}

TEST(Diagrams, PageWithoutExtras) {
  // The block ends with its closing fence and no line break after it, and it still counts as a
  // diagram.
  RenderedDocument page = MarkdownRenderer::render("$x$\n\n```mermaid\na\n```", std::nullopt, "", DocumentExtras{});
  EXPECT_TRUE(page.hasDiagrams);
  EXPECT_TRUE(page.hasPendingDiagrams);
  // Styles follow what was really rendered: the formula had no renderer, so the math rules are
  // absent, while the diagram rules are there even for a pending diagram.
  EXPECT_EQ(styleOf(page.html).find(".math-display"), std::string::npos);
  EXPECT_NE(styleOf(page.html).find("figure.mermaid svg"), std::string::npos);
}

TEST(MarkdownPage, InvalidUTF8IsRepaired) {
  std::string page = MarkdownRenderer::page("# a\xff\n\n$x\xfe$", std::nullopt, "t\xff");
  // Each bad byte becomes U+FFFD, in the heading and in the formula's source alike. The
  // replacement character is neither a letter nor a digit, so the slug drops it and the id is just
  // "a".
  EXPECT_EQ(mainOf(page),
            "<div class=\"src\" data-line=\"0\" data-line-end=\"0\"><h1 id=\"a\">a\xEF\xBF\xBD</h1>\n</div>\n"
            "<div class=\"src\" data-line=\"2\" data-line-end=\"2\"><p><code class=\"math-failed\">$x\xEF\xBF\xBD$"
            "</code></p>\n</div>\n");
}

}  // namespace
}  // namespace markdown_page_test
}  // namespace vesk
