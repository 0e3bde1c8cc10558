#include "VeskCore/git/other_work.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "VeskCore/core/agent_input.h"
#include "VeskCore/core/natural_order.h"
#include "VeskCore/core/remote_servers.h"
#include "VeskCore/git/branch_base.h"
#include "VeskCore/git/git_output.h"
#include "VeskCore/git/git_runner.h"
#include "VeskCore/git/shown_text.h"

namespace vesk {

namespace {

// A branch without a worktree whose last commit is this old is left alone.
constexpr auto staleAfter = std::chrono::seconds(2'592'000);
// The most history of unmerged commits read in one run (about 100,000 commits).
constexpr std::int64_t largestHistory = 8'388'608;
// How many git runs go at once.
constexpr std::size_t runsAtOnce = 8;

// Runs the tasks, up to `width` at once (the caller's thread among them), and
// returns when all are done.
void runTogether(const std::vector<std::function<void()>>& tasks, std::size_t width = runsAtOnce) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < tasks.size(); i = next++) tasks[i]();
  };
  std::vector<std::thread> helpers;
  const std::size_t count = std::min(width, tasks.size());
  for (std::size_t i = 1; i < count; ++i) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
}

std::int64_t countLines(const std::optional<std::string>& text) {
  return text ? static_cast<std::int64_t>(GitOutput::lines(*text).size()) : 0;
}

std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// How long before `now` a commit date lies; in doubles, as a date read from
// a repository may be as far from now as 64 bits reach.
double secondsBetween(std::chrono::sys_seconds date, std::chrono::system_clock::time_point now) {
  return std::chrono::duration<double>(now.time_since_epoch()).count() -
         static_cast<double>(date.time_since_epoch().count());
}

// One local branch that passed the cheap skips.
struct Candidate {
  std::string branch;
  std::string tip;
  std::string subject;
  std::chrono::sys_seconds date{};
  std::optional<std::string> worktree;
};

// The commits reachable from some candidate's tip and not from the base, each
// with its parents, read in one run: a tip that is not among them is merged,
// the rest tell their commit count and merge base without a run of their own.
class UnmergedHistory {
 public:
  static std::optional<UnmergedHistory> read(const std::string& root, const std::string& base,
                                             const std::vector<Candidate>& candidates,
                                             const Git::QueryOptions& options) {
    std::vector<std::string> arguments{"rev-list", "--parents", GitOutput::endOfOptions, "^" + base};
    for (const Candidate& candidate : candidates) arguments.push_back(candidate.tip);
    arguments.push_back("--");
    Git::RunOptions run = Git::RunOptions::query(options.timeout, options.servers);
    run.outputLimit = largestHistory;
    auto result = Git::asked(arguments, root, run);
    if (!result || result->timedOut || result->status != 0) return std::nullopt;
    if (static_cast<std::int64_t>(result->output.size()) > largestHistory) return std::nullopt;
    UnmergedHistory history;
    for (std::string_view line : GitOutput::lines(result->output)) {
      std::vector<std::string> ids;
      while (!line.empty()) {
        std::size_t space = line.find(' ');
        if (space != 0) ids.emplace_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
      }
      if (ids.empty()) continue;
      std::string commit = std::move(ids.front());
      ids.erase(ids.begin());
      history.parents_.insert_or_assign(std::move(commit), std::move(ids));
    }
    return history;
  }

  bool isMerged(const std::string& tip) const { return !parents_.contains(tip); }

