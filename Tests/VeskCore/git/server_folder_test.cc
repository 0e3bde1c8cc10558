// A folder of a server mirror gets exactly the local policy: every query of
// a mirrored folder runs as one command of the server's vesk-remote, whose
// git job guards git with the same code as a local run. Through a stand-in
// server (this machine, a shell per command), the hostile repository's rows
// run no marker, read no other folder, hide no submodule move and leave its
// git folder as it was, where plain git on the server is misled by each.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VeskCore/git/file_diff.h"
#include "VeskCore/git/git_runner.h"
#include "VeskCore/git/status_scan.h"
#include "support/git_repository.h"
#include "support/hostile_git.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"
#include "query_answers.h"

namespace vesk {
namespace server_folder_test {
namespace {

namespace fs = std::filesystem;

// Every entry under a repository's .git but the objects git freshens.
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

class ServerFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    signedCommit = test::askedRepository(fx, at);
    // Attributes that send every file through the rows' drivers, as a downloaded folder holds them.
    fx.write(at.repo / ".gitattributes", "* filter=evil diff=evil\n");
    fx.git(at.repo, {"add", ".gitattributes"});
    for (const char* name : {"F.txt", "sub/inner.txt", "spread.txt"}) {
      fs::last_write_time(at.repo / name, fs::last_write_time(at.repo / name) + std::chrono::seconds(5));
    }
    mirrored = at;
    mirrored.repo = server.mirrored(at.repo);
    // The mirror holds the server folder's folders, as a mirror's listing makes them.
    fs::create_directories(mirrored.repo);
    for (auto it = fs::recursive_directory_iterator(at.repo); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory() && !it->is_symlink()) {
        fs::create_directories(server.mirrored(it->path()));
      }
    }
  }

  // Every query, asked of the repository's mirror folder.
  test::Answers askServer() { return test::ask(mirrored, signedCommit, false, Git::QueryOptions{20, &server}); }

  test::GitFixture fx;
  test::Places at;
  std::string signedCommit;
  test::StandInServer server{fx / "mirror", fx / "server-home"};
  test::Places mirrored;
};

// Every row of the table at once: no query of the mirror starts a program
// named on the server, writes into its git folder, or answers otherwise
// than for the same repository without the rows.
TEST_F(ServerFolder, NoQueryStartsItsProgramsOnTheServer) {
  const test::Answers clean = askServer();
  const test::HostilePlaces places{at.repo, at.base, at.base / "marker.log"};
  std::vector<std::unique_ptr<test::HostileScope>> scopes;
  for (const test::HostileSetting& row : test::hostileSettings()) {
    scopes.push_back(std::make_unique<test::HostileScope>(row, places));
  }
  const auto before = gitFolderPicture(at.repo);

  const test::Answers hostile = askServer();
  EXPECT_EQ(test::readFile(places.marker), "");
  EXPECT_EQ(gitFolderPicture(at.repo), before);
  while (!scopes.empty()) scopes.pop_back();
  ASSERT_EQ(hostile.size(), clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) EXPECT_EQ(hostile[i].second, clean[i].second) << clean[i].first;
  // Every git run of the queries went through the server's program, one command each.
  const std::vector<std::string> commands = server.commands();
  ASSERT_FALSE(commands.empty());
  for (const std::string& command : commands) {
    EXPECT_TRUE(command.starts_with(*server.programPath() + " ") ||
                command.starts_with("'" + *server.programPath() + "' "))
        << command;
  }
}

// One row on its own: plain git on the server is misled by it (runs the
// marker, reads the outside folder, hides the submodule's move), and no
// query of the mirror folder is.
struct ServerRow {
  const char* name;
  const char* row;
  enum class Sign { markerRan, showsOutside, hidesSubmodule } sign = Sign::markerRan;
};

std::ostream& operator<<(std::ostream& out, const ServerRow& row) { return out << row.name; }

