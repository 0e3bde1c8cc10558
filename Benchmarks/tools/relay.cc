// relay N DESTINATION CONTROL_PATH MIRROR HELPERS SERVER_TEMP: opens one
// server connection (configuration from VESK_SSH_CONFIG; the server is this
// machine), installs the remote program from HELPERS and starts its relay,
// whose handler answers at once. Then runs the server-side `vesk notify`
// N times one after another against the relay socket, and N times against a
// socket that OpenSSH forwards (`-R`, over the same master) to a listener
// here that answers the same bytes. Prints the 50th and 99th percentiles of
// each round trip: "ours P50 P99" and "peer P50 P99", in seconds.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "VeskCore/remote/remote_connection.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kAnswer = vesk::RemoteRelayMessage::Reply{0, "", ""}.encoded();

// One `vesk notify` run to its end; its wall time in seconds, or -1 when it failed.
double roundTrip(const std::string& vesk, const std::string& socket) {
  const std::string variable = "VESK_SOCKET=" + socket;
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "VESK_SOCKET=", 12) != 0) environment.push_back(*entry);
  }
  environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);
  const char* argv[] = {vesk.c_str(), "notify", "bench", nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, vesk.c_str(), nullptr, nullptr, const_cast<char**>(argv), environment.data()) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

// Runs `count` round trips after a short warm-up; answers p50 and p99, or nothing.
bool percentiles(const std::string& vesk, const std::string& socket, long count, double& p50, double& p99) {
  for (int i = 0; i < 20; ++i) roundTrip(vesk, socket);
  std::vector<double> times;
  for (long i = 0; i < count; ++i) {
    const double t = roundTrip(vesk, socket);
    if (t < 0) return false;
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  p50 = times[times.size() / 2];
  p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  return true;
}

// The peer's answering end: one connection at a time, the same answer bytes.
int listenOn(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 32) != 0) return -1;
  return fd;
}

void answerEach(int listener, std::atomic<long>& answered) {
  while (true) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    ssize_t n;
    while (request.find('\n') == std::string::npos && (n = read(client, buffer, sizeof buffer)) > 0) {
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (send(client, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kAnswer.size())) ++answered;
    close(client);
  }
}

bool sshControl(const vesk::RemoteConnection& connection, const std::vector<std::string>& words) {
  vesk::RemoteProcessRequest request;
  request.executable = vesk::RemoteConnection::sshExecutable;
  request.arguments = connection.configArguments();
  request.arguments.insert(request.arguments.end(), {"-S", connection.controlPath()});
  request.arguments.insert(request.arguments.end(), words.begin(), words.end());
  request.arguments.push_back(connection.destination());
  request.timeout = 10;
  auto result = vesk::RemoteConnection::runProcess(request);
  return result && result->status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: relay N DESTINATION CONTROL_PATH MIRROR HELPERS SERVER_TEMP\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  vesk::RemoteConnectionOptions options;
  options.destination = argv[2];
  options.controlPath = argv[3];
  options.localRoot = argv[4];
  options.helperDirectory = argv[5];
  options.serverTemp = argv[6];
  options.machineTag = "bench";
  auto connection = vesk::RemoteConnection::create(options);
  std::atomic<long> handled{0};
  connection->setOnRelayRequest([&handled](const std::string&) {
    ++handled;
    return std::optional<std::string>(kAnswer);
  });
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "relay: %s\n", what);
    connection->endForQuit();
    return 1;
  };
  connection->connect(true);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!connection->state().isReady() && connection->state().kind() != vesk::RemoteState::Kind::failed &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!connection->state().isReady()) return fail("not connected");
  if (!connection->hasHelper()) return fail("the remote program was not installed");
  if (!connection->waitForRelay(20)) return fail("no relay");
  const std::string vesk = *connection->binDirectory() + "/vesk";
  const std::string relaySocket = *connection->relaySocket();

  // The peer: OpenSSH's own socket forward from the server back to a listener here.
  const std::string local = options.controlPath + "-answers";
  const std::string forwarded = *connection->runDirectory() + "/peer.sock";
  std::atomic<long> answered{0};
  int listener = listenOn(local);
  if (listener < 0) return fail("cannot listen");
  std::thread answering(answerEach, listener, std::ref(answered));
  unlink(forwarded.c_str());
  if (!sshControl(*connection, {"-O", "forward", "-R", forwarded + ":" + local})) return fail("no forward");

  double oursP50 = 0, oursP99 = 0, peerP50 = 0, peerP99 = 0;
  const bool oursDone = percentiles(vesk, relaySocket, count, oursP50, oursP99);
  const bool peerDone = percentiles(vesk, forwarded, count, peerP50, peerP99);
  sshControl(*connection, {"-O", "cancel", "-R", forwarded + ":" + local});
  shutdown(listener, SHUT_RDWR);
  close(listener);
  answering.join();
  unlink(local.c_str());
  // Every notify must have reached its answering end, not a spool.
  if (!oursDone || handled.load() < count) return fail("a relayed notify went unanswered");
  if (!peerDone || answered.load() < count) return fail("a forwarded notify went unanswered");
  std::printf("ours %.6f %.6f\npeer %.6f %.6f\n", oursP50, oursP99, peerP50, peerP99);
  connection->endForQuit();
  return 0;
}
