// Snapshots of a server folder from several processes at once, over a real
// OpenSSH server on this machine: the store on the server takes them in turn.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "VeskCore/agents/turn_snapshots.h"
#include "VeskCore/core/remote_servers.h"
#include "snapshot_fixture.h"
#include "support/program_run.h"
#include "support/ssh_server.h"

namespace vesk {
namespace server_snapshot_lock_test {
namespace {

namespace fs = std::filesystem;
using test::SnapshotTest;

// A server reached through the ssh client, one session per command, whose
// paths are this machine's own.
class SshServerHere : public RemoteServer, public RemoteServers {
 public:
  SshServerHere(fs::path config, std::string mirrorRoot, std::string base)
      : config_(std::move(config)), map_{"host", mirrorRoot + "/host"}, mirrorRoot_(std::move(mirrorRoot)),
        base_(std::move(base)) {}
  const RemotePathMap& map() const override { return map_; }
  std::optional<std::string> baseDirectory() const override { return base_; }
  std::optional<std::string> programPath() const override { return base_ + "/bin/vesk-remote"; }
  std::optional<RemoteResult> run(const std::string& command, const std::optional<std::string>&,
                                  double timeout) override {
    test::ProgramOptions options;
    options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000));
    auto ran = test::runProgram("/usr/bin/ssh",
                                {"-F", config_.string(), "-o", "BatchMode=yes", test::SshServer::destination, command},
                                options);
    if (ran.timedOut) return RemoteResult{124, {}, {}, false};
    if (ran.exitCode == 255) return std::nullopt;  // no session
    return RemoteResult{ran.exitCode, std::move(ran.out), std::move(ran.err), false};
  }
  std::string mirrorRoot() const override { return mirrorRoot_; }
  std::shared_ptr<RemoteServer> connection(std::string_view local) const override {
    if (!local.starts_with(map_.localRoot)) return nullptr;
    return std::shared_ptr<RemoteServer>(std::shared_ptr<RemoteServer>{}, const_cast<SshServerHere*>(this));
  }

 private:
  fs::path config_;
  RemotePathMap map_;
  std::string mirrorRoot_, base_;
};

// Two processes snapshot one server folder into its one store on the server
// at the same moment, after every file changed: each answers the tree of the
// files as they are (the one a snapshot alone gives afterwards), never one of
// an index the other left half made or took the lock of, and none fails.
TEST_F(SnapshotTest, TwoProcessesSnapshottingOneServerStoreBothAnswerTheFilesAsTheyAre) {
  test::SshServer sshd;
  ASSERT_TRUE(sshd.running()) << sshd.startError();
  const fs::path base = fx / "base";
  test::installServerProgram(base);
  const std::string serverRepo = repository("served");
  const std::string mirror = (fx / "mirror").string();
  SshServerHere here(sshd.clientConfig(), mirror, base.string());
  TurnSnapshots alone(stores, {.servers = &here});
  const std::string root = here.map().local(serverRepo);
  for (int f = 0; f < 150; ++f) fx.write(fs::path(serverRepo) / "files" / std::to_string(f), "start\n");
  ASSERT_TRUE(alone.snapshot(root));

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int f = 0; f < 150; ++f) {
      fx.write(fs::path(serverRepo) / "files" / std::to_string(f),
               "round " + std::to_string(round) + " file " + std::to_string(f) + "\n");
    }
    int start[2];
    ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int c = 0; c < 2; ++c) {
      int answer[2];
      ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(start[1]);
        char go = 0;
        (void)::read(start[0], &go, 1);  // both start when the parent closes its end
        SshServerHere own(sshd.clientConfig(), mirror, base.string());
        TurnSnapshots taker(stores / std::to_string(c), {.servers = &own});
        const std::string tree = taker.snapshot(root).value_or("none");
        const bool sent = ::write(answer[1], tree.data(), tree.size()) == static_cast<ssize_t>(tree.size());
        ::_exit(sent ? 0 : 1);
      }
      ::close(answer[1]);
      children.emplace_back(child, answer[0]);
    }
    ::close(start[0]);
    ::close(start[1]);
    std::vector<std::string> answers;
    for (auto [child, from] : children) {
      std::string tree;
      char buffer[128];
      for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) tree.append(buffer, static_cast<std::size_t>(n));
      ::close(from);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      answers.push_back(tree);
    }
    auto expected = alone.snapshot(root);
    ASSERT_TRUE(expected);
    EXPECT_EQ(answers, (std::vector<std::string>{*expected, *expected}));
  }
  // The lock is the server's own, beside the store.
  EXPECT_TRUE(fs::is_regular_file(base / "snapshots" / (TurnSnapshots::storeName(root) + ".lock")));
}

}  // namespace
}  // namespace server_snapshot_lock_test
}  // namespace vesk
