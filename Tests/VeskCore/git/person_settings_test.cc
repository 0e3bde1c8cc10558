// The person's own git settings and inherited git variables must not change
// what any query answers: every operation is asked once in a plain
// repository and once with one setting (or variable) in force, and the two
// answers must match, part by part.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The places a setting's value may name.
struct Places {
  fs::path repo;       // the repository asked about
  fs::path elsewhere;  // another repository, where an inherited variable may point
  fs::path base;       // the fixture's folder
};

struct PersonSetting {
  const char* name;
  // Set in the repository's own configuration.
  std::vector<std::pair<std::string, std::string>> config{};
  // Inherited by the process, as from a git hook or the person's shell.
  std::function<std::map<std::string, std::string>(const Places&)> environment{};
};

std::ostream& operator<<(std::ostream& out, const PersonSetting& setting) { return out << setting.name; }

std::string shown(const FileDiff& diff) {
  std::ostringstream out;
  out << "binary " << diff.isBinary << " large " << diff.isTooLarge << " note " << diff.note.value_or("-")
      << " old " << diff.oldRelative.value_or("-") << "\n";
  for (const DiffLine& line : diff.lines) {
    out << static_cast<int>(line.kind) << " " << (line.oldLine ? line.oldLine->value() : -1) << " "
        << (line.newLine ? line.newLine->value() : -1) << " [" << line.text << "]\n";
  }
  return out.str();
}

std::string shown(const std::optional<FileDiff>& diff) { return diff ? shown(*diff) : "absent"; }

std::string shown(const std::vector<ChangedFile>& files) {
  std::ostringstream out;
  for (const ChangedFile& file : files) {
    out << rawValue(file.status) << " " << file.path << " (" << file.root << " : " << file.relative << ")"
        << (file.oldRelative ? " from " + *file.oldRelative : "") << "\n";
  }
  return out.str();
}

std::string shown(const std::vector<CommitSummary>& commits) {
  std::ostringstream out;
  for (const CommitSummary& commit : commits) {
    out << commit.oid << " " << commit.shortOID << " [" << commit.subject << "] " << commit.author << " "
        << commit.date.time_since_epoch().count() << " parents";
    for (const std::string& parent : commit.parents) out << " " << parent;
    out << "\n";
  }
  return out.str();
}

std::string shown(const std::optional<CommitSummary>& commit) {
  return commit ? shown(std::vector<CommitSummary>{*commit}) : "absent";
}

std::string shown(const std::optional<RepositoryStatus>& status) {
  if (!status) return "absent";
  std::ostringstream out;
  out << status->root << " " << status->title() << " " << status->shortOID.value_or("-") << " "
      << status->upstream.value_or("-") << " " << status->ahead << "/" << status->behind << " dirty "
      << status->isDirty << " remote " << status->remote.value_or("-");
  for (const std::string& folder : status->gitDirectories) out << " " << folder;
  return out.str();
}

std::string shown(const LineChanges& changes) {
  std::ostringstream out;
  for (const auto& [line, kind] : changes.lines) out << line << (kind == LineChanges::Kind::added ? "a " : "m ");
  out << "| deletions";
  for (LineNumber line : changes.deletions) out << " " << line;
  out << " | starts";
  for (LineNumber line : changes.starts) out << " " << line;
  return out.str();
}

std::string shown(const std::vector<WorkLine>& lines) {
  std::ostringstream out;
  for (const WorkLine& line : lines) {
    out << line.id() << " " << line.worktree.value_or("-") << " " << line.base << " " << line.from << " "
        << line.tip << " " << line.summary() << " [" << line.subject << "]\n";
  }
  return out.str();
}

std::string shown(const FileVersions& versions) {
  return "old [" + versions.old.value_or("absent") + "] new [" + versions.new_.value_or("absent") + "]";
}

// Every query of the library, each answer as text under its name.
using Answers = std::vector<std::pair<std::string, std::string>>;

