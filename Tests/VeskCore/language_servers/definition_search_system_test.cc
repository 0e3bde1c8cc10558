// Definition search over /usr/include, its whole-word uses compared with
// what `rg -w` finds in the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "VeskCore/language_servers/definition_search.h"
#include "VeskCore/language_servers/symbol_matches.h"
#include "support/program_run.h"

namespace vesk {
namespace definition_search_system_test {
namespace {

namespace fs = std::filesystem;

// Lists the regular files once and shares the list between the tests, since the walk is long.
// Symbolic links are left out because ripgrep does not follow them by default either, and a linked
// header would otherwise be searched twice.
const std::vector<std::string>& includeFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it("/usr/include", fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      if (it->is_regular_file(error) && !it->is_symlink(error)) found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }();
  return files;
}

// "path:line" of every line of /usr/include where rg finds the word.
std::set<std::string> rgLines(const std::string& word) {
  test::ProgramOptions options;
  options.timeout = std::chrono::milliseconds(120000);
  // The flags make ripgrep cover the same ground: --no-ignore and --hidden stop it from skipping
  // files that the walk lists, -F takes the word literally, and -- keeps it from being read as an
  // option. With -o several hits on one line print several rows, which the set folds into one.
  auto result = test::runProgram("/usr/bin/rg",
                                 {"-w", "-n", "--no-ignore", "--hidden", "--no-heading", "--with-filename", "-o", "-F",
                                  "--", word, "/usr/include"},
                                 options);
  std::set<std::string> lines;
  std::size_t start = 0;
  while (start < result.out.size()) {
    std::size_t end = result.out.find('\n', start);
    std::string line = result.out.substr(start, end - start);
    // path:line:match; the path has no colon here.
    std::size_t first = line.find(':');
    std::size_t second = line.find(':', first + 1);
    // Cutting at the second colon turns "path:28:EINVAL" into "path:28", the form the test builds
    // from its own locations.
    lines.insert(line.substr(0, second));
    start = end == std::string::npos ? result.out.size() : end + 1;
  }
  return lines;
}

class UsesInUsrInclude : public ::testing::TestWithParam<const char*> {};

TEST_P(UsesInUsrInclude, MatchRipgrep) {
  ASSERT_TRUE(fs::exists("/usr/bin/rg")) << "scripts/bootstrap installs ripgrep";
  // Guards against an almost empty include directory, where agreement would prove little.
  ASSERT_GT(includeFiles().size(), 1000u);
  const std::string symbol = GetParam();
  ContentSearch::Cancellation cancellation;
  // A file of no family found there: every use counts.
  auto found = DefinitionSearch::references(includeFiles(), symbol, "/nowhere/x.unknown-kind", cancellation);
  std::set<std::string> ours;
  for (const auto& l : found) ours.insert(l.path + ":" + std::to_string(l.line));
  EXPECT_EQ(ours.size(), found.size()) << "one location a line";
  std::set<std::string> peer = rgLines(symbol);
  // Two empty sets would be equal as well, so ripgrep must have found something.
  ASSERT_FALSE(peer.empty());
  // The search stops at its maximum number of references. A word with that many uses could differ
  // from ripgrep through the cut alone, so words listed below must stay under it.
  ASSERT_LT(peer.size(), DefinitionSearch::maximumReferences);
  EXPECT_EQ(ours, peer);
}

// The words double as test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(LanguageServers, UsesInUsrInclude,
                         ::testing::Values("EINVAL", "pthread_mutex_lock", "PTHREAD_MUTEX_INITIALIZER", "SIGSEGV",
                                           "O_NOFOLLOW", "strtok_r", "EPOLLIN"),
                         [](const auto& p) { return std::string(p.param); });

// Over every whole-word line of /usr/include: the quick scanner gives the
// content search's matches, and the quick byte tests keep the grades.
TEST(DefinitionsInUsrInclude, QuickPathsAgreeWithTheSlowOnes) {
  const std::vector<std::string> symbols = {"size_t", "EINVAL", "pthread_mutex_lock", "__THROW", "uint32_t"};
  std::vector<std::optional<DefinitionSearch::Patterns>> patterns;
  std::vector<std::unique_ptr<DefinitionSearch::Patterns::Scorer>> quick, full;
  for (const auto& symbol : symbols) {
    patterns.push_back(DefinitionSearch::Patterns::make(symbol));
    ASSERT_TRUE(patterns.back());
  }
  // The scorers are built in a second loop, once the vector of patterns has stopped growing and
  // its elements no longer move. Each pattern gets two: one with the quick byte tests and one,
  // through the false, without them.
  for (const auto& p : patterns) {
    quick.push_back(std::make_unique<DefinitionSearch::Patterns::Scorer>(*p));
    full.push_back(std::make_unique<DefinitionSearch::Patterns::Scorer>(*p, false));
  }
  std::vector<std::size_t> lines(symbols.size());
  for (const auto& path : includeFiles()) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > DefinitionSearch::maximumFileBytes) continue;
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      const std::string& symbol = symbols[k];
      auto fast = SymbolMatches::exactLines(bytes, path, symbol, DefinitionSearch::definitionMatchesPerFile);
      // When the plain containment test says the symbol is absent, the scanner must agree, and the
      // slower search is not run for that file.
      if (!SymbolMatches::holds(bytes, symbol)) {
        ASSERT_TRUE(fast.empty()) << path;
        continue;
      }
      auto slow = ContentSearch::matches(bytes, path, symbol, DefinitionSearch::definitionMatchesPerFile);
      // The content search may also return lines that lack the symbol in its exact spelling. They
      // are dropped first, because the quick scanner looks for the exact bytes.
      std::erase_if(slow, [&](const ContentMatch& m) { return m.text.find(symbol) == std::string::npos; });
      ASSERT_EQ(fast, slow) << path << " " << symbol;
      for (const auto& m : fast) {
        // Grades are compared for whole-word hits only; a symbol inside a longer name has no grade
        // to compare here.
        if (!DefinitionSearch::isWhole(m, symbol)) continue;
        std::string_view text = DefinitionSearch::trimmedOfBlanks(m.text);
        ASSERT_EQ(quick[k]->score(text, m.column), full[k]->score(text, m.column)) << m.id() << " " << text;
        ++lines[k];
      }
    }
  }
  // Shows that grades were compared for each symbol, so the loops above did not pass by finding
  // nothing.
  for (std::size_t k = 0; k < symbols.size(); ++k) EXPECT_GT(lines[k], 5u) << symbols[k];
}

