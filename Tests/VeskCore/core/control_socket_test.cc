#include "VeskCore/core/control_socket.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/core/control_server.h"
#include "socket_peers.h"
#include "support/lacking.h"
#include "support/other_user_listener.h"
#include "support/stand_in_app.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace control_socket_test {
namespace {

using namespace std::chrono_literals;
using test::OneConnectionServer;
using test::readLineFrom;
using test::StandInApp;
using test::TempDir;
using Kind = ControlClient::SocketStateKind;

std::string socketError(const tl::expected<ControlClient, ControlSocketError>& client) {
  return client ? std::string("connected") : test::errorOf(client).description();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ControlSocketError, Sentences) {
  EXPECT_EQ(ControlSocketError::pathTooLongError("/x/y").description(), "Socket path is too long: /x/y");
  EXPECT_EQ(ControlSocketError::systemError("connect", ECONNREFUSED).description(), "connect failed: Connection refused");
  EXPECT_EQ(ControlSocketError::systemError("bind (another Vesk is running)", EADDRINUSE).description(),
            "bind (another Vesk is running) failed: Address already in use");
  EXPECT_EQ(ControlSocketError::timedOutError().description(), "Timed out waiting for Vesk to respond");
  EXPECT_EQ(ControlSocketError::closedError().description(), "Vesk closed the connection");
  EXPECT_EQ(ControlSocketError::otherUserError("/x/control.sock").description(),
            "the socket at /x/control.sock belongs to another user");
}

TEST(ControlAddress, PathLimitCountsUtf8Bytes) {
  const std::string twoByte = "\xC3\xA9";  // é
  struct Case {
    std::string path;
    bool fits;
  } cases[] = {
      {"/" + std::string(102, 'a'), true},                     // 103 bytes
      {"/" + std::string(103, 'a'), false},                    // 104 bytes
      {"/" + std::string(97, 'a') + twoByte + twoByte, true},  // 100 characters, 102 bytes
      {"/" + std::string(99, 'a') + twoByte + twoByte, false}, // 102 characters, 104 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size());
    auto address = makeControlAddress(c.path);
    ASSERT_EQ(address.has_value(), c.fits);
    if (c.fits) {
      EXPECT_EQ(address->sun_family, AF_UNIX);
      EXPECT_EQ(std::string(address->sun_path), c.path);
    } else {
      EXPECT_EQ(test::errorOf(address).description(), "Socket path is too long: " + c.path);
      EXPECT_EQ(socketError(ControlClient::connect(c.path, 1)), "Socket path is too long: " + c.path);
    }
  }
}

TEST(ControlClient, ConnectFailuresAndSocketStates) {
  TempDir dir;
  const std::string missing = dir / "missing.sock";
  const std::string stale = dir / "stale.sock";
  const std::string live = dir / "live.sock";
  const std::string tooLong = (dir / std::string(120, 'x')).string();
  test::listenRaw(stale);  // closed at once: the file stays with nobody listening
  StandInApp app(live);

  EXPECT_EQ(socketError(ControlClient::connect(missing, 1)), "connect failed: No such file or directory");
  EXPECT_EQ(socketError(ControlClient::connect(stale, 1)), "connect failed: Connection refused");
  EXPECT_EQ(socketError(ControlClient::connect(live, 1)), "connected");

  struct Case {
    std::string path;
    ControlClient::SocketState state;
  } cases[] = {
      {missing, {Kind::missing, 0}},
      {stale, {Kind::stale, 0}},
      {live, {Kind::listening, 0}},
      {tooLong, {Kind::unknown, ENAMETOOLONG}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ControlClient::socketState(c.path), c.state);
    EXPECT_EQ(ControlClient::isAlive(c.path), c.state.kind == Kind::listening);
  }
}

// An app whose listen queue is full (it accepts no more for now): connect
// gives up at its time limit, so that a hook falls back to disk instead of
// hanging its agent. It once waited for as long as the queue stayed full.
TEST(ControlClient, ConnectIntoAFullListenQueueTimesOut) {
  TempDir dir;
  const std::string path = dir / "full.sock";
  UniqueFd listener = test::listenRaw(path);
  ASSERT_TRUE(listener.valid());
  auto address = makeControlAddress(path);
  ASSERT_TRUE(address);
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 1000; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) break;
    queued.push_back(std::move(fd));
  }
  ASSERT_LT(queued.size(), 1000u);
  EXPECT_EQ(ControlClient::socketState(path), (ControlClient::SocketState{Kind::listening, 0}));

  std::atomic<bool> done{false};
  std::optional<tl::expected<ControlClient, ControlSocketError>> result;
  std::thread connecting([&] {
    result = ControlClient::connect(path, 1);
    done = true;
  });
  EXPECT_TRUE(test::waitFor([&] { return done.load(); }, 10s));
  listener.reset();  // a connect still waiting is refused now
  connecting.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(test::errorOf(*result).kind, ControlSocketError::Kind::timedOut);
}