  // The commits only `tip` has, and the merge base when it is plain to see:
  // every common commit lies below a parent outside the unmerged commits, so
  // one such parent is the merge base and none means there is none.
  struct Reach {
    std::int64_t commits = 0;
    std::optional<std::string> from;  // nothing when git must choose between several
  };
  Reach reach(const std::string& tip) const {
    std::unordered_set<std::string_view> visited{tip};
    std::unordered_set<std::string_view> outside;
    std::vector<std::string_view> todo{tip};
    while (!todo.empty()) {
      auto found = parents_.find(std::string(todo.back()));
      todo.pop_back();
      if (found == parents_.end()) continue;
      for (const std::string& parent : found->second) {
        if (!parents_.contains(parent)) {
          outside.insert(parent);
        } else if (visited.insert(parent).second) {
          todo.push_back(parent);
        }
      }
    }
    Reach reach;
    reach.commits = static_cast<std::int64_t>(visited.size());
    if (outside.empty()) reach.from = tip;
    if (outside.size() == 1) reach.from = std::string(*outside.begin());
    return reach;
  }

 private:
  std::unordered_map<std::string, std::vector<std::string>> parents_;
};

// The git questions a repository's other work starts from, asked together.
struct Repository {
  BranchBase base;
  std::optional<std::string> current;
  std::optional<std::string> worktrees;
  std::optional<std::string> branches;
  std::optional<std::string> common;  // git's common folder, where its worktrees are listed

  static Repository read(const std::string& root, const Git::QueryOptions& options) {
    Repository repository;
    runTogether({
        [&] { repository.base = Git::branchBase(root, options); },
        [&] {
          if (auto common = Git::text({"rev-parse", "--path-format=absolute", "--git-common-dir"}, root, options)) {
            repository.common = std::string(GitOutput::oneLine(*common));
          }
        },
        [&] {
          repository.current = Git::line({"symbolic-ref", "--quiet", "--short", "HEAD"}, root, options);
        },
        [&] {
          repository.worktrees = Git::text({"worktree", "list", "--porcelain", "-z"}, root, options);
        },
        [&] {
          repository.branches = Git::text({"for-each-ref", "--sort=-committerdate",
                                           "--format=%(refname:short)%00%(objectname)%00%(committerdate:unix)%00%("
                                           "subject)",
                                           "refs/heads"},
                                          root, options);
        },
    });
    return repository;
  }
};

// Whether a worktree folder git lists is a plain absolute path: no empty,
// "." or ".." component and none git refuses.
bool isPlainFolder(std::string_view path) {
  return path.size() > 1 && path.front() == '/' && Git::isGitPath(path.substr(1));
}

// Branch to the worktree that has it checked out, a server's paths as mirror
// paths; nothing when the listing names a folder by no plain path (the
// repository is then left out). The listing comes from files in the
// repository's git folder, which name any folder: a worktree counts only
// when git, asked in it, answers this repository's own common folder, so that
// no question is asked in another of the person's repositories as if it were
// this one's worktree.
std::optional<std::unordered_map<std::string, std::string>> ownWorktrees(const Repository& repository,
                                                                         const std::string& root,
                                                                         const Git::QueryOptions& options) {
  // Only the branches looked at can have a worktree that matters: no more
  // folders are asked about than that, however many records there are.
  std::unordered_set<std::string> looked;
  std::vector<std::string_view> records;
  if (repository.branches) records = GitOutput::lines(*repository.branches);
  if (records.size() > Git::branchesLookedAt) records.resize(Git::branchesLookedAt);
  for (std::string_view record : records) looked.emplace(record.substr(0, record.find('\0')));
  std::vector<WorkLine::Worktree> entries;
  std::shared_ptr<RemoteServer> connection = options.servers ? options.servers->connection(root) : nullptr;
  for (WorkLine::Worktree& entry : WorkLine::parseWorktrees(repository.worktrees.value_or(""))) {
    if (!isPlainFolder(entry.path)) return std::nullopt;
    if (!entry.branch || !looked.contains(*entry.branch)) continue;
    if (connection) {
      connection->learn(entry.path);
      entry.path = connection->map().local(entry.path);
    }
    entries.push_back(std::move(entry));
  }
  std::unordered_map<std::string, std::string> worktreeOf;
  if (!repository.common || repository.common->empty()) return worktreeOf;
  const std::string common = Git::real(*repository.common);
  std::vector<char> owned(entries.size(), 0);
  std::vector<std::function<void()>> checks;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    checks.emplace_back([&, i] {
      auto answer = Git::text({"rev-parse", "--path-format=absolute", "--git-common-dir"}, entries[i].path, options);
      owned[i] = answer && Git::real(std::string(GitOutput::oneLine(*answer))) == common;
    });
  }
  runTogether(checks);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (owned[i]) worktreeOf.insert_or_assign(*entries[i].branch, std::move(entries[i].path));
  }
  return worktreeOf;
}

