// Notebook pages: cells and their markup, every output kind with its limit
// and note, the page budget, and the page of a notebook Jupyter ran.
#include "VeskCore/documents/notebook_renderer.h"

#include <string>

#include <gtest/gtest.h>

#include "document_tools.h"

namespace vesk {
namespace notebook_page_test {
namespace {

using NotebookRenderer::Limits;
using NotebookRenderer::PageOptions;
using Output = Notebook::Output;

// Without a count the cell stands for one that hasn't been run, and its prompt shows empty
// brackets.
Notebook::Cell code(std::string source, std::vector<Output> outputs = {}, std::optional<std::int64_t> count = {}) {
  Notebook::Cell cell;
  cell.kind = Notebook::CellKind::code;
  cell.source = std::move(source);
  cell.outputs = std::move(outputs);
  cell.executionCount = count;
  return cell;
}

Notebook::Cell markdown(std::string source) {
  Notebook::Cell cell;
  cell.kind = Notebook::CellKind::markdown;
  cell.source = std::move(source);
  return cell;
}

// Leaves the kind at the default of Cell. Such a cell is shown as escaped text, and its section
// has no data-kind attribute.
Notebook::Cell raw(std::string source) {
  Notebook::Cell cell;
  cell.source = std::move(source);
  return cell;
}

// The inside of the page's main element.
std::string body(const Notebook& notebook, PageOptions options = {}) {
  std::string page = NotebookRenderer::render(notebook, options).html;
  // Six is the length of the tag, so the result starts right after it.
  std::size_t start = page.find("<main>") + 6;
  // Looks for the last closing tag, so one inside a cell's content wouldn't cut the body short.
  return page.substr(start, page.rfind("</main>") - start);
}

// Renders the outputs alone, with no page around them and no math renderer in the extras. Tests
// that need math call outputsHTML themselves.
std::string outputs(std::vector<Output> list, Limits limits = {}) {
  return NotebookRenderer::outputsHTML(list, DocumentExtras{}, limits);
}

// The map sorts its types by name, so the order in which a test lists them has no effect.
Output display(std::map<std::string, std::string> data, std::optional<std::int64_t> width = {},
               std::optional<std::int64_t> height = {}) {
  return Notebook::Display{std::move(data), width, height};
}

// Moves on by one character after each match, so overlapping matches count as well. A run of
// exactly 600 letters counts once as a run of 600, but one of 601 would count twice.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(NotebookPage, CellMarkup) {
  Notebook notebook{{code("x = 1 < 2", {}, 12), markdown("# Hi"), raw("raw <b>")}, std::nullopt};
  // Sources are escaped, and data-line holds the cell's index in the file, the same value as
  // data-line-end. The Markdown and raw cells keep an empty prompt element before their body.
  EXPECT_EQ(body(notebook),
            "<section class=\"nb-cell\" data-kind=\"code\" data-line=\"0\" data-line-end=\"0\"><div class=\"nb-prompt\">"
            "<span class=\"nb-count\">[12]</span></div><div class=\"nb-body\"><pre class=\"nb-input\"><code>x = 1 &lt; 2"
            "</code></pre></div></section>\n"
            "<section class=\"nb-cell\" data-kind=\"markdown\" data-line=\"1\" data-line-end=\"1\"><div class=\"nb-prompt\">"
            "</div><div class=\"nb-body nb-markdown\"><h1 id=\"hi\">Hi</h1>\n"
            "</div></section>\n"
            "<section class=\"nb-cell\" data-line=\"2\" data-line-end=\"2\"><div class=\"nb-prompt\"></div>"
            "<div class=\"nb-body\"><pre class=\"nb-raw\"><code>raw &lt;b&gt;</code></pre></div></section>\n");
}

TEST(NotebookPage, InteractiveControls) {
  Notebook notebook{{code("")}, std::nullopt};
  PageOptions options;
  options.interactive = true;
  // An empty code cell is shown here, since it can be written in and run. The add buttons come
  // once, after the last cell.
  EXPECT_EQ(body(notebook, options),
            "<section class=\"nb-cell\" data-kind=\"code\" data-line=\"0\" data-line-end=\"0\"><div class=\"nb-prompt\">"
            "<button class=\"nb-run\" title=\"Run Cell (⇧↩)\" aria-label=\"Run Cell\">▶</button>"
            "<span class=\"nb-count\">[ ]</span></div><div class=\"nb-body\"><pre class=\"nb-input\"><code></code></pre>"
            "</div></section>\n"
            "<div class=\"nb-add\"><button class=\"nb-add-code\">+ Code</button>"
            "<button class=\"nb-add-markdown\">+ Markdown</button></div>\n");
}

TEST(NotebookPage, BlankCells) {
  // The first three cells are blank and get left out. The fourth has a blank source too, but its
  // output keeps it on the page.
  Notebook notebook{{markdown(" \n"), code("\t"), raw(""), code("", {Notebook::Stream{"stdout", "x"}}), markdown("b")},
                    std::nullopt};
  Notebook blank{{markdown(" \n"), code("\t"), raw("")}, std::nullopt};
  // In a read-only page with nothing left to show, a note stands in for the cells.
  EXPECT_EQ(body(blank), "<p class=\"nb-note\">This notebook has no cells.</p>");

  PageOptions interactive;
  interactive.interactive = true;
  std::string page = body(blank, interactive);
  // The interactive page shows the blank Markdown and code cells, as they can be edited, and
  // leaves the blank raw cell out: two sections for three cells. The Markdown cell gets a hint,
  // because its empty rendering would leave nothing to click.
  EXPECT_EQ(count(page, "<section"), 2u);
  EXPECT_NE(page.find("<p class=\"nb-note\">Empty. Double-click to write.</p></div></section>"), std::string::npos);
  EXPECT_EQ(page.find("This notebook has no cells."), std::string::npos);

  // Left-out cells still count: the fourth cell of the file is index 3.
  std::string shown = body(notebook);
  EXPECT_EQ(count(shown, "<section"), 2u);
  EXPECT_NE(shown.find("data-line=\"3\" data-line-end=\"3\""), std::string::npos);
  EXPECT_NE(shown.find("data-line=\"4\" data-line-end=\"4\""), std::string::npos);
}

TEST(NotebookPage, HighlightAndLanguage) {
  PageOptions options;
  std::string seen;
  // Records the language it was called with and declines one source, so both ways through the
  // renderer are taken. Its markup goes into the page as it is, which means that a highlighter has
  // to escape the source itself.
  options.highlight = [&seen](std::string_view source, std::string_view language) -> std::optional<std::string> {
    seen = std::string(language);
    if (source == "plain") return std::nullopt;
    return "<span class=\"tk-keyword\">" + std::string(source) + "</span>";
  };
  std::string page = body(Notebook{{code("def"), code("plain")}, std::nullopt}, options);
  // The notebook names no language here, and Python is assumed.
  EXPECT_EQ(seen, "python");
  EXPECT_NE(page.find("<code><span class=\"tk-keyword\">def</span></code>"), std::string::npos);
  // A highlighter that returns nothing isn't an error: the source is shown as plain text.
  EXPECT_NE(page.find("<code>plain</code>"), std::string::npos);
  body(Notebook{{code("x")}, "julia"}, options);
  EXPECT_EQ(seen, "julia");
}

TEST(NotebookOutputsPage, StreamsJoinByName) {
  Notebook::Stream out{"stdout", "a\n"}, err{"stderr", "e\n"};
  // Neighbouring outputs of the same stream become one block, as a program's prints may arrive in
  // several pieces.
  EXPECT_EQ(outputs({out, out, out}), "<pre class=\"nb-stream\"><code>a\na\na\n</code></pre>");
  // Joining stops at an output of another stream. The two stdout pieces stay apart, so the order
  // in which things were printed can still be seen.
  EXPECT_EQ(outputs({out, err, out}),
            "<pre class=\"nb-stream\"><code>a\n</code></pre><pre class=\"nb-stream nb-stderr\"><code>e\n</code></pre>"
            "<pre class=\"nb-stream\"><code>a\n</code></pre>");
  // A carriage return goes back to the start of the line as in a terminal, so 100% replaces 1%.
  // The colour codes become a span with a class.
  EXPECT_EQ(outputs({Notebook::Stream{"stdout", "1%\r100%\n\x1b[32mok\x1b[0m"}}),
            "<pre class=\"nb-stream\"><code>100%\n<span class=\"ansi-fg32\">ok</span></code></pre>");
}

TEST(NotebookOutputsPage, Errors) {
  // Without a traceback the block is made from the error's name and message.
  EXPECT_EQ(outputs({Notebook::Error{"KeyError", "'x'", {}}}), "<pre class=\"nb-error\"><code>KeyError: 'x'</code></pre>");
  // With a traceback its lines are joined by line breaks, and the name and message aren't added a
  // second time.
  EXPECT_EQ(outputs({Notebook::Error{"E", "m", {"\x1b[31mline\x1b[0m", "two"}}}),
            "<pre class=\"nb-error\"><code><span class=\"ansi-fg31\">line</span>\ntwo</code></pre>");
}

TEST(NotebookOutputsPage, LongTextIsCutInTheMiddle) {
  // At the default limit the first 150000 and the last 50000 characters are kept. Of 300000 that
  // hides 100000, and 100000 / 1024 is 97.6, given as 97 KB.
  std::string flat(300000, 'x');
  // Different letters at the two ends show that the head and the tail are each taken from the
  // right place.
  flat[0] = 'H';
  flat.back() = 'T';
  std::string html = outputs({Notebook::Stream{"stdout", flat}});
  std::string note = "<span class=\"nb-cut\">\n\n… 97 KB of output not shown.\n\n</span>";
  EXPECT_EQ(html, "<pre class=\"nb-stream\"><code>" + flat.substr(0, 150000) + note + flat.substr(250000) + "</code></pre>");

  // With line breaks the cut falls on them.
  std::string lines;
  for (int i = 0; lines.size() < 300000; ++i) lines += "line " + std::to_string(i) + "\n";
  std::string cut = outputs({Notebook::Stream{"stdout", lines}});
  // The head ends at the last line break within the first 150000 characters, and the tail starts
  // after the first break within the last 50000. Both can only get shorter, never longer.
  std::size_t headEnd = lines.rfind('\n', 150000 - 1);
  std::size_t tailStart = lines.find('\n', lines.size() - 50000) + 1;
  // The sum comes down to tailStart - headEnd. The break that ends the head isn't shown, so it
  // counts as hidden.
  std::string hidden = NotebookRenderer::size(static_cast<std::int64_t>(lines.size() - headEnd - (lines.size() - tailStart)));
  EXPECT_EQ(cut, "<pre class=\"nb-stream\"><code>" + lines.substr(0, headEnd) + "<span class=\"nb-cut\">\n\n… " + hidden +
                     " of output not shown.\n\n</span>" + lines.substr(tailStart) + "</code></pre>");
  // A colour set in the head does not reach the tail.
  std::string coloured = "\x1b[31m" + flat;
  std::string red = outputs({Notebook::Stream{"stdout", coloured}}, Limits{.text = 1000});
  // One red span in all: the head's is closed before the note, and the tail starts without a
  // colour.
  EXPECT_EQ(count(red, "<span class=\"ansi-fg31\">"), 1u);
}

TEST(NotebookOutputsPage, EachLimitHoldsItsExactSize) {
  // Limits are inclusive: 1000 is still shown whole and 1001 is not. Each kind of output is tried
  // at both sizes.
  Limits limits{.text = 1000, .html = 1000, .image = 1000};
  std::string text(1000, 'x');
  EXPECT_EQ(outputs({Notebook::Stream{"stdout", text}}, limits), "<pre class=\"nb-stream\"><code>" + text + "</code></pre>");
  std::string over = outputs({Notebook::Stream{"stdout", text + "y"}}, limits);
  EXPECT_NE(over.find("<span class=\"nb-cut\">"), std::string::npos);
  EXPECT_EQ(over.find(text), std::string::npos);
  // Two lines of 500 and 499 characters with the break between them make exactly 1000; the next
  // case, with 500 and 500, makes 1001.
  std::string error = outputs({Notebook::Error{"E", "m", {text.substr(0, 500), text.substr(0, 499)}}}, limits);
  EXPECT_EQ(error.find("nb-cut"), std::string::npos) << "a traceback of exactly the limit, its line break counted";
  EXPECT_NE(outputs({Notebook::Error{"E", "m", {text.substr(0, 500), text.substr(0, 500)}}}, limits).find("nb-cut"),
            std::string::npos);

  std::string html(1000, 'h');
  EXPECT_NE(outputs({display({{"text/html", html}})}, limits).find("</style>" + html + "</template>"), std::string::npos);
  // HTML can't be cut in the middle like text, so one byte too many replaces all of it with a
  // note. A size of 1001 bytes is given as 1 KB and not as 0.
  EXPECT_EQ(outputs({display({{"text/html", html + "h"}})}, limits), "<p class=\"nb-note\">HTML output not shown: it's 1 KB.</p>");
  std::string image(1000, 'A');
  // The image limit counts base64 characters, not decoded bytes: 1000 characters hold 750 bytes.
  // One more character is refused although it stands for hardly more data.
  EXPECT_NE(outputs({display({{"image/png", image}})}, limits).find("base64," + image + "\""), std::string::npos);
  EXPECT_EQ(outputs({display({{"image/png", image + "A"}})}, limits), "<p class=\"nb-note\">Image not shown: it's 1 KB.</p>");
}

// HTML that would leave something open behind its output, each followed on
// the page by a cell that must stay out of the output's reach.
const std::vector<std::pair<std::string, std::string>>& swallowingHTML() {
  // The last two cases depend on the parser. Inside svg, CDATA runs to its own end mark, but read
  // as an HTML comment it stops at the first angle bracket, and the style after it seems to lie in
  // a comment. Likewise a style in svg holds markup, not raw text, so the svg end tag takes effect
  // and the textarea opens. A check that reads them as plain HTML would find nothing open.
  static const std::vector<std::pair<std::string, std::string>> cases{
      {"Textarea", "<b>x</b><textarea>"},
      {"Comment", "<b>x</b><!-- "},
      {"Style", "<style>b { color: red }"},
      {"Xmp", "<xmp>"},
      {"Plaintext", "<plaintext>"},
      {"Title", "<title>"},
      {"Noscript", "<noscript>"},
      {"Noembed", "<noembed>"},
      {"Noframes", "<noframes>"},
      {"UnclosedScript", "<script>"},
      {"OpenAttribute", "<div title=\""},
      {"OpenTag", "<b"},
      {"OpenEndTag", "</"},
      {"BogusComment", "<!x"},
      {"CdataReadTwoWays", "<svg><![CDATA[ > <!-- ]]></svg><style>x-->"},
      {"StyleReadAsMarkupInSVG", "<svg><style></svg><textarea></style>"},
  };
  return cases;
}

TEST(NotebookOutputsPage, HTMLThatLeavesSomethingOpenGivesWay) {
  // Takes each snippet through an HTML output with plain text beside it, one without, a Markdown
  // cell and a Markdown output. The trace gives the case's name when a check fails.
  for (const auto& [name, html] : swallowingHTML()) {
    SCOPED_TRACE(name);
    // Its plain text stands in; without one, its source shows as text.
    EXPECT_EQ(outputs({display({{"text/html", html}, {"text/plain", "plain <form>"}})}),
              "<pre class=\"nb-stream\"><code>plain &lt;form&gt;</code></pre>");
    std::string source = outputs({display({{"text/html", html}})});
    // The source must not stand in an HTML output block. It is escaped into a text block, which
    // can't leave anything open.
    EXPECT_EQ(source.find("nb-html"), std::string::npos) << source;
    EXPECT_TRUE(source.starts_with("<pre class=\"nb-stream\"><code>")) << source;
    EXPECT_TRUE(MarkdownRenderer::isSelfContained(source)) << source;
    // In a Markdown cell or output, its raw HTML shows as text.
    std::string page = body(Notebook{{markdown("*a* " + html), code("MARKER")}, std::nullopt});
    // The piece up to the marker covers the whole Markdown cell and ends inside the marker cell's
    // own tags. If the snippet had left a comment or a textarea open, it would still be open
    // there.
    EXPECT_TRUE(MarkdownRenderer::isSelfContained(page.substr(0, page.find("MARKER")))) << page;
    std::string shown = outputs({display({{"text/markdown", html}})});
    EXPECT_TRUE(MarkdownRenderer::isSelfContained(shown)) << shown;
  }
  // A Markdown cell or output may not colour, strike, link or restyle the cells after it, nor close the one it stands in.
  for (std::string html : {"<font color=\"white\">", "<s>", "<a href=\"x\">", "</div></section>", "<b><i>x</b></i>",
                           "<style>.nb-cell { display:none }</style>", "<svg><STYLE>*{}</STYLE></svg>"}) {
    SCOPED_TRACE(html);
    std::string page = body(Notebook{{markdown("*a* " + html), code("MARKER")}, std::nullopt});
    // The Markdown around the snippet is still rendered, as the emphasis shows; the raw HTML alone
    // turns into text.
    EXPECT_NE(page.find("<em>a</em> &lt;"), std::string::npos) << page;
    std::string shown = outputs({display({{"text/markdown", "*a* " + html}})});
    EXPECT_NE(shown.find("<em>a</em> &lt;"), std::string::npos) << shown;
  }
  // Whole HTML keeps its shadow root, and a Markdown cell its raw HTML, both
  // cut down to what a static page needs (no style element, no comment).
  EXPECT_NE(outputs({display({{"text/html", "<style>b{}</style><!-- c --><b>x</b>"}, {"text/plain", "p"}})})
                .find("</style><b>x</b></template>"),
            std::string::npos);
  EXPECT_NE(body(Notebook{{markdown("<b>x</b> <!-- c -->")}, std::nullopt}).find("<p><b>x</b> </p>"),
            std::string::npos);
}

TEST(NotebookOutputsPage, RichestSafeForm) {
  std::string png = "iVBORw0KGgo=";
  // HTML without script wins over the image. The first 56 characters are enough to show which form
  // was chosen, without repeating the style rules that follow.
  EXPECT_EQ(outputs({display({{"text/html", "<b>x</b>"}, {"image/png", png}})}).substr(0, 56),
            "<div class=\"nb-html\"><template shadowrootmode=\"open\"><st");
  // The script can't run, so the HTML would be incomplete, and the image beside it is shown
  // instead.
  EXPECT_EQ(outputs({display({{"text/html", "<b>x</b><script>1</script>"}, {"image/png", png}})}),
            "<img class=\"nb-image\" src=\"data:image/png;base64," + png + "\" alt=\"\">");
  // With no other form to turn to, the HTML is shown without its script, and a note says what is
  // missing. The odd case, the attribute and the space in the end tag must not hide the script,
  // and the y after it has to survive.
  std::string scripted = outputs({display({{"text/html", "<b>x</b><SCRIPT type=x>alert(1)</script >y"}})});
  EXPECT_NE(scripted.find("</style><b>x</b>y</template></div><p class=\"nb-note\">This output needs scripts, which "
                          "don't run here.</p>"),
            std::string::npos)
      << scripted;
  EXPECT_EQ(outputs({display({{"text/html", "<p>a</p>"}})}),
            "<div class=\"nb-html\"><template shadowrootmode=\"open\"><style>" +
                std::string(NotebookRenderer::outputStyle()) + "</style><p>a</p></template></div>");
  // A template end tag in the output would close the shadow root's own template early and drop the
  // rest into the page, so template tags are shown as text.
  std::string templated = outputs({display({{"text/html", "a</template><TEMPLATE>b"}})});
  EXPECT_NE(templated.find("</style>a&lt;/template&gt;&lt;TEMPLATE&gt;b</template></div>"), std::string::npos)
      << templated;
  EXPECT_EQ(outputs({display({{"text/markdown", "**b**"}})}), "<div class=\"nb-markdown\"><p><strong>b</strong></p>\n</div>");
  EXPECT_EQ(outputs({display({{"text/plain", "<1>"}})}), "<pre class=\"nb-stream\"><code>&lt;1&gt;</code></pre>");
  EXPECT_EQ(outputs({display({{"application/json", ""}})}),
            "<p class=\"nb-note\">Output of type application/json isn't shown here.</p>");
  // Of several unknown types the note names the first in sorted order, so the same output gives
  // the same note each time.
  EXPECT_EQ(outputs({display({{"application/x-b", ""}, {"application/a", "1"}})}),
            "<p class=\"nb-note\">Output of type application/a isn't shown here.</p>");
  // An output with no data at all adds nothing, not even a note.
  EXPECT_EQ(outputs({display({})}), "");
}

TEST(NotebookOutputsPage, Images) {
  // Line breaks and spaces inside base64 are dropped. With both sizes given just the width is
  // written, and the browser works out the height from the image's proportions.
  EXPECT_EQ(outputs({display({{"image/png", "iVBO\nRw0K\r\n Ggo="}}, 400, 300)}),
            "<img class=\"nb-image\" width=\"400\" src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"\">");
  // The height is used when there is no width.
  EXPECT_EQ(outputs({display({{"image/jpeg", "/9j/"}}, std::nullopt, 30)}),
            "<img class=\"nb-image\" height=\"30\" src=\"data:image/jpeg;base64,/9j/\" alt=\"\">");
  // SVG comes as text, not base64, so it is encoded here. As an image source it is drawn without
  // running its scripts.
  EXPECT_EQ(outputs({display({{"image/svg+xml", "<svg/>"}})}),
            "<img class=\"nb-image\" src=\"data:image/svg+xml;base64,PHN2Zy8+\" alt=\"\">");
  // A tab, a quote and a letter outside ASCII aren't part of base64. The quote would end the src
  // attribute, so such data gives a note and no image.
  for (const char* bad : {"iVBO\tRw0K", "iVBO\"><script>", "\xc3\xa9"}) {
    EXPECT_EQ(outputs({display({{"image/png", bad}})}), "<p class=\"nb-note\">This image can't be read.</p>") << bad;
  }
  // The limit is compared with the 4000 characters, but the note gives the decoded size: 4000 * 3
  // / 4 is 3000 bytes, or 2 KB rounded down.
  EXPECT_EQ(outputs({display({{"image/png", std::string(4000, 'A')}})}, Limits{.image = 3999}),
            "<p class=\"nb-note\">Image not shown: it's 2 KB.</p>");
  EXPECT_EQ(outputs({display({{"text/html", std::string(5000, 'a')}})}, Limits{.html = 4999}),
            "<p class=\"nb-note\">HTML output not shown: it's 4 KB.</p>");
}

TEST(NotebookOutputsPage, TeX) {
  // Without a math renderer the TeX source is shown as text, unless the output also has plain
  // text, which then comes first.
  EXPECT_EQ(outputs({display({{"text/latex", "$x<1$"}})}), "<pre class=\"nb-stream\"><code>$x&lt;1$</code></pre>");
  EXPECT_EQ(outputs({display({{"text/latex", "$x$"}, {"text/plain", "x"}})}), "<pre class=\"nb-stream\"><code>x</code></pre>");
  DocumentExtras extras;
  std::vector<std::pair<std::string, bool>> asked;
  // Keeps a list of the calls, so the test can check both what was asked for and how often, and
  // turns one formula down.
  extras.renderMath = [&asked](std::string_view tex, bool shown) -> std::optional<std::string> {
    asked.emplace_back(std::string(tex), shown);
    if (tex == "bad") return std::nullopt;
    return "<m>" + std::string(tex) + "</m>";
  };
  extras.mathStylesheet = [] { return std::string(".katex{}"); };
  // The blanks around the formula and its delimiters are removed before the renderer sees it, and
  // the square brackets make it display math. The data-tex attribute keeps the delimiters, and the
  // stylesheet comes first.
  std::string html = NotebookRenderer::outputsHTML({display({{"text/latex", "  \\[\\frac{1}{2}\\]\n"}})}, extras, {});
  EXPECT_EQ(html, "<style>" + std::string(MarkdownRenderer::mathStyleRules()) + ".katex{}</style>"
                  "<div class=\"nb-math\"><span class=\"math math-display\" data-tex=\"\\[\\frac{1}{2}\\]\">"
                  "<m>\\frac{1}{2}</m></span></div>");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"\\frac{1}{2}", true}}));
  // A formula the renderer turns down falls back to the plain text, and the math stylesheet is
  // left out with it.
  EXPECT_EQ(NotebookRenderer::outputsHTML({display({{"text/latex", "$$bad$$"}, {"text/plain", "p"}})}, extras, {}),
            "<pre class=\"nb-stream\"><code>p</code></pre>");
}

