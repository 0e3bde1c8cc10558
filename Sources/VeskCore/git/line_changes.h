// The marks in an editor's gutter: which lines of a working file are new or
// changed against the last commit and where lines were removed, read from a
// zero-context diff. Parsing is stateless; Git::lineChanges blocks its caller
// for one git run (20 s by default). Any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "VeskCore/core/text_units.h"
#include "VeskCore/git/git_queries.h"

namespace vesk {

struct LineChanges {
  enum class Kind { added, modified };

  std::map<LineNumber, Kind> lines{};  // new or changed lines of the working file
  std::set<LineNumber> deletions{};    // for each removal, the line that now follows it
  std::vector<LineNumber> starts{};    // the first marked line of every change, in diff order

  bool isEmpty() const { return lines.empty() && deletions.empty(); }
  bool operator==(const LineChanges&) const = default;

  // The marks of a zero-context unified diff: only lines beginning "@@ " are
  // read; a header whose ranges do not read is skipped. A header that claims
  // more lines than the whole text has bytes (each marked line needs at
  // least two), or whose range passes the largest line number, is skipped
  // too, so a hostile text cannot make the marks outgrow it.
  static LineChanges parse(std::string_view text);
};

namespace Git {

// The marks of the file at `relative` in the repository at `root`: its
// working copy, staged or not, against HEAD. Empty when git gives nothing
// (an untracked file, no commit yet, no repository) and when the diff is
// larger than largestDiffOutput; why, when git couldn't answer (it failed,
// ran out of time or was refused), which is never "no changes".
tl::expected<LineChanges, Unanswered> lineChanges(const std::string& relative, const std::string& root,
                                                  const QueryOptions& options = {});

}  // namespace Git

}  // namespace vesk