TEST(DefinitionsInUsrInclude, TheDefineComesFirst) {
  ContentSearch::Cancellation cancellation;
  // The path after the symbol is the file the search starts from. For a macro, each location
  // returned must be a define, and the kernel's errno-base.h must be among them although the
  // search starts in another header.
  auto found = DefinitionSearch::run(includeFiles(), "EINVAL", "/usr/include/errno.h", cancellation);
  ASSERT_FALSE(found.empty());
  EXPECT_LE(found.size(), DefinitionSearch::maximumDefinitions);
  bool sawDefine = false;
  for (const auto& l : found) {
    EXPECT_TRUE(l.text.find("define") != std::string::npos) << l.id() << " " << l.text;
    sawDefine = sawDefine || l.path.ends_with("asm-generic/errno-base.h");
  }
  EXPECT_TRUE(sawDefine);

  // Here the starting header holds the declaration itself, so it must rank first. The name
  // followed by a blank and a parenthesis tells the declaration from a mere mention of the
  // function.
  found = DefinitionSearch::run(includeFiles(), "pthread_mutex_lock", "/usr/include/pthread.h", cancellation);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].path, "/usr/include/pthread.h");
  EXPECT_NE(found[0].text.find("pthread_mutex_lock ("), std::string::npos) << found[0].text;
}

}  // namespace
}  // namespace definition_search_system_test
}  // namespace vesk
