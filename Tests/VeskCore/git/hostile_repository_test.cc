// A repository that names a program under every git setting that starts one,
// in its own configuration, hooks and attributes, in the person's global
// configuration and in inherited variables: no query starts it, writes into
// the repository, or answers other than for the same repository without it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VeskCore/git/git_runner.h"
#include "support/git_repository.h"
#include "support/hostile_git.h"
#include "support/temp_dir.h"
#include "query_answers.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Every entry under the repository's .git but the objects git freshens: kind,
// time and bytes.
std::map<std::string, std::string> gitFolderPicture(const fs::path& repo) {
  std::map<std::string, std::string> picture;
  for (auto it = fs::recursive_directory_iterator(repo / ".git"); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), repo).string();
    if (relative.starts_with(".git/objects/")) continue;
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) entry += " " + test::readFile(it->path());
    picture[relative] = entry;
  }
  return picture;
}

class HostileRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    signedCommit = test::askedRepository(fx, at);
    // Attributes that send every file through the rows' drivers, committed as a downloaded folder holds them.
    fx.write(at.repo / ".gitattributes", "* filter=evil diff=evil\n");
    fx.git(at.repo, {"add", ".gitattributes"});
    // Files whose times changed but whose bytes did not: git reads them again, through any filter.
    for (const char* name : {"F.txt", "sub/inner.txt", "spread.txt"}) {
      fs::last_write_time(at.repo / name, fs::last_write_time(at.repo / name) + std::chrono::seconds(5));
    }
  }

  test::GitFixture fx;
  test::Places at;
  std::string signedCommit;
};

// Every row of the table at once: the marker log names any row whose program ran.
TEST_F(HostileRepository, NoQueryStartsItsPrograms) {
  const test::Answers clean = test::ask(at, signedCommit, false);
  const test::HostilePlaces places{at.repo, at.base, at.base / "marker.log"};
  std::vector<std::unique_ptr<test::HostileScope>> scopes;
  for (const test::HostileSetting& row : test::hostileSettings()) {
    scopes.push_back(std::make_unique<test::HostileScope>(row, places));
  }
  const auto before = gitFolderPicture(at.repo);

  const test::Answers hostile = test::ask(at, signedCommit, false);
  EXPECT_EQ(test::readFile(places.marker), "");
  EXPECT_EQ(gitFolderPicture(at.repo), before);
  while (!scopes.empty()) scopes.pop_back();
  ASSERT_EQ(hostile.size(), clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) EXPECT_EQ(hostile[i].second, clean[i].second) << clean[i].first;
}

// The person's own git work keeps the person's hooks: a push runs pre-push.
TEST(HostileRepositoryPush, APushRunsThePersonsHooks) {
  test::GitFixture fx;
  const fs::path repo = fx.repository("repo");
  fx.write(repo / "a.txt", "a\n");
  fx.commit(repo);
  const fs::path remote = fx.bareRemote(repo);
  const test::HostilePlaces places{repo, fx.base(), fx.base() / "marker.log"};
  test::HostileScope scope(test::HostileSetting{"hooks", [](const std::string&, const test::HostilePlaces&) {
                                                  return test::HostileSetup{{}, {}, {}, ".git/hooks"};
                                                }},
                           places);
  fx.write(repo / "a.txt", "b\n");
  fx.commit(repo);
  auto pushed = Git::transfer({"push"}, repo.string(), {});
  EXPECT_TRUE(pushed);
  EXPECT_NE(test::readFile(places.marker).find("pre-push"), std::string::npos);
}

}  // namespace
}  // namespace vesk
