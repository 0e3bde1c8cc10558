// The processes a remote test starts end with it, also when it is ended
// from outside: a test sshd, a command run through it and an ssh client
// each run in a process group of their own, which a runner's kill of the
// test's group does not reach.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "VeskCore/core/child_process.h"
#include "support/eventually.h"
#include "support/ssh_server.h"

namespace vesk {
namespace test_processes_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProbe = "VESK_TEST_PROBE_SLEEP";

// Whether the process runs (one that ended and waits to be reaped does not).
bool runs(pid_t id) {
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name = text.rfind(')');
  return name != std::string::npos && name + 2 < text.size() && text[name + 2] != 'Z' && text[name + 2] != 'X';
}

// The killed test: starts a test sshd, a command through it and its ssh
// client, says where they are, and waits to be killed.
[[noreturn]] void runProbe(const std::string& sleep) {
  test::SshServer server;
  if (!server.running()) _exit(3);
  auto ssh = ChildProcess::spawn(ProcessCommand{"/usr/bin/ssh",
                                                {"-F", server.clientConfig().string(), test::SshServer::destination,
                                                 "exec sleep " + sleep},
                                                {},
                                                {},
                                                false});
  if (!ssh) _exit(4);
  // The command runs on the server once its sleep is there besides the client's line.
  if (!test::eventually([&] { return test::SshServer::processesWith("sleep " + sleep).size() >= 2; }, 60s)) _exit(5);
  std::cout << "probe-ready " << server.folder().string() << std::endl;
  for (;;) ::pause();
}

TEST(TestProcesses, EndWithTheirTestWhenItIsKilledFromOutside) {
  if (const char* sleep = std::getenv(kProbe)) runProbe(sleep);
  std::random_device random;
  const std::string sleep = "600." + std::to_string(random() % 1000000);
  ChildStreams streams;
  streams.output = ChildStream::pipe();
  ProcessCommand command{"/proc/self/exe",
                         {"--gtest_filter=TestProcesses.EndWithTheirTestWhenItIsKilledFromOutside"},
                         {},
                         {},
                         false};
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  environment[kProbe] = sleep;
  command.environment = environment;
  auto probe = ChildProcess::spawn(command, streams);
  ASSERT_TRUE(probe);
  UniqueFd output = probe->takeOutput();
  // Its own line, after what the test framework prints first.
  const std::string ready = "probe-ready ";
  std::string said;
  char buffer[512];
  auto line = [&] {
    const std::size_t at = said.find(ready);
    return at == std::string::npos ? std::string::npos : said.find('\n', at);
  };
  for (ssize_t n; line() == std::string::npos && (n = ::read(output.get(), buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(line(), std::string::npos) << "the probe ended first: " << said;
  const std::size_t from = said.find(ready) + ready.size();
  const std::string serverFolder = said.substr(from, line() - from);
  // Its sshd (started with the configuration in its folder) and what that
  // started, the remote command and the ssh client.
  std::vector<pid_t> started = test::SshServer::processesWith(serverFolder);
  for (pid_t id : test::SshServer::processesWith("sleep " + sleep)) started.push_back(id);
  ASSERT_GE(started.size(), 3u);

  // Ended from outside, with its process group.
  ASSERT_EQ(::kill(-probe->pid(), SIGKILL), 0);
  EXPECT_TRUE(test::eventually(
      [&] {
        for (pid_t id : started) {
          if (runs(id)) return false;
        }
        return true;
      },
      60s))
      << "processes outlived their test";
  for (pid_t id : started) ::kill(id, SIGKILL);
}

}  // namespace
}  // namespace test_processes_test
}  // namespace vesk