// The branches of the repository that pass the skips that need no git run,
// newest first; `base` is the base branch's short name.
std::vector<Candidate> candidates(const Repository& repository, const std::unordered_map<std::string, std::string>& worktreeOf,
                                  const std::string& base, const std::vector<std::string>& folders,
                                  std::chrono::system_clock::time_point now) {

  std::vector<Candidate> found;
  std::vector<std::string_view> records;
  if (repository.branches) records = GitOutput::lines(*repository.branches);
  if (records.size() > Git::branchesLookedAt) records.resize(Git::branchesLookedAt);
  for (std::string_view record : records) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
      std::size_t nul = record.find('\0', start);
      pieces.push_back(record.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
    if (pieces.size() < 4) continue;
    Candidate candidate{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[3]),
                        std::chrono::sys_seconds(std::chrono::seconds(decimal(pieces[2]).value_or(0))), std::nullopt};
    if (candidate.branch == repository.current || candidate.branch == base) continue;
    if (auto worktree = worktreeOf.find(candidate.branch); worktree != worktreeOf.end()) {
      // Work open in the workspace already is not other work.
      if (std::any_of(folders.begin(), folders.end(),
                      [&](const std::string& folder) { return Git::namedFolder(folder) == worktree->second; })) {
        continue;
      }
      candidate.worktree = worktree->second;
    } else if (secondsBetween(candidate.date, now) >= static_cast<double>(staleAfter.count())) {
      continue;
    }
    found.push_back(std::move(candidate));
  }
  return found;
}