TEST(NotebookOutputsPage, PageBudget) {
  Notebook::Stream big{"stdout", std::string(600, 'x')};
  Notebook::Stream other{"stderr", "e"};
  Notebook notebook{{code("a", {big, other, big}), code("b", {big, big})}, std::nullopt};
  PageOptions options;
  // An output is shown as long as the budget isn't used up when its turn comes, so the one that
  // crosses the line is still shown whole. In the first cell 600 + 1 + 600 is 1201, past 1000, so
  // both outputs of the second cell are held back.
  options.limits.page = 1000;
  std::string page = body(notebook, options);
  // 600 bytes fit, 1 more fit, then the budget is spent: the second 600 passes it and stops the rest.
  EXPECT_EQ(count(page, std::string(600, 'x')), 2u);
  // The first cell showed all its outputs, so it must not carry a note of its own.
  EXPECT_EQ(count(page, "<p class=\"nb-note\">1 more output not shown."), 0u);
  EXPECT_NE(page.find("<p class=\"nb-note\">2 more outputs not shown. This notebook's outputs are too large for one page.</p>"),
            std::string::npos);
  // Now 600 + 1 uses the budget up exactly, and that is already enough to stop: the third output
  // of the first cell is hidden.
  options.limits.page = 601;
  page = body(notebook, options);
  EXPECT_NE(page.find("<p class=\"nb-note\">1 more output not shown. This notebook's outputs are too large for one page.</p>"),
            std::string::npos);
}

