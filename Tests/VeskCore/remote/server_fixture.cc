/*
 * Builds the world each server test runs in and takes it down again. SetUp starts the server,
 * points VESK_SSH_CONFIG at its client configuration and lays out the files offered for upload.
 * connection() then makes connections that share one mirror folder, and ready() also connects them
 * and waits. TearDown relies on the list of connections and on the control path prefix to end what
 * was started.
 */
#include "server_fixture.h"

#include <fstream>

namespace vesk::test {

void RemoteServerTest::SetUp() {
  server_ = std::make_unique<SshServer>();
  // A failure here returns from SetUp, so the test body is skipped, but TearDown still runs.
  ASSERT_TRUE(server_->running()) << server_->startError();
  config_ = std::make_unique<ScopedEnv>("VESK_SSH_CONFIG", server_->clientConfig().c_str());
  std::filesystem::create_directories(helpers());
  std::filesystem::create_directories(serverTemp());
  std::filesystem::copy_file(builtProgram("vesk-remote.version"), helpers() / "VERSION");
  std::filesystem::copy_file(builtProgram("vesk-remote"), helpers() / "vesk-remote-linux-x86_64");
}

void RemoteServerTest::TearDown() {
  for (auto& connection : connections_) {
    connection->disconnect();
    connection->endForQuit();
  }
  // Nothing of these tests outlives them: masters, relays and their clients.
  EXPECT_TRUE(eventually([&] { return SshServer::processesWith(folder_.path().string() + "/s-").empty(); }));
  // Needs the server's folder, so it must come before server_ is reset. Both checks are EXPECT so
  // that the cleanup below still happens when one fails.
  EXPECT_TRUE(eventually([&] { return SshServer::processesWith(" relay " + server_->folder().string()).empty(); }));
  connections_.clear();
  server_.reset();
}

RemoteTimings RemoteServerTest::quickTimings() {
  // Fields not set below keep their defaults.
  RemoteTimings timings;
  timings.readinessPoll = 0.05;
  timings.endedDelay = 0.05;
  timings.retryFirst = 0.1;
  timings.retryCap = 0.4;
  timings.refusalPause = 0.1;
  timings.slotWaitMinimum = 10;
  timings.prepareTimeout = 15;
  timings.heartbeatInterval = 0.2;
  timings.relayPoll = 0.01;
  timings.relayRestart.first = 0.05;
  timings.relayRestart.cap = 0.2;
  timings.process.killAfter = 1;
  return timings;
}

std::string RemoteServerTest::version() const {
  std::string text = readFile(helpers() / "VERSION");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::shared_ptr<RemoteConnection> RemoteServerTest::connection(RemoteTimings timings, std::string machineTag) {
  RemoteConnectionOptions options;
  options.destination = SshServer::destination;
  // The index keeps control paths apart (s-0, s-1, ...), which holds because connections_ only
  // grows until TearDown.
  options.controlPath = (folder_ / ("s-" + std::to_string(connections_.size()))).string();
  options.helperDirectory = helpers().string();
  options.machineTag = std::move(machineTag);
  options.localRoot = (folder_ / "mirror").string();
  options.serverTemp = serverTemp().string();
  options.timings = timings;
  // Work for the main queue runs at once on the calling thread, as no event loop runs here.
  options.mainQueue = [](std::function<void()> work) { work(); };
  // Comes last, so a test can override any option set above.
  if (adjustOptions_) adjustOptions_(options);
  auto made = RemoteConnection::create(options);
  connections_.push_back(made);
  return made;
}

std::shared_ptr<RemoteConnection> RemoteServerTest::ready(RemoteTimings timings, std::string machineTag) {
  auto made = connection(timings, std::move(machineTag));
  made->connect(false);
  EXPECT_TRUE(eventually([&] {
    // Stops waiting on failure too, instead of using up the full 60 seconds.
    auto kind = made->state().kind();
    return kind == RemoteState::Kind::ready || kind == RemoteState::Kind::failed;
  }, std::chrono::seconds(60)));
  EXPECT_TRUE(made->state().isReady()) << made->state().label() << ": " << made->state().message();
  return made;
}

ProgramResult RemoteServerTest::onServer(const std::string& command, std::chrono::milliseconds timeout) {
  ProgramOptions options;
  options.timeout = timeout;
  // BatchMode makes ssh fail rather than wait for a password nobody will type.
  return runProgram("/usr/bin/ssh", {"-F", server_->clientConfig().string(), "-o", "BatchMode=yes",
                                     SshServer::destination, command},
                    options);
}

std::string RemoteServerTest::script(const std::string& name, const std::string& text) {
  auto path = folder_.write(name, "#!/bin/sh\n" + text);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path.string();
}

}  // namespace vesk::test
