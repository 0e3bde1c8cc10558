// What a hostile output or document costs its page: every step from an
// output to the page is linear in its size or runs after its size limit,
// and the cuts of raw HTML share one budget of processor time per page.
// Each row is rendered on this thread and judged by the thread's processor
// time (not wall time, which a loaded machine stretches); before these
// bounds, 4 MB of unclosed openers never finished and 500 deeply nested
// outputs cost minutes.
#include <time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "VeskCore/documents/markdown_renderer.h"
#include "VeskCore/documents/notebook_renderer.h"

namespace vesk {
namespace {

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

Notebook::Output htmlOutput(std::string html) {
  return Notebook::Display{{{"text/html", std::move(html)}}, std::nullopt, std::nullopt};
}

Notebook oneCell(std::vector<Notebook::Output> outputs) {
  Notebook::Cell cell;
  cell.kind = Notebook::CellKind::code;
  cell.source = "show()";
  cell.outputs = std::move(outputs);
  return Notebook{{cell}, std::nullopt};
}

Notebook markdownCell(std::string source) {
  Notebook::Cell cell;
  cell.kind = Notebook::CellKind::markdown;
  cell.source = std::move(source);
  return Notebook{{cell}, std::nullopt};
}

struct CostRow {
  const char* name;
  std::function<std::string()> render;  // the page
  double seconds;                       // the most processor time it may take
};

std::ostream& operator<<(std::ostream& out, const CostRow& row) { return out << row.name; }

class PageCost : public ::testing::TestWithParam<CostRow> {};

TEST_P(PageCost, RendersWithinItsBound) {
  const CostRow& row = GetParam();
  const double started = threadSeconds();
  const std::string page = row.render();
  const double took = threadSeconds() - started;
  EXPECT_FALSE(page.empty());
  EXPECT_LT(took, row.seconds) << row.name << " took " << took << " s of processor time";
}

constexpr std::size_t kFourMegabytes = 4'000'000;

std::string notebookPage(const Notebook& notebook) {
  return NotebookRenderer::render(notebook, NotebookRenderer::PageOptions{}).html;
}

// Five hundred outputs of 20,000 nested elements each: the page's one
// budget is spent after a few, and the rest give way at once.
std::string nestedOutputs() {
  const std::string nested = repeated("<div>", 100'000);
  std::vector<Notebook::Output> outputs(500, htmlOutput(nested));
  return notebookPage(oneCell(std::move(outputs)));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PageCost,
    ::testing::Values(
        CostRow{"ScriptOpenersInAnHTMLOutput",
                [] { return notebookPage(oneCell({htmlOutput(repeated("<script ", kFourMegabytes))})); }, 20},
        CostRow{"FrameOpenersInAnHTMLOutput",
                [] { return notebookPage(oneCell({htmlOutput(repeated("<iframe ", kFourMegabytes))})); }, 20},
        CostRow{"ScriptOpenersAfterAClosedOne",
                [] {
                  return notebookPage(oneCell({htmlOutput("<script></script>" + repeated("<iframe <script ", kFourMegabytes))}));
                },
                20},
        CostRow{"ScriptOpenersInAMarkdownOutput",
                [] {
                  return notebookPage(oneCell({Notebook::Display{
                      {{"text/markdown", repeated("<script ", kFourMegabytes)}}, std::nullopt, std::nullopt}}));
                },
                20},
        CostRow{"FrameOpenersInAStream",
                [] { return notebookPage(oneCell({Notebook::Stream{"stdout", repeated("<iframe ", kFourMegabytes)}})); },
                20},
        CostRow{"ScriptOpenersInAMarkdownCell",
                [] { return notebookPage(markdownCell(repeated("<script ", kFourMegabytes))); }, 20},
        CostRow{"ScriptOpenersInADocument",
                [] { return MarkdownRenderer::page(repeated("<script ", kFourMegabytes), std::nullopt, "t"); }, 20},
        CostRow{"FiveHundredNestedOutputs", nestedOutputs, 60},
        CostRow{"FiveHundredNestedBlocksOfADocument",
                [] {
                  return MarkdownRenderer::page(repeated(repeated("<div>", 100'000) + "\n\n", 50'000'000), std::nullopt,
                                                "t");
                },
                60}),
    [](const ::testing::TestParamInfo<CostRow>& row) { return std::string(row.param.name); });

// Once the page's budget is spent, outputs give way as refused ones do: an
// output cut as HTML before the nested ones spent it, the same output after
// them in its other form.
TEST(PageCost, OutputsPastThePagesBudgetGiveWay) {
  auto output = [](std::string html, std::string plain) {
    return Notebook::Display{{{"text/html", std::move(html)}, {"text/plain", std::move(plain)}}, std::nullopt,
                             std::nullopt};
  };
  std::vector<Notebook::Output> outputs{output("<b>FIRST</b>", "PLAIN-FIRST")};
  for (int i = 0; i < 10; ++i) outputs.push_back(output(repeated("<div>", 100'000), "PLAIN-NESTED"));
  outputs.push_back(output("<b>LAST</b>", "PLAIN-LAST"));
  NotebookRenderer::PageOptions options;
  options.limits.parseMilliseconds = 200;
  const std::string page = NotebookRenderer::render(oneCell(outputs), options).html;
  EXPECT_NE(page.find("<b>FIRST</b>"), std::string::npos);
  EXPECT_EQ(page.find("PLAIN-FIRST"), std::string::npos);
  EXPECT_EQ(page.find("<b>LAST</b>"), std::string::npos);
  EXPECT_NE(page.find("PLAIN-LAST"), std::string::npos);
}

}  // namespace
}  // namespace vesk
