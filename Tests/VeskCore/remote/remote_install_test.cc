// Installing the remote program on a real OpenSSH server: uploads, checks,
// the folders it makes and refuses, the tidy, and servers without sha256sum.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/process_run.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/remote/remote_helper_scripts.h"
#include "remote_printers.h"
#include "support/file_locks.h"
#include "server_fixture.h"

namespace vesk {
namespace remote_install_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct stat statusOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status;
}

// A folder made by the install: ours, a folder (not a link), mode 0700.
void expectPrivate(const fs::path& path) {
  SCOPED_TRACE(path.string());
  const auto status = statusOf(path);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

class RemoteInstallTest : public test::RemoteServerTest {
 protected:
  fs::path base() const { return home() / ".vesk"; }
  std::string folderName() const { return version() + "-linux-x86_64"; }
  fs::path versioned() const { return base() / "bin" / folderName(); }
  std::string build() const { return test::readFile(helpers() / "vesk-remote-linux-x86_64"); }

  // A shell for the server's commands that gives them another home.
  void useHome(const fs::path& path) {
    fs::create_directories(path);
    server_->setShell(script("home-sh", "HOME='" + path.string() + "'; export HOME; exec /bin/sh \"$@\"\n"));
  }
};

TEST_F(RemoteInstallTest, FirstConnectUploadsTheNextOnlyChecks) {
  auto first = ready();
  ASSERT_TRUE(first->hasHelper());
  EXPECT_EQ(first->baseDirectory(), base().string());
  EXPECT_EQ(first->binDirectory(), versioned().string());
  EXPECT_EQ(first->runDirectory(), (base() / "run").string());
  EXPECT_EQ(test::readFile(versioned() / "vesk-remote"), build());
  for (const auto& folder : {base(), base() / "bin", base() / "run"}) expectPrivate(folder);
  // The links the tidy makes: the server-side command in the version folder and the bin folder's names.
  EXPECT_EQ(fs::read_symlink(versioned() / "vesk"), "vesk-remote");
  EXPECT_EQ(fs::read_symlink(base() / "bin/vesk"), fs::path(folderName()) / "vesk-remote");
  EXPECT_EQ(fs::read_symlink(base() / "bin/vesk-remote"), fs::path(folderName()) / "vesk-remote");
  const auto installed = statusOf(versioned() / "vesk-remote").st_ino;
  first->disconnect();
  ASSERT_TRUE(test::eventually([&] { return first->state() == RemoteState::idle(); }));

  // The next connection finds the right version: no upload, and the folder's time renewed.
  const auto long_ago = fs::file_time_type::clock::now() - 24h * 30;
  fs::last_write_time(versioned(), long_ago);
  auto second = ready();
  EXPECT_TRUE(second->hasHelper());
  EXPECT_EQ(statusOf(versioned() / "vesk-remote").st_ino, installed);
  EXPECT_GT(fs::last_write_time(versioned()), long_ago + 24h);
}

TEST_F(RemoteInstallTest, AnotherVersionIsReplaced) {
  fs::create_directories(versioned());
  std::ofstream(versioned() / "vesk-remote") << "#!/bin/sh\necho some-other-build\n";
  fs::permissions(versioned() / "vesk-remote", fs::perms(0755));
  auto connection = ready();
  EXPECT_TRUE(connection->hasHelper());
  EXPECT_EQ(test::readFile(versioned() / "vesk-remote"), build());
}

// The bin folder's link is made only where none is, so it may still name an
// older build; the connection's program is its own version's, which knows
// the jobs of this build.
TEST_F(RemoteInstallTest, TheProgramIsTheConnectionsOwnBuild) {
  const fs::path older = base() / "bin/older-linux-x86_64";
  fs::create_directories(older);
  std::ofstream(older / "vesk-remote") << "#!/bin/sh\necho older-build\nexit 64\n";
  fs::permissions(older / "vesk-remote", fs::perms(0755));
  fs::create_symlink(fs::path("older-linux-x86_64") / "vesk-remote", base() / "bin/vesk-remote");
  auto connection = ready();
  ASSERT_TRUE(connection->hasHelper());
  EXPECT_EQ(fs::read_symlink(base() / "bin/vesk-remote"), fs::path("older-linux-x86_64") / "vesk-remote");
  ASSERT_EQ(connection->programPath(), (versioned() / "vesk-remote").string());
  const std::string lock = (home() / "store.lock").string();
  auto ran = connection->run(ShellQuote::quote(*connection->programPath()) + " locked " + ShellQuote::quote(lock) +
                                 " 5 sh -c 'echo under the lock'",
                             std::nullopt, 30);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 0) << ran->errorText();
  EXPECT_EQ(ran->text(), "under the lock\n");
  EXPECT_TRUE(fs::is_regular_file(lock));
}

