/*
 * Reads commits and their changed files by running git and parsing what it prints. The calls that
 * take folders first relate each one to a repository's top folder, with links resolved so that
 * both paths compare. Ids pass GitOutput::isSafeRevision before they reach a command line, and a
 * refused id ends the call with an empty result before any git run.
 */
#include "VeskCore/git/commit_history.h"

#include <algorithm>
#include <unordered_set>

#include "VeskCore/core/natural_order.h"
#include "VeskCore/git/git_output.h"
#include "VeskCore/git/git_queries.h"
#include "VeskCore/git/git_runner.h"
#include "VeskCore/git/history_parsers.h"

namespace vesk {

namespace {

// True only strictly below folder, which comes without a trailing slash. The slash test keeps
// siblings apart: /r/app2 starts with /r/app, but has '2' where the slash must be. The size test
// comes first so that the index is in range.
bool isUnder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::optional<CommitSummary> firstCommit(const std::vector<std::string>& arguments, const std::string& root,
                                         const Git::QueryOptions& options) {
  auto output = Git::text(arguments, root, options);
  if (!output) return std::nullopt;
  auto commits = CommitLogParser::parse(*output, root);
  if (commits.empty()) return std::nullopt;
  return std::move(commits.front());
}

}  // namespace

std::vector<CommitSummary> Git::recentCommits(const std::vector<std::string>& folders, std::int64_t limit,
                                              const QueryOptions& options) {
  // Git takes a negative -n as no limit, and the cast in the final cut would turn it into a huge
  // size.
  if (limit <= 0) return {};
  // Each repository once, with the folders below its top that limit it.
  struct Repository {
    std::string root;
    std::vector<std::string> paths;
    bool whole = false;
  };
  std::vector<Repository> repositories;
  for (const std::string& folder : folders) {
    auto root = topFolder(folder, options);
    if (!root) continue;
    auto repository =
        std::find_if(repositories.begin(), repositories.end(), [&](const Repository& r) { return r.root == *root; });
    if (repository == repositories.end()) {
      repositories.push_back(Repository{*root, {}, false});
      // push_back may move the elements, so the iterator is taken anew.
      repository = std::prev(repositories.end());
    }
    const std::string resolvedRoot = real(*root), resolvedFolder = real(folder);
    if (isUnder(resolvedFolder, resolvedRoot)) {
      // Relative to the top, where git log runs: root /r and folder /r/app give "app".
      repository->paths.push_back(resolvedFolder.substr(resolvedRoot.size() + 1));
    } else {
      // One folder at the top outweighs the narrower ones: the paths are then not passed, and log
      // covers the whole repository.
      repository->whole = true;
    }
  }

  std::vector<CommitSummary> commits;
  for (const Repository& repository : repositories) {
    // Each repository is asked for the full limit, as the newest commits may all come from one of
    // them.
    std::vector<std::string> arguments{
        "log", "-n", std::to_string(limit), "-z", std::string(CommitLogParser::logFormat), GitOutput::endOfOptions,
        "--"};
    if (!repository.whole) {
      for (const std::string& path : repository.paths) arguments.push_back(GitOutput::literalPath(path));
    }
    auto output = text(arguments, repository.root, options);
    if (!output) continue;
    auto found = CommitLogParser::parse(*output, repository.root);
    commits.insert(commits.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // A single repository keeps git's own order. With several, a limit of 20 can bring 40 commits
  // from two repositories, which are sorted by date and cut to 20; equal dates stay in the order
  // gathered.
  if (repositories.size() >= 2) {
    std::stable_sort(commits.begin(), commits.end(),
                     [](const CommitSummary& a, const CommitSummary& b) { return a.date > b.date; });
    if (static_cast<std::int64_t>(commits.size()) > limit) commits.resize(static_cast<std::size_t>(limit));
  }
  return commits;
}

std::optional<CommitSummary> Git::findCommit(const std::string& id, const std::vector<std::string>& folders,
                                             const QueryOptions& options) {
  if (!GitOutput::isSafeRevision(id)) return std::nullopt;
  for (const std::string& folder : folders) {
    auto root = topFolder(folder, options);
    if (!root) continue;
    // The ^{commit} suffix follows an annotated tag to its commit and rejects a tree or blob. A
    // failure here or in the log below moves on to the next folder's repository.
    auto resolved =
        line({"rev-parse", "--verify", "--quiet", GitOutput::endOfOptions, id + "^{commit}"}, *root, options);
    if (!resolved || resolved->starts_with("-")) continue;
    if (auto commit = firstCommit(
            {"log", "-1", "-z", std::string(CommitLogParser::logFormat), GitOutput::endOfOptions, *resolved, "--"},
            *root, options)) {
      return commit;
    }
  }
  return std::nullopt;
}

std::optional<CommitSummary> Git::commitSummary(const std::string& oid, const std::string& root,
                                                const QueryOptions& options) {
  if (!GitOutput::isSafeRevision(oid)) return std::nullopt;
  return firstCommit({"log", "-1", "-z", std::string(CommitLogParser::logFormat), GitOutput::endOfOptions, oid, "--"},
                     root, options);
}

std::optional<std::string> Git::resolveCommit(const std::string& id, const std::string& root,
                                              const QueryOptions& options) {
  if (!GitOutput::isSafeRevision(id)) return std::nullopt;
  return line({"rev-parse", "--verify", "--quiet", GitOutput::endOfOptions, id + "^{commit}"}, root, options);
}

std::vector<ChangedFile> Git::commitChanges(const std::string& oid, const std::string& root,
                                            const std::vector<std::string>& folders, const QueryOptions& options) {
  if (!GitOutput::isSafeRevision(oid)) return {};
  auto parent = parentForDiff(oid, root, options);
  // The diff needs two sides, so without a parent to compare with the result is empty.
  if (!parent) return {};
  const std::string resolvedRoot = real(root);
  std::vector<ChangedFile> files;
  std::unordered_set<std::string> paths;  // root, NUL, relative
  for (const std::string& folder : folders) {
    const std::string resolvedFolder = real(folder);
    // A folder outside this repository cannot hold the commit's files and is passed over.
    if (resolvedFolder != resolvedRoot && !isUnder(resolvedFolder, resolvedRoot)) continue;
    auto changed = namesChanged({*parent, oid}, folder, root, options);
    // One failed diff empties the whole result, so a partial list is not returned as the commit's
    // full one.
    if (!changed) return {};
    for (ChangedFile& file : *changed) {
      // One file once, also when two folders reach it under different names (a link).
      if (paths.insert(file.root + '\0' + file.relative).second) files.push_back(std::move(file));
    }
  }
  // Sorted after all folders are gathered, so the order holds across them and not just within
  // each.
  NaturalOrder::stableSort(files, &ChangedFile::relative);
  return files;
}

}  // namespace vesk
