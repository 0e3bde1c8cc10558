// Real Markdown files: the HTML beside the cmark-gfm program's, heading ids
// beside the headings list, formulas in notes in the blocks that hold them,
// and renderings on several threads at once.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/documents/markdown_headings.h"
#include "VeskCore/documents/markdown_renderer.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace markdown_corpus_test {
namespace {

namespace fs = std::filesystem;
using MarkdownRenderer::Fragments;

struct CorpusFile {
  std::string path;
  std::string text;
};

// Every Markdown file of the installed packages' documentation (an image
// may strip it) and of this repository's own documents.
const std::vector<CorpusFile>& corpus() {
  static const std::vector<CorpusFile> files = [] {
    std::vector<CorpusFile> out;
    for (const std::string folder : {"/usr/share/doc", VESK_SOURCE_DIR "/docs"}) {
      std::error_code error;
      for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error) || it->path().extension() != ".md") continue;
        if (it->file_size(error) > 4'000'000) continue;
        out.push_back({it->path().string(), test::readFile(it->path())});
      }
    }
    out.push_back({VESK_SOURCE_DIR "/README.md", test::readFile(VESK_SOURCE_DIR "/README.md")});
    std::sort(out.begin(), out.end(), [](const CorpusFile& a, const CorpusFile& b) { return a.path < b.path; });
    return out;
  }();
  return files;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = 0; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out += to;
  }
  out.append(text, start);
  text = std::move(out);
}

// The number written at a position of the page.
int numberAt(const std::string& page, std::size_t at) { return static_cast<int>(std::strtol(page.c_str() + at, nullptr, 10)); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Addresses compared as what they name: entities and percent escapes read back.
void decodeAddresses(std::string& html, std::string_view attribute) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; (at = html.find(attribute, copied)) != std::string::npos;) {
    std::size_t start = at + attribute.size();
    std::size_t end = html.find('"', start);
    if (end == std::string::npos) break;
    std::string value = html.substr(start, end - start);
    replaceAll(value, "&amp;", "&");
    replaceAll(value, "&#x27;", "'");
    out.append(html, copied, start - copied);
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%' && i + 2 < value.size() && hexValue(value[i + 1]) >= 0 && hexValue(value[i + 2]) >= 0) {
        out += static_cast<char>(hexValue(value[i + 1]) * 16 + hexValue(value[i + 2]));
        i += 2;
      } else {
        out += value[i];
      }
    }
    copied = end;
  }
  out.append(html, copied);
  html = std::move(out);
}

// Removes the first ` name="..."` inside every tag that opens with `opening`;
// with a stop character, only the part of the value from that character on.
void dropAttribute(std::string& html, std::string_view opening, std::string_view name, char stop = '\0') {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = html.find(opening); at != std::string::npos; at = html.find(opening, at + opening.size())) {
    std::size_t close = html.find('>', at);
    if (close == std::string::npos) break;
    std::size_t found = std::string_view(html).substr(at, close - at).find(name);
    if (found == std::string::npos || at + found < copied) continue;
    found += at;
    std::size_t end = html.find('"', found + name.size());
    if (end == std::string::npos) continue;
    std::size_t from = found;
    if (stop != '\0') {
      from = html.find(stop, found + name.size());
      if (from >= end) continue;
      --end;
    }
    out.append(html, copied, from - copied);
    copied = end + 1;
  }
  out.append(html, copied);
  html = std::move(out);
}

