// Port forwards over the main master of a real OpenSSH server, to a small
// HTTP server standing on either side (both are this machine), and the
// local test of a forwarded port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "VeskCore/core/child_process.h"
#include "VeskCore/core/unique_fd.h"
#include "server_fixture.h"
#include "support/expected_error.h"

namespace vesk {
namespace port_forward_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPage = "hello from the other side\n";

// Sends one request and reads the answer to its end (bounded in time).
std::string exchange(UniqueFd fd, const std::string& request) {
  if (!fd || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd watched{fd.get(), POLLIN, 0};
    if (::poll(&watched, 1, 10000) <= 0) break;
    ssize_t count = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (count <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  return answer;
}

const std::string kRequest = "GET /page.txt HTTP/1.0\r\n\r\n";

std::string httpGet(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return exchange(std::move(fd), kRequest);
}

std::string httpGet(const std::string& socketPath) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return exchange(std::move(fd), kRequest);
}

bool served(const std::string& answer) { return answer.find(kPage) != std::string::npos; }

// A listener on 127.0.0.1 that handles one connection as told, on a thread of its own.
class Listener {
 public:
  enum class Act { none, stayQuiet, closeAtOnce, speak };

  explicit Listener(Act act) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_.get(), 4);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (act == Act::none) return;
    thread_ = std::thread([this, act] {
      pollfd watched{fd_.get(), POLLIN, 0};
      if (::poll(&watched, 1, 10000) <= 0) return;
      UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (act == Act::speak) ::send(client.get(), "x", 1, MSG_NOSIGNAL);
      if (act == Act::closeAtOnce) return;
      // Held open until the other side is done.
      pollfd other{client.get(), POLLIN, 0};
      ::poll(&other, 1, 5000);
    });
  }
  ~Listener() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
};

class PortForwardTest : public test::RemoteServerTest {
 protected:
  void SetUp() override {
    RemoteServerTest::SetUp();
    if (HasFatalFailure()) return;
    folder_.write("site/page.txt", kPage);
    httpPort_ = test::freeLoopbackPort();
    ProcessCommand command;
    command.executable = "/usr/bin/python3";
    command.arguments = {"-m", "http.server", "--bind", "127.0.0.1", "--directory", (folder_ / "site").string(),
                         std::to_string(httpPort_)};
    ChildStreams streams;
    streams.output = ChildStream::null();
    streams.errors = ChildStream::null();
    auto child = ChildProcess::spawn(command, streams);
    ASSERT_TRUE(child) << test::errorOf(child).description();
    http_ = std::move(*child);
    ASSERT_TRUE(test::eventually([&] { return RemoteConnection::portAnswers(httpPort_, 0.05); }));
  }

  void TearDown() override {
    if (http_) {
      http_->signal(SIGKILL);
      http_->wait();
    }
    RemoteServerTest::TearDown();
  }

  int httpPort_ = 0;
  std::optional<ChildProcess> http_;
};

TEST_F(PortForwardTest, AServerPortIsReachedHereUntilCancelled) {
  auto connection = ready();
  const int wanted = test::freeLoopbackPort();
  auto local = connection->forwardToServer(httpPort_, wanted);
  ASSERT_EQ(local, wanted);
  EXPECT_TRUE(served(httpGet(*local)));

  connection->cancelForward(*local, httpPort_);
  EXPECT_TRUE(test::eventually([&] { return httpGet(*local).empty(); }));
  EXPECT_FALSE(RemoteConnection::portAnswers(*local, 0.2));
}

TEST_F(PortForwardTest, ATakenPreferredPortGivesWayToARandomOne) {
  auto connection = ready();
  Listener taken(Listener::Act::none);
  auto local = connection->forwardToServer(httpPort_, taken.port());
  ASSERT_TRUE(local);
  EXPECT_NE(*local, taken.port());
  EXPECT_GE(*local, 49152);
  EXPECT_LE(*local, 65000);
  EXPECT_TRUE(served(httpGet(*local)));

  // Without a preference the server's port is wanted here too, and the HTTP server holds it.
  auto again = connection->forwardToServer(httpPort_, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, httpPort_);
  EXPECT_TRUE(served(httpGet(*again)));
}

TEST_F(PortForwardTest, AForwardWithNothingBehindItDoesNotAnswer) {
  auto connection = ready();
  auto local = connection->forwardToServer(test::freeLoopbackPort(), test::freeLoopbackPort());
  ASSERT_TRUE(local);
  EXPECT_FALSE(RemoteConnection::portAnswers(*local, 2));
}

TEST_F(PortForwardTest, WithoutAMasterNothingIsForwarded) {
  auto connection = this->connection();
  EXPECT_EQ(connection->forwardToServer(httpPort_, test::freeLoopbackPort()), std::nullopt);
  EXPECT_EQ(connection->forwardToMac(httpPort_, std::nullopt), std::nullopt);
  EXPECT_EQ(connection->forwardSocketToMac(httpPort_), std::nullopt);
}

