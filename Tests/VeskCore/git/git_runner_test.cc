#include "VeskCore/git/git_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "VeskCore/core/shell_quote.h"
#include "VeskCore/git/file_diff.h"
#include "VeskCore/git/other_work.h"
#include "VeskCore/git/repository_status.h"
#include "VeskCore/git/status_scan.h"
#include "support/fake_servers.h"
#include "support/git_repository.h"
#include "support/temp_dir.h"

namespace vesk {
namespace git_runner_test {
namespace {

namespace fs = std::filesystem;

// git with a shell alias, so a test controls what the child writes and when it ends.
std::optional<Git::Ran> runAlias(const std::string& folder, const std::string& script, double timeout = 10,
                                 bool includeErrors = false, const Git::Environment& env = {},
                                 std::optional<std::int64_t> records = std::nullopt,
                                 std::optional<std::int64_t> outputLimit = std::nullopt) {
  Git::RunOptions options = Git::RunOptions::query(timeout);
  options.includeErrors = includeErrors;
  options.extraEnvironment = env;
  options.records = records;
  options.outputLimit = outputLimit;
  return Git::changed({"-c", "alias.t=!" + script, "t"}, folder, options);
}

TEST(GitRunnerTest, RunsInTheFolderWithTheFixedEnvironment) {
  test::TempDir dir;
  test::initRepository(dir / "repo");
  const std::string repo = fs::canonical(dir / "repo").string();
  auto top = Git::asked({"rev-parse", "--show-toplevel"}, repo + "/");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->status, 0);
  EXPECT_EQ(top->output, repo + "\n");
  EXPECT_FALSE(top->timedOut);
  EXPECT_FALSE(top->limited);

  auto env = runAlias(repo, "env", 10, false, {{"VESK_EXTRA", "x"}, {"LC_ALL", "POSIX"}});
  ASSERT_TRUE(env);
  EXPECT_NE(env->output.find("GIT_OPTIONAL_LOCKS=0\n"), std::string::npos);
  EXPECT_NE(env->output.find("VESK_EXTRA=x\n"), std::string::npos);
  EXPECT_NE(env->output.find("LC_ALL=POSIX\n"), std::string::npos);  // extra entries win

  // A variable that points git elsewhere is not inherited, but a caller may still pass one.
  test::ScopedEnv index("GIT_INDEX_FILE", "/inherited/index");
  test::ScopedEnv objects("GIT_OBJECT_DIRECTORY", "/inherited/objects");
  auto steered = runAlias(repo, "env", 10, false, {{"GIT_INDEX_FILE", "/given/index"}});
  ASSERT_TRUE(steered);
  EXPECT_NE(steered->output.find("GIT_INDEX_FILE=/given/index\n"), std::string::npos);
  EXPECT_EQ(steered->output.find("/inherited/"), std::string::npos) << steered->output;

  auto exitCode = runAlias(repo, "exit 7");
  ASSERT_TRUE(exitCode);
  EXPECT_EQ(exitCode->status, 7);