// The differences the writer is meant to have from cmark-gfm's own HTML,
// taken out of both: heading ids, the task class and check-box attribute
// order, paragraphs in tight lists, link titles, empty image attributes,
// the info string past its first word, quotes in text, addresses' escapes.
std::string normalised(std::string html, bool ours) {
  if (ours) {
    for (int level = 1; level <= 6; ++level) dropAttribute(html, "<h" + std::to_string(level) + " id=", " id=\"");
    replaceAll(html, "<li class=\"task\">", "<li>");
    dropAttribute(html, "<code class=", " class=\"language-", ' ');
  } else {
    // Raw meta, link and frame elements are written as text.
    for (std::string tag : {"meta", "link", "iframe", "frame"}) {
      for (std::string_view end : {" ", "\n", "/", ">"}) {
        replaceAll(html, "<" + tag + std::string(end), "&lt;" + tag + std::string(end));
      }
    }
    replaceAll(html, "checked=\"\" disabled=\"\"", "disabled=\"\" checked=\"\"");
    dropAttribute(html, "<a ", " title=\"");
    replaceAll(html, "<img src=\"\" ", "<img ");
    replaceAll(html, " alt=\"\" ", " ");
  }
  replaceAll(html, "\n", "");
  replaceAll(html, "<p>", "");
  replaceAll(html, "</p>", "");
  replaceAll(html, "&quot;", "\"");
  decodeAddresses(html, " href=\"");
  decodeAddresses(html, " src=\"");
  return html;
}

std::string firstDifference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  std::size_t from = at > 80 ? at - 80 : 0;
  return "\n ours: " + a.substr(from, 200) + "\n peer: " + b.substr(from, 200);
}