TEST_F(RemoteInstallTest, ABuildThatPrintsAnotherVersionIsNotInstalled) {
  // The folder's VERSION disagrees with what the build prints.
  std::ofstream(helpers() / "VERSION", std::ios::trunc) << "dev\n";
  auto connection = ready();
  EXPECT_FALSE(connection->hasHelper());
  EXPECT_EQ(connection->binDirectory(), std::nullopt);
  EXPECT_EQ(connection->programPath(), std::nullopt);
  EXPECT_EQ(connection->runDirectory(), std::nullopt);
  EXPECT_EQ(connection->relaySocket(), std::nullopt);
  // Both places were tried.
  EXPECT_TRUE(fs::exists(base() / "bin/dev-linux-x86_64"));
  EXPECT_TRUE(fs::exists(serverTemp() / ".vesk-0/bin/dev-linux-x86_64"));
  // The connection is ready all the same, with an idle relay.
  EXPECT_TRUE(connection->state().isReady());
  EXPECT_TRUE(connection->waitForRelay(10));
}

TEST_F(RemoteInstallTest, WithoutABuildNothingIsInstalled) {
  fs::remove(helpers() / "vesk-remote-linux-x86_64");
  auto connection = ready();
  EXPECT_FALSE(connection->hasHelper());
  EXPECT_FALSE(fs::exists(versioned() / "vesk-remote"));
}

TEST_F(RemoteInstallTest, ALongHomeMovesTheRunFolder) {
  const fs::path longHome = home() / std::string(60, 'h');
  useHome(longHome);
  auto connection = ready();
  ASSERT_TRUE(connection->hasHelper());
  const fs::path shared = serverTemp() / ".vesk-0";
  EXPECT_EQ(connection->baseDirectory(), (longHome / ".vesk").string());
  EXPECT_EQ(connection->runDirectory(), (shared / "run").string());
  expectPrivate(shared);
  expectPrivate(shared / "run");
  // The relay listens there.
  ASSERT_TRUE(connection->waitForRelay(10));
  ASSERT_TRUE(connection->relaySocket());
  EXPECT_EQ(*connection->relaySocket(), (shared / "run/test-control.sock").string());
  EXPECT_TRUE(test::eventually([&] { return S_ISSOCK(statusOf(*connection->relaySocket()).st_mode); }));
}