Answers ask(const Places& at, const std::string& signedCommit) {
  const std::string repo = at.repo.string();
  auto file = [&](const char* relative) { return (at.repo / relative).string(); };
  Answers answers;
  auto add = [&](std::string name, std::string answer) { answers.emplace_back(std::move(name), std::move(answer)); };

  add("repository root", Git::repositoryRoot(file("sub")).value_or("absent"));
  add("main worktree", Git::mainWorktree(repo).value_or("absent"));
  add("recent commits", shown(Git::recentCommits({repo}, 10)));
  add("commit summary", shown(Git::commitSummary(signedCommit, repo)));
  add("found commit", shown(Git::findCommit(signedCommit.substr(0, 10), {repo})));
  add("commit changes", shown(Git::commitChanges(signedCommit, repo, {repo})));
  add("diff with blank lines", shown(Git::diff(file("blank.txt"))));
  add("diff of one of two case twins", shown(Git::diff(file("f.txt"))));
  add("diff of an untracked file", shown(Git::diff(file("fresh/new.txt"))));
  add("diff against the branch base", shown(Git::diff(file("blank.txt"), DiffTarget::branch())));
  add("diff of a commit", shown(Git::diff(file("sub/inner.txt"), DiffTarget::commit(signedCommit))));
  add("versions", shown(Git::versions(file("blank.txt"), DiffTarget::head())));
  add("line changes", shown(Git::lineChanges("blank.txt", repo)));
  add("changes", shown(Git::changes(repo)));
  add("changes across", shown(Git::changesAcross({file("sub"), repo})));
  add("repository status", shown(Git::repositoryStatus(repo)));
  Git::BranchChanges branch = Git::branchChanges({repo});
  add("branch changes", (branch.bases.empty() ? "none" : branch.bases.front().description()) + "\n" +
                            shown(branch.files));
  const auto now = std::chrono::system_clock::from_time_t(test::GitFixture::kFirstDate + 86'400);
  add("other work", shown(Git::otherWork({repo}, now)));
  auto files = Git::projectFiles(repo);
  std::string listed = files ? "" : "absent";
  if (files) {
    for (const std::string& path : *files) listed += path + "\n";
  }
  add("project files", listed);
  auto push = Git::transfer({"push", (at.base / "peer").string(), "main"}, repo, {});
  add("push", push ? "pushed" : test::errorOf(push).message);
  return answers;
}

class PersonSettings : public ::testing::TestWithParam<PersonSetting> {
 protected:
  void SetUp() override {
    at.repo = fx.repository("repo");
    at.base = fx.base();
    fx.write(at.repo / "blank.txt", "one\n\ntwo\n\nthree\n\nfour\n");
    fx.write(at.repo / "f.txt", "lower\n");
    fx.write(at.repo / "F.txt", "upper\n");
    fx.write(at.repo / "sub/inner.txt", "inner\n");
    fx.commit(at.repo, "first");
    // A peer with "main" checked out refuses a push to it, and says so from its side.
    fx.git(at.base, {"clone", "-q", at.repo.string(), (at.base / "peer").string()});

    // A signed commit, with a subject that is not ASCII.
    const fs::path key = at.base / "signing-key";
    ASSERT_EQ(test::runProgram("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key.string()}).exitCode,
              0);
    fx.write(at.repo / "sub/inner.txt", "inner\nsigned\n");
    fx.git(at.repo, {"add", "-A"});
    fx.git(at.repo, {"-c", "gpg.format=ssh", "-c", "user.signingKey=" + key.string(), "commit", "-q", "-S", "-m",
                     "signed caf\u00e9"});
    signedCommit = fx.git(at.repo, {"rev-parse", "HEAD"});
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

    at.elsewhere = fx.repository("elsewhere");
    fx.write(at.elsewhere / "blank.txt", "elsewhere\n");
    fx.write(at.elsewhere / "other.txt", "other\n");
    fx.commit(at.elsewhere, "elsewhere");
    fx.write(at.elsewhere / "other.txt", "other, changed\n");
  }

  test::GitFixture fx;
  Places at;
  std::string signedCommit;
};

TEST_P(PersonSettings, ChangeNoAnswer) {
  const PersonSetting& setting = GetParam();
  const Answers plain = ask(at, signedCommit);
  // The plain answers hold what each setting could disturb, so a match means something.
  const std::map<std::string, std::string> holds{
      {"recent commits", "[signed caf\u00e9]"},
      {"diff with blank lines", "0 6 6 []\n0 7 7 [four]"},
      {"diff of an untracked file", "1 -1 2 [file]"},
      {"line changes", "5m | deletions | starts 5"},
      {"other work", "1 not committed"},
      {"push", "remote: error: refusing to update checked out branch"},
  };
  for (const auto& [name, answer] : plain) {
    if (holds.contains(name)) {
      EXPECT_NE(answer.find(holds.at(name)), std::string::npos) << name << ":\n" << answer;
    }
  }

  for (const auto& [key, value] : setting.config) fx.git(at.repo, {"config", key, value});
  std::vector<std::unique_ptr<test::ScopedEnv>> inherited;
  if (setting.environment) {
    for (const auto& [name, value] : setting.environment(at)) {
      inherited.push_back(std::make_unique<test::ScopedEnv>(name.c_str(), value.c_str()));
    }
  }
  const Answers set = ask(at, signedCommit);
  inherited.clear();

  ASSERT_EQ(set.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(set[i].second, plain[i].second) << plain[i].first;
}

std::map<std::string, std::string> one(std::string name, std::string value) {
  return {{std::move(name), std::move(value)}};
}

INSTANTIATE_TEST_SUITE_P(
    Git, PersonSettings,
    ::testing::Values(
        // Settings that change git's output.
        PersonSetting{"log_showSignature", {{"log.showSignature", "true"}}},
        PersonSetting{"diff_suppressBlankEmpty", {{"diff.suppressBlankEmpty", "true"}}},
        PersonSetting{"status_showUntrackedFiles_no", {{"status.showUntrackedFiles", "no"}}},
        PersonSetting{"i18n_logOutputEncoding", {{"i18n.logOutputEncoding", "ISO-8859-1"}}},
        PersonSetting{"color_always",
                      {{"color.ui", "always"},
                       {"color.push", "always"},
                       {"color.remote", "always"},
                       {"color.advice", "always"},
                       {"color.transport", "always"},
                       {"color.diff", "always"},
                       {"color.status", "always"}}},
        // Settings that change nothing read today, so that a new reader cannot come to depend on them.
        PersonSetting{"diff_and_path_forms",
                      {{"diff.noprefix", "true"},
                       {"diff.mnemonicPrefix", "true"},
                       {"diff.external", "echo"},
                       {"diff.relative", "true"},
                       {"core.quotePath", "false"},
                       {"log.decorate", "full"},
                       {"status.showUntrackedFiles", "all"}}},
        // Variables a git hook's environment carries.
        PersonSetting{"GIT_DIR", {},
                      [](const Places& at) { return one("GIT_DIR", (at.elsewhere / ".git").string()); }},
        PersonSetting{"GIT_DIR_and_GIT_WORK_TREE", {},
                      [](const Places& at) {
                        return std::map<std::string, std::string>{{"GIT_DIR", (at.elsewhere / ".git").string()},
                                                                  {"GIT_WORK_TREE", at.elsewhere.string()}};
                      }},
        PersonSetting{"GIT_INDEX_FILE", {},
                      [](const Places& at) { return one("GIT_INDEX_FILE", (at.base / "index").string()); }},
        PersonSetting{"GIT_OBJECT_DIRECTORY", {},
                      [](const Places& at) {
                        return one("GIT_OBJECT_DIRECTORY", (at.elsewhere / ".git/objects").string());
                      }},
        PersonSetting{"GIT_COMMON_DIR", {},
                      [](const Places& at) { return one("GIT_COMMON_DIR", (at.elsewhere / ".git").string()); }},
        PersonSetting{"GIT_LITERAL_PATHSPECS", {}, [](const Places&) { return one("GIT_LITERAL_PATHSPECS", "1"); }},
        PersonSetting{"GIT_NAMESPACE_and_GIT_ICASE_PATHSPECS", {},
                      [](const Places&) {
                        return std::map<std::string, std::string>{{"GIT_NAMESPACE", "elsewhere"},
                                                                  {"GIT_ICASE_PATHSPECS", "1"}};
                      }},
        PersonSetting{"GIT_DIFF_OPTS", {}, [](const Places&) { return one("GIT_DIFF_OPTS", "--unified=1"); }}),
    [](const ::testing::TestParamInfo<PersonSetting>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vesk