TEST(MarkdownCorpus, SameHTMLAsCmarkGfm) {
  ASSERT_FALSE(corpus().empty());
  int compared = 0;
  for (const CorpusFile& file : corpus()) {
    // Formulas change the parse on purpose; those files are the math tests' business.
    if (!MathText::extract(file.text).spans.empty()) continue;
    test::ProgramOptions options;
    options.input = file.text;
    auto peer = test::runProgram("/usr/bin/cmark-gfm", {"--smart", "--unsafe", "--validate-utf8", "-e", "table",
                                                         "-e", "strikethrough", "-e", "tasklist"},
                                 options);
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    Fragments fragments{DocumentExtras{}};
    std::string ours = normalised(fragments.html(file.text, std::nullopt), true);
    std::string theirs = normalised(peer.out, false);
    EXPECT_TRUE(ours == theirs) << file.path << firstDifference(ours, theirs);
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

// (1-based line, id) of every heading that opens a top-level block of the page.
std::vector<MarkdownRenderer::HeadingAnchor> topLevelIds(const std::string& page, int* allIds) {
  std::vector<MarkdownRenderer::HeadingAnchor> out;
  *allIds = 0;
  for (std::size_t at = 0; (at = page.find(" id=\"", at)) != std::string::npos; ++at) {
    if (at >= 3 && page.compare(at - 3, 2, "<h") == 0) ++*allIds;
  }
  const std::string wrapper = "<div class=\"src\" data-line=\"";
  for (std::size_t at = 0; (at = page.find(wrapper, at)) != std::string::npos; ++at) {
    std::size_t open = page.find('>', at) + 1;
    if (page.compare(open, 2, "<h") != 0 || page.compare(open + 3, 5, " id=\"") != 0) continue;
    std::size_t end = page.find('"', open + 8);
    out.push_back({numberAt(page, at + wrapper.size()) + 1, page.substr(open + 8, end - open - 8)});
  }
  return out;
}

TEST(MarkdownCorpus, HeadingIdsAreTheListedSlugs) {
  int withHeadings = 0;
  for (const CorpusFile& file : corpus()) {
    std::string page = MarkdownRenderer::page(file.text, std::nullopt, "");
    int allIds = 0;
    auto ids = topLevelIds(page, &allIds);
    auto listed = MarkdownRenderer::headings(file.text);
    // Headings inside quotes, lists and raw HTML take part in the page's
    // numbering of duplicates only; without them both must agree exactly.
    if (allIds != static_cast<int>(ids.size())) {
      EXPECT_LE(listed.size(), static_cast<std::size_t>(allIds)) << file.path;
      continue;
    }
    EXPECT_EQ(ids, listed) << file.path;
    if (!listed.empty()) ++withHeadings;
  }
  EXPECT_GT(withHeadings, 0);
}

TEST(MarkdownCorpus, EveryFileRendersAPage) {
  for (const CorpusFile& file : corpus()) {
    RenderedDocument page = MarkdownRenderer::render(file.text, std::string("vesk-file:///doc/"), file.path, {});
    EXPECT_TRUE(page.html.ends_with("</main></body></html>")) << file.path;
    // Wrappers follow the text downwards and never run past its last line.
    int lines = static_cast<int>(std::count(file.text.begin(), file.text.end(), '\n')) + 1;
    int previous = -1;
    const std::string wrapper = "<div class=\"src\" data-line=\"";
    for (std::size_t at = 0; (at = page.html.find(wrapper, at)) != std::string::npos; ++at) {
      int first = numberAt(page.html, at + wrapper.size());
      int last = numberAt(page.html, page.html.find("data-line-end=\"", at) + 15);
      EXPECT_GT(first, previous) << file.path;
      EXPECT_LE(first, last) << file.path;
      EXPECT_LT(last, lines) << file.path;
      previous = last;
    }
  }
}

// Notes of the kind people write with formulas in them.
std::string mathNotes(int copies) {
  const std::string note =
      "# Lecture $n$: series\n\nThe sum $\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}$ holds for $n \\ge 1$, and\n"
      "$$\n\\int_0^1 x^2 \\, dx = \\frac{1}{3}\n$$\nfollows.\n\n> **Note.** In a quote:\n> $$\n> a_1 + a_2\n"
      "> = b\n> $$\n\n1. First $x_1$\n2. Then \\(y_2\n   + z\\) over two lines\n\n\\[\n\\begin{aligned}\na &= b \\\\\n"
      "c &= d\n\\end{aligned}\n\\]\n\n| term | value |\n|---|---|\n| $\\alpha$ | $$\\beta$$ |\n\n"
      "```python\nprice = \"$5\"  # not math: $x$\n```\n\nIt costs $5 and $6, not a formula.\n\n";
  std::string out;
  for (int i = 0; i < copies; ++i) out += note;
  return out;
}

TEST(MathNotes, KeepTheirLinesAndTheirBlocks) {
  std::string notes = mathNotes(40);
  MathText::Extracted math = MathText::extract(notes);
  ASSERT_EQ(std::count(math.source.begin(), math.source.end(), '\n'), std::count(notes.begin(), notes.end(), '\n'));
  ASSERT_EQ(math.spans.size(), 10u * 40);

  // Each formula's lines, taken from where its token stands.
  std::vector<std::pair<int, int>> lines;
  for (const MathText::Span& span : math.spans) {
    std::size_t at = math.source.find(span.token);
    int first = static_cast<int>(std::count(math.source.begin(), math.source.begin() + static_cast<long>(at), '\n'));
    lines.push_back({first, span.endLine.value_or(first)});
  }
  DocumentExtras extras;
  extras.renderMath = [](std::string_view, bool) -> std::optional<std::string> { return "F"; };
  std::string page = MarkdownRenderer::render(notes, std::nullopt, "", extras).html;

  // The n-th rendered formula sits in a block whose lines hold the formula's lines.
  std::size_t at = 0;
  for (std::size_t i = 0; i < math.spans.size(); ++i) {
    at = page.find("<span class=\"math", at);
    ASSERT_NE(at, std::string::npos) << i;
    std::size_t block = page.rfind("<div class=\"src\" data-line=\"", at);
    int first = numberAt(page, block + 28);
    int last = numberAt(page, page.find("data-line-end=\"", block) + 15);
    EXPECT_LE(first, lines[i].first) << math.spans[i].original;
    EXPECT_GE(last, lines[i].second) << math.spans[i].original;
    ++at;
  }
}

TEST(MarkdownRendering, ManyThreadsAtOnce) {
  // Strikethrough and tables rely on the parser's table of special characters.
  const std::string text = "~~gone~~ and | a | b |\n|---|---|\n| ~~x~~ | $y$ |\n\n- [x] done ~~z~~\n";
  const std::string expected = MarkdownRenderer::page(text, std::nullopt, "t");
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        if (MarkdownRenderer::page(text, std::nullopt, "t") != expected) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_NE(expected.find("<del>gone</del>"), std::string::npos);
}

}  // namespace
}  // namespace markdown_corpus_test
}  // namespace vesk
