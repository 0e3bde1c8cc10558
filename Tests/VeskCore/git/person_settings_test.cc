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
#include "query_answers.h"

namespace vesk {
namespace person_settings_test {
namespace {

namespace fs = std::filesystem;
using test::Answers;
using test::Places;
using test::ask;

struct PersonSetting {
  const char* name;
  // Set in the repository's own configuration.
  std::vector<std::pair<std::string, std::string>> config{};
  // Inherited by the process, as from a git hook or the person's shell.
  std::function<std::map<std::string, std::string>(const Places&)> environment{};
  // The repository's own attributes (.git/info/attributes), which name drivers of `config`.
  std::string attributes{};
};

std::ostream& operator<<(std::ostream& out, const PersonSetting& setting) { return out << setting.name; }

class PersonSettings : public ::testing::TestWithParam<PersonSetting> {
 protected:
  void SetUp() override { signedCommit = test::askedRepository(fx, at); }

  test::GitFixture fx;
  Places at;
  std::string signedCommit;
};

TEST_P(PersonSettings, ChangeNoAnswer) {
  const PersonSetting& setting = GetParam();
  const Answers plain = ask(at, signedCommit);
  // The plain answers hold what each setting could disturb, so a match means something.
  std::map<std::string, std::string> holds{
      {"recent commits", "[signed caf\u00e9]"},
      {"diff with blank lines", "0 6 6 []\n0 7 7 [four]"},
      {"diff of an untracked file", "1 -1 2 [file]"},
      {"line changes", "5m | deletions | starts 5"},
      {"line changes of two spots", "4m 12m | deletions | starts 4 12"},
      {"diff of a submodule", "[Subproject commit "},
      {"diff of a renamed file", " old moved-from.txt"},
      {"changes", "renamed " + (at.repo / "other-to.txt").string() + " (" + at.repo.string() +
                      " : other-to.txt) from other-from.txt"},
      {"other work", "1 not committed"},
      {"push", "remote: error: refusing to update checked out branch"},
  };
  for (const auto& [name, answer] : plain) {
    if (holds.contains(name)) {
      EXPECT_NE(answer.find(holds.at(name)), std::string::npos) << name << ":\n" << answer;
    }
  }

  for (const auto& [key, value] : setting.config) fx.git(at.repo, {"config", key, value});
  if (!setting.attributes.empty()) fx.write(at.repo / ".git/info/attributes", setting.attributes);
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
        // Settings that change what is read: the converted text of a file, a
        // submodule's own files or log, merged hunks, renames seen or not,
        // copies, text taken for binary and short ids of another length.
        PersonSetting{"diff_textconv",
                      {{"diff.conv.textconv", "sed 1d"}, {"diff.conv.cachetextconv", "true"}},
                      {},
                      "*.txt diff=conv\n"},
        PersonSetting{"diff_submodule_log", {{"diff.submodule", "log"}}},
        PersonSetting{"diff_submodule_diff", {{"diff.submodule", "diff"}}},
        PersonSetting{"diff_interHunkContext", {{"diff.interHunkContext", "100"}}},
        PersonSetting{"renames_off", {{"diff.renames", "false"}, {"status.renames", "false"}}},
        PersonSetting{"renames_copies", {{"diff.renames", "copies"}, {"status.renames", "copies"}}},
        PersonSetting{"renameLimit_1", {{"diff.renameLimit", "1"}, {"status.renameLimit", "1"}}},
        PersonSetting{"core_bigFileThreshold", {{"core.bigFileThreshold", "10"}}},
        PersonSetting{"core_abbrev_long", {{"core.abbrev", "12"}}},
        PersonSetting{"core_abbrev_short", {{"core.abbrev", "4"}}},
        PersonSetting{"diff_autoRefreshIndex_off", {{"diff.autoRefreshIndex", "false"}}},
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
}  // namespace person_settings_test
}  // namespace vesk
