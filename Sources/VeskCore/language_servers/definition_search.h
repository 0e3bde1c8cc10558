// Going to a definition and finding references without a language server: the
// given files are searched in parallel for whole-word uses of a symbol; for
// definitions each line is graded by how much it looks like a declaration,
// and files of the language family of the file the person is in come first.
// Both searches block the calling thread until every file is handled; any
// thread may call them.
#pragma once

#include <unicode/regex.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeskCore/text/content_search.h"

namespace vesk {

// One place found.
struct SymbolLocation {
  std::string path;
  std::int64_t line = 0;    // from 1
  std::int64_t column = 0;  // characters from the line start, from 1
  std::string text;         // the line excerpt, trimmed of blanks (not line breaks)

  // path:line:column
  std::string id() const;
  bool operator==(const SymbolLocation&) const = default;
};

namespace DefinitionSearch {

inline constexpr std::int64_t definitionMatchesPerFile = 400;
inline constexpr std::int64_t referenceMatchesPerFile = 100;
inline constexpr std::size_t maximumDefinitions = 50;
inline constexpr std::size_t maximumReferences = 300;
inline constexpr std::size_t pathsPerWorker = 64;
// Larger files are skipped; a file of exactly this size is read.
inline constexpr std::size_t maximumFileBytes = 4194304;

// The seven expressions that grade a line for one symbol, compiled once per
// search and shared read-only by the workers.
class Patterns {
 public:
  // Nothing when an expression does not compile.
  static std::optional<Patterns> make(std::string_view symbol);

  // One worker's matchers over the shared patterns.
  class Scorer {
   public:
    // With `quickChecks`, an expression runs only on a line that has what
    // it cannot match without (a keyword, the symbol where it must stand);
    // the grades are the same either way.
    explicit Scorer(const Patterns& patterns, bool quickChecks = true);
    ~Scorer();
    Scorer(const Scorer&) = delete;
    Scorer& operator=(const Scorer&) = delete;

    // The grade of a trimmed line excerpt in which the symbol stands at
    // `column` (from 1): 0 for comments and other uses, 1 for an extension,
    // 2 for an attribute or indented assignment, 4 for a binding, method,
    // C-like function or assignment at the line start, 5 for a declaration.
    int score(std::string_view text, std::int64_t column);

   private:
    std::array<std::unique_ptr<icu::RegexMatcher>, 7> matchers_;
    std::string symbol_;
    bool quickChecks_;
  };

  // score() through a Scorer of its own.
  int score(std::string_view text, std::int64_t column) const;

 private:
  Patterns() = default;
  // declaration, binding, cLike, method, assignment, attribute, addition
  std::array<std::shared_ptr<const icu::RegexPattern>, 7> patterns_;
  std::string symbol_;
};

// Whether the symbol's bytes stand somewhere in the match's excerpt with no
// ASCII letter, digit, "$", "_" or non-ASCII byte right before or after them.
bool isWhole(const ContentMatch& match, std::string_view symbol);

// The text without spaces, tabs and other Unicode space separators at its ends.
std::string_view trimmedOfBlanks(std::string_view text);

// The lines of one file's bytes that grade above 0, with their grades, in file order.
std::vector<std::pair<SymbolLocation, int>> candidates(std::string_view data, std::string_view path,
                                                       std::string_view symbol, Patterns::Scorer& scorer);

// The family of a file's language (its family, else its id), else its lower-cased extension.
std::string family(std::string_view path);

// The best-graded items only, those of near's family when there are any,
// then near's file, near's folder, shorter paths, lower lines first.
std::vector<SymbolLocation> ranked(std::vector<std::pair<SymbolLocation, int>> items, std::string_view near);

struct Options {
  unsigned workers = 0;  // 0: one per processor this process may run on
};

// The likely definitions of the symbol in the files, best first, at most 50.
// A cancelled search ranks what it collected until the workers noticed.
std::vector<SymbolLocation> run(const std::vector<std::string>& paths, std::string_view symbol, std::string_view near,
                                ContentSearch::Cancellation& cancellation, const Options& options = {});

// Every whole-word use of the symbol, those of near's family when there are
// any, by path and line, at most 300 (at most 100 from one file).
std::vector<SymbolLocation> references(const std::vector<std::string>& paths, std::string_view symbol,
                                       std::string_view near, ContentSearch::Cancellation& cancellation,
                                       const Options& options = {});

// What one worker does with one file's bytes and path.
using Body = std::function<void(std::string_view bytes, const std::string& path)>;

// Calls a body for each regular file of at most maximumFileBytes among paths
// (links, folders, unreadable and larger files are skipped), in chunks of 64
// run in parallel; each worker thread makes its own body with `perWorker`. A
// chunk stops when the search is cancelled. Files are read with pread into
// each worker's own buffer, never mapped, so a file cut short while read
// gives fewer bytes, never a fault.
void forEachFile(const std::vector<std::string>& paths, ContentSearch::Cancellation& cancellation,
                 const std::function<Body()>& perWorker, const Options& options = {});

}  // namespace DefinitionSearch

}  // namespace vesk