// An app that takes no request (stopped, behind, or paused): a request
// larger than the socket can hold is not taken before the deadline, which
// is an app that doesn't answer in time, not one that isn't running.
TEST(ControlClient, ARequestNobodyTakesTimesOut) {
  TempDir dir;
  const std::string path = dir / "never.sock";
  UniqueFd listener = test::listenRaw(path);  // never accepts
  ASSERT_TRUE(listener.valid());
  auto client = ControlClient::connect(path, 1);
  ASSERT_TRUE(client) << socketError(client);
  auto answer = client->send(ControlRequest{"1", "open", {{"text", JSONValue(std::string(8 << 20, 'x'))}}});
  ASSERT_FALSE(answer);
  ASSERT_NE(test::errorOf(answer).socketError(), nullptr);
  EXPECT_EQ(test::errorOf(answer).socketError()->kind, ControlSocketError::Kind::timedOut);
  EXPECT_EQ(test::errorOf(answer).description(), "Timed out waiting for Vesk to respond");
}

// A socket another user listens on (through VESK_SOCKET or a link on the
// way) is refused at connect, and not one byte is sent to it.
TEST(ControlClient, ASocketOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::root) << "to listen as another user";
  TempDir dir;
  const std::string path = dir / "other.sock";
  test::OtherUserListener other(path);
  ASSERT_TRUE(other.ready());
  {
    auto client = ControlClient::connect(path, 5);
    ASSERT_FALSE(client);
    EXPECT_EQ(test::errorOf(client).kind, ControlSocketError::Kind::otherUser);
    EXPECT_EQ(test::errorOf(client).description(), "the socket at " + path + " belongs to another user");
  }
  EXPECT_EQ(other.bytesReceived(), 0u);
}

TEST(ControlClient, SendsOneLineAndReadsTheAnswer) {
  TempDir dir;
  StandInApp app(dir / "c.sock", [](const std::string& line) {
    return std::optional<std::string>(StandInApp::errorLine(line, "said: " + line));
  });
  auto client = ControlClient::connect(app.path(), 5);
  ASSERT_TRUE(client);
  ControlRequest request{"7", "ping", {{"path", "/a/b"}}};
  auto answer = client->send(request);
  ASSERT_TRUE(answer) << test::errorOf(answer).description();
  EXPECT_EQ(answer->id, "7");
  EXPECT_FALSE(answer->ok);
  ASSERT_EQ(app.lines().size(), 1u);
  EXPECT_EQ(app.lines()[0], R"({"args":{"path":"/a/b"},"cmd":"ping","id":"7"})");
  EXPECT_EQ(answer->error, "said: " + app.lines()[0]);
  // The connection stays usable.
  EXPECT_TRUE(client->send(ControlRequest{"8", "ping", {}}));
}

TEST(ControlClient, ServerClosingWithoutAnAnswerIsClosed) {
  TempDir dir;
  StandInApp app(dir / "c.sock", [](const std::string&) { return std::nullopt; });
  auto client = ControlClient::connect(app.path(), 5);
  ASSERT_TRUE(client);
  auto answer = client->send(ControlRequest{"1", "ping", {}});
  ASSERT_FALSE(answer);
  ASSERT_NE(test::errorOf(answer).socketError(), nullptr);
  EXPECT_EQ(test::errorOf(answer).description(), "Vesk closed the connection");
  EXPECT_EQ(app.lines().size(), 1u);
}