TEST_F(PortForwardTest, APortHereIsReachedOnTheServer) {
  auto connection = ready();
  // No preference: port 0, and the server's choice as ssh printed it.
  auto chosen = connection->forwardToMac(httpPort_, std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_NE(*chosen, 0);
  EXPECT_TRUE(served(httpGet(*chosen)));

  const int wanted = test::freeLoopbackPort();
  EXPECT_EQ(connection->forwardToMac(httpPort_, wanted), wanted);
  EXPECT_TRUE(served(httpGet(wanted)));

  // A preferred port the server cannot bind falls back to its own choice.
  Listener taken(Listener::Act::none);
  auto fallback = connection->forwardToMac(httpPort_, taken.port());
  ASSERT_TRUE(fallback);
  EXPECT_NE(*fallback, taken.port());
  EXPECT_TRUE(served(httpGet(*fallback)));
}

TEST_F(PortForwardTest, ASocketForwardLiesInThePrivateRunFolder) {
  auto connection = ready();
  auto run = connection->runDirectory();
  ASSERT_TRUE(run);
  auto socket = connection->forwardSocketToMac(httpPort_);
  ASSERT_TRUE(socket);
  EXPECT_EQ(fs::path(*socket).parent_path(), fs::path(*run));
  struct stat status {};
  ASSERT_EQ(::lstat(socket->c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 077, 0u);
  ASSERT_EQ(::lstat(run->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_TRUE(served(httpGet(*socket)));

  // Each forward has a socket of its own.
  auto second = connection->forwardSocketToMac(httpPort_);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *socket);

  connection->cancelSocketForward(*socket, httpPort_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(*socket)));
  EXPECT_TRUE(httpGet(*socket).empty());
  EXPECT_TRUE(served(httpGet(*second)));

  // Only the forwards' own sockets in the run folder are removed.
  const std::string other = *run + "/other.sock";
  UniqueFd kept(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", other.c_str());
  ASSERT_EQ(::bind(kept.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  connection->cancelSocketForward(other, httpPort_);
  EXPECT_TRUE(fs::exists(fs::symlink_status(other)));
  fs::remove(other);
}

TEST_F(PortForwardTest, APreferredPortOutOfRangeForwardsNothing) {
  auto connection = ready();
  for (int preferred : {-1, 65536, 100000, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(preferred);
    EXPECT_EQ(connection->forwardToServer(httpPort_, preferred), std::nullopt);
  }
  // 0 asks for any free port.
  auto any = connection->forwardToServer(httpPort_, 0);
  ASSERT_TRUE(any);
  EXPECT_GE(*any, 49152);
  EXPECT_TRUE(served(httpGet(*any)));
}

TEST_F(PortForwardTest, ASocketForwardWhoseCancelFailsKeepsItsSocket) {
  auto connection = ready();
  auto socket = connection->forwardSocketToMac(httpPort_);
  ASSERT_TRUE(socket);
  // Another connection's master holds no such forward: its ssh cancel fails.
  auto other = ready(quickTimings(), "other");
  ASSERT_EQ(other->runDirectory(), connection->runDirectory());
  other->cancelSocketForward(*socket, httpPort_);
  EXPECT_TRUE(fs::exists(fs::symlink_status(*socket)));
  EXPECT_TRUE(served(httpGet(*socket)));

  connection->cancelSocketForward(*socket, httpPort_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(*socket)));
}

// The server leaves a forward's socket file behind when the master that
// held the forward ends; the next start of the connection removes it.
TEST_F(PortForwardTest, SocketsOfEndedForwardsAreTidiedWhenTheConnectionStarts) {
  auto connection = ready();
  auto ended = connection->forwardSocketToMac(httpPort_);
  ASSERT_TRUE(ended);
  // Another connection's forward in the same run folder lives on.
  auto other = ready(quickTimings(), "other");
  ASSERT_EQ(other->runDirectory(), connection->runDirectory());
  auto living = other->forwardSocketToMac(httpPort_);
  ASSERT_TRUE(living);

  // Nothing listens there once the master is gone, but the file stays. The
  // connection says it is ready until its disconnect has ended, so the next
  // start is waited for only from there.
  connection->disconnect();
  ASSERT_TRUE(test::eventually([&] { return connection->state() == RemoteState::idle(); }));
  ASSERT_TRUE(test::eventually([&] {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", ended->c_str());
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  }));
  ASSERT_TRUE(fs::exists(fs::symlink_status(*ended)));

  connection->connect(false);
  ASSERT_TRUE(test::eventually([&] { return connection->state().isReady(); }, 60s));
  EXPECT_FALSE(fs::exists(fs::symlink_status(*ended)));
  EXPECT_TRUE(served(httpGet(*living)));
}

TEST(PortAnswers, TellsAListenerFromAForwardWithNothingBehindIt) {
  {
    SCOPED_TRACE("closed port");
    EXPECT_FALSE(RemoteConnection::portAnswers(test::freeLoopbackPort(), 0.2));
  }
  {
    SCOPED_TRACE("a listener that waits for its client");
    Listener quiet(Listener::Act::stayQuiet);
    EXPECT_TRUE(RemoteConnection::portAnswers(quiet.port(), 0.2));
  }
  {
    SCOPED_TRACE("a listener that speaks first");
    Listener speaking(Listener::Act::speak);
    EXPECT_TRUE(RemoteConnection::portAnswers(speaking.port(), 2));
  }
  {
    SCOPED_TRACE("a listener that closes at once");
    Listener closing(Listener::Act::closeAtOnce);
    EXPECT_FALSE(RemoteConnection::portAnswers(closing.port(), 2));
  }
  {
    SCOPED_TRACE("ports out of range");
    EXPECT_FALSE(RemoteConnection::portAnswers(-1, 0.2));
    EXPECT_FALSE(RemoteConnection::portAnswers(65536, 0.2));
  }
}

}  // namespace
}  // namespace port_forward_test
}  // namespace vesk
