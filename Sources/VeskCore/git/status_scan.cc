#include "VeskCore/git/status_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "VeskCore/core/natural_order.h"
#include "VeskCore/core/remote_servers.h"
#include "VeskCore/git/git_output.h"
#include "VeskCore/git/git_queries.h"
#include "VeskCore/git/git_runner.h"

namespace vesk {

ChangeStatus GitStatusParser::status(char x, char y) {
  if (x == '?') return ChangeStatus::untracked;
  if (x == 'U' || y == 'U') return ChangeStatus::conflicted;
  if ((x == 'A' && y == 'A') || (x == 'D' && y == 'D')) return ChangeStatus::conflicted;
  if (x == 'R' || y == 'R') return ChangeStatus::renamed;
  if (x == 'D' || y == 'D') return ChangeStatus::deleted;
  if (x == 'A') return ChangeStatus::added;
  return ChangeStatus::modified;
}

std::vector<ChangedFile> GitStatusParser::parse(std::string_view output, const std::string& root) {
  std::vector<ChangedFile> files;
  // One record a file at most, and a file's record at least five bytes: the
  // list is made once, never moved as it grows, and junk reserves no more
  // than a listing of its size would fill.
  const auto ends = static_cast<std::size_t>(std::count(output.begin(), output.end(), '\0'));
  files.reserve(std::min(ends, output.size() / 5));
  GitOutput::Records records(output);
  while (auto record = records.next()) {
    if (record->size() <= 3) continue;
    const char x = (*record)[0], y = (*record)[1];
    ChangedFile file;
    file.relative.assign(record->substr(3));
    file.path.reserve(root.size() + 1 + file.relative.size());
    file.path.append(root).push_back('/');
    file.path.append(file.relative);
    file.root = root;
    file.status = status(x, y);
    if (x == 'R' || y == 'R' || x == 'C' || y == 'C') {
      if (auto old = records.next()) file.oldRelative.emplace(*old);
    }
    files.push_back(std::move(file));
  }
  return files;
}

namespace {

// The repository top of `folder`, found within the scan's time limit; a
// lookup git couldn't answer is told apart from a folder outside a repository.
struct RootLookup {
  std::optional<std::string> root;
  std::optional<Git::Unanswered> unanswered;
};

RootLookup lookUpRoot(const std::string& folder, const Git::ScanOptions& options) {
  auto root = Git::rootOf(folder, Git::QueryOptions{std::min(options.timeout, 20.0), options.servers});
  if (!root) return {std::nullopt, root.error()};
  return {*root, std::nullopt};
}

// A scan that says git couldn't answer, and why.
ChangesScan unansweredScan(const Git::Unanswered& why) {
  ChangesScan scan;
  scan.timedOut = why.why == Git::Unanswered::Why::timedOut;
  scan.unanswered = why;
  return scan;
}

bool hasGitEntry(const std::string& folder) {
  struct stat st {};
  return ::lstat((folder + "/.git").c_str(), &st) == 0;
}

}  // namespace

ChangesScan Git::scanChanges(const std::string& given, const ScanOptions& options) {
  const std::string folder = namedFolder(given);
  ChangesScan scan;
  // Each file is one record, a rename or copy two; two more let a cut tell itself apart.
  const std::int64_t limit =
      std::clamp<std::int64_t>(options.limit, 0, (std::numeric_limits<std::int64_t>::max() - 2) / 2);
  RunOptions run = RunOptions::query(options.timeout, options.servers);
  run.records = 2 * limit + 2;
  // Only the folder's own subtree; at the top that is everything, and git
  // walks faster without a path to match.
  auto listChanges = [&](bool atTop) {
    std::vector<std::string> arguments{"status", "--porcelain=v1", "-z", "--untracked-files=all"};
    if (!atTop) arguments.insert(arguments.end(), {"--", "."});
    return asked(arguments, folder, run);
  };

  const std::string resolved = real(folder);
  RootLookup root;
  std::optional<Ran> status;
  if (!(options.servers && options.servers->inMirror(folder))) {
    // A local run tells the work tree git found for the folder, so the
    // listing itself answers where the top is. A folder with a ".git" is
    // most likely the top, listed whole.
    const bool likelyTop = hasGitEntry(folder);
    status = listChanges(likelyTop);
    // A ".git" that git did not take for a repository: the top is further up.
    if (status && likelyTop && status->workTree && real(*status->workTree) != resolved) status = listChanges(false);
    if (status && status->workTree) {
      root.root = *status->workTree;
    } else if (status && !status->noRepository && !status->failure()) {
      root = lookUpRoot(folder, options);
    }
  } else {
    root = lookUpRoot(folder, options);
    if (root.root) status = listChanges(real(*root.root) == resolved);
  }
  if (root.unanswered) return unansweredScan(*root.unanswered);
  if (!status || status->noRepository) return scan;
  // A status that failed (a missing commit, a submodule's own failure, a
  // repository git can't open) tells nothing of the changes: never an
  // empty list.
  if (auto failure = status->failure()) return unansweredScan(*failure);
  if (!root.root) return scan;

  std::string_view output = status->output;
  if (status->limited) {
    // A record cut in the middle is dropped.
    std::size_t lastNul = output.rfind('\0');
    if (lastNul != std::string_view::npos) output = output.substr(0, lastNul + 1);
  }
  scan.files = GitStatusParser::parse(output, *root.root);
  // A listing that names a path git itself refuses names no file of this
  // repository: the whole answer is refused.
  if (auto refused = refusedPathIn(scan.files)) {
    return unansweredScan(Unanswered{Unanswered::Why::listedPath, *refused});
  }
  scan.limited = status->limited;
  if (static_cast<std::int64_t>(scan.files.size()) > limit) {
    scan.files.resize(static_cast<std::size_t>(limit));
    scan.limited = true;
  }

  // Files show under the folder as the caller named it (a link, say), not as resolved.
  if (resolved != folder) {
    for (ChangedFile& file : scan.files) {
      if (file.path.size() > resolved.size() && file.path.starts_with(resolved) && file.path[resolved.size()] == '/') {
        file.path = folder + file.path.substr(resolved.size());
      }
    }
  }
  return scan;
}

std::vector<ChangedFile> Git::changes(const std::string& folder, const RemoteServers* servers) {
  return scanChanges(folder, ScanOptions{changesLimit, 20, servers}).files;
}

ChangesScan Git::scanChangesAcross(const std::vector<std::string>& folders, const ScanOptions& options) {
  ChangesScan answer;
  std::unordered_set<std::string> seen;
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(options.limit, 0));
  for (const std::string& folder : folders) {
    ChangesScan scan = scanChanges(folder, options);
    if (scan.unanswered) return scan;
    if (scan.limited) answer.limited = true;
    NaturalOrder::stableSort(scan.files, &ChangedFile::relative);
    for (ChangedFile& file : scan.files) {
      // One file once, also when two folders reach it under different names
      // (a link); its working side, untracked, apart from its staged side.
      std::string key = file.root + '\0' + file.relative;
      if (file.status == ChangeStatus::untracked) key += std::string_view("\0?", 2);
      if (!seen.insert(std::move(key)).second) continue;
      if (answer.files.size() >= limit) {
        answer.limited = true;
        break;
      }
      answer.files.push_back(std::move(file));
    }
  }
  return answer;
}

std::vector<ChangedFile> Git::changesAcross(const std::vector<std::string>& folders, const RemoteServers* servers) {
  return scanChangesAcross(folders, ScanOptions{changesLimit, 20, servers}).files;
}

}  // namespace vesk