TEST_F(RemoteInstallTest, AHostileSharedFolderIsRefused) {
  // A long home sends the run folder to the shared folder, which someone else made first.
  useHome(home() / std::string(60, 'h'));
  const fs::path shared = serverTemp() / ".vesk-0";
  const fs::path theirs = folder_ / "theirs";
  struct Case {
    const char* name;
    std::function<bool()> make;
  };
  const Case cases[] = {
      {"another user's folder",
       [&] {
         fs::create_directories(shared);
         fs::permissions(shared, fs::perms(0777));
         return ::geteuid() == 0 && ::chown(shared.c_str(), 65534, 65534) == 0;
       }},
      {"a link to another folder",
       [&] {
         fs::create_directories(theirs);
         fs::permissions(theirs, fs::perms(0777));
         fs::create_directory_symlink(theirs, shared);
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(shared);
    fs::remove_all(theirs);
    if (!c.make()) continue;  // only root can give a folder away
    const auto mode = statusOf(shared).st_mode;
    auto connection = ready();
    EXPECT_FALSE(connection->hasHelper());
    EXPECT_EQ(connection->runDirectory(), std::nullopt);
    // Nothing was put in it, and it was left as it was.
    EXPECT_TRUE(fs::is_empty(shared));
    EXPECT_EQ(statusOf(shared).st_mode, mode);
    connection->disconnect();
    ASSERT_TRUE(test::eventually([&] { return connection->state() == RemoteState::idle(); }));
  }
}

TEST_F(RemoteInstallTest, TidyRemovesOldUnusedVersionsOnly) {
  const fs::path bin = base() / "bin";
  const auto long_ago = fs::file_time_type::clock::now() - 24h * 20;
  auto version = [&](const std::string& name, const fs::path& program, bool old) {
    fs::create_directories(bin / name);
    fs::copy_file(program, bin / name / "vesk-remote");
    if (old) fs::last_write_time(bin / name, long_ago);
  };
  version("old-linux-x86_64", "/bin/true", true);
  version("recent-linux-x86_64", "/bin/true", false);
  version("busy-linux-x86_64", "/bin/sleep", true);
  fs::create_directory_symlink(bin / "recent-linux-x86_64", bin / "linked-linux-x86_64");
  fs::copy_file("/bin/true", bin / "vesk-remote-older");
  fs::last_write_time(bin / "vesk-remote-older", long_ago);
  // A process still runs from the busy folder.
  ProcessCommand sleeping;
  sleeping.executable = (bin / "busy-linux-x86_64/vesk-remote").string();
  sleeping.arguments = {"600"};
  auto busy = ChildProcess::spawn(sleeping);
  ASSERT_TRUE(busy);
  fs::last_write_time(bin / "busy-linux-x86_64", long_ago);

  auto connection = ready();
  ASSERT_TRUE(connection->hasHelper());
  busy->signal(SIGKILL);
  EXPECT_FALSE(fs::exists(bin / "old-linux-x86_64"));
  EXPECT_FALSE(fs::exists(bin / "vesk-remote-older"));
  EXPECT_TRUE(fs::exists(bin / "recent-linux-x86_64/vesk-remote"));
  EXPECT_TRUE(fs::exists(bin / "busy-linux-x86_64/vesk-remote"));
  EXPECT_TRUE(fs::is_symlink(bin / "linked-linux-x86_64"));
  EXPECT_TRUE(fs::exists(versioned() / "vesk-remote"));
}

// A version that runs where the tidy can't see it (another machine or
// process namespace sharing the folder; here, the same program file reached
// through another path) holds its program's lock: its folder stays while it
// runs and goes once it ended. An upload a kill left a day ago goes; one
// under way stays.
TEST_F(RemoteInstallTest, TidyKeepsAVersionThatRunsOutOfItsSight) {
  const fs::path bin = base() / "bin";
  const auto long_ago = fs::file_time_type::clock::now() - 24h * 20;
  const fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directories(elsewhere / "watched");
  fs::create_directories(bin / "shared-linux-x86_64");
  { std::ofstream(elsewhere / "vesk-remote", std::ios::binary) << build(); }
  fs::permissions(elsewhere / "vesk-remote", fs::perms(0755));
  fs::create_hard_link(elsewhere / "vesk-remote", bin / "shared-linux-x86_64/vesk-remote");
  { std::ofstream(bin / ".upload-0ld0ld00") << "partial"; }
  fs::last_write_time(bin / ".upload-0ld0ld00", long_ago);
  { std::ofstream(bin / ".upload-0new0new") << "partial"; }

  ProcessCommand watching;
  watching.executable = (elsewhere / "vesk-remote").string();
  watching.arguments = {"watch", (elsewhere / "watched").string()};
  ChildStreams streams;
  streams.input = ChildStream::pipe();
  auto running = ChildProcess::spawn(watching, streams);
  ASSERT_TRUE(running);
  ASSERT_TRUE(test::eventually([&] { return test::flockSeen(elsewhere / "vesk-remote", test::FlockSeen::heldShared); }));
  fs::last_write_time(bin / "shared-linux-x86_64", long_ago);

  auto connection = ready();
  ASSERT_TRUE(connection->hasHelper());
  EXPECT_TRUE(fs::exists(bin / "shared-linux-x86_64/vesk-remote"));
  EXPECT_FALSE(fs::exists(bin / ".upload-0ld0ld00"));
  EXPECT_TRUE(fs::exists(bin / ".upload-0new0new"));
  connection->disconnect();
  ASSERT_TRUE(test::eventually([&] { return connection->state() == RemoteState::idle(); }));

  running->signal(SIGKILL);
  running->wait();
  fs::last_write_time(bin / "shared-linux-x86_64", long_ago);
  auto again = ready();
  ASSERT_TRUE(again->hasHelper());
  EXPECT_FALSE(fs::exists(bin / "shared-linux-x86_64"));
  for (const auto& entry : fs::directory_iterator(bin)) {
    EXPECT_EQ(entry.path().filename().string().find(".vesk-version-gone"), std::string::npos) << entry.path();
  }
}

// A PATH of the tools the scripts use, leaving out sha256sum and shasum.
std::string toolsWithoutDigests(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* tool : {"sh", "base64", "uname", "getent", "id", "cut", "mkdir", "chmod", "touch", "mv", "cat",
                           "wc", "tr", "ln", "rm", "find", "ls", "ps", "awk", "head", "tail", "sleep", "kill"}) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      if (::access((std::string(dir) + tool).c_str(), X_OK) == 0) {
        fs::create_symlink(std::string(dir) + tool, folder / tool);
        break;
      }
    }
  }
  return folder.string();
}

