// Raw HTML from outside cut down to an allowlist: exact results for the forms
// a page meets, and for random markup a check of the result by a second,
// independent parse (only listed elements and attributes).
#include "VeskCore/documents/html_allowlist.h"

#include <gumbo.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/documents/notebook_renderer.h"

namespace vesk {
namespace html_allowlist_test {
namespace {

// One row of the table below: markup in, exact text out. The name becomes the end of the test's
// name, so it must be unique among the rows and hold letters, digits and underscores only.
struct Case {
  const char* name;
  std::string html;
  std::string expected;
};

// Turns a refusal into a text that no row expects, so a refused input fails its row and the
// message says why.
std::string cut(std::string_view html) { return HTMLAllowlist::sanitized(html).value_or("(refused)"); }

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as Case. A
// failing row is then shown by its name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class AllowlistCases : public testing::TestWithParam<Case> {};

// The whole string is compared, so the order of attributes, the quoting and the closing tags count
// as much as which elements are kept.
TEST_P(AllowlistCases, WritesOnlyWhatAStaticPageNeeds) { EXPECT_EQ(cut(GetParam().html), GetParam().expected); }

// Two kinds of removal are told apart here. A button goes but its text stays, so
// `<button>x</button>` gives x, while a style, script or template goes with its content. Some
// results follow from HTML parsing: a stray `</p>` makes an empty paragraph, and a table gains its
// tbody. A parser also drops the first line feed after `<pre>`, so the writer has to put one back
// for the two in that row to survive. Attributes are judged by value too: width="10" stays and
// height="10px" goes.
INSTANTIATE_TEST_SUITE_P(
    Forms, AllowlistCases,
    testing::Values(
        Case{"plain_text_escaped", "a < b & c", "a &lt; b &amp; c"},
        Case{"formatting_kept", "<p>a <b>b</b> <em>c</em></p>", "<p>a <b>b</b> <em>c</em></p>"},
        Case{"top_layer_popover_by_interest",
             "<button interestfor=\"p0\" autofocus>x</button><div popover=\"hint\" id=\"p0\" "
             "style=\"position:fixed;inset:0\">cover</div>",
             "x<div>cover</div>"},
        Case{"popover_target_and_commands",
             "<button popovertarget=\"d\" popovertargetaction=\"show\" commandfor=\"d\" command=\"show-modal\">o</button>"
             "<dialog id=\"d\" open>in</dialog>",
             "oin"},
        Case{"event_attributes_and_styles_dropped",
             "<p onclick=\"x()\" class=\"nb-note\" style=\"position:fixed\" id=\"a\" tabindex=\"1\" "
             "contenteditable autofocus hidden=\"until-found\" slot=\"s\" part=\"p\">t</p>",
             "<p>t</p>"},
        Case{"style_script_and_template_content_gone",
             "<style>p{position:fixed}</style><script>x()</script><template><p>t</p></template><noscript>n</noscript>k",
             "k"},
        Case{"svg_and_math_gone", "<svg><foreignObject><p>x</p></foreignObject></svg><math><mi>y</mi></math>z", "z"},
        Case{"unknown_element_keeps_its_text", "<my-widget data-x=\"1\">inside</my-widget>", "inside"},
        Case{"form_controls_become_text", "<form action=\"x\"><input type=\"text\" value=\"v\"><select><option>o</option>"
                                          "</select><textarea>t</textarea></form>",
             "ot"},
        Case{"task_check_box_stays_disabled", "<li><input type=\"checkbox\" checked onclick=\"x\"> done</li>",
             "<li><input type=\"checkbox\" disabled=\"\" checked=\"\"> done</li>"},
        Case{"table_shape_kept",
             "<table border=\"1\" class=\"dataframe\"><thead><tr style=\"text-align: right;\"><th></th><th>a</th></tr>"
             "</thead><tbody><tr><th>0</th><td colspan=\"2\" align=\"right\" bgcolor=\"red\">1</td></tr></tbody></table>",
             "<table border=\"1\"><thead><tr><th></th><th>a</th></tr></thead><tbody><tr><th>0</th>"
             "<td colspan=\"2\" align=\"right\">1</td></tr></tbody></table>"},
        Case{"table_parts_a_browser_adds", "<table><tr><td>1</table>",
             "<table><tbody><tr><td>1</td></tr></tbody></table>"},
        Case{"links_only_to_pages_and_mail",
             "<a href=\"https://e.invalid/\" target=\"_blank\">1</a><a href=\" java\tscript:x()\">2</a>"
             "<a href=\"data:text/html,x\">3</a><a href=\"mailto:a@b.invalid\">4</a><a href=\"../notes.md#x\">5</a>",
             "<a href=\"https://e.invalid/\">1</a><a>2</a><a>3</a><a href=\"mailto:a@b.invalid\">4</a>"
             "<a href=\"../notes.md#x\">5</a>"},
        Case{"images_only_from_the_content_or_beside_it",
             "<img src=\"data:image/png;base64,AAAA\" alt=\"a\" width=\"10\" height=\"10px\" onerror=\"x\">"
             "<img src=\"https://e.invalid/p.png\"><img src=\"//e.invalid/p.png\"><img src=\"data:text/html,x\">"
             "<img src=\"plot.png\" srcset=\"https://e.invalid/p.png 2x\">",
             "<img src=\"data:image/png;base64,AAAA\" alt=\"a\" width=\"10\"><img><img><img><img src=\"plot.png\">"},
        Case{"attribute_values_escaped", "<abbr title='a \"b\" <c> &amp;'>x</abbr>",
             "<abbr title=\"a &quot;b&quot; &lt;c&gt; &amp;\">x</abbr>"},
        Case{"comments_and_doctype_gone", "a<!-- <b> -->b<!DOCTYPE html>c", "abc"},
        Case{"unclosed_elements_closed", "<div><b>x", "<div><b>x</b></div>"},
        Case{"stray_end_tags_dropped", "</div></b>x</p>", "x<p></p>"},
        Case{"line_feed_opening_a_pre_kept", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
        Case{"meta_link_and_base_gone", "<meta http-equiv=\"refresh\" content=\"0;url=x\"><link rel=\"prefetch\" "
                                        "href=\"x\"><base href=\"x\">t",
             "t"},
        Case{"details_open_in_place", "<details open name=\"g\" ontoggle=\"x\"><summary>s</summary>b</details>",
             "<details open=\"\"><summary>s</summary>b</details>"}),
    [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// What a second parse finds in a result: every element and attribute on the list.
void expectOnlyAllowed(const std::string& html, const std::string& from) {
  // The test's own copy of the list, kept apart from the sanitizer so that the two can disagree.
  // An element newly allowed there must be added here as well, or random rounds that keep it will
  // fail.
  static const std::set<std::string> kElements{
      "p",   "div",    "blockquote", "pre",     "h1",   "h2",      "h3",         "h4",    "h5",    "h6",   "hr",
      "br",  "address", "section",   "article", "header", "footer", "aside",     "figure", "figcaption", "center",
      "ul",  "ol",     "li",         "dl",      "dt",   "dd",      "span",       "em",    "strong", "b",   "i",
      "u",   "s",      "strike",     "del",     "ins",  "sub",     "sup",        "small", "big",   "mark", "code",
      "kbd", "samp",   "var",        "tt",      "abbr", "q",       "cite",       "dfn",   "wbr",   "ruby", "rt",
      "rp",  "table",  "caption",    "thead",   "tbody", "tfoot",  "tr",         "th",    "td",    "colgroup", "col",
      "a",   "img",    "details",    "summary", "input"};
  // One set serves all elements: it answers whether a name is listed, not whether it suits its
  // element. Names such as class, id and style are absent, so finding one in a result is a
  // failure.
  static const std::set<std::string> kAttributes{"title", "lang", "href", "src", "alt", "width", "height",
                                                 "colspan", "rowspan", "align", "border", "span", "start",
                                                 "reversed", "type", "value", "open", "disabled", "checked"};
  GumboOptions options = kGumboDefaultOptions;
  // Parses the result as the content of a div, the way a page would take it in, so no head or body
  // is added around it.
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  // An explicit stack instead of recursion, so deeply nested markup does not use up the call
  // stack. Children are visited last first, which does not matter because nodes are checked one by
  // one.
  std::vector<const GumboNode*> nodes{output->root};
  while (!nodes.empty()) {
    const GumboNode* node = nodes.back();
    nodes.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT) {
      // Comments and CDATA sections have node types of their own and fail here. The continue is
      // needed because the node's data is a union: a text node has no element to read.
      EXPECT_TRUE(node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE)
          << "node of type " << node->type << " in " << html << "\nfrom " << from;
      continue;
    }
    const GumboElement& element = node->v.element;
    // The root is the html element the parser makes to hold the fragment. It is not part of the
    // result and not on the list, so its name is not checked, but its children still are.
    if (node != output->root) {
      EXPECT_EQ(element.tag_namespace, GUMBO_NAMESPACE_HTML) << html << "\nfrom " << from;
      // Gumbo gives an empty name for a tag it does not know, and that is not in the set, so
      // unknown elements fail here too.
      EXPECT_TRUE(kElements.count(gumbo_normalized_tagname(element.tag)))
          << "<" << gumbo_normalized_tagname(element.tag) << "> in " << html << "\nfrom " << from;
      for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        EXPECT_TRUE(kAttributes.count(attribute->name)) << attribute->name << " in " << html << "\nfrom " << from;
        if (std::string_view(attribute->name) == "href" || std::string_view(attribute->name) == "src") {
          std::string value = attribute->value;
          // The parser has already decoded character references in the value, so a scheme spelt
          // with them would show here in plain letters.
          EXPECT_EQ(value.find("script:"), std::string::npos) << html;
        }
      }
    }
    for (unsigned i = 0; i < element.children.length; ++i) {
      nodes.push_back(static_cast<const GumboNode*>(element.children.data[i]));
    }
  }
  // Nodes point into this output, so it is freed after the walk, with the same options that made
  // it. The checks above are EXPECT because a failed ASSERT would return early and leak the tree.
  gumbo_destroy_output(&options, output);
}

// Random markup from the pieces hostile content is made of: a second parse
// of every result, as the browser makes it, finds only listed elements and attributes.
TEST(HTMLAllowlist, RandomMarkupKeepsOnlyTheList) {
  // Start tags are left open and attributes begin with a space, so pieces can join: `<a`, `
  // href="javascript:x()"` and `>` make a whole link. Drawn in another order, they leave quotes,
  // comments and tags unfinished. The bytes EE 80 80 are U+E000, the character that opens the
  // code-block marks used further down.
  const std::vector<std::string> pieces{
      "<div", "<p", "<b", "<i", "<a", "<img", "<table", "<tr", "<td", "<th", "<svg", "<math", "<style",
      "<script", "<template", "<dialog", "<button", "<input", "<select", "<option", "<textarea", "<xmp",
      "<plaintext", "<noscript", "<iframe", "<details", "<summary", "<li", "<ul", "<pre", "<foreignObject",
      "<annotation-xml encoding=\"text/html\"", "<mi", "<mtext", "</div>", "</p>", "</b>", "</a>", "</table>",
      "</td>", "</svg>", "</math>", "</style>", "</script>", "</template>", "</select>", "</textarea>",
      " popover", " popover=\"manual\"", " id=\"p\"", " interestfor=\"p\"", " popovertarget=\"p\"",
      " commandfor=\"p\"", " command=\"show-modal\"", " autofocus", " style=\"position:fixed\"", " class=\"c\"",
      " onload=\"x()\"", " onfocus=\"x()\"", " href=\"javascript:x()\"", " href=\"https://e.invalid\"",
      " src=\"data:image/png;base64,AA\"", " src=\"https://e.invalid/x.png\"", " type=\"checkbox\"",
      " title=\"t\"", " colspan=\"2\"", " open", ">", "/>", "\"", "'", "=", "text", " ", "\n", "<!--", "-->",
      "<![CDATA[", "]]>", "&amp;", "&lt;", "&#0;", "\xEE\x80\x80", "</"};
  // A fixed seed, so a failing round comes back when the test is run again with the same standard
  // library. Changing the pieces or their order changes the rounds.
  std::mt19937 random(20261213);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 60);
  for (int round = 0; round < 1500; ++round) {
    std::string html;
    for (int n = length(random); n > 0; --n) html += pieces[pick(random)];
    std::optional<std::string> once = HTMLAllowlist::sanitized(html);
    // ASSERT, because the next line reads the value. It also requires that inputs this short, at
    // most 60 pieces, are not refused.
    ASSERT_TRUE(once.has_value()) << html;
    expectOnlyAllowed(*once, html);
    // What a browser reads from the result, cut again, is on the list too.
    std::optional<std::string> twice = HTMLAllowlist::sanitized(*once);
    ASSERT_TRUE(twice.has_value()) << *once;
    expectOnlyAllowed(*twice, *once);
    // The helper's EXPECT failures do not end the loop by themselves. Stopping here keeps the
    // first bad markup from being buried under later rounds.
    if (testing::Test::HasFailure()) break;
  }
}

// A parse whose time grows with the square of the nesting is given up within
// its budget, and a large ordinary table is not.
TEST(HTMLAllowlist, DeepNestingIsRefusedWithinTheBudget) {
  // 200,000 open tags of five characters, a million bytes, with no end tag: each div lies inside
  // the one before.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  HTMLAllowlist::Options options;
  options.parseMilliseconds = 100;
  // A refusal is an empty optional, which differs from an empty string, the result of markup with
  // nothing to keep.
  EXPECT_EQ(HTMLAllowlist::sanitized(deep, options), std::nullopt);

  std::string table = "<table>";
  for (int row = 0; row < 20000; ++row) table += "<tr><th>" + std::to_string(row) + "</th><td>1.5</td><td>x</td></tr>";
  table += "</table>";
  // Its parse grows with its length only: given room for a busy machine, it ends.
  HTMLAllowlist::Options roomy;
  // One minute instead of the 100 milliseconds above, so a slow machine does not turn this into a
  // test of speed.
  roomy.parseMilliseconds = 60000;
  std::optional<std::string> kept = HTMLAllowlist::sanitized(table, roomy);
  ASSERT_TRUE(kept.has_value());
  // Finding the last row, number 19999, shows that the output was not cut short. The search covers
  // a single row because the parser puts a tbody around the rows.
  EXPECT_NE(kept->find("<tr><th>19999</th><td>1.5</td><td>x</td></tr>"), std::string::npos);
}

// Wraps the source in a notebook of one cell and leaves the notebook's second member empty.
Notebook markdownCell(std::string source) {
  Notebook::Cell cell;
  cell.kind = Notebook::CellKind::markdown;
  cell.source = std::move(source);
  return Notebook{{cell}, std::nullopt};
}

// The function is needed in two places. It is moved into the options first and then copied from
// there, since the parameter may be empty after the move. With the default, both stay unset.
std::string pageOf(const Notebook& notebook, MarkdownRenderer::HighlightFunction highlight = nullptr) {
  NotebookRenderer::PageOptions options;
  options.highlight = std::move(highlight);
  options.extras.highlight = options.highlight;
  return NotebookRenderer::render(notebook, options).html;
}

// A Markdown cell with raw HTML: its code blocks are the page's own markup
// and stay whole, classes and all; the cut applies to the raw HTML alone, and
// a forged code-block mark repeats no markup of its own.
TEST(HTMLAllowlist, MarkdownCellsKeepTheirCodeBlocks) {
  // Drops the last character, the line feed that ends a fenced block: "import os\n" becomes
  // `import os` inside the span, as expected below.
  auto highlight = [](std::string_view code, std::string_view) -> std::optional<std::string> {
    return "<span class=\"hl-kw\">" + std::string(code.substr(0, code.size() - 1)) + "</span>";
  };
  // Raw HTML, a real code block and two forged marks in one cell. The cell has one code block, so
  // index 0 in the title names a real one and index 7 names none. U+E000 and U+E001 enclose each
  // mark.
  std::string page = pageOf(markdownCell("<div popover id=\"p\" onclick=\"x\">raw</div>\n\n```python\nimport os\n```\n\n"
                                         "<span title=\"\xEE\x80\x80VESKCODE0\xEE\x80\x81\">t</span>"
                                         " \xEE\x80\x80VESKCODE7\xEE\x80\x81"),
                            highlight);
  // The class attributes are the evidence: the cut removes class from raw HTML, so this block can
  // only have come through without being cut.
  EXPECT_NE(page.find("<pre><code class=\"language-python\"><span class=\"hl-kw\">import os</span></code></pre>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<div>raw</div>"), std::string::npos) << page;
  // The whole page is searched, so the markup around the cell must not contain these words either.
  EXPECT_EQ(page.find("popover"), std::string::npos);
  EXPECT_EQ(page.find("onclick"), std::string::npos);
  // The mark inside an attribute stays text there; an unknown index stays text.
  EXPECT_EQ(page.find("<pre><code", page.find("<pre><code") + 1), std::string::npos) << page;
  EXPECT_NE(page.find("VESKCODE7"), std::string::npos);
}

// A Markdown cell without raw HTML is written exactly as before: nothing to cut.
TEST(HTMLAllowlist, MarkdownCellsWithoutRawHTMLAreUntouched) {
  std::string page = pageOf(markdownCell("# T\n\n- [x] a\n\n| a |\n|:-|\n| 1 |\n\n![p](plot.png)\n"));
  // The closing ` />` shows which writer made the tag. The cut writes the same check box without
  // the slash, as in the table of forms, so this match means the cell was not rewritten.
  EXPECT_NE(page.find("<li class=\"task\"><input type=\"checkbox\" disabled=\"\" checked=\"\" /> "),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<img src=\"plot.png\" alt=\"p\" />"), std::string::npos);
}

}  // namespace
}  // namespace html_allowlist_test
}  // namespace vesk