class ServerFolderRow : public ServerFolder, public ::testing::WithParamInterface<ServerRow> {};

TEST_P(ServerFolderRow, PlainGitOnTheServerIsMisledAndNoQueryIs) {
  const ServerRow& row = GetParam();
  const test::HostilePlaces places{at.repo, at.base, at.base / "marker.log"};
  const auto& rows = test::hostileSettings();
  auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return std::string(r.name) == row.row; });
  ASSERT_NE(found, rows.end());
  test::HostileScope scope(*found, places);
  auto misled = [&](const std::string& text, bool plain) {
    switch (row.sign) {
      case ServerRow::Sign::markerRan: return !test::readFile(places.marker).empty();
      case ServerRow::Sign::showsOutside: return text.find(".ssh") != std::string::npos;
      case ServerRow::Sign::hidesSubmodule: return text.find(plain ? " lib\n" : " : lib)") == std::string::npos;
    }
    return false;
  };

  std::string answers;
  for (const auto& [name, answer] : askServer()) answers += name + ": " + answer + "\n";
  EXPECT_FALSE(misled(answers, false)) << answers << test::readFile(places.marker);
  // Plain git on the server, in the folder the mirror stands for.
  const char* home = std::getenv("HOME");
  const std::map<std::string, std::string> person{
      {"GIT_CONFIG_GLOBAL", (fs::path(home == nullptr ? "/nonexistent" : home) / ".gitconfig").string()}};
  if (row.sign == ServerRow::Sign::markerRan) {
    test::gitStatus(at.repo, {"diff"}, person);
    EXPECT_TRUE(misled("", true));
  } else {
    const std::string plain = test::git(at.repo, {"status", "--porcelain", "--untracked-files=all"}, person);
    EXPECT_TRUE(misled(plain, true)) << plain;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServerFolderRow,
    ::testing::Values(ServerRow{"FilterDrivers", "filter_clean_smudge"}, ServerRow{"FilterProcess", "filter_process"},
                      ServerRow{"EmptyFilterName", "filter_empty_name"},
                      ServerRow{"EmptyFilterNameOfThePerson", "filter_empty_name_global"},
                      ServerRow{"SubmoduleDrivers", "submodule_filter_drivers"},
                      ServerRow{"FileSystemMonitor", "core_fsmonitor"},
                      ServerRow{"CoreWorktree", "core_worktree", ServerRow::Sign::showsOutside},
                      ServerRow{"WorktreeConfig", "worktree_config", ServerRow::Sign::showsOutside},
                      ServerRow{"DiffIgnoreSubmodules", "diff_ignoreSubmodules_all", ServerRow::Sign::hidesSubmodule},
                      ServerRow{"SubmoduleIgnore", "submodule_ignore_all", ServerRow::Sign::hidesSubmodule}),
    [](const ::testing::TestParamInfo<ServerRow>& row) { return std::string(row.param.name); });

// A submodule whose settings name another work tree refuses the runs that
// may enter it on the server as here, and the scan says so in a sentence:
// never a clean folder while files are changed.
TEST_F(ServerFolder, ARefusedSubmoduleIsASentenceThereAsHere) {
  fx.git(at.repo / "lib", {"config", "core.worktree", test::outsideTree({at.repo, at.base, at.base}).string()});
  for (const Git::QueryOptions& options : {Git::QueryOptions{20, nullptr}, Git::QueryOptions{20, &server}}) {
    SCOPED_TRACE(options.servers ? "server" : "here");
    const std::string repo = options.servers ? mirrored.repo.string() : at.repo.string();
    ChangesScan scan = Git::scanChanges(repo, {.servers = options.servers});
    EXPECT_TRUE(scan.files.empty());
    ASSERT_TRUE(scan.unanswered);
    EXPECT_EQ(scan.unanswered->description(),
              "Git couldn't answer: a submodule's settings name another folder as its work tree.");
  }
}

}  // namespace
}  // namespace server_folder_test
}  // namespace vesk