TEST(ControlClient, WritingToAGoneServerFailsWithoutSignal) {
  TempDir dir;
  const std::string path = dir / "c.sock";
  auto listener = test::listenRaw(path);
  auto client = ControlClient::connect(path, 5);
  ASSERT_TRUE(client);
  ::close(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
  auto answer = client->send(ControlRequest{"1", "ping", {}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(test::errorOf(answer).description(), "write failed: Broken pipe");
}

TEST(ControlClient, AnswerThatIsNotJsonIsAReaderError) {
  TempDir dir;
  StandInApp app(dir / "c.sock", [](const std::string&) { return std::string("surely not json"); });
  auto client = ControlClient::connect(app.path(), 5);
  ASSERT_TRUE(client);
  auto answer = client->send(ControlRequest{"1", "ping", {}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(test::errorOf(answer).socketError(), nullptr);
  EXPECT_FALSE(test::errorOf(answer).description().empty());
}

TEST(ControlClient, AnswerSplitOverManyReadsAndLongerThanOneRead) {
  TempDir dir;
  const std::string path = dir / "c.sock";
  const std::string big(200000, 'z');
  OneConnectionServer server(path, [&](int fd) {
    readLineFrom(fd);
    // A short answer one byte at a time, then a long one in uneven pieces.
    std::string first = R"({"id":"1","ok":true,"result":"short"})" "\n";
    for (char c : first) {
      ::send(fd, &c, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(1ms);
    }
    readLineFrom(fd);
    std::string second = R"({"id":"2","ok":true,"result":")" + big + "\"}\n";
    for (std::size_t at = 0; at < second.size(); at += 7001) {
      ::send(fd, second.data() + at, std::min<std::size_t>(7001, second.size() - at), MSG_NOSIGNAL);
    }
  });
  ASSERT_TRUE(server.listening());
  auto client = ControlClient::connect(path, 5);
  ASSERT_TRUE(client);
  auto first = client->send(ControlRequest{"1", "ping", {}});
  ASSERT_TRUE(first) << test::errorOf(first).description();
  EXPECT_EQ(first->result, JSONValue("short"));
  auto second = client->send(ControlRequest{"2", "ping", {}});
  ASSERT_TRUE(second) << test::errorOf(second).description();
  EXPECT_EQ(second->id, "2");
  EXPECT_EQ(second->result, JSONValue(big));
}

TEST(ControlClient, SecondLineOfOneReadAnswersTheNextSend) {
  TempDir dir;
  const std::string path = dir / "c.sock";
  std::atomic<bool> done{false};
  OneConnectionServer server(path, [&](int fd) {
    readLineFrom(fd);
    std::string both = R"({"id":"a","ok":true})" "\n" R"({"id":"b","ok":true})" "\n";
    ::send(fd, both.data(), both.size(), MSG_NOSIGNAL);
    readLineFrom(fd);  // the second request; never answered
    while (!done) std::this_thread::sleep_for(5ms);
  });
  auto client = ControlClient::connect(path, 1);
  ASSERT_TRUE(client);
  auto first = client->send(ControlRequest{"1", "ping", {}});
  auto second = client->send(ControlRequest{"2", "ping", {}});
  done = true;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "a");
  // Reading would have timed out: the answer came from what was already received.
  ASSERT_TRUE(second) << test::errorOf(second).description();
  EXPECT_EQ(second->id, "b");
}

TEST(ControlClient, TimeLimitOfWholeSecondsOnly) {
  TempDir dir;
  std::mutex mutex;
  std::vector<ControlServer::Reply> held;
  ControlServer server(dir / "c.sock", [&](ControlServer::Request, ControlServer::Reply reply) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(reply));
  });
  ASSERT_TRUE(server.start());

  auto limited = ControlClient::connect(server.path(), 1.9);  // one whole second
  ASSERT_TRUE(limited);
  auto start = std::chrono::steady_clock::now();
  auto answer = limited->send(ControlRequest{"1", "wait", {}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(test::errorOf(answer).description(), "Timed out waiting for Vesk to respond");
  EXPECT_GE(secondsSince(start), 0.9);
  EXPECT_LT(secondsSince(start), 1.8);

  // Below one second there is no limit: the answer that comes later is taken.
  auto unlimited = ControlClient::connect(server.path(), 0.5);
  ASSERT_TRUE(unlimited);
  // Answered 1.2 s after the request has come: a limit of one second would have ended the wait.
  std::thread later([&] {
    test::waitFor([&] {
      std::lock_guard lock(mutex);
      return held.size() == 2;
    });
    std::this_thread::sleep_for(1200ms);
    std::lock_guard lock(mutex);
    for (auto& reply : held) reply(ControlResponse::success("2", JSONValue("late")));
  });
  start = std::chrono::steady_clock::now();
  auto late = unlimited->send(ControlRequest{"2", "wait", {}});
  later.join();
  ASSERT_TRUE(late) << test::errorOf(late).description();
  EXPECT_EQ(late->result, JSONValue("late"));
  EXPECT_GE(secondsSince(start), 1.1);
  server.stop();
}


// After the request: bytes without a newline, one every 200 ms, for 6 s.
void trickle(int fd) {
  readLineFrom(fd);
  auto until = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < until) {
    if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(200ms);
  }
}

// After the request: bytes without a newline, as fast as they go, until the
// client leaves or 16 MiB more than the limit went out.
void streamWithoutEnd(int fd) {
  readLineFrom(fd);
  const std::string block(1 << 20, 'x');
  for (std::size_t sent = 0; sent < kMaxControlAnswerBytes + (16u << 20);) {
    ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

TEST(ControlClient, TheLimitIsADeadlineForTheWholeAnswer) {
  TempDir dir;
  const std::string path = dir / "c.sock";
  OneConnectionServer server(path, trickle);
  ASSERT_TRUE(server.listening());
  auto client = ControlClient::connect(path, 1);
  ASSERT_TRUE(client);
  auto start = std::chrono::steady_clock::now();
  auto answer = client->send(ControlRequest{"1", "ping", {}});
  ASSERT_FALSE(answer);
  // Each byte came well within the limit; the answer as a whole did not.
  EXPECT_EQ(test::errorOf(answer).description(), "Timed out waiting for Vesk to respond");
  EXPECT_LT(secondsSince(start), 5);
}

TEST(ControlClient, AnAnswerPastTheServersOutputLimitIsRefused) {
  TempDir dir;
  const std::string path = dir / "c.sock";
  {
    OneConnectionServer server(path, streamWithoutEnd);
    ASSERT_TRUE(server.listening());
    auto client = ControlClient::connect(path, 0);  // no time limit: the size alone ends it
    ASSERT_TRUE(client);
    auto answer = client->send(ControlRequest{"1", "ping", {}});
    ASSERT_FALSE(answer);
    ASSERT_NE(test::errorOf(answer).socketError(), nullptr);
    EXPECT_EQ(test::errorOf(answer).socketError()->kind, ControlSocketError::Kind::tooLarge);
    EXPECT_EQ(test::errorOf(answer).description(), "Vesk's answer was larger than 64 MiB");
  }
  // An answer whose line and newline fill the limit exactly is taken.
  ::unlink(path.c_str());
  const std::string head = R"({"id":"1","ok":true,"result":")";
  const std::string tail = "\"}\n";
  const std::string filler(kMaxControlAnswerBytes - head.size() - tail.size(), 'y');
  OneConnectionServer server(path, [&](int fd) {
    readLineFrom(fd);
    std::string whole = head + filler + tail;
    for (std::size_t at = 0; at < whole.size();) {
      ssize_t n = ::send(fd, whole.data() + at, whole.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  auto client = ControlClient::connect(path, 0);
  ASSERT_TRUE(client);
  auto answer = client->send(ControlRequest{"1", "ping", {}});
  ASSERT_TRUE(answer) << test::errorOf(answer).description();
  EXPECT_EQ(answer->result->stringValue()->size(), filler.size());
}

}  // namespace
}  // namespace control_socket_test
}  // namespace vesk
