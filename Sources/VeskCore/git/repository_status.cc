/*
 * Gathers a snapshot of a repository from several git runs, made one after another. The top folder
 * and the status output are required, and without either there is no answer; the remote and the
 * git folders come from later queries whose failure only leaves those fields emptier. The status
 * text is parsed line by line into the object, and its branch name then decides which configured
 * remote is looked up. For several folders the same work runs per folder, and repeated roots are
 * dropped afterwards.
 */
#include "VeskCore/git/repository_status.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "VeskCore/core/l10n.h"
#include "VeskCore/git/git_output.h"
#include "VeskCore/git/git_queries.h"
#include "VeskCore/git/git_runner.h"

namespace vesk {

namespace {

// Runs of spaces give no empty words. The views point into the caller's text and are valid only as
// long as it is.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    std::size_t end = line.find(' ');
    if (end != 0) out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return out;
}

// "+3" or "-1" without its sign; 0 when the rest is no decimal number.
std::int64_t count(std::string_view word) {
  if (word.empty()) return 0;
  word.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be digits: "+" alone, "+3x" and a number too large for 64 bits all give 0.
  if (word.empty() || error != std::errc() || end != word.data() + word.size()) return 0;
  return value;
}

// The lines of a query's output, empty ones dropped; none when git failed.
std::vector<std::string> lines(const std::vector<std::string>& arguments, const std::string& root,
                               const Git::QueryOptions& options) {
  std::vector<std::string> out;
  auto output = Git::text(arguments, root, options);
  if (!output) return out;
  std::string_view rest = *output;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    if (end != 0) out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::string RepositoryStatus::name() const {
  // "/work/app" gives "app"; a root without a slash is its own name.
  std::size_t slash = root.rfind('/');
  return slash == std::string::npos ? root : root.substr(slash + 1);
}

std::string RepositoryStatus::head() const { return root + "@" + shortOID.value_or(""); }

std::string RepositoryStatus::title() const {
  if (branch) return *branch;
  if (shortOID) return *shortOID;
  return std::string(noCommits);
}

std::string RepositoryStatus::displayTitle() const {
  if (branch) return *branch;
  if (shortOID) return *shortOID;
  return L10n::display(noCommits);
}

std::vector<std::string> RepositoryStatus::pushArguments() const {
  if (upstream) return {"push"};
  // "-u" records the upstream, so that a later status finds one and the plain "push" applies.
  // "HEAD" pushes the current branch under its own name.
  return {"push", "-u", remote.value_or("origin"), "HEAD"};
}

void RepositoryStatus::read(std::string_view statusOutput) {
  std::string_view rest = statusOutput;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a line feed; npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) continue;
    // With --branch, headers start with "# "; any other line is a changed, unmerged or untracked
    // entry. The flag is only raised here, never lowered, so a clean result needs an object that
    // starts clean.
    if (!line.starts_with("# ")) {
      isDirty = true;
      continue;
    }
    auto header = words(line);
    if (header.size() < 3) continue;
    if (header[1] == "branch.oid") {
      if (header[2] == "(initial)") {
        shortOID.reset();
      } else {
        shortOID = std::string(header[2].substr(0, 7));
      }
    } else if (header[1] == "branch.head") {
      if (header[2] == "(detached)") {
        branch.reset();
      } else {
        branch = std::string(header[2]);
      }
    } else if (header[1] == "branch.upstream") {
      upstream = std::string(header[2]);
    } else if (header[1] == "branch.ab" && header.size() >= 4) {
      // "# branch.ab +2 -1" splits into four words and gives ahead 2, behind 1; both are stored
      // without sign. Git leaves this header out when it has no upstream commit to compare with,
      // and the counts then keep their values.
      ahead = count(header[2]);
      behind = count(header[3]);
    }
  }
}

std::optional<std::string> RepositoryStatus::chooseRemote(const std::optional<std::string>& tracked,
                                                          const std::vector<std::string>& all) {
  // Git writes "." as the remote of a branch that tracks another local branch, which names nothing
  // to push to.
  if (tracked && *tracked != ".") return tracked;
  if (std::find(all.begin(), all.end(), "origin") != all.end()) return std::string("origin");
  if (!all.empty()) return all.front();
  return std::nullopt;
}

std::optional<RepositoryStatus> Git::repositoryStatus(const std::string& folder, const QueryOptions& options) {
  auto root = topFolder(folder, options);
  if (!root) return std::nullopt;
  auto output = text({"status", "--porcelain=v2", "--branch", "--untracked-files=normal"}, *root, options);
  if (!output) return std::nullopt;
  RepositoryStatus status(*root);
  status.read(*output);

  std::optional<std::string> tracked;
  if (status.branch) {
    // Git fails when the key is unset, which gives no lines and leaves the choice to the list of
    // remotes.
    auto remoteLines = lines({"config", "--get", "branch." + *status.branch + ".remote"}, *root, options);
    if (!remoteLines.empty()) tracked = remoteLines.front();
  }
  status.remote = RepositoryStatus::chooseRemote(tracked, lines({"remote"}, *root, options));

  // One folder per run: git ends each with one line feed, and a folder's name may hold line feeds.
  std::vector<std::string> directories;
  for (const std::vector<std::string>& asked :
       {std::vector<std::string>{"rev-parse", "--absolute-git-dir"},
        std::vector<std::string>{"rev-parse", "--path-format=absolute", "--git-common-dir"}}) {
    auto answer = text(asked, *root, options);
    if (!answer) continue;
    const std::string_view named = GitOutput::oneLine(*answer);
    if (!named.empty()) directories.emplace_back(named);
  }
  // In a linked worktree the two folders differ; in the main one they are the same and collapse to
  // one entry. Sorting puts equal paths side by side, as unique needs, and gives snapshots a fixed
  // order to compare.
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  status.gitDirectories = std::move(directories);
  return status;
}

std::vector<RepositoryStatus> Git::repositoriesAcross(const std::vector<std::string>& folders,
                                                      const QueryOptions& options) {
  std::vector<RepositoryStatus> answer;
  std::unordered_set<std::string> roots;
  for (const std::string& folder : folders) {
    auto status = repositoryStatus(folder, options);
    // insert reports true only for a root not met before, so "/w/app/src" and "/w/app/docs" give
    // one entry for "/w/app". The git runs for the second folder are still made.
    if (status && roots.insert(status->root).second) answer.push_back(std::move(*status));
  }
  return answer;
}

}  // namespace vesk