  // git is started under its own name, whatever path it was found at.
  auto name = runAlias(repo, "tr '\\0' ' ' < /proc/$PPID/cmdline");
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->output.starts_with("git -c ")) << name->output;
}

// Of the inherited GIT_* variables a query hands git only where the person's
// configuration lives and where the search for a repository stops; each of
// the others could start a program, add a setting or write a trace.
TEST(GitRunnerTest, AQueryInheritsOnlyTheKeptGitVariables) {
  test::TempDir dir;
  struct Row {
    const char* name;
    const char* value;
    bool kept;
  };
  const Row rows[] = {
      {"GIT_CONFIG_GLOBAL", "/kept/global-config", true},
      {"GIT_CONFIG_SYSTEM", "/kept/system-config", true},
      {"GIT_CONFIG_NOSYSTEM", "1", true},
      {"GIT_CEILING_DIRECTORIES", "/kept/ceiling", true},
      {"GIT_DISCOVERY_ACROSS_FILESYSTEM", "false", true},
      {"GIT_TRACE", "/dropped/trace", false},
      {"GIT_TRACE2_EVENT", "/dropped/trace2", false},
      {"GIT_EXEC_PATH", "/dropped/exec-path", false},
      {"GIT_CONFIG_PARAMETERS", "'vesk.dropped'='parameters'", false},
      {"GIT_CONFIG_KEY_5", "vesk.dropped-key", false},
      {"GIT_CONFIG_VALUE_5", "dropped-value", false},
      {"GIT_SSH_COMMAND", "/dropped/ssh", false},
      {"GIT_EXTERNAL_DIFF", "/dropped/external-diff", false},
      {"GIT_TEST_FSMONITOR", "/dropped/fsmonitor", false},
      {"GIT_ASKPASS", "/dropped/askpass", false},
      {"GIT_ATTR_NOSYSTEM", "dropped-attributes", false},
      {"GIT_SOMETHING_NEW", "dropped-new", false},
  };
  std::vector<std::unique_ptr<test::ScopedEnv>> scoped;
  for (const Row& row : rows) scoped.push_back(std::make_unique<test::ScopedEnv>(row.name, row.value));
  auto env = runAlias(dir.path().string(), "env");
  ASSERT_TRUE(env);
  ASSERT_EQ(env->status, 0);
  for (const Row& row : rows) {
    EXPECT_EQ(env->output.find(std::string(row.name) + "=" + row.value + "\n") != std::string::npos, row.kept)
        << row.name;
    if (!row.kept) {
      EXPECT_EQ(env->output.find(row.value), std::string::npos) << row.name;
    }
  }
  // The person's own git work keeps them.
  Git::RunOptions persons = Git::RunOptions::persons(10);
  auto personal = Git::changed({"-c", "alias.t=!env", "t"}, dir.path().string(), persons);
  ASSERT_TRUE(personal);
  EXPECT_NE(personal->output.find("GIT_SSH_COMMAND=/dropped/ssh\n"), std::string::npos);
}

TEST(GitRunnerTest, ErrorsJoinTheOutputOnlyWhenAsked) {
  test::TempDir dir;
  auto without = runAlias(dir.path().string(), "echo out; echo err >&2");
  auto with = runAlias(dir.path().string(), "echo out; echo err >&2", 10, true);
  ASSERT_TRUE(without && with);
  EXPECT_EQ(without->output, "out\n");
  EXPECT_EQ(with->output, "out\nerr\n");
}

TEST(GitRunnerTest, ChildHoldsOnlyTheStandardDescriptors) {
  test::TempDir dir;
  int inherited = fcntl(0, F_DUPFD, 57);  // no close-on-exec flag
  ASSERT_GE(inherited, 57);
  auto fds = runAlias(dir.path().string(), "ls /proc/$$/fd");
  close(inherited);
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->output.find(std::to_string(inherited)), std::string::npos) << fds->output;
  auto input = runAlias(dir.path().string(), "cat");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->output, "");  // standard input is /dev/null
}

TEST(GitRunnerTest, LimitsKillTheChild) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  auto start = std::chrono::steady_clock::now();
  // The limit is shared with the guard's listings before git; it only has to
  // end the run long before the sleep would.
  auto slow = runAlias(folder, "printf early; exec sleep 120", 3);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timedOut);
  EXPECT_FALSE(slow->limited);
  EXPECT_EQ(slow->status, 128);
  EXPECT_EQ(slow->output, "early");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  auto zero = runAlias(folder, "exec sleep 5", 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->timedOut);
  EXPECT_EQ(zero->output, "");

  auto records = runAlias(folder, "printf 'a\\0b\\0c\\0d\\0e\\0'; exec sleep 5", 10, false, {}, 4);
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->limited);
  EXPECT_FALSE(records->timedOut);
  EXPECT_EQ(records->status, 0);
  EXPECT_EQ(records->output, std::string("a\0b\0c\0d\0e\0", 10));

  auto bytes = runAlias(folder, "printf 01234567890; exec sleep 5", 10, false, {}, std::nullopt, 10);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(bytes->limited);
  EXPECT_FALSE(bytes->timedOut);
  EXPECT_EQ(bytes->status, 128);
  EXPECT_EQ(bytes->output, "01234567890");
}