TEST(NotebookPage, AttachmentsInMarkdown) {
  Notebook::Cell cell = markdown("![plot](attachment:plot.png) and ![other](attachment:plot.png.old)");
  // The other image asks for a name that starts with this one. The attachment has to reach its own
  // image with that longer name beside it.
  cell.attachments = {{"plot.png", "data:image/png;base64,AAAA"}};
  std::string page = body(Notebook{{cell}, std::nullopt});
  EXPECT_NE(page.find("<img src=\"data:image/png;base64,AAAA\" alt=\"plot\""), std::string::npos) << page;
}

TEST(NotebookPage, ScriptsAndFramesRemoved) {
  EXPECT_EQ(NotebookRenderer::withoutScripts("a<script>x</script>b"), "ab");
  // Tag names match in either case, a line break may stand before the end tag's bracket, and a
  // frame goes together with its content.
  EXPECT_EQ(NotebookRenderer::withoutScripts("a<Script src=\"u\"></SCRIPT\n>b<iframe srcdoc=x></iframe>c"), "abc");
  // The name has to match as a whole: a longer one that starts with script is another element and
  // stays.
  EXPECT_EQ(NotebookRenderer::withoutScripts("a<scripts>x</scripts>b"), "a<scripts>x</scripts>b");
  // Without an end tag there is no telling where the script stops, so the text comes back
  // unchanged. Outputs like this are caught by the check for HTML that leaves something open.
  EXPECT_EQ(NotebookRenderer::withoutScripts("a<script>never closed"), "a<script>never closed");
  // An end tag with something after its name still closes the script, as it does in a browser.
  EXPECT_EQ(NotebookRenderer::withoutScripts("<script>1</script x><script>2</script>z"), "z");
  // A frame counts as script because it can bring a document with its own. The word script in
  // ordinary text doesn't count.
  EXPECT_TRUE(NotebookRenderer::hasScript("<IFRAME>"));
  EXPECT_FALSE(NotebookRenderer::hasScript("<b>script</b>"));
}