// The lines of one repository, at most `room` of them, with every count filled in.
std::vector<WorkLine> linesOf(const std::string& root, const std::vector<std::string>& folders,
                              std::chrono::system_clock::time_point now, std::size_t room,
                              std::unordered_set<std::string>& seen, const Git::QueryOptions& options) {
  Repository repository = Repository::read(root, options);
  std::string base;
  if (const auto* found = std::get_if<BranchBase::Found>(&repository.base.state)) {
    base = found->name;
  } else if (const auto* isBase = std::get_if<BranchBase::IsBase>(&repository.base.state)) {
    base = isBase->name;
  } else {
    return {};
  }
  auto worktrees = ownWorktrees(repository, root, options);
  if (!worktrees) return {};
  std::vector<Candidate> all = candidates(repository, *worktrees, base, folders, now);
  if (all.empty()) return {};

  // A worktree's line is never left out for being merged, so only the first
  // `room` worktrees can be listed: their statuses are asked for while the
  // history decides which other branches are.
  std::unordered_map<std::string, std::int64_t> uncommitted;  // by worktree path
  for (const Candidate& candidate : all) {
    if (uncommitted.size() >= room) break;
    if (candidate.worktree) uncommitted.emplace(*candidate.worktree, 0);
  }
  std::vector<WorkLine> chosen;
  std::vector<std::function<void()>> tasks;
  tasks.emplace_back([&] {
    // Which tips the base holds: from one history of all candidates, else one question each.
    auto history = UnmergedHistory::read(root, base, all, options);
    auto isMerged = [&](const Candidate& candidate) {
      if (history) return history->isMerged(candidate.tip);
      auto run = Git::asked({"merge-base", "--is-ancestor", GitOutput::endOfOptions, candidate.tip, base}, root,
                          Git::RunOptions::query(options.timeout, options.servers));
      return run && !run->timedOut && run->status == 0;
    };
    for (Candidate& candidate : all) {
      if (chosen.size() >= room) break;
      const bool merged = isMerged(candidate);
      // Merged work matters only while a worktree still holds it.
      if (merged && !candidate.worktree) continue;
      if (!seen.insert(root + "#" + candidate.branch).second) continue;
      WorkLine line;
      line.root = root;
      line.branch = std::move(candidate.branch);
      line.worktree = std::move(candidate.worktree);
      line.base = base;
      line.from = candidate.tip;
      line.tip = std::move(candidate.tip);
      line.merged = merged;
      line.subject = std::move(candidate.subject);
      line.date = candidate.date;
      chosen.push_back(std::move(line));
    }

    // The counts of the unmerged lines. A tip in its base is its own merge
    // base with nothing of its own.
    std::vector<std::function<void()>> counts;
    for (WorkLine& line : chosen) {
      if (line.merged) continue;
      counts.emplace_back([&line, &history, &root, &options] {
        std::optional<std::string> from;
        std::optional<std::int64_t> commits;
        if (history) {
          auto reach = history->reach(line.tip);
          from = reach.from;
          commits = reach.commits;
        }
        if (!from) from = Git::line({"merge-base", GitOutput::endOfOptions, line.base, line.tip}, root, options);
        line.from = from.value_or(line.tip);
        if (!commits) {
          auto count =
              Git::line({"rev-list", "--count", GitOutput::endOfOptions, line.base + ".." + line.tip}, root, options);
          commits = count ? decimal(*count).value_or(0) : 0;
        }
        line.commits = *commits;
        line.files = countLines(Git::text(
            {"diff", "--name-only", "--no-ext-diff", GitOutput::endOfOptions, line.from, line.tip}, root, options));
      });
    }
    runTogether(counts);
  });
  for (auto& [worktree, count] : uncommitted) {
    tasks.emplace_back([&worktree = worktree, &count = count, &options] {
      count = countLines(Git::text({"status", "--porcelain"}, worktree, options));
    });
  }
  runTogether(tasks);

  for (WorkLine& line : chosen) {
    if (!line.worktree) continue;
    auto found = uncommitted.find(*line.worktree);
    line.uncommitted = found != uncommitted.end()
                           ? found->second
                           : countLines(Git::text({"status", "--porcelain"}, *line.worktree, options));
  }
  return chosen;
}

std::vector<std::string> summaryParts(const WorkLine& line, bool shown) {
  std::vector<std::string> parts;
  auto add = [&](ShownText text) { parts.push_back(shown ? text.display() : text.english()); };
  if (line.files == 1) add({"1 file changed"});
  if (line.files >= 2) add({"%@ files changed", {std::to_string(line.files)}});
  if (line.uncommitted > 0) add({"%@ not committed", {std::to_string(line.uncommitted)}});
  if (line.uncommitted <= 0 && line.merged) {
    add({"merged into %@", {line.base}});
  } else if (line.commits == 1) {
    add({"1 commit, not merged"});
  } else if (line.commits >= 2) {
    add({"%@ commits, not merged", {std::to_string(line.commits)}});
  } else if (parts.empty()) {
    add({"nothing yet"});
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += " \u00B7 ";
    out += part;
  }
  return out;
}

}  // namespace

std::string WorkLine::summary() const { return joined(summaryParts(*this, false)); }

std::string WorkLine::displaySummary() const { return joined(summaryParts(*this, true)); }

std::string WorkLine::mergeRequest() const {
  std::string request = "Please merge the branch `" + branch + "` into `" + base + "`";
  if (uncommitted > 0 && worktree) request += ", including what's not committed yet in " + *worktree;
  request += ". Resolve any conflicts, and tell me if anything needs my decision.";
  if (worktree) request += " Remove the worktree at " + *worktree + " once it's in.";
  return request;
}

std::string WorkLine::cleanUpRequest() const {
  std::string request = "The branch `" + branch + "` is already merged into `" + base;
  if (worktree) {
    request += "`. Please remove its worktree at " + *worktree + " and delete the branch.";
  } else {
    request += "`. Please delete it.";
  }
  return request;
}