// git can leave a descendant behind that keeps the output pipe open; the run
// ends with git, and git's own status stands.
TEST(GitRunnerTest, ADescendantHoldingTheOutputDoesNotFailAFinishedGit) {
  test::TempDir dir;
  auto run = runAlias(dir.path().string(), "sleep 30 & echo $!", 5);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0);
  EXPECT_FALSE(run->timedOut);
  EXPECT_FALSE(run->limited);
  const pid_t sleeper = std::atoi(run->output.c_str());
  ASSERT_GT(sleeper, 1) << run->output;
  EXPECT_EQ(::kill(sleeper, 0), 0);  // still holding the pipe when the run answered
  ::kill(sleeper, SIGKILL);
}

TEST(GitRunnerTest, AnswersNothingWithoutGit) {
  test::TempDir dir;
  test::ScopedEnv noTools("VESK_DEV_NO_DEVELOPER_TOOLS", "all");
  EXPECT_FALSE(Git::asked({"version"}, dir.path().string(), Git::RunOptions::query(5)));
  EXPECT_FALSE(Git::repositoryRoot(dir.path().string()));
}

TEST(GitRunnerTest, RepositoryQuestions) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  test::initRepository(base / "main");
  test::commitAll(base / "main");
  test::git(base / "main", {"worktree", "add", "-q", (base / "linked").string()});
  fs::create_directories(base / "main" / "sub" / "deeper");
  fs::create_directories(base / "plain");

  EXPECT_EQ(Git::repositoryRoot((base / "main" / "sub" / "deeper").string()), (base / "main").string());
  EXPECT_FALSE(Git::repositoryRoot((base / "plain").string()));
  EXPECT_EQ(Git::mainWorktree((base / "linked").string()), (base / "main").string());
  EXPECT_EQ(Git::mainWorktree((base / "main").string()), (base / "main").string());
  EXPECT_FALSE(Git::mainWorktree((base / "plain").string()));

  EXPECT_FALSE(Git::looksLikeRepository(""));
  EXPECT_TRUE(Git::looksLikeRepository((base / "main" / "sub" / "deeper").string()));
  EXPECT_TRUE(Git::looksLikeRepository((base / "linked").string()));  // ".git" file
  EXPECT_FALSE(Git::looksLikeRepository((base / "plain").string()));

  fs::create_directory_symlink(base / "main" / "sub", base / "link");
  EXPECT_EQ(Git::real((base / "link" / "missing.txt").string()), (base / "main" / "sub" / "missing.txt").string());
  EXPECT_EQ(Git::real((base / "link" / "a" / "b").string()), (base / "main" / "sub" / "a" / "b").string());
  EXPECT_EQ(Git::real((base / "link").string()), (base / "main" / "sub").string());
}

// The work tree a run is given is the one git finds from the run's folder,
// whatever the repository's settings say, and the run tells it.
TEST(GitRunnerTest, TheWorkTreeIsWhereGitFindsItsFolder) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  test::initRepository(base / "main");
  test::commitAll(base / "main");
  test::git(base / "main", {"worktree", "add", "-q", (base / "linked").string()});
  test::git(base, {"init", "-q", "--bare", (base / "bare.git").string()});
  fs::create_directories(base / "main/not-a-repository/.git");  // a ".git" folder git passes over
  fs::create_directories(base / "main/sub");
  fs::create_directories(base / "plain");
  fs::create_directory_symlink(base / "main/sub", base / "link");
  const struct {
    fs::path folder;
    std::optional<fs::path> workTree;
  } cases[] = {
      {base / "main", base / "main"},
      {base / "main/sub", base / "main"},
      {base / "link", base / "main"},
      {base / "main/not-a-repository", base / "main"},
      {base / "linked", base / "linked"},
      {base / "main/.git/refs", std::nullopt},
      {base / "bare.git", std::nullopt},
      {base / "plain", std::nullopt},
  };
  for (const auto& c : cases) {
    auto expected = c.workTree ? std::optional<std::string>(c.workTree->string()) : std::nullopt;
    EXPECT_EQ(Git::workTreeOf(c.folder.string()), expected) << c.folder;
    auto run = Git::asked({"status", "--porcelain"}, c.folder.string());
    ASSERT_TRUE(run) << c.folder;
    EXPECT_EQ(run->workTree, expected) << c.folder;
  }
}

