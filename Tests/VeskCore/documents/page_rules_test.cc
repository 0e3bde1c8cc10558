// One policy per page: a notebook's page refuses images from servers by its
// content security policy and in every cut of raw HTML, as a conversation's
// does; a Markdown document's raw HTML is cut down by the same allowlist as a
// notebook's cells, with images from https servers as its page allows them,
// its own markup (source-line wrappers, code blocks) kept whole, and a
// document without raw HTML written exactly as before.
#include <gtest/gtest.h>

#include <string>

#include "VeskCore/documents/markdown_renderer.h"
#include "VeskCore/documents/notebook_renderer.h"

namespace vesk {
namespace page_rules_test {
namespace {

std::string policyOf(const std::string& page) {
  const std::string marker = "http-equiv=\"Content-Security-Policy\" content=\"";
  const std::size_t at = page.find(marker);
  if (at == std::string::npos) return {};
  return page.substr(at + marker.size(), page.find('"', at + marker.size()) - at - marker.size());
}

std::string mainOf(const std::string& page) {
  const std::size_t at = page.find("<main>");
  return page.substr(at + 6, page.rfind("</main>") - at - 6);
}

Notebook markdownCell(std::string source) {
  Notebook::Cell cell;
  cell.kind = Notebook::CellKind::markdown;
  cell.source = std::move(source);
  return Notebook{{cell}, std::nullopt};
}

TEST(PageRules, ANotebookPageLoadsNoImageFromAServer) {
  const std::string page =
      NotebookRenderer::render(markdownCell("![plot](https://example.com/p.png) <img src=\"https://example.com/q.png\">"),
                               NotebookRenderer::PageOptions{})
          .html;
  EXPECT_NE(policyOf(page).find("img-src vesk-file: data:;"), std::string::npos) << policyOf(page);
  EXPECT_EQ(policyOf(page).find("https:"), std::string::npos);
  EXPECT_EQ(page.find("example.com/q.png"), std::string::npos);
  // A Markdown output's image the same.
  const std::string outputs = NotebookRenderer::outputsHTML(
      {Notebook::Display{{{"text/markdown", "<b>x</b> <img src=\"https://example.com/r.png\">"}}, std::nullopt,
                         std::nullopt}},
      DocumentExtras{});
  EXPECT_EQ(outputs.find("example.com"), std::string::npos) << outputs;
}

TEST(PageRules, ADocumentsRawHTMLIsCutByTheAllowlist) {
  const std::string source =
      "# Title\n\n"
      "<div popover id=\"p\" style=\"position:fixed;inset:0\" onclick=\"x()\">covers</div>\n\n"
      "<dialog open>open</dialog>\n\n"
      "Text <button autofocus interestfor=\"p\">b</button> and <b class=\"x\">bold</b>.\n\n"
      "<details><summary>more</summary>\n\n"
      "```python\nprint('<b>kept</b>')\n```\n\n"
      "</details>\n\n"
      "<img src=\"https://example.com/badge.svg\"> <img src=\"http://example.com/plain.png\"> ![md](https://example.com/m.png)\n";
  const std::string page = MarkdownRenderer::page(source, std::nullopt, "README");
  const std::string main = mainOf(page);
  for (const char* gone : {"popover", "onclick", "style=", "<dialog", "autofocus", "interestfor", "<button", "class=\"x\"",
                           "http://example.com"}) {
    EXPECT_EQ(main.find(gone), std::string::npos) << gone << "\n" << main;
  }
  // What stays: text, the wrappers with their lines, the code block whole, and
  // images from https servers, which the page's policy shows on both routes.
  EXPECT_NE(main.find("<div class=\"src\" data-line=\"2\" data-line-end=\"2\"><div>covers</div>\n</div>"), std::string::npos)
      << main;
  EXPECT_NE(main.find("<b>bold</b>"), std::string::npos);
  EXPECT_NE(main.find("<pre><code class=\"language-python\">print('&lt;b&gt;kept&lt;/b&gt;')\n</code></pre>"),
            std::string::npos)
      << main;
  EXPECT_NE(main.find("<img src=\"https://example.com/badge.svg\">"), std::string::npos) << main;
  EXPECT_NE(main.find("<img src=\"https://example.com/m.png\" alt=\"md\""), std::string::npos) << main;
  EXPECT_NE(policyOf(page).find("img-src vesk-file: data: https:;"), std::string::npos);
}

// A document without raw HTML is written as it always was: nothing to cut.
TEST(PageRules, ADocumentWithoutRawHTMLIsUntouched) {
  const std::string source = "# T\n\n- [x] a\n\n| a |\n|:-|\n| 1 |\n\n![p](plot.png)\n\n```c\nint x;\n```\n";
  MarkdownRenderer::Fragments fragments(DocumentExtras{});
  const std::string written = fragments.html(source, 0);
  EXPECT_EQ(mainOf(MarkdownRenderer::page(source, std::nullopt, "t")), written);
}

// Past the page's budget, a block's raw HTML shows as its text: the cut is
// refused, never skipped.
TEST(PageRules, ADocumentPastItsBudgetShowsRawHTMLAsText) {
  MarkdownRenderer::Fragments fragments(DocumentExtras{});
  HTMLAllowlist::TimeBudget spent{0};
  fragments.allowlistRawHTML = true;
  fragments.parseBudget = &spent;
  const std::string html = fragments.html("<div popover>x</div>\n\nplain *text*\n", 0);
  EXPECT_EQ(html.find("<div popover"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;div popover&gt;"), std::string::npos) << html;
  EXPECT_NE(html.find("<p>plain <em>text</em></p>"), std::string::npos) << html;
}

}  // namespace
}  // namespace page_rules_test
}  // namespace vesk
