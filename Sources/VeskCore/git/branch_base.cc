/*
 * Works out where the current branch left its base and lists what it changed since.
 * Git::branchBase asks git for HEAD, then for the candidate references, and stops at the first
 * state that fits; the BranchBase methods turn that state into a commit or a text.
 * Git::branchChanges does this once per repository, and whether a commit came out decides between
 * a diff against it and the plain scan of uncommitted work.
 */
#include "VeskCore/git/branch_base.h"

#include <algorithm>
#include <unordered_set>

#include "VeskCore/core/natural_order.h"
#include "VeskCore/git/git_output.h"
#include "VeskCore/git/git_runner.h"
#include "VeskCore/git/shown_text.h"
#include "VeskCore/git/status_scan.h"

namespace vesk {

namespace {

// The references that can be a base, most wanted first after origin's HEAD.
constexpr std::string_view originHead = "refs/remotes/origin/HEAD";
// The order is the preference. The same list is passed to for-each-ref and searched by chooseBase,
// so a name added here is both asked for and considered.
constexpr std::string_view fallbacks[] = {"refs/remotes/origin/main", "refs/remotes/origin/master", "refs/heads/main",
                                          "refs/heads/master"};

// The visitor needs an overload for each alternative of State, so a new state does not compile
// until it has a text here.
ShownText described(const BranchBase::State& state) {
  struct Visitor {
    ShownText operator()(const BranchBase::Found& f) const { return {"Since %@ (%@)", {f.name, f.shortCommit}}; }
    ShownText operator()(const BranchBase::IsBase& b) const {
      return {"This is %@, so only uncommitted work shows", {b.name}};
    }
    ShownText operator()(const BranchBase::Unrelated& u) const {
      return {"Shares no history with %@, so only uncommitted work shows", {u.name}};
    }
    ShownText operator()(const BranchBase::None&) const {
      return {"No main branch to compare with, so only uncommitted work shows"};
    }
    ShownText operator()(const BranchBase::NoCommits&) const { return {"No commits yet, so everything is new"}; }
  };
  return std::visit(Visitor{}, state);
}

}  // namespace

std::optional<std::string> BranchBase::commit() const {
  if (const auto* found = std::get_if<Found>(&state)) return found->commit;
  return std::nullopt;
}

std::string BranchBase::description() const { return described(state).english(); }

std::string BranchBase::displayDescription() const { return described(state).display(); }

std::string BranchBase::emptyDescription() const {
  if (const auto* found = std::get_if<Found>(&state))
    return ShownText{"Nothing changed since %@.", {found->name}}.display();
  if (std::holds_alternative<NoCommits>(state)) return ShownText{"No commits yet, and no files."}.display();
  return ShownText{"No uncommitted changes."}.display();
}

std::optional<std::string> BranchBase::chooseBase(const std::vector<std::pair<std::string, std::string>>& refs) {
  auto head = std::find_if(refs.begin(), refs.end(), [](const auto& ref) { return ref.first == originHead; });
  // An origin/HEAD that is not symbolic has an empty symref and names no branch, so the fallbacks
  // decide.
  if (head != refs.end() && !head->second.empty()) return head->second;
  for (std::string_view name : fallbacks) {
    // Names are compared whole because for-each-ref also matches below a pattern: asking for
    // refs/heads/main can list refs/heads/main/x, which is no candidate.
    if (std::any_of(refs.begin(), refs.end(), [&](const auto& ref) { return ref.first == name; })) {
      return std::string(name);
    }
  }
  return std::nullopt;
}

// Takes off one prefix at most: "refs/remotes/origin/main" gives "origin/main", "refs/heads/main"
// gives "main", and other names stay whole.
std::string BranchBase::shortName(std::string_view name) {
  for (std::string_view prefix : {"refs/remotes/", "refs/heads/"}) {
    if (name.starts_with(prefix)) return std::string(name.substr(prefix.size()));
  }
  return std::string(name);
}

BranchBase Git::branchBase(const std::string& root, const QueryOptions& options) {
  BranchBase base;
  base.root = root;
  auto headOutput = text({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, root, options);
  const std::string head(headOutput ? GitOutput::trimmed(*headOutput) : std::string_view());
  if (head.empty()) {
    base.state = BranchBase::NoCommits{};
    return base;
  }

  std::vector<std::string> arguments{"for-each-ref", "--format=%(refname)%00%(symref)", std::string(originHead)};
  arguments.insert(arguments.end(), std::begin(fallbacks), std::end(fallbacks));
  std::vector<std::pair<std::string, std::string>> refs;
  if (auto output = text(arguments, root, options)) {
    for (std::string_view line : GitOutput::lines(*output)) {
      std::size_t nul = line.find('\0');
      // Without a NUL the find gives npos, and substr then takes the whole line as the name.
      std::string_view name = line.substr(0, nul);
      std::string_view symref;
      if (nul != std::string_view::npos) {
        symref = line.substr(nul + 1);
        symref = symref.substr(0, symref.find('\0'));
      }
      refs.emplace_back(name, symref);
    }
  }
  auto chosen = BranchBase::chooseBase(refs);
  if (!chosen) {
    base.state = BranchBase::None{};
    return base;
  }
  std::string name = BranchBase::shortName(*chosen);

  // Must come before merge-base, which would answer with HEAD itself and make this a Found. Only a
  // local base can be checked out: on main with origin/main as base, the commits not yet in
  // origin/main still count as changes. A detached HEAD has no symbolic name and goes on to
  // merge-base.
  if (chosen->starts_with("refs/heads/") && line({"symbolic-ref", "--quiet", "HEAD"}, root, options) == *chosen) {
    base.state = BranchBase::IsBase{std::move(name)};
    return base;
  }
  auto commit = line({"merge-base", GitOutput::endOfOptions, head, *chosen}, root, options);
  if (!commit) {
    base.state = BranchBase::Unrelated{std::move(name)};
    return base;
  }
  auto shortCommit = line({"rev-parse", "--short", GitOutput::endOfOptions, *commit}, root, options);
  // The first seven digits stand in when git gives no abbreviation, so a found base still has a
  // short id to show.
  base.state = BranchBase::Found{std::move(name), *commit, shortCommit ? *shortCommit : commit->substr(0, 7)};
  return base;
}

Git::BranchChanges Git::branchChanges(const std::vector<std::string>& folders, const QueryOptions& options) {
  BranchChanges changes;
  std::unordered_set<std::string> paths;
  for (const std::string& folder : folders) {
    auto root = topFolder(folder, options);
    if (!root) continue;
    // Folders of one repository share its base, which saves the git runs and measures them against
    // the same commit.
    auto known = std::find_if(changes.bases.begin(), changes.bases.end(),
                              [&](const BranchBase& base) { return base.root == *root; });
    if (known == changes.bases.end()) {
      changes.bases.push_back(branchBase(*root, options));
      known = std::prev(changes.bases.end());
    }
    const auto commit = known->commit();

    // Scanned even when there is a base commit, as the untracked files come from here.
    ChangesScan scan = scanChanges(folder, ScanOptions{10'000, options.timeout, options.servers});
    if (scan.unanswered) {
      changes.unanswered = scan.unanswered;
      continue;
    }
    std::vector<ChangedFile> files;
    if (commit) {
      // Committed and uncommitted changes since the base, then what git does not track yet.
      auto changed = namesChanged({*commit}, folder, *root, options);
      if (!changed) {
        changes.unanswered = changed.error();
        continue;
      }
      files = std::move(*changed);
      // The scan's tracked entries are left out because the diff has them with their status
      // against the base: a file added in a branch commit and edited since is added there, but
      // modified in the scan.
      for (ChangedFile& file : scan.files) {
        if (file.status == ChangeStatus::untracked) files.push_back(std::move(file));
      }
    } else {
      files = std::move(scan.files);
    }
    NaturalOrder::stableSort(files, &ChangedFile::relative);
    for (ChangedFile& file : files) {
      // The set spans all folders, so with /r and /r/src given, a file below src stays where the
      // first folder listed it. Within a folder the first entry for a path wins.
      if (paths.insert(file.path).second) changes.files.push_back(std::move(file));
    }
  }
  return changes;
}

}  // namespace vesk
