// Outlines of real files without a server, beside what universal-ctags finds
// in the same files (`ctags -x --sort=no`): Python definitions, shell
// functions, make targets and Markdown headings.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "VeskCore/core/process_run.h"
#include "VeskCore/language_servers/simple_symbols.h"
#include "support/temp_dir.h"

namespace vesk {
namespace simple_symbols_ctags_test {
namespace {

namespace fs = std::filesystem;

// "line name" of each tag of the given kinds (long names).
std::set<std::string> ctagsTags(const fs::path& file, const std::set<std::string>& kinds) {
  ProcessRunOptions options;
  options.timeout = 60;
  // Each output line is the line number, the long kind name and the tag name, with tabs between
  // them. Tabs keep the fields apart even when a name contains blanks, as headings do.
  auto ran = ProcessRun::wait(
      ProcessCommand{"/usr/bin/ctags", {"-x", "--sort=no", "--_xformat=%n\t%K\t%N", file.string()}, std::nullopt,
                     std::nullopt},
      options);
  EXPECT_TRUE(ran && ran->succeeded()) << file;
  std::set<std::string> tags;
  // The expectation above records a failure but does not leave the function, so a run without a
  // result must stop here before it is dereferenced.
  if (!ran) return tags;
  std::size_t at = 0;
  while (at < ran->output.size()) {
    std::size_t end = ran->output.find('\n', at);
    // A last line without a line break runs to the end of the output; at then passes the size and
    // the loop ends.
    if (end == std::string::npos) end = ran->output.size();
    std::string line = ran->output.substr(at, end - at);
    at = end + 1;
    std::size_t first = line.find('\t');
    std::size_t second = line.find('\t', first + 1);
    // Without a tab, first is npos and first + 1 wraps to 0, so the second search is still well
    // defined. Both results are checked before they are used as offsets.
    if (first == std::string::npos || second == std::string::npos) continue;
    if (kinds.contains(line.substr(first + 1, second - first - 1))) {
      // "12", "function" and "foo" become "12 foo". The kind is dropped, so it plays no part in
      // the comparison.
      tags.insert(line.substr(0, first) + " " + line.substr(second + 1));
    }
  }
  return tags;
}

// Builds the same "line name" strings from our own scan, so the two sets can be compared directly.
// That needs symbol.line to count from 1, as ctags does.
std::set<std::string> ours(const fs::path& file, const std::set<DocumentSymbol::Kind>& kinds) {
  std::set<std::string> found;
  for (const auto& symbol : SimpleSymbols::scan(test::readFile(file), file.string(), 100000)) {
    if (kinds.contains(symbol.kind)) found.insert(std::to_string(symbol.line) + " " + symbol.name);
  }
  return found;
}

// One indented item per line, for failure messages.
std::string listed(const std::set<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "  " + item + "\n";
  return out;
}

// The items of a that b lacks. The order of the arguments matters: (theirs, mine) gives what we
// missed, (mine, theirs) what we found besides.
std::set<std::string> without(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (const auto& x : a) {
    if (!b.contains(x)) out.insert(x);
  }
  return out;
}

class BesideCtags : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a machine without ctags reports
  // a failure instead of comparing nothing.
  void SetUp() override { ASSERT_TRUE(fs::exists("/usr/bin/ctags")) << "scripts/bootstrap installs universal-ctags"; }
};

// The standard library of the system's Python.
fs::path pythonLibrary() {
  for (const auto& entry : fs::directory_iterator("/usr/lib")) {
    const std::string name = entry.path().filename().string();
    // The dot passes over a plain "python3" folder, and textwrap.py shows that the folder really
    // holds the library. With several versions installed, the first one the iterator meets is
    // taken, in no set order. An empty path means none was found.
    if (name.starts_with("python3.") && fs::exists(entry.path() / "textwrap.py")) return entry.path();
  }
  return {};
}

// Unlike the tests below, this one does not ask for equal sets. Nothing ctags finds may be
// missing, but extra symbols are allowed up to a fifth of its count: 40 tags permit 8 extras.
TEST_F(BesideCtags, PythonDefinitions) {
  fs::path library = pythonLibrary();
  ASSERT_FALSE(library.empty());
  std::size_t compared = 0;
  for (const char* name : {"textwrap.py", "shlex.py", "difflib.py", "argparse.py", "json/decoder.py",
                           "json/encoder.py", "fractions.py", "calendar.py"}) {
    fs::path file = library / name;
    // A library may lack some of these files; the count at the end still requires six of the
    // eight.
    if (!fs::exists(file)) continue;
    auto theirs = ctagsTags(file, {"class", "function", "member"});
    // Two of our kinds stand against three of ctags': methods, its "member", have to come out as
    // function here.
    auto mine = ours(file, {DocumentSymbol::Kind::function, DocumentSymbol::Kind::type});
    // With no tags from ctags the check for missed definitions would pass without testing
    // anything.
    ASSERT_FALSE(theirs.empty()) << file;
    // Every definition ctags finds is found, at its line, with its name.
    EXPECT_EQ(without(theirs, mine), std::set<std::string>{}) << file << " missed:\n" << listed(without(theirs, mine));
    // What we find besides stays rare: prose in docstrings read as a C-like
    // function head ("Note that f(x) ..."), definitions inside example strings.
    EXPECT_LE(without(mine, theirs).size() * 5, theirs.size()) << file << " extra:\n" << listed(without(mine, theirs));
    ++compared;
  }
  EXPECT_GE(compared, 6u);
}

TEST_F(BesideCtags, ShellFunctions) {
  std::size_t compared = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(VESK_SOURCE_DIR) / "Benchmarks")) {
    if (entry.path().extension() != ".sh") continue;
    // ctags takes an array assignment ("name=()") for a function; it is none.
    std::set<std::string> theirs;
    for (const auto& tag : ctagsTags(entry.path(), {"function"})) {
      // Such a tag reads like "12 name=", so its last character gives it away. The filter applies
      // to the ctags side alone; an array that our scan took for a function would still fail.
      if (!tag.ends_with("=")) theirs.insert(tag);
    }
    auto mine = ours(entry.path(), {DocumentSymbol::Kind::function});
    EXPECT_EQ(mine, theirs) << entry.path() << "\nmissed:\n" << listed(without(theirs, mine)) << "extra:\n"
                            << listed(without(mine, theirs));
    compared += theirs.size();
  }
  // compared counts functions, not files. Two empty sets are equal, so without this minimum a
  // folder with no scripts would pass.
  EXPECT_GE(compared, 5u);
}