// A ".git" folder that git takes for a repository through its "commondir"
// (its objects and refs in another folder, as a linked worktree's are) names
// the work tree; one whose "commondir" leads to no repository does not.
TEST(GitRunnerTest, AGitFolderWithACommonFolderNamesItsWorkTree) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  test::initRepository(base / "main");
  test::commitAll(base / "main");
  dir.write("main/inner/.git/HEAD", "ref: refs/heads/main\n");
  dir.write("main/inner/.git/commondir", "../../.git\n");
  dir.write("main/broken/.git/HEAD", "ref: refs/heads/main\n");
  dir.write("main/broken/.git/commondir", (base / "nowhere").string() + "\n");
  dir.write("main/detached/.git/HEAD", std::string(40, 'a') + "\n");
  dir.write("main/detached/.git/commondir", (base / "main/.git").string());
  // git agrees on each: the folder is a work tree of its own, or it is not.
  EXPECT_EQ(test::git(base / "main/inner", {"rev-parse", "--show-toplevel"}), (base / "main/inner").string() + "\n");
  EXPECT_EQ(test::git(base / "main/broken", {"rev-parse", "--show-toplevel"}), (base / "main").string() + "\n");
  EXPECT_EQ(Git::workTreeOf((base / "main/inner").string()), (base / "main/inner").string());
  EXPECT_EQ(Git::workTreeOf((base / "main/detached").string()), (base / "main/detached").string());
  EXPECT_EQ(Git::workTreeOf((base / "main/broken").string()), (base / "main").string());
}

// git's own rules for a path inside a work tree, one row per rule.
TEST(GitRunnerTest, PathsAreCheckedByGitsOwnRules) {
  const struct {
    std::string path;
    bool taken;
  } rows[] = {
      {"a.txt", true},
      {"sub/inner.txt", true},
      {".gitignore", true},
      {".github/workflows/x.yml", true},
      {"a..b", true},
      {"...", true},
      {"git~10", true},
      {"caf\xc3\xa9/x", true},
      {"bad\xff.txt", true},
      {"", false},
      {"/etc/passwd", false},
      {"../secret/key", false},
      {"a/../../secret", false},
      {"./a", false},
      {"a/./b", false},
      {"a//b", false},
      {"a/", false},
      {"..", false},
      {".git", false},
      {".git/config", false},
      {"sub/.git/hooks/x", false},
      {".GIT/config", false},
      {".Git", false},
      {".git.", false},
      {".git ", false},
      {".git . ", false},
      {".git::$INDEX_ALLOCATION/x", false},
      {"GIT~1/config", false},
      {"git~1", false},
      {".g\xe2\x80\x8cit/config", false},
      {".git\xef\xbb\xbf", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& row : rows) EXPECT_EQ(Git::isGitPath(row.path), row.taken) << "\"" << row.path << "\"";
}

// git ends a folder it names with one line feed; white space before it
// (line feeds too) is part of the name, and every query goes on in the right
// folder.
TEST(GitRunnerTest, TopFolderNamesKeepTheirWhiteSpace) {
  for (const std::string name : {"ends in a space ", "ends in a tab\t", "ends in a return\r", "ends in a feed\n"}) {
    SCOPED_TRACE(name);
    test::GitFixture fx;
    const fs::path repo = fx.repository(name);
    fx.write(repo / "sub/a.txt", "one\n");
    fx.commit(repo);
    const fs::path linked = fx.linkedWorktree(repo, "linked " + name, "feature");
    fx.write(linked / "b.txt", "b\n");
    fx.commit(linked);
    fx.write(repo / "sub/a.txt", "two\n");

    EXPECT_EQ(Git::repositoryRoot((repo / "sub").string()), repo.string());
    EXPECT_EQ(Git::mainWorktree(linked.string()), repo.string());
    FileDiff diff = Git::diff((repo / "sub/a.txt").string());
    EXPECT_EQ(diff.deletions(), 1u);
    EXPECT_EQ(diff.additions(), 1u);
    auto status = Git::repositoryStatus((repo / "sub").string());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->root, repo.string());
    EXPECT_TRUE(status->isDirty);
    EXPECT_EQ(status->gitDirectories, std::vector<std::string>{(repo / ".git").string()});
    auto linkedStatus = Git::repositoryStatus(linked.string());
    ASSERT_TRUE(linkedStatus);
    std::string linkedGitFolder = fx.git(linked, {"rev-parse", "--absolute-git-dir"});
    linkedGitFolder.pop_back();
    EXPECT_EQ(linkedStatus->gitDirectories, (std::vector<std::string>{(repo / ".git").string(), linkedGitFolder}));
    EXPECT_EQ(Git::changes((repo / "sub").string()),
              (std::vector<ChangedFile>{{(repo / "sub/a.txt").string(), repo.string(), "sub/a.txt"}}));
    auto work = Git::otherWork({repo.string()}, std::chrono::system_clock::now());
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0].root, repo.string());
    EXPECT_EQ(work[0].worktree, linked.string());
  }
}

