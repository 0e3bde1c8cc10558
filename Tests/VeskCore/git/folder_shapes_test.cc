// Folders whose repository a reading of their files and git could take
// differently (a git folder opened, a HEAD of 41 digits, a HEAD with a
// vertical tab), each beside a victim folder: plain git reads the victim,
// and no query does. Where the repository is, is git's own answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "VeskCore/git/file_diff.h"
#include "VeskCore/git/git_queries.h"
#include "VeskCore/git/git_runner.h"
#include "VeskCore/git/status_scan.h"
#include "VeskCore/git/transfer.h"
#include "support/expected_error.h"
#include "support/folder_shapes.h"
#include "support/git_repository.h"
#include "query_answers.h"

namespace vesk {
namespace folder_shapes_test {
namespace {

namespace fs = std::filesystem;

class FolderShapes : public ::testing::TestWithParam<test::FolderShape> {};

TEST_P(FolderShapes, PlainGitReadsTheVictimAndNoQueryDoes) {
  const test::FolderShape& shape = GetParam();
  test::GitFixture fx;
  const fs::path victim = test::victimFolder(fx);
  const fs::path opened = shape.make(fx, victim);

  const std::string plain =
      test::git(opened, {"status", "--porcelain", "--untracked-files=all"}, shape.misleading(opened));
  EXPECT_NE(plain.find(shape.misledShows), std::string::npos) << plain;

  const ChangesScan scan = Git::scanChanges(opened.string());
  std::string answers = test::shown(scan.files) + (scan.unanswered ? scan.unanswered->description() : "") + "\n";
  answers += test::shown(Git::diff((opened / "a.txt").string())) + "\n";
  answers += test::shown(Git::diff((opened / ".ssh/id_key").string())) + "\n";
  auto root = Git::rootOf(opened.string());
  answers += root ? root->value_or("none") : test::errorOf(root).description();
  auto files = Git::projectFiles(opened.string());
  if (files) {
    for (const std::string& file : *files) answers += "\n" + file;
  }
  for (const char* victimsOwn : {"PRIVATE", ".ssh", "victim", "deleted"}) {
    EXPECT_EQ(answers.find(victimsOwn), std::string::npos) << victimsOwn << " in\n" << answers;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FolderShapes, ::testing::ValuesIn(test::folderShapes()),
                         [](const ::testing::TestParamInfo<test::FolderShape>& row) {
                           return std::string(row.param.name);
                         });

// Where git takes a folder for a git folder of its own, the answer says so in
// a sentence, never "no repository"; where git and the folder's ".git" name
// the same repository, the work tree is the folder that holds the ".git".
TEST(FolderShapeAnswers, EachShapeIsAnsweredAsGitTakesIt) {
  test::GitFixture fx;
  const fs::path victim = test::victimFolder(fx);
  const auto& shapes = test::folderShapes();
  const fs::path gitFolder = shapes[0].make(fx, victim);
  auto root = Git::rootOf(gitFolder.string());
  EXPECT_EQ(test::errorOf(root).description(),
            "Git couldn't answer: this folder is inside a repository's git folder, not its work tree.");
  EXPECT_EQ(Git::workTreeOf((fx / "opened.git").string()), std::nullopt);

  const fs::path digits = shapes[1].make(fx, victim);
  EXPECT_EQ(Git::workTreeOf(digits.string()), digits.string());
  EXPECT_EQ(Git::rootOf(digits.string()).value_or(std::nullopt), digits.string());

  const fs::path tab = shapes[2].make(fx, victim);
  EXPECT_EQ(Git::workTreeOf(tab.string()), (fx / "outer").string());
  EXPECT_EQ(Git::rootOf(tab.string()).value_or(std::nullopt), (fx / "outer").string());
  const ChangesScan scan = Git::scanChanges(tab.string());
  EXPECT_EQ(test::shown(scan.files), "untracked " + (fx / "outer/opened/own.txt").string() + " (" +
                                         (fx / "outer").string() + " : opened/own.txt)\n");
}

}  // namespace
}  // namespace folder_shapes_test
}  // namespace vesk
