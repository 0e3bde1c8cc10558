/*
 * Checks how command line tools are found: whether developer tools are installed, which git can be
 * run, and what a login shell reports about commands and PATH. The DeveloperTools tests build a
 * small file tree in a temporary folder and pass it as the root, with shell scripts playing the
 * selector and the tools. The ShellLookup tests first cover the script text and the parsing of
 * marked output lines, then run real shells with a prepared home folder. Environment variables and
 * the stored shell path belong to the whole process, so tests set them for a limited time or reset
 * them.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/core/developer_tools.h"
#include "VeskCore/core/shell_lookup.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace vesk {
namespace tool_lookup_test {
namespace {

namespace fs = std::filesystem;

// Writes a shell script and sets its mode to 0700, since a file that can't be executed would not
// serve as a tool. Returns the full path.
fs::path script(const test::TempDir& dir, const std::string& relative, const std::string& body) {
  auto path = dir.write(relative, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Only the exact values 1 and all count, in lower case; all hides git as well. A null value stands
// for an unset variable.
TEST(DeveloperTools, PretendVariable) {
  struct Case {
    const char* value;
    bool missing, noGit;
  } cases[] = {{nullptr, false, false}, {"", false, false}, {"1", true, false},
               {"all", true, true},     {"yes", false, false}, {"ALL", false, false}};
  for (const auto& c : cases) {
    test::ScopedEnv env("VESK_DEV_NO_DEVELOPER_TOOLS", c.value);
    EXPECT_EQ(DeveloperTools::pretendMissing(), c.missing) << (c.value ? c.value : "unset");
    EXPECT_EQ(DeveloperTools::pretendNoGit(), c.noGit) << (c.value ? c.value : "unset");
  }
}

TEST(DeveloperTools, InstalledWithoutASelectorUnlessPretending) {
  test::TempDir root;
  test::ScopedEnv env("VESK_DEV_NO_DEVELOPER_TOOLS", nullptr);
  // The root is empty: with no selector to ask, the tools count as installed.
  EXPECT_TRUE(DeveloperTools::areInstalled(root.path().string()));
  test::ScopedEnv pretend("VESK_DEV_NO_DEVELOPER_TOOLS", "1");
  EXPECT_FALSE(DeveloperTools::areInstalled(root.path().string()));
}

TEST(DeveloperTools, SelectorAnswers) {
  test::ScopedEnv env("VESK_DEV_NO_DEVELOPER_TOOLS", nullptr);
  struct Case {
    std::string body;  // $T is the tools folder, which holds an executable usr/bin/git
    bool installed;
  } cases[] = {
      {"echo \"  $T  \"", true},
      {"echo \"$T\"; exit 2", false},  // an answer with a failing status does not count
      {"echo \"$T/elsewhere\"", false},
      {"true", false},
      {"echo 'xcode-select: error: no developer tools' >&2", false},
  };
  for (const auto& c : cases) {
    // A new root for each case, because an installed answer is kept (see OnlyAFoundAnswerIsKept)
    // and the very first case gives one.
    test::TempDir root;
    auto tools = root / "Tools";
    // This file is what makes the folder a valid answer; the elsewhere case names a folder without
    // it.
    script(root, "Tools/usr/bin/git", "exit 0");
    // The assignment to T comes first so that each body can use it. Spaces around the printed path
    // are ignored, and text on the error stream is no answer.
    script(root, "usr/bin/xcode-select", "T='" + tools.string() + "'\n" + c.body);
    EXPECT_EQ(DeveloperTools::areInstalled(root.path().string()), c.installed) << c.body;
  }
}

// The selector fails, then answers, then fails again, all under one root. The first failure must
// not be remembered, or tools installed later would go unnoticed; the success must be, so the last
// call still says installed.
TEST(DeveloperTools, OnlyAFoundAnswerIsKept) {
  test::ScopedEnv env("VESK_DEV_NO_DEVELOPER_TOOLS", nullptr);
  test::TempDir root;
  script(root, "Tools/usr/bin/git", "exit 0");
  script(root, "usr/bin/xcode-select", "exit 1");
  EXPECT_FALSE(DeveloperTools::areInstalled(root.path().string()));
  script(root, "usr/bin/xcode-select", "echo '" + (root / "Tools").string() + "'");
  EXPECT_TRUE(DeveloperTools::areInstalled(root.path().string()));
  script(root, "usr/bin/xcode-select", "exit 1");
  EXPECT_TRUE(DeveloperTools::areInstalled(root.path().string()));
}

// A root whose tools are missing. In usr/bin, git and make are two names of one file, as the
// placeholder commands are, while own is a file by itself. links/git and outside-git reach the
// same shared file from other folders, by symbolic and by hard link.
class FakeRoot : public ::testing::Test {
 protected:
  test::TempDir root;
  // Built from root, so it has to be declared after it.
  std::string r = root.path().string();
  test::ScopedEnv noPretend{"VESK_DEV_NO_DEVELOPER_TOOLS", nullptr};

  void SetUp() override {
    script(root, "usr/bin/git", "echo shim");
    // A hard link, not a copy: both names must lead to the same inode.
    fs::create_hard_link(root / "usr/bin/git", root / "usr/bin/make");
    fs::create_directories(root / "links");
    fs::create_symlink(root / "usr/bin/git", root / "links/git");
    fs::create_hard_link(root / "usr/bin/git", root / "outside-git");
    script(root, "usr/bin/own", "exit 0");
    script(root, "custom/git", "echo real");
    // The tools are missing: the selector answers nothing.
    script(root, "usr/bin/xcode-select", "exit 1");
  }
};

TEST_F(FakeRoot, StandIns) {
  struct Case {
    std::string path;
    bool standIn;
  } cases[] = {
      {r + "/usr/bin/git", true},     {r + "/usr/bin/make", true}, {r + "/links/git", true},
      {r + "/outside-git", false},    {r + "/usr/bin/own", false}, {r + "/usr/bin/missing", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeveloperTools::isStandIn(c.path, r), c.standIn) << c.path;
    EXPECT_EQ(DeveloperTools::canRun(c.path, r), !c.standIn) << c.path;
  }
  EXPECT_TRUE(DeveloperTools::canRun(r + "/outside-git", r));
}

TEST_F(FakeRoot, GitWhileTheToolsAreMissing) {
  DeveloperTools::setShellPath(r + "/usr/bin:" + r + "/custom");
  EXPECT_EQ(DeveloperTools::git(r), r + "/custom/git");
  {
    test::ScopedEnv pretend("VESK_DEV_NO_DEVELOPER_TOOLS", "all");
    EXPECT_EQ(DeveloperTools::git(r), std::nullopt);
  }
  DeveloperTools::setShellPath(r + "/usr/bin");
  {
    // Keeps the test process's own PATH from offering a git of the machine.
    test::ScopedEnv path("PATH", (r + "/nothing-here").c_str());
    EXPECT_EQ(DeveloperTools::git(r), std::nullopt);
  }
  // The path set above outlasts the test, so it is cleared for those that follow.
  DeveloperTools::setShellPath(std::nullopt);
}

TEST_F(FakeRoot, GitWhenNoStandIn) {
  // Removes all the other names of the shared file before git is written afresh, leaving a git
  // that no longer shares its file with another command.
  fs::remove(root / "usr/bin/make");
  fs::remove(root / "outside-git");
  fs::remove(root / "links/git");
  fs::remove(root / "usr/bin/git");
  script(root, "usr/bin/git", "exit 0");
  fs::remove(root / "usr/bin/xcode-select");  // no selector: the tools count as installed
  EXPECT_EQ(DeveloperTools::git(r), r + "/usr/bin/git");
}

TEST(DeveloperTools, GitCandidates) {
  test::ScopedEnv home("HOME", "/home/someone");
  // The empty and the relative entry are dropped, since they would depend on the current folder.
  // The other two keep their order ahead of the fixed places, one of which is built from HOME.
  auto list = DeveloperTools::gitCandidates("/usr/bin::relative/bin:/opt/homebrew/bin");
  std::vector<std::string> expected = {"/usr/bin/git",
                                       "/opt/homebrew/bin/git",
                                       "/usr/local/bin/git",
                                       "/opt/local/bin/git",
                                       "/usr/local/git/bin/git",
                                       "/home/someone/.nix-profile/bin/git",
                                       "/run/current-system/sw/bin/git",
                                       "/nix/var/nix/profiles/default/bin/git",
                                       "/Applications/GitHub Desktop.app/Contents/Resources/app/git/bin/git"};
  EXPECT_EQ(list, expected);
}

// Plain names go into a shell script without quotes, so spaces, quotes, slashes and shell syntax
// are refused. Letters outside ASCII are allowed.
TEST(ShellLookup, PlainNames) {
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {{"python3.12", true}, {"g++", true},      {"clang-format", true}, {"my_tool", true},
               {"ruby", true},       {"écrire", true},   {"工具", true},          {"", false},
               {"a b", false},       {"a;b", false},     {"$HOME", false},       {"bin/ls", false},
               {"it's", false},      {"\"q\"", false},   {"a\nb", false},        {"`x`", false}};
  for (const auto& c : cases) EXPECT_EQ(ShellLookup::isPlainName(c.name), c.plain) << c.name;
}

// A name that isn't plain is left out rather than quoted. Semicolons separate the lookups, so a
// missing command does not stop the next one.
TEST(ShellLookup, Scripts) {
  EXPECT_EQ(ShellLookup::script({"git", "bad name", "node"}),
            "command -v git >/dev/null 2>&1 && echo vesk-found:git; "
            "command -v node >/dev/null 2>&1 && echo vesk-found:node");
  EXPECT_EQ(ShellLookup::script({}), "");
  EXPECT_EQ(ShellLookup::script({"$(rm -rf ~)"}), "");
}

TEST(ShellLookup, ReadingOutput) {
  // The marker counts only at the start of a line, and what follows is kept as it is: the name x
  // keeps its leading space.
  EXPECT_EQ(ShellLookup::found("Welcome!\nvesk-found: x\r\nvesk-found:git\rnoise vesk-found:no\n"),
            (std::set<std::string>{" x", "git"}));
  // An entry needs a name and an absolute path, which drops node, ruby, perl and the nameless one.
  // The later git replaces the earlier, and only the first equals sign splits, so go gets /a=b.
  EXPECT_EQ(ShellLookup::locations("vesk-found:git=/usr/bin/git\n"
                                   "vesk-found:node=bin/node\n"
                                   "vesk-found:ruby=\n"
                                   "vesk-found:perl\n"
                                   "vesk-found:=/x\n"
                                   "vesk-found:git=/opt/git\xE2\x80\xA8"
                                   "vesk-found:go=/a=b\n"),
            (std::map<std::string, std::string>{{"git", "/opt/git"}, {"go", "/a=b"}}));
  struct Case {
    const char* output;
    std::optional<std::string> path;
  } cases[] = {
      {"noise\nvesk-path:/usr/bin vesk-path:/bin\n", "/usr/bin:/bin"},
      {"vesk-path:/first\nvesk-path:/second\n", "/second"},
      {"vesk-path:/a\xC2\x85vesk-path:/b\v", "/b"},
      {"no marker\n", std::nullopt},
      {"vesk-path:\n", std::nullopt},
  };
  // Several markers on one line are parts of one path and are joined with colons; across lines the
  // last one wins. An empty path counts as none.
  for (const auto& c : cases) EXPECT_EQ(ShellLookup::pathFrom(c.output), c.path) << c.output;
}

// A carriage return with its newline is one break, and empty lines are left out. The final
// ellipsis shares its first two bytes, E2 80, with the separators U+2028 and U+2029, so a splitter
// has to compare all three.
TEST(ShellLookup, LinesEndAtEveryBreak) {
  auto lines = ShellLookup::lines("a\nb\r\nc\rd\fe\vf\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i\n\n\xE2\x80\xA6");
  std::vector<std::string_view> expected = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "\xE2\x80\xA6"};
  EXPECT_EQ(lines, expected);
}

// A home folder whose profile prints a greeting and lines that look like answers, then puts its
// own tools folder on PATH. Temporary files go to a separate folder, so tests can check that
// nothing stays behind. The variables are declared after the folders whose paths they use.
class LoginShell : public ::testing::Test {
 protected:
  test::TempDir home;
  test::TempDir tmp;
  test::ScopedEnv homeVariable{"HOME", home.path().c_str()};
  test::ScopedEnv tmpVariable{"TMPDIR", tmp.path().c_str()};
  ShellLookup::Environment environment = std::map<std::string, std::string>{
      {"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}};

  void SetUp() override {
    home.write(".bash_profile",
               "echo 'Welcome to this machine'\n"
               "echo 'vesk-found:fake'\n"
               "echo 'vesk-path:/not/this'\n"
               "export PATH=\"$HOME/tools:$PATH\"\n");
    script(home, "tools/only-here", "exit 0");
  }
};

TEST_F(LoginShell, AnswersThroughProfileNoise) {
  auto names = ShellLookup::runAndWait({"sh", "only-here", "no-such-command-here", "a b"}, "/bin/bash",
                                       environment, 20);
  ASSERT_TRUE(names);
  // fake is in the set because the profile printed a marked line for it: the result holds whatever
  // was reported, not just names that were asked for. The name with a space never reached the
  // shell.
  EXPECT_EQ(*names, (std::set<std::string>{"fake", "only-here", "sh"}));

  auto places = ShellLookup::locationsAndWait({"only-here", "no-such-command-here"}, "/bin/bash", environment, 20);
  ASSERT_TRUE(places);
  EXPECT_EQ(*places, (std::map<std::string, std::string>{{"only-here", (home / "tools/only-here").string()}}));

  auto path = ShellLookup::pathAndWait("/bin/bash", environment, 20);
  // The system profile may set PATH before ours adds to it.
  ASSERT_TRUE(path);
  // rfind with position 0 tests for a prefix. The profile's false path line came earlier than the
  // real answer, and the last one wins.
  EXPECT_EQ(path->rfind(home.path().string() + "/tools:", 0), 0u) << *path;
  EXPECT_EQ(path->find("/not/this"), std::string::npos) << *path;
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(LoginShell, RunsInTheHomeFolder) {
  // Replaces the fixture's profile. The relative file name makes where land in the folder the
  // shell was started in.
  home.write(".bash_profile", "pwd > where\n");
  EXPECT_TRUE(ShellLookup::runAndWait({"sh"}, "/bin/bash", environment, 20));
  EXPECT_EQ(test::readFile(home / "where"), home.path().string() + "\n");
}

TEST_F(LoginShell, ShellsThatCannotAnswer) {
  EXPECT_EQ(ShellLookup::pathAndWait((home / "no-shell").string(), environment, 5), std::nullopt);
  // Octal 377 is the byte 0xFF, which is never valid UTF-8, so the path is refused although its
  // marker is right.
  auto garbled = script(home, "garbled", "printf 'vesk-path:/a\\377\\n'");
  EXPECT_EQ(ShellLookup::pathAndWait(garbled.string(), environment, 5), std::nullopt);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(LoginShell, AStuckShellIsAnsweredForThenKilled) {
  // Ignores SIGTERM, as an interactive shell does, and says once it is stuck.
  // A shell the machine was too busy to start within the limit proves
  // nothing, so the limit grows until one got that far.
  auto stuck = script(home, "stuck", "trap '' TERM\necho $$ >> pids\nwhile :; do sleep 0.05; done");
  // Reads the file again on each call. Every stuck shell appends its number, so the list grows
  // over the attempts and the newest is last.
  auto started = [&] {
    std::vector<pid_t> pids;
    std::istringstream lines(test::readFile(home / "pids"));
    for (pid_t pid; lines >> pid;) pids.push_back(pid);
    return pids;
  };
  std::vector<pid_t> pids;
  for (double limit : {0.3, 1.0, 4.0, 15.0}) {
    EXPECT_EQ(ShellLookup::pathAndWait(stuck.string(), environment, limit), std::nullopt);
    pids = started();
    // No shell got as far as writing its number, so a longer limit is tried.
    if (pids.empty()) continue;
    // The answer came at the limit, not once the shell was made to end.
    EXPECT_EQ(::kill(pids.back(), 0), 0) << "answered only after the shell was killed";
    // One shell caught in its loop is enough; the longer limits would only cost time.
    break;
  }
  ASSERT_FALSE(pids.empty()) << "no shell got as far as its loop";
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // Reads the list once more, to include a shell that wrote its number after the loop last looked.
  for (pid_t pid : started()) {
    // Zero and negative numbers mean process groups to kill, and 1 is the init process, so a
    // misread number must stop the test here.
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(test::endsWithin(pid, std::chrono::seconds(30))) << "the shell " << pid << " outlived its kill";
  }
}

}  // namespace
}  // namespace tool_lookup_test
}  // namespace vesk