TEST(NotebookPage, StyleSheetOrder) {
  std::string page = NotebookRenderer::render(Notebook{}, PageOptions{}).html;
  // The notebook rules come after the base rules in the same style element, so between selectors
  // of equal weight the notebook's win. Swapping the two would change the look of the page.
  std::string sheet = std::string(MarkdownRenderer::baseStyleSheet()) + std::string(NotebookRenderer::notebookStyleRules());
  EXPECT_NE(page.find("<style>" + sheet + "</style>"), std::string::npos);
  EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
  // Scripts need no rule of their own: without script-src the policy falls back to default-src,
  // which allows nothing. Adding script-src would replace that fallback.
  EXPECT_EQ(page.find("script-src"), std::string::npos);
}

TEST(NotebookPageFromJupyter, ShowsEveryOutputKind) {
  const std::string& text = test::executedNotebook();
  ASSERT_FALSE(text.empty());
  auto notebook = Notebook::parse(text);
  ASSERT_TRUE(notebook);
  PageOptions options;
  options.title = "executed.ipynb";
  RenderedDocument rendered = NotebookRenderer::render(*notebook, options);
  const std::string& page = rendered.html;
  // The notebook has no diagrams, and the renderer has to say so in the result.
  EXPECT_FALSE(rendered.hasDiagrams);
  // One fragment or more for each kind of cell and output in the notebook. The stream that ends in
  // 100% had its earlier progress overwritten, and the image carries the width stored with it.
  for (const char* expected :
       {"<h1 id=\"results\">Results</h1>",
        "<img src=\"data:image/png;base64,iVBORw0KGg",  // the Markdown cell's attachment
        "<pre class=\"nb-stream\"><code>hello\n", "<pre class=\"nb-stream nb-stderr\"><code>warning\n</code></pre>",
        "<span class=\"ansi-fg31 ansi-bold\">red</span> done",
        "<pre class=\"nb-stream\"><code>100%\n</code></pre>",
        "<template shadowrootmode=\"open\"><style>", "<th>n²</th>",
        "<img class=\"nb-image\" width=\"40\" src=\"data:image/png;base64,iVBORw0KGg",
        "src=\"data:image/svg+xml;base64,",
        "<div class=\"nb-markdown\"><p><strong>bold</strong> text</p>",
        "<b>kept</b></template></div><p class=\"nb-note\">This output needs scripts, which don't run here.</p>",
        "<pre class=\"nb-raw\"><code>raw text &lt;b&gt;not html&lt;/b&gt;</code></pre>",
        "<pre class=\"nb-error\"><code><span class=\"ansi-fg31\">", "ValueError</span>: bad value"}) {
    EXPECT_NE(page.find(expected), std::string::npos) << expected;
  }
  // The notebook has an output with a script in it, so this shows that the tag itself is gone from
  // the page and not merely kept from running.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // Prints the page once after the checks above, not with each missing fragment.
  if (HasFailure()) ADD_FAILURE() << page.substr(page.find("<main>"));
  // The escape character starts a terminal colour code. None may be left in the page: the codes
  // are turned into spans or dropped.
  EXPECT_EQ(page.find("\x1b"), std::string::npos);
}

}  // namespace
}  // namespace notebook_page_test
}  // namespace vesk
