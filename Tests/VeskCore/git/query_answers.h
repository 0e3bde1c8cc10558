// Every query of the git library asked once, each answer as text under its
// name, for tests that compare the answers of one repository under two
// setups (a person's settings, a hostile repository's).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "VeskCore/git/branch_base.h"
#include "VeskCore/git/commit_history.h"
#include "VeskCore/git/file_diff.h"
#include "VeskCore/git/git_runner.h"
#include "VeskCore/git/line_changes.h"
#include "VeskCore/git/other_work.h"
#include "VeskCore/git/repository_status.h"
#include "VeskCore/git/status_scan.h"
#include "VeskCore/git/target_diff.h"
#include "VeskCore/git/transfer.h"
#include "support/expected_error.h"
#include "support/git_repository.h"
#include "support/hostile_git.h"
#include "support/program_run.h"

namespace vesk::test {

namespace fs = std::filesystem;

// The places a setting's value may name.
struct Places {
  fs::path repo;       // the repository asked about
  fs::path elsewhere;  // another repository, where an inherited variable may point
  fs::path base;       // the fixture's folder
};

inline std::string shown(const FileDiff& diff) {
  std::ostringstream out;
  out << "binary " << diff.isBinary << " large " << diff.isTooLarge << " note " << diff.note.value_or("-")
      << " old " << diff.oldRelative.value_or("-") << "\n";
  for (const DiffLine& line : diff.lines) {
    out << static_cast<int>(line.kind) << " " << (line.oldLine ? line.oldLine->value() : -1) << " "
        << (line.newLine ? line.newLine->value() : -1) << " [" << line.text << "]\n";
  }
  return out.str();
}

inline std::string shown(const std::optional<FileDiff>& diff) { return diff ? shown(*diff) : "absent"; }

inline std::string shown(const std::vector<ChangedFile>& files) {
  std::ostringstream out;
  for (const ChangedFile& file : files) {
    out << rawValue(file.status) << " " << file.path << " (" << file.root << " : " << file.relative << ")"
        << (file.oldRelative ? " from " + *file.oldRelative : "") << "\n";
  }
  return out.str();
}

inline std::string shown(const std::vector<CommitSummary>& commits) {
  std::ostringstream out;
  for (const CommitSummary& commit : commits) {
    out << commit.oid << " " << commit.shortOID << " [" << commit.subject << "] " << commit.author << " "
        << commit.date.time_since_epoch().count() << " parents";
    for (const std::string& parent : commit.parents) out << " " << parent;
    out << "\n";
  }
  return out.str();
}

inline std::string shown(const std::optional<CommitSummary>& commit) {
  return commit ? shown(std::vector<CommitSummary>{*commit}) : "absent";
}

inline std::string shown(const std::optional<RepositoryStatus>& status) {
  if (!status) return "absent";
  std::ostringstream out;
  out << status->root << " " << status->title() << " " << status->shortOID.value_or("-") << " "
      << status->upstream.value_or("-") << " " << status->ahead << "/" << status->behind << " dirty "
      << status->isDirty << " remote " << status->remote.value_or("-");
  for (const std::string& folder : status->gitDirectories) out << " " << folder;
  return out.str();
}

inline std::string shown(const LineChanges& changes) {
  std::ostringstream out;
  for (const auto& [line, kind] : changes.lines) out << line << (kind == LineChanges::Kind::added ? "a " : "m ");
  out << "| deletions";
  for (LineNumber line : changes.deletions) out << " " << line;
  out << " | starts";
  for (LineNumber line : changes.starts) out << " " << line;
  return out.str();
}

inline std::string shown(const tl::expected<LineChanges, Git::Unanswered>& changes) {
  return changes ? shown(*changes) : errorOf(changes).description();
}

inline std::string shown(const std::vector<WorkLine>& lines) {
  std::ostringstream out;
  for (const WorkLine& line : lines) {
    out << line.id() << " " << line.worktree.value_or("-") << " " << line.base << " " << line.from << " "
        << line.tip << " " << line.summary() << " [" << line.subject << "]\n";
  }
  return out.str();
}

inline std::string shown(const FileVersions& versions) {
  return "old [" + versions.old.value_or("absent") + "] new [" + versions.new_.value_or("absent") + "]";
}

// Every query of the library, each answer as text under its name.
using Answers = std::vector<std::pair<std::string, std::string>>;

inline Answers ask(const Places& at, const std::string& signedCommit, bool withPush = true,
                   const Git::QueryOptions& options = {}) {
  const std::string repo = at.repo.string();
  auto file = [&](const char* relative) { return (at.repo / relative).string(); };
  Answers answers;
  auto add = [&](std::string name, std::string answer) { answers.emplace_back(std::move(name), std::move(answer)); };
  const RemoteServers* servers = options.servers;

  add("repository root", Git::repositoryRoot(file("sub"), servers).value_or("absent"));
  add("main worktree", Git::mainWorktree(repo, servers).value_or("absent"));
  add("recent commits", shown(Git::recentCommits({repo}, 10, options)));
  add("commit summary", shown(Git::commitSummary(signedCommit, repo, options)));
  add("found commit", shown(Git::findCommit(signedCommit.substr(0, 10), {repo}, options)));
  add("commit changes", shown(Git::commitChanges(signedCommit, repo, {repo}, options)));
  add("diff with blank lines", shown(Git::diff(file("blank.txt"), options)));
  add("diff of one of two case twins", shown(Git::diff(file("f.txt"), options)));
  add("diff of an untracked file", shown(Git::diff(file("fresh/new.txt"), options)));
  add("diff against the branch base", shown(Git::diff(file("blank.txt"), DiffTarget::branch(), options)));
  add("diff of a commit", shown(Git::diff(file("sub/inner.txt"), DiffTarget::commit(signedCommit), options)));
  add("versions", shown(Git::versions(file("blank.txt"), DiffTarget::head(), options)));
  add("line changes", shown(Git::lineChanges("blank.txt", repo, options)));
  add("line changes of two spots", shown(Git::lineChanges("spread.txt", repo, options)));
  add("diff of a submodule", shown(Git::diff(file("lib"), options)));
  add("diff of a renamed file", shown(Git::diff(file("moved-to.txt"), options)));
  add("versions of a renamed file", shown(Git::versions(file("moved-to.txt"), DiffTarget::head(), options)));
  add("changes", shown(Git::changes(repo, servers)));
  add("changes across", shown(Git::changesAcross({file("sub"), repo}, servers)));
  add("repository status", shown(Git::repositoryStatus(repo, options)));
  Git::BranchChanges branch = Git::branchChanges({repo}, options);
  add("branch changes", (branch.bases.empty() ? "none" : branch.bases.front().description()) + "\n" +
                            shown(branch.files));
  const auto now = std::chrono::system_clock::from_time_t(GitFixture::kFirstDate + 86'400);
  add("other work", shown(Git::otherWork({repo}, now, options)));
  auto files = Git::projectFiles(repo, options);
  std::string listed = files ? "" : "absent";
  if (files) {
    for (const std::string& path : *files) listed += path + "\n";
  }
  add("project files", listed);
  if (withPush) {
    auto push = Git::transfer({"push", (at.base / "peer").string(), "main"}, repo, {});
    add("push", push ? "pushed" : errorOf(push).message);
  }
  return answers;
}


// Builds the repository every query is asked about, with what settings could
// disturb: a signed commit with a subject that is not ASCII, a submodule
// (with one of its own) whose checkout moved on, a worktree with work of its own, changes after
// blank lines and at two spots, staged renames and a copy, case twins and an
// untracked folder; answers the signed commit's id.
inline std::string askedRepository(GitFixture& fx, Places& at) {
  at.repo = fx.repository("repo");
  at.base = fx.base();
  fx.write(at.repo / "blank.txt", "one\n\ntwo\n\nthree\n\nfour\n");
  fx.write(at.repo / "f.txt", "lower\n");
  fx.write(at.repo / "F.txt", "upper\n");
  fx.write(at.repo / "sub/inner.txt", "inner\n");
  fx.write(at.repo / "spread.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n");
  fx.write(at.repo / "moved-from.txt", "a file\nthat moves\nwith\na few\nlines\nof its own\n");
  fx.write(at.repo / "other-from.txt", "another file\nthat moves\nwith\nother\nlines\nof its own too\n");
  fx.commit(at.repo, "first");
  // A submodule with one of its own, whose checkout moves on below.
  addNestedSubmodules(fx, at.repo);
  // A peer with "main" checked out refuses a push to it, and says so from its side.
  fx.git(at.base, {"clone", "-q", at.repo.string(), (at.base / "peer").string()});

  // A signed commit, with a subject that is not ASCII.
  const fs::path key = at.base / "signing-key";
  EXPECT_EQ(runProgram("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key.string()}).exitCode,
            0);
  fx.write(at.repo / "sub/inner.txt", "inner\nsigned\n");
  fx.git(at.repo, {"add", "-A"});
  fx.git(at.repo, {"-c", "gpg.format=ssh", "-c", "user.signingKey=" + key.string(), "commit", "-q", "-S", "-m",
                   "signed caf\u00e9"});
  std::string signedCommit = fx.git(at.repo, {"rev-parse", "HEAD"});
  signedCommit.pop_back();

  // Other work: a branch in a worktree with a commit of its own and an untracked file.
  const fs::path tree = fx.linkedWorktree(at.repo, "feature-tree", "feature");
  fx.write(tree / "feature.txt", "feature\n");
  fx.commit(tree, "feature");
  fx.write(tree / "loose.txt", "not committed\n");

  // Uncommitted work: a change after blank lines, a changed case twin and
  // an untracked file in an untracked folder.
  fx.write(at.repo / "blank.txt", "one\n\ntwo\n\nTHREE\n\nfour\n");
  fx.write(at.repo / "f.txt", "lower, changed\n");
  fx.write(at.repo / "fresh/new.txt", "new\nfile\n");
  fx.write(at.repo / "spread.txt", "1\n2\n3\nfour\n5\n6\n7\n8\n9\n10\n11\ntwelve\n13\n14\n");
  fx.write(at.repo / "lib/lib.txt", "library, moved on\n");
  fx.commit(at.repo / "lib", "moved on");
  // Two staged renames with an edit each (so that only a search finds them),
  // and a staged copy of a file whose change is staged.
  fx.git(at.repo, {"mv", "moved-from.txt", "moved-to.txt"});
  fx.git(at.repo, {"mv", "other-from.txt", "other-to.txt"});
  fx.write(at.repo / "moved-to.txt", "a file\nthat moved\nwith\na few\nlines\nof its own\n");
  fx.write(at.repo / "other-to.txt", "another file\nthat moved\nwith\nother\nlines\nof its own too\n");
  fx.write(at.repo / "blank-copy.txt", "one\n\ntwo\n\nthree\n\nfour\n");
  fx.git(at.repo, {"add", "blank-copy.txt", "blank.txt", "moved-to.txt", "other-to.txt"});

  at.elsewhere = fx.repository("elsewhere");
  fx.write(at.elsewhere / "blank.txt", "elsewhere\n");
  fx.write(at.elsewhere / "other.txt", "other\n");
  fx.commit(at.elsewhere, "elsewhere");
  fx.write(at.elsewhere / "other.txt", "other, changed\n");
  return signedCommit;
}

}  // namespace vesk::test