struct MirrorFixture : ::testing::Test {
  void SetUp() override {
    mirror = fs::canonical(dir.path()).string() + "/Remote.noindex";
    servers = std::make_unique<test::FakeServers>(mirror);
    connection = servers->add("git-test-host");
    root = connection->map().localRoot;
  }
  Git::RunOptions through(double timeout, bool includeErrors = false, Git::Environment env = {}) const {
    Git::RunOptions options = Git::RunOptions::query(timeout, servers.get());
    options.includeErrors = includeErrors;
    options.extraEnvironment = std::move(env);
    return options;
  }
  test::TempDir dir;
  std::string mirror;
  std::unique_ptr<test::FakeServers> servers;
  std::string root;
  std::shared_ptr<test::RecordingServer> connection;
};

TEST_F(MirrorFixture, MirroredFoldersRunOnTheServer) {
  connection->base = "/home/me/.vesk";
  connection->answer = RemoteResult{3, "out", "", false};
  auto options = through(20, true, {{"PATH", "/bin"}, {"GIT_DIR", root + "/a:/usr/bin:"}});
  options.records = 4;
  options.outputLimit = 10;
  auto run = Git::asked({"status", root + "/srv/a b", "/elsewhere"}, root + "/srv", options);
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, (Git::Ran{3, "out", false, false}));
  // One command of the server's program, which guards git there as a local run is guarded.
  ASSERT_EQ(connection->commands.size(), 1u);
  EXPECT_EQ(connection->commands[0],
            "/home/me/.vesk/bin/vesk-remote git --timeout-ms=20000 --errors --records=4 --output-limit=10 "
            "--env=GIT_DIR=/a:/usr/bin: -- /srv status '/srv/a b' /elsewhere");
  EXPECT_EQ(connection->timeouts[0], 30);

  ASSERT_TRUE(Git::asked({"log"}, root, through(5)));
  EXPECT_EQ(connection->commands[1], "/home/me/.vesk/bin/vesk-remote git --timeout-ms=5000 -- / log");

  // A path that climbs is not the mirror's: nothing runs anywhere.
  EXPECT_FALSE(Git::askedOnServer({"log"}, *connection, root + "/srv/../x", through(5)));
  EXPECT_EQ(connection->commands.size(), 2u);

  connection->answer.reset();
  EXPECT_FALSE(Git::asked({"log"}, root + "/srv", through(5)));
  // Before the server has its program, nothing runs there.
  connection->answer = RemoteResult{0, "", "", false};
  connection->base.reset();
  EXPECT_FALSE(Git::asked({"log"}, root + "/srv", through(5)));
  EXPECT_EQ(connection->commands.size(), 3u);
}

// On a server the two ways are the job's: an asking run is refused here
// before anything is sent, and only a changing run tells the job it may change.
TEST_F(MirrorFixture, TheWayTravelsToTheServer) {
  connection->base = "/home/me/.vesk";
  connection->answer = RemoteResult{0, "", "", false};
  auto refused = Git::asked({"branch", "newname"}, root + "/srv", through(5));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->refused, (Git::Unanswered{Git::Unanswered::Why::changes, "newname"}));
  EXPECT_EQ(refused->status, 128);
  EXPECT_FALSE(Git::askingCommand({"branch", "newname"}, *connection, root + "/srv", through(5)));
  EXPECT_TRUE(connection->commands.empty());

  ASSERT_TRUE(Git::changed({"branch", "newname"}, root + "/srv", through(5)));
  ASSERT_EQ(connection->commands.size(), 1u);
  EXPECT_EQ(connection->commands[0], "/home/me/.vesk/bin/vesk-remote git --timeout-ms=5000 --changing -- /srv branch newname");
  EXPECT_EQ(Git::changingCommand({"write-tree"}, *connection, root + "/srv", through(5)),
            "/home/me/.vesk/bin/vesk-remote git --timeout-ms=5000 --changing -- /srv write-tree");
  EXPECT_EQ(Git::askingCommand({"ls-files", "-z"}, *connection, root + "/srv", through(5)),
            "/home/me/.vesk/bin/vesk-remote git --timeout-ms=5000 -- /srv ls-files -z");
}

