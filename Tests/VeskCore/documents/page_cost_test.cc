// What a hostile output or document costs its page: every step from an
// output to the page is linear in its size or runs after its size limit,
// and the cuts of raw HTML share one budget of processor time per page.
// Each row is rendered on this thread and judged by the thread's processor
// time (not wall time, which a loaded machine stretches); before these
// bounds, 4 MB of unclosed openers never finished and 500 deeply nested
// outputs cost minutes.
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "VeskCore/conversations/conversation_markdown.h"
#include "VeskCore/documents/markdown_renderer.h"
#include "VeskCore/documents/notebook_renderer.h"

namespace vesk {
namespace page_cost_test {
namespace {

using MarkdownRenderer::Fragments;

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

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                          void (*freeHook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
#endif

// The heap this thread holds while counting, and the most it held at once,
// from the allocator's own hooks: every allocation is counted, none sampled.
thread_local bool countingHeap = false;
thread_local std::int64_t heapHeld = 0;
thread_local std::int64_t mostHeapHeld = 0;

// Starts watching the heap (once for the process); false where it can't be
// watched (a build without the address sanitizer).
bool watchHeap() {
#if defined(__SANITIZE_ADDRESS__)
  static const bool watching = __sanitizer_install_malloc_and_free_hooks(
                                   [](const volatile void*, std::size_t bytes) {
                                     if (!countingHeap) return;
                                     heapHeld += static_cast<std::int64_t>(bytes);
                                     mostHeapHeld = std::max(mostHeapHeld, heapHeld);
                                   },
                                   [](const volatile void* pointer) {
                                     if (countingHeap && pointer) {
                                       heapHeld -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
                                     }
                                   }) != 0;
  return watching;
#else
  return false;
#endif
}

// What rendering one page cost this thread.
struct Cost {
  std::string page;
  double seconds = 0;          // processor time
  std::int64_t mostHeld = -1;  // bytes of heap at once above the start; -1 where not counted
};

Cost costOf(const std::function<std::string()>& render) {
  const bool watched = watchHeap();
  Cost cost;
  heapHeld = 0;
  mostHeapHeld = 0;
  countingHeap = watched;
  const double started = threadSeconds();
  cost.page = render();
  cost.seconds = threadSeconds() - started;
  countingHeap = false;
  if (watched) cost.mostHeld = mostHeapHeld;
  return cost;
}

// A README of about 21 KB: a head of 2,600 columns and 5,300 short rows,
// which the parser would pad to the head's width (13.8 million cells).
std::string paddedTable() {
  return "# Data\n\n" + repeated("|a", 5200) + "\n" + repeated("|-", 5200) + "\n" + repeated("x\n", 10600);
}

// A head and a delimiter row of 100,000 columns: each row the parser reads
// costs the square of its cells.
std::string wideTable() { return repeated("|a", 200'000) + "\n" + repeated("|-", 200'000) + "\n|x\n"; }

std::string conversationPage(const std::string& turn) {
  return MarkdownRenderer::page(std::string(Conversations::documentMark) + "\n\n<!-- vesk:you -->\n## You\n\n" + turn +
                                    "\n\n<!-- vesk:agent -->\n## Codex\n\nDone.\n",
                                std::nullopt, "t");
}

std::string markdownOutput(const std::string& markdown) {
  return notebookPage(oneCell({Notebook::Display{{{"text/markdown", markdown}}, std::nullopt, std::nullopt}}));
}

class TableCost : public ::testing::TestWithParam<CostRow> {};

// The parser is handed no table it would make at a cost out of proportion
// to the text: past what a page's tables may cost, the table shows as text.
TEST_P(TableCost, StaysWithinThePagesBounds) {
  const CostRow& row = GetParam();
  const Cost cost = costOf(row.render);
  EXPECT_LT(cost.seconds, row.seconds) << cost.seconds << " s of processor time";
  EXPECT_LT(cost.page.size(), 2'000'000u) << "a page of " << cost.page.size() << " bytes";
  if (cost.mostHeld >= 0) {
    EXPECT_LT(cost.mostHeld, 64 << 20) << cost.mostHeld << " bytes of heap at once";
  }
  EXPECT_NE(cost.page.find("|a|a|a"), std::string::npos) << "the table's text is not on the page";
  EXPECT_EQ(cost.page.find("<table>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TableCost,
    ::testing::Values(
        CostRow{"PaddedTableInAReadme", [] { return MarkdownRenderer::page(paddedTable(), std::nullopt, "t"); }, 4},
        CostRow{"WideTableInAReadme", [] { return MarkdownRenderer::page(wideTable(), std::nullopt, "t"); }, 4},
        CostRow{"PaddedTableInANotebookCell", [] { return notebookPage(markdownCell(paddedTable())); }, 4},
        CostRow{"WideTableInANotebookCell", [] { return notebookPage(markdownCell(wideTable())); }, 4},
        CostRow{"PaddedTableInAMarkdownOutput", [] { return markdownOutput(paddedTable()); }, 4},
        CostRow{"PaddedTableInAConversationTurn", [] { return conversationPage(paddedTable()); }, 4},
        CostRow{"WideTableInAConversationTurn", [] { return conversationPage(wideTable()); }, 4},
        // Rows the parser ends with a carriage return alone are rows all the same.
        CostRow{"RowsEndedByCarriageReturns",
                [] {
                  return MarkdownRenderer::page(repeated("|a", 5200) + "\n" + repeated("|-", 5200) + "\n" +
                                                    repeated("x\r", 10600),
                                                std::nullopt, "t");
                },
                4},
        // Once a formula of two lines is a token, what followed it on its
        // second line is a delimiter row under the line the token stands on.
        CostRow{"DelimiterRowAfterAFormula",
                [] {
                  return MarkdownRenderer::page(repeated("|a", 5200) + " \\(x\ny\\)" + repeated("|-", 5200) + "\n" +
                                                    repeated("x\n", 10600),
                                                std::nullopt, "t");
                },
                4}),
    [](const ::testing::TestParamInfo<CostRow>& row) { return std::string(row.param.name); });

// Within what a page's tables may cost, a large table stays a table.
TEST(TableCost, ALargeTableStaysATable) {
  std::string table = repeated("| h ", 80) + "|\n" + repeated("|---", 80) + "|\n";
  for (int row = 0; row < 5000; ++row) table += repeated("| c ", 80) + "|\n";
  const std::string page = MarkdownRenderer::page(table, std::nullopt, "t");
  std::size_t cells = 0;
  for (std::size_t at = page.find("<td>"); at != std::string::npos; at = page.find("<td>", at + 1)) ++cells;
  EXPECT_EQ(cells, 100'000u);
}

// The tables of a page share one budget: notebook cells, outputs and turns
// are charged as one page, and a text whose tables don't fit in what is left
// shows them as text.
TEST(TableCost, APagesTablesShareOneBudget) {
  std::string table = repeated("| h ", 80) + "|\n" + repeated("|---", 80) + "|\n";
  for (int row = 0; row < 30; ++row) table += repeated("| c ", 80) + "|\n";
  Fragments fragments{DocumentExtras{}};
  fragments.tables.cells = 1'000;
  EXPECT_NE(fragments.html(table, 0).find("<table>"), std::string::npos);
  EXPECT_EQ(fragments.containedHTML(table).find("<table>"), std::string::npos);
  Fragments conversation{DocumentExtras{}};
  conversation.tables.cells = 1'000;
  const std::string turns = std::string(Conversations::documentMark) + "\n\n<!-- vesk:you -->\n## You\n\n" + table +
                            "\n<!-- vesk:agent -->\n## Codex\n\n" + table;
  const std::string html = conversation.conversationHTML(turns, 0);
  const std::size_t first = html.find("<table>");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(html.find("<table>", first + 1), std::string::npos);
}

struct LengthRow {
  const char* name;
  std::function<std::string(std::int64_t bound)> render;  // a fragment or page within that many bytes
};

std::ostream& operator<<(std::ostream& out, const LengthRow& row) { return out << row.name; }

class PageLength : public ::testing::TestWithParam<LengthRow> {};

std::string fragmentWithin(std::int64_t bound, const std::string& markdown) {
  Fragments fragments{DocumentExtras{}};
  fragments.pageBytes = bound;
  return fragments.html(markdown, 0);
}

// Past the page's bytes, what was written is closed where it stands and the
// page ends with a sentence; nothing after it is written.
TEST_P(PageLength, EndsWithTheSentence) {
  constexpr std::int64_t kBound = 20'000;
  const std::string page = GetParam().render(kBound);
  const std::string note = "<p class=\"page-cut\">" + std::string(MarkdownRenderer::kPageCutSentence) + "</p>";
  const std::size_t at = page.find(note);
  ASSERT_NE(at, std::string::npos) << page.substr(page.size() - std::min<std::size_t>(page.size(), 300));
  EXPECT_EQ(page.find(note, at + 1), std::string::npos) << "the sentence more than once";
  EXPECT_LT(page.size(), kBound + 8'000u);
  EXPECT_EQ(page.find("LATE"), std::string::npos) << "written after the sentence";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PageLength,
    ::testing::Values(
        LengthRow{"ManyBlocks", [](std::int64_t bound) { return fragmentWithin(bound, repeated("#\n\n", 100'000) + "LATE"); }},
        LengthRow{"OneLongList",
                  [](std::int64_t bound) {
                    const std::string html = fragmentWithin(bound, repeated("- a\n", 100'000) + "- LATE\n");
                    EXPECT_TRUE(MarkdownRenderer::isBalancedMarkup(html)) << "the list is left open";
                    return html;
                  }},
        LengthRow{"OneWideTable",
                  [](std::int64_t bound) {
                    std::string table = repeated("| h ", 80) + "|\n" + repeated("|---", 80) + "|\n";
                    table += repeated(repeated("| c ", 80) + "|\n", 200'000) + "| LATE |\n";
                    const std::string html = fragmentWithin(bound, table);
                    EXPECT_TRUE(MarkdownRenderer::isBalancedMarkup(html)) << "the table is left open";
                    return html;
                  }},
        LengthRow{"FormulasRenderedPastTheBound",
                  [](std::int64_t bound) {
                    DocumentExtras extras;
                    extras.renderMath = [](std::string_view, bool) -> std::optional<std::string> {
                      return std::string(5'000, 'K');
                    };
                    Fragments fragments{extras};
                    fragments.pageBytes = bound;
                    std::string html = fragments.html(repeated("$x$ and ", 160) + "\n\n" + repeated("a\n\n", 10'000), 0);
                    EXPECT_NE(html.find("<code class=\"math-failed\">$x$</code>"), std::string::npos)
                        << "every formula rendered";
                    return html;
                  }},
        LengthRow{"ConversationTurns",
                  [](std::int64_t bound) {
                    Fragments fragments{DocumentExtras{}};
                    fragments.pageBytes = bound;
                    std::string turns(Conversations::documentMark);
                    for (int i = 0; i < 5'000; ++i) turns += "\n\n<!-- vesk:you -->\n## You\n\nA question.\n";
                    return fragments.conversationHTML(turns + "\n\n<!-- vesk:you -->\n## You\n\nLATE\n", 0);
                  }},
        LengthRow{"NotebookCells", [](std::int64_t bound) {
                    Notebook notebook;
                    for (int i = 0; i < 2'000; ++i) notebook.cells.push_back(markdownCell("# A heading\n\nText.").cells[0]);
                    notebook.cells.push_back(markdownCell("LATE").cells[0]);
                    NotebookRenderer::PageOptions options;
                    options.limits.page = bound;
                    const std::string page = NotebookRenderer::render(notebook, options).html;
                    return page.substr(page.find("<main"));
                  }}),
    [](const ::testing::TestParamInfo<LengthRow>& row) { return std::string(row.param.name); });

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
}  // namespace page_cost_test
}  // namespace vesk