std::string WorkLine::typedMergeRequest() const { return AgentInput::pasted(mergeRequest()); }

std::string WorkLine::typedCleanUpRequest() const { return AgentInput::pasted(cleanUpRequest()); }

std::vector<WorkLine::Worktree> WorkLine::parseWorktrees(std::string_view text) {
  std::vector<Worktree> entries;
  std::optional<Worktree> pending;
  // Fields end with a NUL byte, so a path may hold a line feed.
  while (!text.empty()) {
    std::size_t end = text.find('\0');
    std::string_view field = text.substr(0, end);
    if (field.starts_with("worktree ")) {
      if (pending) entries.push_back(std::move(*pending));
      pending = Worktree{std::string(field.substr(9))};
    } else if (field.starts_with("branch refs/heads/") && pending) {
      pending->branch = std::string(field.substr(18));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (pending) entries.push_back(std::move(*pending));
  return entries;
}

std::vector<WorkLine> Git::otherWork(const std::vector<std::string>& folders, std::chrono::system_clock::time_point now,
                                     const QueryOptions& options) {
  // Each folder's top and git's common folder, looked up together. All
  // worktrees of a repository share the common folder: the repository is
  // looked at once, from the first of its folders, so that its branches are
  // not listed once for each worktree open in the workspace.
  std::vector<std::optional<std::pair<std::string, std::string>>> tops(folders.size());
  std::vector<std::function<void()>> lookups;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    lookups.emplace_back([&, i] {
      auto output =
          text({"rev-parse", "--show-toplevel", "--path-format=absolute", "--git-common-dir"}, folders[i], options);
      if (!output) return;
      // Two folders, one line each: white space at their ends is part of their names.
      std::string_view answer = GitOutput::oneLine(*output);
      const std::size_t feed = answer.find('\n');
      if (feed == std::string_view::npos) return;
      if (answer.find('\n', feed + 1) == std::string_view::npos) {
        tops[i].emplace(answer.substr(0, feed), answer.substr(feed + 1));
        return;
      }
      // A name holding a line feed: each folder asked on its own.
      auto top = topFolder(folders[i], options);
      auto common = text({"rev-parse", "--path-format=absolute", "--git-common-dir"}, folders[i], options);
      if (top && common) tops[i].emplace(*top, GitOutput::oneLine(*common));
    });
  }
  runTogether(lookups);
  std::vector<std::string> roots;
  std::unordered_set<std::string> repositories;
  for (auto& top : tops) {
    if (top && !top->first.empty() && repositories.insert(top->second).second) roots.push_back(std::move(top->first));
  }

  std::vector<WorkLine> result;
  std::unordered_set<std::string> seen;
  for (const std::string& root : roots) {
    if (result.size() >= otherWorkLimit) break;
    auto found = linesOf(root, folders, now, otherWorkLimit - result.size(), seen, options);
    result.insert(result.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return result;
}

std::vector<ChangedFile> Git::changes(const WorkLine& line, const QueryOptions& options) {
  if (line.worktree) return branchChanges({*line.worktree}, options).files;
  std::vector<ChangedFile> files = namesChanged({line.from, line.tip}, line.root, line.root, options).value_or(std::vector<ChangedFile>{});
  NaturalOrder::stableSort(files, &ChangedFile::relative);
  return files;
}

}  // namespace vesk

std::size_t std::hash<vesk::WorkLine>::operator()(const vesk::WorkLine& line) const {
  std::size_t seed = 0;
  auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  std::hash<std::string> text;
  std::hash<std::int64_t> number;
  mix(text(line.root));
  mix(text(line.branch));
  mix(line.worktree ? text(*line.worktree) : 0);
  mix(text(line.base));
  mix(text(line.from));
  mix(text(line.tip));
  mix(number(line.commits));
  mix(number(line.files));
  mix(number(line.uncommitted));
  mix(line.merged);
  mix(text(line.subject));
  mix(number(line.date.time_since_epoch().count()));
  return seed;
}
