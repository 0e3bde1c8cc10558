// Real output captured from a compiler with colour forced on, a Python
// traceback, a Node stack, grouped ripgrep results and a git diff.
#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "VeskCore/text/path_link_detector.h"
#include "VeskCore/text/path_resolution.h"
#include "path_candidate_print.h"
#include "support/temp_dir.h"

namespace vesk {
namespace terminal_fixtures_test {
namespace {

std::vector<std::string> fixtureLines(const std::string& name) {
  std::ifstream in(std::string(VESK_TEST_FIXTURES) + "/terminal/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_FALSE(lines.empty()) << name;
  return lines;
}

PathCandidate at(std::string path, int start, int end, std::optional<std::int64_t> line = std::nullopt,
                 std::optional<std::int64_t> col = std::nullopt) {
  return PathCandidate{std::move(path), line, col, {start, end}};
}

// An independent reading of a compiler's location at the start of a line:
// [In file included from |  from ]path:line[:col] followed by ":" or ",".
struct Diagnostic {
  std::string path;
  std::int64_t line = 0;
  std::optional<std::int64_t> col;
  int start = 0, end = 0;
};

std::optional<Diagnostic> readDiagnostic(const std::string& plain) {
  std::size_t i = 0;
  if (plain.rfind("In file included from ", 0) == 0) {
    i = 22;
  } else {
    while (i < plain.size() && plain[i] == ' ') ++i;
    if (i > 0) {
      if (plain.compare(i, 5, "from ") != 0) return std::nullopt;
      i += 5;
    }
  }
  Diagnostic d;
  d.start = static_cast<int>(i);
  while (i < plain.size() && plain[i] != ':' && plain[i] != ' ') d.path += plain[i++];
  auto number = [&]() -> std::optional<std::int64_t> {
    if (i >= plain.size() || plain[i] != ':' || i + 1 >= plain.size() || !std::isdigit(plain[i + 1])) return std::nullopt;
    std::int64_t value = 0;
    for (++i; i < plain.size() && std::isdigit(plain[i]); ++i) value = value * 10 + (plain[i] - '0');
    return value;
  };
  auto line = number();
  if (d.path.empty() || !line) return std::nullopt;
  d.line = *line;
  d.col = number();
  if (i >= plain.size() || (plain[i] != ':' && plain[i] != ',')) return std::nullopt;
  d.end = static_cast<int>(i);
  return d;
}

// Every diagnostic line of the compiler (path:line:col: or "from path:line")
// yields that location first, whatever the colours around it.
TEST(TerminalFixtures, CompilerDiagnosticsWithColour) {
  int checked = 0;
  for (const char* name : {"gcc_color.txt", "gcc_color_templates.txt"}) {
    for (const std::string& raw : fixtureLines(name)) {
      std::string plain = PathLinkDetector::stripANSI(raw);
      ASSERT_EQ(plain.find('\x1b'), std::string::npos);
      auto found = PathLinkDetector::candidates(raw);
      auto d = readDiagnostic(plain);
      if (!d) continue;
      ++checked;
      ASSERT_FALSE(found.empty()) << plain;
      EXPECT_EQ(found.front(), at(d->path, d->start, d->end, d->line, d->col)) << plain;
    }
  }
  EXPECT_GE(checked, 20);
  // The heading line names the file without a location; code excerpts name none.
  auto lines = fixtureLines("gcc_color.txt");
  EXPECT_EQ(PathLinkDetector::candidates(lines[0]), std::vector{at("src/broken.cc", 0, 13)});
  EXPECT_TRUE(PathLinkDetector::candidates(lines[2]).empty()) << lines[2];
}

// Shell scripts that colour their messages with tput: `tput sgr0` resets with
// ESC ( B before ESC [ m, and nothing of it may cling to the path. Captured with
// TERM=xterm-256color from printf lines built of $(tput bold), $(tput setaf N)
// and $(tput sgr0).
TEST(TerminalFixtures, TputResetsLeaveNothingBehind) {
  auto lines = fixtureLines("tput_sgr0.txt");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(PathLinkDetector::stripANSI(lines[0]), "src/app.c:12:5: error: expected ;");
  EXPECT_EQ(PathLinkDetector::candidates(lines[0]), std::vector{at("src/app.c", 0, 14, 12, 5)});
  EXPECT_EQ(PathLinkDetector::candidates(lines[1]), std::vector{at("lib/util.h", 0, 12, 3)});
  EXPECT_EQ(PathLinkDetector::candidates(lines[2]),
            (std::vector{at("docs/guide.md", 4, 17), at("tests/app_test.c", 22, 38)}));
  EXPECT_EQ(PathLinkDetector::candidates(lines[3]), std::vector{at("./build.sh", 7, 17)});
  // Pointing at the path finds it.
  EXPECT_EQ(PathLinkDetector::candidates(3, lines[0]), std::vector{at("src/app.c", 0, 14, 12, 5)});
}

TEST(TerminalFixtures, PythonTracebackQuotedPathsWithSpaces) {
  auto lines = fixtureLines("python_traceback.txt");
  const std::string path = "/tmp/capt/src/my dir/tool.py";
  EXPECT_EQ(PathLinkDetector::candidates(lines[1]), std::vector{at(path, 8, 46, 10)});
  EXPECT_EQ(PathLinkDetector::candidates(lines[3]), std::vector{at(path, 8, 45, 8)});
  // Pointing anywhere on the quoted path gives it first.
  EXPECT_EQ(PathLinkDetector::candidates(25, lines[5 + 1]).front(), at(path, 8, 45, 4));
}

TEST(TerminalFixtures, NodeStackFrames) {
  std::vector<PathCandidate> frames;
  for (const std::string& line : fixtureLines("node_stack.txt")) {
    for (auto& c : PathLinkDetector::candidates(line)) {
      if (c.path == "/tmp/capt/src/app.js") frames.push_back(c);
    }
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], at("/tmp/capt/src/app.js", 14, 39, 1, 36));
  EXPECT_EQ(frames[1].line, 2);
  EXPECT_EQ(frames[1].col, 25);
  EXPECT_EQ(frames[2].line, 3);
}

TEST(TerminalFixtures, GroupedSearchResults) {
  auto rows = fixtureLines("rg_heading.txt");
  auto first = PathLinkDetector::locationUnderPath(2, 2, rows);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->candidates, std::vector{at("src/lib.rs", 0, 3, 2, 4)});
  auto spaced = PathLinkDetector::locationUnderPath(0, 6, rows);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->candidates.front(), at("src/my dir/notes.md", 0, 3, 2, 1));
  // The blank row between the groups keeps a match row from reaching the previous heading.
  EXPECT_FALSE(PathLinkDetector::locationUnderPath(0, 4, {rows[0], rows[1], rows[2], "", "9:1:x"}));
}

TEST(TerminalFixtures, GitDiffHeaders) {
  auto lines = fixtureLines("git_diff_color.txt");
  // diff --git a/src/lib.rs b/src/lib.rs, pointing at the second path.
  auto header = PathLinkDetector::candidates(28, lines[0]);
  ASSERT_GE(header.size(), 2u);
  EXPECT_EQ(header[0], at("src/lib.rs", 24, 36));
  EXPECT_EQ(header[1], at("b/src/lib.rs", 24, 36));
  auto minus = PathLinkDetector::candidates(8, lines[2]);
  ASSERT_FALSE(minus.empty());
  EXPECT_EQ(minus[0], at("src/lib.rs", 4, 16));  // the range keeps the prefix
  // A path with a space: git ends the header with a tab; the spaced span reaches it.
  std::string spaced = PathLinkDetector::stripANSI(lines[10]);
  ASSERT_EQ(spaced, "--- a/src/my dir/notes.md\t");
  auto found = PathLinkDetector::candidates(18, lines[10]);
  EXPECT_NE(std::find(found.begin(), found.end(), at("a/src/my dir/notes.md", 4, 25)), found.end());
}

// The captured lines, resolved against a tree that holds their files.
TEST(TerminalFixtures, ResolveAgainstATree) {
  test::TempDir tree;
  tree.write("src/broken.cc", "int main() {}\n");
  tree.write("src/my dir/notes.md", "notes\n");
  PathResolver resolver;
  resolver.cwd = tree.path().string();
  resolver.home = "/nonexistent-home";
  auto gcc = fixtureLines("gcc_color.txt");
  auto hit = resolver.resolve(4, gcc[1]);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (ResolvedPath{(tree / "src/broken.cc").string(), false, 3, 19, {0, 18}}));
  // The file name in the error text itself names nothing.
  EXPECT_FALSE(resolver.resolve(40, gcc[1]));
  auto folder = resolver.resolve(2, "src/my\\ dir/");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->path, (tree / "src/my dir").string());
  EXPECT_TRUE(folder->isDirectory);
  auto spaced = resolver.resolve(12, "cat src/my dir/notes.md now");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->path, (tree / "src/my dir/notes.md").string());
  EXPECT_EQ(spaced->range, (CharacterRange{4, 23}));
}

}  // namespace
}  // namespace terminal_fixtures_test
}  // namespace vesk