TEST_F(BesideCtags, MakeTargets) {
  std::size_t compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator("/usr/share/doc/git/contrib")) {
    if (entry.path().filename() != "Makefile") continue;
    // ctags also lists targets made of variables and paths; ours start with a letter or "_".
    std::set<std::string> theirs;
    for (const auto& tag : ctagsTags(entry.path(), {"target"})) {
      // The line number holds no blank, so the first blank ends it and the rest is the target's
      // name.
      std::string name = tag.substr(tag.find(' ') + 1);
      bool plain = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
      // Names such as "$(OBJ)", "%.o" or "lib/x.o" drop out, while "install-man" stays. The casts
      // matter because isalnum and isalpha are undefined for negative char values.
      for (char c : name) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-');
      if (plain) theirs.insert(tag);
    }
    auto mine = ours(entry.path(), {DocumentSymbol::Kind::function});
    EXPECT_EQ(mine, theirs) << entry.path() << "\nmissed:\n" << listed(without(theirs, mine)) << "extra:\n"
                            << listed(without(mine, theirs));
    compared += theirs.size();
  }
  // Counts targets over all the makefiles, so a missing match for the file name cannot pass as
  // agreement.
  EXPECT_GE(compared, 10u);
}

TEST_F(BesideCtags, MarkdownHeadings) {
  std::size_t compared = 0;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(VESK_SOURCE_DIR) / "docs")) {
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  }
  // The README lies outside docs, so the walk above does not reach it.
  files.push_back(fs::path(VESK_SOURCE_DIR) / "README.md");
  for (const auto& file : files) {
    if (!fs::exists(file)) continue;
    // These are the ctags kinds for the six heading levels. They all stand against one kind of
    // ours, so the line and text of a heading are compared but not its level.
    auto theirs = ctagsTags(file, {"chapter", "section", "subsection", "subsubsection", "l4subsection", "l5subsection"});
    auto mine = ours(file, {DocumentSymbol::Kind::heading});
    EXPECT_EQ(mine, theirs) << file << "\nmissed:\n" << listed(without(theirs, mine)) << "extra:\n"
                            << listed(without(mine, theirs));
    compared += theirs.size();
  }
  EXPECT_GE(compared, 10u);
}

}  // namespace
}  // namespace simple_symbols_ctags_test
}  // namespace vesk
