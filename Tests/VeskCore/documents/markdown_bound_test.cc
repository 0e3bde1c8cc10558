// The Markdown parse runs under a bound it cannot exceed: inputs on which
// the parser's cost grows far faster than the text (before the bound, 5,000
// delimiter-looking lines took 10 s and 20,000 three minutes) end within the
// page's processor time with a sentence and the text as it stands, in every
// kind of page; ordinary text parsed in the helper reads exactly as parsed
// here; and a helper that fails, lies or spins gives the sentence too.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VeskCore/conversations/conversation_markdown.h"
#include "VeskCore/core/child_process.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/documents/markdown_bounded_parse.h"
#include "VeskCore/documents/markdown_parse_core.h"
#include "VeskCore/documents/markdown_renderer.h"
#include "VeskCore/documents/markdown_tree.h"
#include "VeskCore/documents/notebook_renderer.h"
#include "support/temp_dir.h"

namespace vesk {
namespace markdown_bound_test {
namespace {

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// A paragraph, then lines that look like a table's delimiter row under it:
// the parser reads the whole paragraph again as a table's head at each.
std::string delimiterRows() {
  std::string text = "a\n";
  for (int i = 0; i < 10'000; ++i) text += i % 2 ? "-|-|-\n" : "-|-\n";
  return text;
}

// Fifty lines of a thousand cells, then such lines.
std::string wideRows() {
  std::string text = repeated(repeated("|a", 1'000) + "\n", 50);
  for (int i = 0; i < 200; ++i) text += i % 2 ? "-|-|-\n" : "-|-\n";
  return text;
}

// The bound the tests hold the parse to, put back after each.
class BoundedParse : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = MarkdownTree::bound();
    MarkdownParseBound small = saved_;
    small.processorMilliseconds = 300;
    MarkdownTree::setBound(small);
  }
  void TearDown() override { MarkdownTree::setBound(saved_); }
  void change(const std::function<void(MarkdownParseBound&)>& edit) {
    MarkdownParseBound bound = MarkdownTree::bound();
    edit(bound);
    MarkdownTree::setBound(bound);
  }
  MarkdownParseBound saved_;
};

double processorSeconds(int who) {
  rusage used{};
  getrusage(who, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

Notebook notebookOf(Notebook::Cell cell) { return Notebook{{std::move(cell)}, std::nullopt}; }

std::string readmePage(const std::string& text) { return MarkdownRenderer::page(text, std::nullopt, "t"); }

std::string notebookCellPage(const std::string& text) {
  Notebook::Cell cell;
  cell.kind = Notebook::CellKind::markdown;
  cell.source = text;
  return NotebookRenderer::render(notebookOf(cell), NotebookRenderer::PageOptions{}).html;
}

std::string notebookOutputPage(const std::string& text) {
  Notebook::Cell cell;
  cell.kind = Notebook::CellKind::code;
  cell.source = "show()";
  cell.outputs = {Notebook::Display{{{"text/markdown", text}}, std::nullopt, std::nullopt}};
  return NotebookRenderer::render(notebookOf(cell), NotebookRenderer::PageOptions{}).html;
}

std::string conversationPage(const std::string& text) {
  return readmePage(std::string(Conversations::documentMark) + "\n\n<!-- vesk:you -->\n## You\n\n" + text +
                    "\n\n<!-- vesk:agent -->\n## Codex\n\nDone.\n");
}

struct CostlyRow {
  const char* name;
  std::function<std::string()> text;
  std::function<std::string(const std::string&)> page;
};

std::ostream& operator<<(std::ostream& out, const CostlyRow& row) { return out << row.name; }

class CostlyText : public BoundedParse, public ::testing::WithParamInterface<CostlyRow> {};

TEST_P(CostlyText, EndsWithinTheBoundWithTheSentence) {
  const std::string text = GetParam().text();
  const double started = processorSeconds(RUSAGE_SELF) + processorSeconds(RUSAGE_CHILDREN);
  const std::string page = GetParam().page(text);
  const double took = processorSeconds(RUSAGE_SELF) + processorSeconds(RUSAGE_CHILDREN) - started;
  EXPECT_NE(page.find(MarkdownRenderer::kParseRefusedSentence), std::string::npos);
  // The text as it stands, escaped.
  EXPECT_NE(page.find("a\n-|-\n-|-|-\n"), std::string::npos);
  // The helper's bound and the work around it (this build runs under the sanitizers).
  EXPECT_LT(took, 6.0) << took << " s of processor time";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CostlyText,
    ::testing::Values(CostlyRow{"DelimiterRowsInAReadme", delimiterRows, readmePage},
                      CostlyRow{"WideRowsInAReadme", wideRows, readmePage},
                      CostlyRow{"DelimiterRowsInANotebookCell", delimiterRows, notebookCellPage},
                      CostlyRow{"WideRowsInANotebookCell", wideRows, notebookCellPage},
                      CostlyRow{"DelimiterRowsInANotebookOutput", delimiterRows, notebookOutputPage},
                      CostlyRow{"WideRowsInANotebookOutput", wideRows, notebookOutputPage},
                      CostlyRow{"DelimiterRowsInAConversationTurn", delimiterRows, conversationPage},
                      CostlyRow{"WideRowsInAConversationTurn", wideRows, conversationPage}),
    [](const ::testing::TestParamInfo<CostlyRow>& row) { return std::string(row.param.name); });

// Ordinary Markdown with every field the tree carries: one rendering parsed
// here, one in the helper.
TEST_F(BoundedParse, TheHelpersTreeReadsAsOneParsedHere) {
  const std::string text =
      "Title\n=====\n\n## Second *level* ~~gone~~\n\n"
      "| left | mid | right | none |\n|:--|:-:|--:|---|\n| a | `b` | c | d |\n\n"
      "- [x] done\n- [ ] open\n\n7. seven\n8. eight\n\n"
      "[link](https://example.org \"its title\") ![an image](a.png) <b>raw</b>\\\nnext\n\n"
      "```python extra\nprint(1)\n```\n\n<div>\nblock\n</div>\n\n> quoted \"smart\" text -- here\n\n---\n" +
      repeated("Filler text that makes the page long enough.\n", 40);
  change([](MarkdownParseBound& bound) { bound.inProcessBytes = SIZE_MAX; });
  const std::string here = readmePage(text);
  change([](MarkdownParseBound& bound) { bound.inProcessBytes = 0; });
  const std::string helped = readmePage(text);
  EXPECT_EQ(helped.find(MarkdownRenderer::kParseRefusedSentence), std::string::npos);
  EXPECT_EQ(helped, here);
}

// Past the memory bound the parse is refused as past the time bound.
TEST_F(BoundedParse, PastItsMemoryTheParseIsRefused) {
  change([](MarkdownParseBound& bound) { bound.memoryBytes = 1 << 20; });
  const std::string page = readmePage(repeated("*a* [b](c) `d`\n", 60'000));
  EXPECT_NE(page.find(MarkdownRenderer::kParseRefusedSentence), std::string::npos);
}

// A helper that can't be started, fails, writes what is no tree or spins
// past its bound (ignoring the processor-time signal) leaves the text as
// its source under the sentence, never a page parsed some other way.
struct HelperRow {
  const char* name;
  std::string script;  // run by /bin/sh as the helper, REAL the real one; empty: no helper at all
};

std::ostream& operator<<(std::ostream& out, const HelperRow& row) { return out << row.name; }

class FaultyHelper : public BoundedParse, public ::testing::WithParamInterface<HelperRow> {};

TEST_P(FaultyHelper, GivesTheSentence) {
  test::TempDir folder;
  std::string helper = (folder / "missing").string();
  if (!GetParam().script.empty()) {
    std::string script = GetParam().script;
    if (std::size_t at = script.find("REAL"); at != std::string::npos) script.replace(at, 4, saved_.helper);
    helper = folder.write("helper", "#!/bin/sh\n" + script + "\n").string();
    ASSERT_EQ(chmod(helper.c_str(), 0700), 0);
  }
  change([&](MarkdownParseBound& bound) {
    bound.helper = helper;
    bound.inProcessBytes = 0;
  });
  const std::string page = readmePage("# Heading\n\nPLAIN text.\n");
  EXPECT_NE(page.find(MarkdownRenderer::kParseRefusedSentence), std::string::npos);
  EXPECT_NE(page.find("# Heading\n\nPLAIN text."), std::string::npos) << "the source is not shown as it stands";
  EXPECT_EQ(page.find("<h1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FaultyHelper,
    ::testing::Values(HelperRow{"Missing", ""}, HelperRow{"Fails", "exit 1"},
                      HelperRow{"WritesNothing", "exit 0"},
                      HelperRow{"WritesNoTree", "/usr/bin/printf 'VMDTREE1 and then nothing of a tree'"},
                      HelperRow{"WritesPartOfATree", "REAL \"$@\" | /usr/bin/head -c 100"},
                      HelperRow{"FailsAfterATree", "REAL \"$@\"\nexit 1"},
                      HelperRow{"SpinsPastItsBound", "trap '' XCPU\nwhile :; do :; done"}),
    [](const ::testing::TestParamInfo<HelperRow>& row) { return std::string(row.param.name); });


// Work given to run alongside the parse runs once on the calling thread,
// wherever the text is parsed and whether or not the helper could start.
struct AlongsideRow {
  const char* name;
  std::size_t inProcessBytes;
  bool helperMissing;
  bool refused;
};

std::ostream& operator<<(std::ostream& out, const AlongsideRow& row) { return out << row.name; }

class WorkAlongside : public BoundedParse, public ::testing::WithParamInterface<AlongsideRow> {};

TEST_P(WorkAlongside, RunsOnceOnTheCallingThread) {
  test::TempDir folder;
  change([&](MarkdownParseBound& bound) {
    bound.inProcessBytes = GetParam().inProcessBytes;
    if (GetParam().helperMissing) bound.helper = (folder / "missing").string();
  });
  const std::thread::id caller = std::this_thread::get_id();
  int runs = 0;
  bool onCaller = true;
  MarkdownTree tree = MarkdownTree::parse(MarkdownInput::measure("# Title\n\nText *here*.\n"), nullptr, [&] {
    ++runs;
    onCaller = onCaller && std::this_thread::get_id() == caller;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(onCaller);
  EXPECT_EQ(tree.refused(), GetParam().refused);
  if (!GetParam().refused) {
    EXPECT_EQ(tree.document().firstChild()->kind(), MarkdownKind::heading);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, WorkAlongside,
                         ::testing::Values(AlongsideRow{"ParsedHere", SIZE_MAX, false, false},
                                           AlongsideRow{"ParsedInTheHelper", 0, false, false},
                                           AlongsideRow{"HelperMissing", 0, true, true}),
                         [](const ::testing::TestParamInfo<AlongsideRow>& row) { return std::string(row.param.name); });

// Work alongside that fails ends the helper: no parse outlives its caller.
TEST_F(BoundedParse, AFailureAlongsideEndsTheHelper) {
  test::TempDir folder;
  // The helper says who it is through a pipe the test holds open, then would sleep five minutes.
  const std::string said = (folder / "said").string();
  ASSERT_EQ(mkfifo(said.c_str(), 0600), 0);
  UniqueFd saying(::open(said.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(saying);
  const std::string helper =
      folder.write("helper", "#!/bin/sh\necho $$ > '" + said + "'\nexec /bin/sleep 300\n").string();
  ASSERT_EQ(chmod(helper.c_str(), 0700), 0);
  MarkdownParseBound bound = MarkdownTree::bound();
  bound.helper = helper;
  UniqueFd helperEnd;
  auto failing = [&] {
    pollfd line{saying.get(), POLLIN, 0};
    if (::poll(&line, 1, 60'000) == 1) {
      char text[32] = {};
      if (::read(saying.get(), text, sizeof text - 1) > 0) {
        helperEnd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(text), 0)));
      }
    }
    throw std::runtime_error("failed alongside");
  };
  EXPECT_THROW(vesk::BoundedParse::run(bound, "text", 60'000'000'000, failing), std::runtime_error);
  ASSERT_TRUE(helperEnd) << "the helper never said who it is";
  // Its end is the event waited for; the bound is only for a hung run.
  pollfd end{helperEnd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&end, 1, 60'000), 1) << "the helper still runs after its caller failed";
}

// A helper's tree that is no tree, or whose fields are out of range, is
// refused whole; the same tree untouched makes the page.
struct TreeRow {
  const char* name;
  std::function<void(MarkdownParseCore::Tree&, std::string& written)> mangle;
  bool refused = true;
};

std::ostream& operator<<(std::ostream& out, const TreeRow& row) { return out << row.name; }

class HelpersTree : public BoundedParse, public ::testing::WithParamInterface<TreeRow> {};

TEST_P(HelpersTree, IsReadOnlyWhenItIsATree) {
  // Nodes: the document, the heading, its text, the paragraph, its text.
  const std::string text = "# Heading\n\nPLAIN text.\n";
  MarkdownParseCore::Tree tree;
  MarkdownParseCore::parse(text, SIZE_MAX, tree);
  ASSERT_EQ(tree.nodes.size(), 5u);
  std::string written;
  GetParam().mangle(tree, written);
  written = MarkdownParseCore::written(tree) + written;
  test::TempDir folder;
  const std::string answer = folder.write("tree", written).string();
  const std::string helper = folder.write("helper", "#!/bin/sh\nexec /bin/cat " + answer + "\n").string();
  ASSERT_EQ(chmod(helper.c_str(), 0700), 0);
  change([&](MarkdownParseBound& bound) {
    bound.helper = helper;
    bound.inProcessBytes = 0;
  });
  const std::string page = readmePage(text);
  EXPECT_EQ(page.find(MarkdownRenderer::kParseRefusedSentence) != std::string::npos, GetParam().refused);
  EXPECT_EQ(page.find("<h1") != std::string::npos, !GetParam().refused);
}

using MarkdownParseCore::Tree;

INSTANTIATE_TEST_SUITE_P(
    Rows, HelpersTree,
    ::testing::Values(
        TreeRow{"Untouched", [](Tree&, std::string&) {}, false},
        TreeRow{"SiblingLinksBack", [](Tree& tree, std::string&) { tree.nodes[3].next = 1; }},
        TreeRow{"ChildOfAnotherParent", [](Tree& tree, std::string&) { tree.nodes[4].parent = 1; }},
        TreeRow{"NodeNamedTwice", [](Tree& tree, std::string&) { tree.nodes[2].next = 3; }},
        TreeRow{"NodeNeverNamed", [](Tree& tree, std::string&) { tree.nodes[1].next = MarkdownParseCore::kNone; }},
        TreeRow{"PieceOutsideTheStrings", [](Tree& tree, std::string&) { tree.nodes[2].primary.length = 1u << 30; }},
        TreeRow{"KindOutOfRange", [](Tree& tree, std::string&) { tree.nodes[1].kindByte = 200; }},
        TreeRow{"SecondDocument",
                [](Tree& tree, std::string&) {
                  tree.nodes[3].kindByte = static_cast<std::uint8_t>(MarkdownKind::document);
                }},
        TreeRow{"BytesPastTheTree", [](Tree&, std::string& extra) { extra = "x"; }},
        TreeRow{"TableAlignmentsThatAreNoMarks",
                [](Tree& tree, std::string&) {
                  tree.nodes[3].kindByte = static_cast<std::uint8_t>(MarkdownKind::table);
                  tree.nodes[3].primary = tree.nodes[4].primary;
                }}),
    [](const ::testing::TestParamInfo<TreeRow>& row) { return std::string(row.param.name); });

// The helper's file is sealed before its tree is mapped: a file someone can
// still write through (a shared mapping for writing, left behind) or that
// can't be sealed is refused, and once mapped nobody can change it.
TEST(WrittenTree, IsMappedOnlyFromASealedFile) {
  MarkdownParseCore::Tree tree;
  MarkdownParseCore::parse("# Heading\n\nPLAIN text.\n", SIZE_MAX, tree);
  const std::string written = MarkdownParseCore::written(tree);
  auto fileOf = [&](unsigned flags) {
    UniqueFd file(memfd_create("tree", MFD_CLOEXEC | flags));
    EXPECT_TRUE(file && writeAll(file.get(), written));
    return file;
  };
  struct Row {
    const char* name;
    unsigned flags;
    std::function<void(int)> before;
    bool mapped;
  };
  void* writer = nullptr;
  const std::vector<Row> rows = {
      {"Sealable", MFD_ALLOW_SEALING, [](int) {}, true},
      {"NotSealable", 0, [](int) {}, false},
      {"SealedAgainstSeals", MFD_ALLOW_SEALING, [](int fd) { ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL), 0); },
       false},
      {"WritableMappingLeft", MFD_ALLOW_SEALING,
       [&](int fd) {
         writer = mmap(nullptr, written.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ASSERT_NE(writer, MAP_FAILED);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UniqueFd file = fileOf(row.flags);
    row.before(file.get());
    std::optional<vesk::BoundedParse::WrittenTree> mapped = vesk::BoundedParse::WrittenTree::map(file.get(), written.size());
    if (writer) munmap(std::exchange(writer, nullptr), written.size());
    ASSERT_EQ(mapped.has_value(), row.mapped);
    if (!mapped) continue;
    EXPECT_EQ(mapped->nodes().size(), tree.nodes.size());
    EXPECT_EQ(mapped->strings(), tree.strings);
    // Sealed: no write, no new size, no writable mapping.
    EXPECT_FALSE(writeAll(file.get(), "x"));
    EXPECT_NE(ftruncate(file.get(), 0), 0);
    EXPECT_EQ(mmap(nullptr, written.size(), PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0), MAP_FAILED);
    EXPECT_EQ(mapped->strings(), tree.strings);
  }
  // Past the bound it is refused however it is sealed.
  UniqueFd file = fileOf(MFD_ALLOW_SEALING);
  EXPECT_FALSE(vesk::BoundedParse::WrittenTree::map(file.get(), written.size() - 1));
}

// The helper's tree counts against the memory bound as the parse does: a
// tree of exactly the bound's bytes is read, one byte more is refused.
TEST_F(BoundedParse, AHelpersTreePastTheMemoryBoundIsRefused) {
  const std::string text = "# Heading\n\nPLAIN text.\n";
  MarkdownParseCore::Tree tree;
  MarkdownParseCore::parse(text, SIZE_MAX, tree);
  const std::string written = MarkdownParseCore::written(tree);
  test::TempDir folder;
  const std::string answer = folder.write("tree", written).string();
  const std::string helper = folder.write("helper", "#!/bin/sh\nexec /bin/cat " + answer + "\n").string();
  ASSERT_EQ(chmod(helper.c_str(), 0700), 0);
  for (const bool fits : {true, false}) {
    change([&](MarkdownParseBound& bound) {
      bound.helper = helper;
      bound.inProcessBytes = 0;
      bound.memoryBytes = static_cast<std::int64_t>(written.size()) - (fits ? 0 : 1);
    });
    const std::string page = readmePage(text);
    EXPECT_EQ(page.find(MarkdownRenderer::kParseRefusedSentence) == std::string::npos, fits) << fits;
    EXPECT_EQ(page.find("<h1") != std::string::npos, fits) << fits;
  }
}

// The helper maps a sealed input of the size it is told and reads any
// other; either way its tree is the one parsed here, and an input shorter
// than told is refused.
TEST(MarkdownHelper, ReadsItsInputAlikeSealedOrNot) {
  const std::string text = "# Title\n\nSome *text* with `code`.\n\n- a\n- b\n" + repeated("More text.\n", 500);
  MarkdownParseCore::Tree tree;
  MarkdownParseCore::parse(text, SIZE_MAX, tree);
  const std::string expected = MarkdownParseCore::written(tree);
  struct Input {
    const char* name;
    bool sealed;
    std::size_t told;  // the bytes the helper is told
    bool accepted;
  };
  const Input inputs[] = {
      {"sealed", true, text.size(), true},
      {"unsealed", false, text.size(), true},
      {"sealed, told fewer bytes", true, text.size() - 11, true},
      {"sealed, told more bytes", true, text.size() + 1, false},
      {"unsealed, told more bytes", false, text.size() + 1, false},
  };
  for (const Input& input : inputs) {
    UniqueFd in(memfd_create("text", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    UniqueFd out(memfd_create("tree", MFD_CLOEXEC));
    ASSERT_TRUE(in && out);
    ASSERT_EQ(write(in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(lseek(in.get(), 0, SEEK_SET), 0);
    if (input.sealed) {
      ASSERT_EQ(fcntl(in.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
    }
    ProcessCommand command;
    command.executable = VESK_TEST_MARKDOWN_HELPER;
    command.arguments = {std::to_string(input.told), std::to_string(std::uint64_t{1} << 30), "5"};
    ChildStreams streams;
    streams.input = ChildStream::descriptor(in.get());
    streams.output = ChildStream::descriptor(out.get());
    auto child = ChildProcess::spawn(command, streams);
    ASSERT_TRUE(child) << input.name;
    const ProcessExit exit = child->wait();
    EXPECT_EQ(exit.succeeded(), input.accepted) << input.name;
    if (!input.accepted) continue;
    std::string wanted = expected;
    if (input.told != text.size()) {
      MarkdownParseCore::Tree shorter;
      MarkdownParseCore::parse(std::string_view(text).substr(0, input.told), SIZE_MAX, shorter);
      wanted = MarkdownParseCore::written(shorter);
    }
    struct stat status{};
    ASSERT_EQ(fstat(out.get(), &status), 0);
    std::string written(static_cast<std::size_t>(status.st_size), '\0');
    ASSERT_EQ(pread(out.get(), written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
    EXPECT_EQ(written, wanted) << input.name;
  }
}

}  // namespace
}  // namespace markdown_bound_test
}  // namespace vesk