TEST_F(RemoteInstallTest, AServerWithoutSha256sumChecksTheSizeOnly) {
  server_->setPath(toolsWithoutDigests(folder_ / "tools"));
  auto connection = ready();
  auto missing = connection->run("command -v sha256sum shasum || echo neither", std::nullopt, 10);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->output, "neither\n");
  EXPECT_TRUE(connection->hasHelper());
  EXPECT_EQ(test::readFile(versioned() / "vesk-remote"), build());
}

TEST_F(RemoteInstallTest, UploadsAreCheckedBeforeTheyAreUsed) {
  auto connection = ready();
  const std::string program = build();
  const std::string digest = platform::hexDigest(platform::sha256(program));
  const std::string wrongDigest = platform::hexDigest(platform::sha256("something else"));
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string sha256;
    bool withDigestTools;
    bool installs;
  };
  const Case cases[] = {
      {"as announced", program.size(), digest, true, true},
      {"a byte short", program.size() + 1, digest, true, false},
      {"another digest", program.size(), wrongDigest, true, false},
      {"another digest, no tool to see it", program.size(), wrongDigest, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setPath(c.withDigestTools ? "" : toolsWithoutDigests(folder_ / ("tools-" + std::to_string(n))));
    const fs::path scratch = home() / ("scratch-" + std::to_string(n++));
    const fs::path target = scratch / "bin/v-linux-x86_64";
    auto result = connection->run(
        RemoteHelperScripts::upload(scratch.string(), target.string(), (scratch / "run").string(), c.size, c.sha256),
        program, 60);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status == 0, c.installs) << result->errorText();
    EXPECT_EQ(fs::exists(target / "vesk-remote"), c.installs);
    if (c.installs) {
      EXPECT_EQ(result->text(), version() + "\n");
    }
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(scratch / "bin")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".upload-")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace remote_install_test
}  // namespace vesk