// What the server's git job says of a run that gave no answer becomes the
// run's own answer: a time-out, a kill, a refusal and its path; a program
// without the job, or with no git, runs nothing.
TEST_F(MirrorFixture, TheServersOutcomeIsTheRunsAnswer) {
  connection->base = "/home/me/.vesk";
  struct Row {
    const char* name;
    RemoteResult result;
    std::optional<Git::Ran> expected;
  };
  Git::Ran refused{128, "", false, false};
  refused.refused = Git::Unanswered{Git::Unanswered::Why::indexPath, "../secret/key"};
  Git::Ran timedOut{128, "", true, false};
  Git::Ran killed{128, "partial", false, false};
  killed.killed = true;
  const Row rows[] = {
      {"plain", {1, "out", "", false}, Git::Ran{1, "out", false, false}},
      {"timed out", {128, "", "vesk-git: timed-out\n", false}, timedOut},
      {"killed", {128, "partial", "vesk-git: killed\n", false}, killed},
      {"limited", {0, std::string("a\0b\0", 4), "vesk-git: limited\n", false}, Git::Ran{0, std::string("a\0b\0", 4), false, true}},
      {"refused", {128, "", "vesk-git: refused index-path 2e2e2f7365637265742f6b6579\n", false}, refused},
      {"the connection's own limit", {124, "", "Timed out.", false}, timedOut},
      {"no git job", {64, "", "vesk-remote is part of Vesk\n", false}, std::nullopt},
      {"no git", {127, "", "vesk-git: not-started\n", false}, std::nullopt},
  };
  for (const Row& row : rows) {
    connection->answer = row.result;
    EXPECT_EQ(Git::asked({"status"}, root + "/srv", through(5)), row.expected) << row.name;
  }
  EXPECT_EQ(refused.unanswered()->description(),
            "Git couldn't answer: the repository's index names \"../secret/key\", a path git itself refuses.");
}

// A path under the mirror that climbs could name any server folder, or one of
// the mirror itself: it runs neither on a server nor here.
TEST_F(MirrorFixture, ClimbingMirrorPathsRunNowhere) {
  fs::create_directories(mirror + "/elsewhere");
  test::initRepository(mirror + "/elsewhere/repo");
  for (const std::string& folder :
       {root + "/srv/../../elsewhere/repo", mirror + "/./elsewhere/repo", mirror + "/elsewhere/repo/."}) {
    EXPECT_FALSE(Git::asked({"rev-parse", "--show-toplevel"}, folder, through(5))) << folder;
  }
  EXPECT_TRUE(connection->commands.empty());
  // The same folder named plainly is no server's, so it runs here.
  EXPECT_TRUE(Git::asked({"rev-parse", "--show-toplevel"}, mirror + "/elsewhere/repo", through(5)));
}

TEST_F(MirrorFixture, WithoutServersEverythingRunsHere) {
  connection->answer = RemoteResult{0, "/home/me/repo\n", "", false};
  fs::create_directories(root + "/srv");
  auto run = Git::asked({"rev-parse", "--show-toplevel"}, root + "/srv", Git::RunOptions::query(5));
  ASSERT_TRUE(run);
  EXPECT_NE(run->status, 0);  // no repository there
  EXPECT_TRUE(connection->commands.empty());
}

TEST_F(MirrorFixture, RevParseAnswersBecomeMirrorPaths) {
  connection->base = "/home/me/.vesk";
  connection->answer = RemoteResult{0, "/home/me/repo\n", "", false};
  EXPECT_EQ(Git::repositoryRoot(root + "/home/me/repo/src", servers.get()), root + "/home/me/repo");
  auto raw = Git::asked({"rev-parse", "--show-toplevel"}, root + "/home", through(20));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->output, root + "/home/me/repo\n");
  auto other = Git::asked({"ls-files"}, root + "/home", through(20));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->output, "/home/me/repo\n");
}

}  // namespace
}  // namespace git_runner_test
}  // namespace vesk
