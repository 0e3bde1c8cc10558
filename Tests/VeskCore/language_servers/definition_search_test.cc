/*
 * Checks the definition and reference search at three levels: the grade given to one line, the
 * helpers for whole words and trimming, and complete searches over files in a temporary folder.
 * The line tests pass text straight to a pattern set made from the symbol. The folder tests use a
 * fixture that records the path of each file it writes and hands that list, with the path the
 * question comes from, to the search. A file must therefore be added before the search that is to
 * see it, and later searches in the same test still see the earlier files.
 */
#include "VeskCore/language_servers/definition_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/temp_dir.h"

namespace vesk {
namespace definition_search_test {
namespace {

namespace fs = std::filesystem;

// One line with the grade expected for it, from 0 for no definition to 5 for the strongest form in
// the table. The name becomes part of the test's name, so it must be unique in the suite.
struct ScoreCase {
  const char* name;
  const char* symbol;
  const char* text;
  // 1-based place of the symbol in the source line before trimming. It is given apart from the
  // text because the text has lost its indent: foo = 1 with column 5 stands for a line indented by
  // four.
  std::int64_t column;
  int grade;
};

class Grades : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(Grades, OfOneLine) {
  const ScoreCase& c = GetParam();
  auto patterns = DefinitionSearch::Patterns::make(c.symbol);
  ASSERT_TRUE(patterns);
  EXPECT_EQ(patterns->score(c.text, c.column), c.grade) << c.text;
}

// Keywords such as function, def, fn and #define before the name give 5; bindings, C-like heads
// and assignments at column 1 give 4. An assignment further in or through self gives 2, and
// extension or impl gives 1, so foo = 1 gets 4 at column 1 but 2 at column 5. Comments, includes,
// returns, comparisons and longer names get 0. The last row shows that the symbol is taken
// literally: as a regular expression, a.b+ would match axbb.
INSTANTIATE_TEST_SUITE_P(
    LanguageServers, Grades,
    ::testing::Values(
        ScoreCase{"Comment", "foo", "// func foo()", 9, 0}, ScoreCase{"Define", "foo", "#define foo 1", 9, 5},
        ScoreCase{"SpacedDefine", "foo", "# define foo 1", 10, 5},
        ScoreCase{"Include", "foo", "# include foo.h", 11, 0},
        ScoreCase{"Function", "foo", "function foo(a, b) {", 10, 5}, ScoreCase{"Def", "foo", "def foo(self):", 5, 5},
        ScoreCase{"RustFn", "foo", "pub fn foo() -> u8 {", 8, 5},
        ScoreCase{"GoMethod", "foo", "func (r *T) foo() error {", 13, 5},
        ScoreCase{"ClassOfAnotherName", "foo", "class foobar:", 7, 0},
        ScoreCase{"ArrowBinding", "foo", "const foo = () => 1", 7, 4},
        ScoreCase{"LetMut", "foo", "let mut foo = 3;", 9, 4},
        ScoreCase{"ObjectFunction", "foo", "foo: function () {", 1, 4},
        ScoreCase{"CLike", "foo", "int foo(int x) {", 5, 4}, ScoreCase{"Method", "foo", "async foo(a) {", 7, 4},
        ScoreCase{"Return", "foo", "return foo(x);", 8, 0}, ScoreCase{"AssignedAtColumnOne", "foo", "foo = 1", 1, 4},
        ScoreCase{"AssignedIndented", "foo", "foo = 1", 5, 2}, ScoreCase{"Compared", "foo", "foo == 1", 1, 0},
        ScoreCase{"Attribute", "foo", "self.foo = x", 6, 2}, ScoreCase{"Extension", "Foo", "extension Foo {", 11, 1},
        ScoreCase{"Impl", "Foo", "impl<T> Foo {", 9, 1}, ScoreCase{"DollarSymbol", "$scope", "$scope = {}", 1, 4},
        ScoreCase{"SymbolWithPatternSigns", "a.b+", "a.b+ = 1", 1, 4},
        ScoreCase{"PatternSignsAreLiteral", "a.b+", "axbb = 1", 1, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// The quick byte tests only skip expressions that would not match: random
// lines of keywords, signs, wide spaces and the symbol grade the same with
// and without them.
TEST(DefinitionSearch, QuickChecksKeepTheGrades) {
  // Pieces are joined without separators, so tokens also form across their borders: $ and x give
  // the symbol $x, while foo and x give foox, which is a different word. Repeating foo makes the
  // symbol turn up more often.
  const std::vector<std::string> pieces = {"foo",
                                           "foo",
                                           "foo",
                                           "a.b",
                                           "$x",
                                           " ",
                                           " ",
                                           "  ",
                                           "\t",
                                           "\xC2\xA0",
                                           "\xE2\x80\x83",
                                           "(",
                                           ")",
                                           "{",
                                           "}",
                                           ";",
                                           ":",
                                           "=",
                                           "==",
                                           "=>",
                                           "*",
                                           "&",
                                           ",",
                                           "<",
                                           ">",
                                           "[",
                                           "]",
                                           ".",
                                           "#",
                                           "-",
                                           "/",
                                           "\"",
                                           "'",
                                           "$",
                                           "_",
                                           "x",
                                           "int",
                                           "return",
                                           "func",
                                           "function",
                                           "def",
                                           "class",
                                           "struct",
                                           "type",
                                           "fn",
                                           "mod",
                                           "let",
                                           "var",
                                           "const",
                                           "static",
                                           "mut",
                                           "async",
                                           "public",
                                           "get",
                                           "override",
                                           "self",
                                           "this",
                                           "self.",
                                           "this.",
                                           "extension",
                                           "impl",
                                           "impl<T>",
                                           "define",
                                           "#define",
                                           "# define",
                                           "\xC3\xA9",
                                           "caf\xC3\xA9",
                                           "9",
                                           "sub",
                                           "object",
                                           "package"};
  // The fixed seed gives the same lines on each run, so a failure can be repeated. Changing the
  // pieces or the order of the draws changes the lines that follow.
  std::mt19937 random(7);
  for (const char* symbol : {"foo", "a.b", "$x"}) {
    auto patterns = DefinitionSearch::Patterns::make(symbol);
    ASSERT_TRUE(patterns);
    // The argument false turns the quick checks off. Both scorers are kept for 20000 lines, so
    // state wrongly carried from one line to the next could show up as a difference too.
    DefinitionSearch::Patterns::Scorer quick(*patterns), full(*patterns, false);
    for (int round = 0; round < 20000; ++round) {
      std::string line;
      const int count = 1 + static_cast<int>(random() % 9);
      for (int i = 0; i < count; ++i) line += pieces[random() % pieces.size()];
      // Columns 1 to 3 reach both sides of the rule that grades an assignment at column 1 higher.
      const std::int64_t column = 1 + static_cast<std::int64_t>(random() % 3);
      ASSERT_EQ(quick.score(line, column), full.score(line, column)) << symbol << " in [" << line << "]";
    }
  }
}

// A match is whole when some occurrence of the symbol has no word character on either side. In
// foobar(foo) the first occurrence fails on the b and the second one succeeds. Underscore, $ and
// non-ASCII letters count as word characters; the dot in x.foo() does not.
TEST(DefinitionSearch, WholeWords) {
  auto whole = [](const char* text, const char* symbol) {
    ContentMatch m;
    m.text = text;
    return DefinitionSearch::isWhole(m, symbol);
  };
  EXPECT_TRUE(whole("x.foo()", "foo"));
  EXPECT_TRUE(whole("foobar(foo)", "foo")) << "every position is tried";
  EXPECT_FALSE(whole("foobar", "foo"));
  EXPECT_FALSE(whole("foo_bar", "foo"));
  EXPECT_FALSE(whole("$foo", "foo"));
  EXPECT_FALSE(whole("foo\xC3\xA9", "foo")) << "a non-ASCII letter after";
  EXPECT_FALSE(whole("FOO", "foo")) << "bytes compare exactly";
  // A line feed is not a blank here. It stops the trimming from the right, so the spaces before it
  // stay; without it, the next check loses the no-break space as well.
  EXPECT_EQ(DefinitionSearch::trimmedOfBlanks("\t \xE2\x80\x83x y\xC2\xA0 \n"), "x y\xC2\xA0 \n");
  EXPECT_EQ(DefinitionSearch::trimmedOfBlanks("\t\xE2\x80\x83x y\xC2\xA0 "), "x y");
}

// A folder of source files for one search.
class Search : public ::testing::Test {
 protected:
  std::string file(const std::string& relative, const std::string& text) {
    std::string path = temp.write(relative, text).string();
    paths.push_back(path);
    return path;
  }
  // Uses a fresh cancellation that is never triggered. The near path decides which languages count
  // and which results come first; it need not exist on disk, as the tests that ask from unwritten
  // files show.
  std::vector<SymbolLocation> run(std::string_view symbol, const std::string& near) {
    ContentSearch::Cancellation cancellation;
    return DefinitionSearch::run(paths, symbol, near, cancellation);
  }
  std::vector<SymbolLocation> references(std::string_view symbol, const std::string& near) {
    ContentSearch::Cancellation cancellation;
    return DefinitionSearch::references(paths, symbol, near, cancellation);
  }
  // Only builds the path: nothing is written and nothing joins the search list, so a test can ask
  // from a file that is not searched.
  std::string at(const std::string& relative) const { return (temp / relative).string(); }

  test::TempDir temp;
  std::vector<std::string> paths;
};

std::vector<std::string> places(const std::vector<SymbolLocation>& found) {
  std::vector<std::string> out;
  for (const auto& l : found) out.push_back(l.path + ":" + std::to_string(l.line));
  return out;
}

// util.ts shares the folder of the asking file, other.ts lies one folder over, and the two files
// in deeper are farther still and come in path order. Only lines of the best grade are returned,
// so const foo = 1 in util.ts is dropped beside the function lines. mod.py is dropped for its
// language.
TEST_F(Search, BestGradeNearestFirst) {
  const std::string near = file("w/src/main.ts", "import { foo } from './util';\nconst foo2 = 1;\nfoo();\n");
  file("w/src/util.ts", "// foo is here\nexport function foo() {}\nconst foo = 1;\n");
  file("w/lib/other.ts", "\n\nfunction foo() {\n");
  file("w/lib/deeper/a.ts", "function foo() {\n");
  file("w/lib/deeper/b.ts", "function foo() {\n");
  file("w/py/mod.py", "def foo():\n    pass\n");
  auto found = run("foo", near);
  EXPECT_EQ(places(found), (std::vector<std::string>{at("w/src/util.ts") + ":2", at("w/lib/other.ts") + ":3",
                                                     at("w/lib/deeper/a.ts") + ":1", at("w/lib/deeper/b.ts") + ":1"}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].text, "export function foo() {}");
  // The words export and function with their spaces take 16 characters, so foo starts at 17.
  EXPECT_EQ(found[0].column, 17);
  EXPECT_EQ(found[0].id(), at("w/src/util.ts") + ":2:17");

  // From a file of no family found there, every family counts.
  EXPECT_EQ(run("foo", at("w/notes.rb")).size(), 5u);
  // From Python, Python alone.
  EXPECT_EQ(places(run("foo", at("w/py/other.py"))), std::vector<std::string>{at("w/py/mod.py") + ":1"});
}

// Lines of one file keep their order, 2 before 4. The neighbour in w/a comes next, then the file
// in w/b.
TEST_F(Search, NearFileFirstAndLinesInOrder) {
  const std::string near = file("w/a/near.c", "int x;\nint foo(int a) {\n}\nint foo(void) {\n");
  file("w/a/same.c", "int foo(long a) {\n");
  file("w/b/x.c", "int foo(char a) {\n");
  EXPECT_EQ(places(run("foo", near)),
            (std::vector<std::string>{near + ":2", near + ":4", at("w/a/same.c") + ":1", at("w/b/x.c") + ":1"}));
}

// The first file holds foo only inside longer words, so both searches find nothing. The second
// adds one definition but two references, because the defining line counts as a use.
TEST_F(Search, OnlyWholeWordsAndNothingWhenCancelled) {
  const std::string near = file("w/x.js", "function foobar() {}\nlet afoo = 1;\nfoo\xC3\xA9 = 2;\n");
  EXPECT_TRUE(run("foo", near).empty());
  EXPECT_TRUE(references("foo", near).empty());
  file("w/y.js", "function foo() {}\nfoo();\n");
  EXPECT_EQ(run("foo", near).size(), 1u);
  EXPECT_EQ(references("foo", near).size(), 2u);
  // Cancelled before the search starts, on files just shown to match, so the empty answers come
  // from the cancellation alone.
  ContentSearch::Cancellation cancelled;
  cancelled.cancel();
  EXPECT_TRUE(DefinitionSearch::run(paths, "foo", near, cancelled).empty());
  EXPECT_TRUE(DefinitionSearch::references(paths, "foo", near, cancelled).empty());
}

TEST_F(Search, SkipsWhatIsNoSmallRegularFile) {
  const std::string near = file("w/x.js", "let a;\n");
  std::string big(DefinitionSearch::maximumFileBytes + 1, ' ');
  // 20 bytes replace 20, so the file stays one byte over the limit while its first line would
  // match if it were read.
  big.replace(0, 20, "function foo() {}\n  ");
  file("w/big.js", big);
  std::string exact(DefinitionSearch::maximumFileBytes, ' ');
  exact.replace(exact.size() - 18, 18, "\nfunction foo() {}");
  const std::string edge = file("w/exact.js", exact);
  fs::create_directories(temp / "w/folder.js");
  paths.push_back(at("w/folder.js"));
  const std::string linked = file("w/target.js", "function foo() {}\n");
  // The link leads to a file that matches, yet the expected result names that file once, under its
  // own path.
  fs::create_symlink(linked, temp / "w/link.js");
  paths.push_back(at("w/link.js"));
  paths.push_back(at("w/missing.js"));
  // A plain open of a pipe for reading blocks until a writer comes. None does here, so a search
  // that opened it that way would hang the test.
  fs::create_directories(temp / "w/fifo");
  ::mkfifo((temp / "w/fifo/pipe.js").c_str(), 0600);
  paths.push_back(at("w/fifo/pipe.js"));
  EXPECT_EQ(places(run("foo", near)), (std::vector<std::string>{edge + ":2", linked + ":1"}));
}

// Four files with 150 uses each would give 600 results. Each file is cut at 100 and the whole at
// 300, so a.c, b.c and c.c fill the answer and d.c gets no place. Creating them as d, a, c, b
// shows that the result does not follow the order of the list.
TEST_F(Search, ReferencesAreCutPerFileAndInAll) {
  std::string lines;
  for (int i = 0; i < 150; ++i) lines += "use(foo);\n";
  for (const char* name : {"d.c", "a.c", "c.c", "b.c"}) file(std::string("w/") + name, lines);
  file("w/z.py", "foo()\n");
  auto found = references("foo", at("w/main.c"));
  ASSERT_EQ(found.size(), 300u);
  EXPECT_EQ(found[0].path, at("w/a.c"));
  EXPECT_EQ(found[99].line, 100);
  EXPECT_EQ(found[100].path, at("w/b.c"));
  EXPECT_EQ(found[100].line, 1);
  EXPECT_EQ(found[299].path, at("w/c.c"));
  EXPECT_EQ(found[0].text, "use(foo);");
  // From Python only the Python use.
  EXPECT_EQ(places(references("foo", at("w/main.py"))), std::vector<std::string>{at("w/z.py") + ":1"});
}

// The six files with i at 0, 50 and so on to 250 give two references each and the other 294 give
// one, 306 in all. That is just over the cut at 300, so different numbers of workers must agree on
// what is dropped as well as on the order.
TEST_F(Search, ManyFilesGiveTheSameAnswerWithOneWorkerOrMany) {
  for (int i = 0; i < 300; ++i) {
    file("w/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".go",
         i % 50 == 0 ? "func Handle() {}\nHandle()\n" : "var x = Handle\n");
  }
  const std::string near = at("w/d0/main.go");
  ContentSearch::Cancellation cancellation;
  auto one = DefinitionSearch::references(paths, "Handle", near, cancellation, {.workers = 1});
  auto many = DefinitionSearch::references(paths, "Handle", near, cancellation, {.workers = 8});
  EXPECT_EQ(one, many);
  EXPECT_EQ(one.size(), 300u);
  auto definitions = DefinitionSearch::run(paths, "Handle", near, cancellation, {.workers = 1});
  EXPECT_EQ(definitions, DefinitionSearch::run(paths, "Handle", near, cancellation, {.workers = 8}));
  EXPECT_EQ(definitions.size(), 6u);
  EXPECT_EQ(definitions[0].path, at("w/d0/f0.go"));
}

// A file cut short and rewritten while it is being read is read as far as it
// goes: a mapped file would fault here.
TEST_F(Search, FilesTruncatedWhileReadAreSafe) {
  // Two lines take 24 bytes, so 3 MiB holds 131072 matching lines, and a long read is more likely
  // to meet the writer.
  std::string content;
  while (content.size() < 3 * 1024 * 1024) content += "x = 1\nfunction foo() {}\n";
  const std::string path = file("w/changing.js", content);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      ::truncate(path.c_str(), 0);
      std::ofstream(path, std::ios::trunc) << content;
    }
  });
  // These checks are EXPECT because an early return through ASSERT would destroy a thread that is
  // still joinable, which terminates the program. The count has only an upper bound, since a read
  // that meets the emptied file may find nothing.
  for (int i = 0; i < 30; ++i) {
    auto found = references("foo", path);
    EXPECT_LE(found.size(), DefinitionSearch::referenceMatchesPerFile);
    for (const auto& l : found) EXPECT_EQ(l.text, "function foo() {}");
  }
  // Must come before the join, or the writer would loop forever and the join would never return.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace definition_search_test
}  // namespace vesk
