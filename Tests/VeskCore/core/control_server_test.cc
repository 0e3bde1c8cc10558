#include "VeskCore/core/control_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "socket_peers.h"
#include "support/lacking.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace control_server_test {
namespace {

using namespace std::chrono_literals;
using test::decoded;
using test::RawConnection;
using test::requestLine;
using test::TempDir;
using test::waitFor;
namespace fs = std::filesystem;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Answers "ok" at once, or, for args.delay (ms), from a thread of its own after
// that delay; keeps "hold" requests until release(). Counts the requests of one
// connection handled at the same time.
class ScriptedHandler {
 public:
  ~ScriptedHandler() {
    release();
    for (auto& t : threads_) t.join();
  }

  ControlServer::Handler handler() {
    return [this](ControlServer::Request request, ControlServer::Reply reply) {
      int now = ++inFlight_;
      for (int seen = maxInFlight_; now > seen && !maxInFlight_.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lock(mutex_);
        order_.emplace_back(request.id());
      }
      auto answer = [this, id = std::string(request.id()), reply] {
        --inFlight_;
        reply(ControlResponse::success(id, JSONValue("ok")));
      };
      if (request.cmd() == "hold") {
        std::lock_guard lock(mutex_);
        held_.push_back(answer);
      } else if (auto delay = test::intArg(request, "delay")) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back([answer, delay] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          answer();
        });
      } else {
        answer();
      }
    };
  }

  void release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& answer : held) answer();
  }

  std::size_t heldCount() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  int maxInFlight() const { return maxInFlight_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<std::function<void()>> held_;
  std::vector<std::thread> threads_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

class ControlServerTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "control.sock"; }

  ControlServer& serve(ControlServer::Limits limits = {}) {
    server_ = std::make_unique<ControlServer>(path(), script_.handler(), limits);
    auto started = server_->start();
    EXPECT_TRUE(started) << test::errorOf(started).description();
    return *server_;
  }

  TempDir dir_;
  ScriptedHandler script_;
  std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlServerTest, AnswersLeaveInRequestOrderWhateverTheHandlerTimes) {
  serve();
  RawConnection client(path());
  ASSERT_TRUE(client.valid());
  // Left to run together these would finish third, second, first.
  ASSERT_TRUE(client.send(requestLine("1", "ping", {{"delay", 150}}) + requestLine("2", "ping", {{"delay", 60}}) +
                          requestLine("3")));
  for (std::string id : {"1", "2", "3"}) EXPECT_EQ(decoded(client.readLine()).id, id);
  EXPECT_EQ(script_.maxInFlight(), 1);  // one request of a connection at a time
}

TEST_F(ControlServerTest, ConnectionsAreServedAtTheSameTime) {
  serve();
  RawConnection waiting(path());
  RawConnection other(path());
  ASSERT_TRUE(waiting.send(requestLine("w", "hold")));
  ASSERT_TRUE(waitFor([&] { return script_.heldCount() == 1; }));
  ASSERT_TRUE(other.send(requestLine("o")));
  EXPECT_EQ(decoded(other.readLine()).id, "o");
  script_.release();
  // Nothing came for it before: its first line is the held answer.
  EXPECT_EQ(decoded(waiting.readLine()), ControlResponse::success("w", JSONValue("ok")));
}

TEST_F(ControlServerTest, RoomKeptForTheAnswersOfABatchGoesBackOnceItIsDone) {
  ControlServer::Limits limits;
  limits.answerReserve = 512 * 1024;  // far above what the connection holds otherwise
  auto& server = serve(limits);
  RawConnection client(path());
  std::string batch;
  for (int i = 0; i < 20; ++i) batch += requestLine(std::to_string(i));
  batch += requestLine("held", "hold");
  for (int i = 20; i < 40; ++i) batch += requestLine(std::to_string(i));
  ASSERT_TRUE(client.send(batch));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(decoded(client.readLine()).id, std::to_string(i));
  ASSERT_TRUE(waitFor([&] { return script_.heldCount() == 1; }));
  // The held request's answer has its room charged.
  EXPECT_GE(server.counts().heldBytes, limits.answerReserve);
  script_.release();
  EXPECT_EQ(decoded(client.readLine()).id, "held");
  for (int i = 20; i < 40; ++i) EXPECT_EQ(decoded(client.readLine()).id, std::to_string(i));
  // Nothing is left to handle, the connection still open: no answer's room stays charged.
  EXPECT_TRUE(waitFor([&] { return server.counts().heldBytes < limits.answerReserve; })) << server.counts().heldBytes;
}

TEST_F(ControlServerTest, HalfCloseStillGetsEveryAnswer) {
  serve();
  RawConnection client(path());
  // The last text has no newline: it is never answered.
  ASSERT_TRUE(client.send(requestLine("1", "ping", {{"delay", 50}}) + requestLine("2") + requestLine("3", "ping", {{"delay", 20}}) +
                          R"({"cmd":"ping","id":"4"})"));
  client.shutdownWrite();
  for (std::string id : {"1", "2", "3"}) EXPECT_EQ(decoded(client.readLine()).id, id);
  EXPECT_TRUE(client.waitClosed());
  EXPECT_FALSE(client.readLine(10ms));
}

TEST_F(ControlServerTest, MalformedLinesAreAnsweredAndTheConnectionGoesOn) {
  serve();
  RawConnection client(path());
  const std::string malformed[] = {
      "   ",                        // only spaces
      "{}",                         // no "cmd"
      R"({"cmd":"ping","id":5})",   // id of the wrong kind
      R"({"cmd":"ping")",           // cut short
      "\xFF\xFE",                   // not text
      "[1,2]",                      // not an object
  };
  std::string text;
  for (const auto& line : malformed) text += line + "\n";
  text += "\n";  // an empty line gets no answer
  text += R"({"cmd":"ping","id":"cr"})" "\r\n";
  ASSERT_TRUE(client.send(text));
  for (const auto& line : malformed) {
    SCOPED_TRACE(line);
    auto answer = decoded(client.readLine());
    EXPECT_EQ(answer.id, "");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error.value_or("").rfind("Malformed request: ", 0), 0u) << answer.error.value_or("");
    EXPECT_GT(answer.error.value_or("").size(), std::string("Malformed request: ").size());
  }
  auto answer = decoded(client.readLine());
  EXPECT_EQ(answer.id, "cr");
  EXPECT_TRUE(answer.ok);
  // Nothing more: the server closes once everything sent is answered.
  client.shutdownWrite();
  EXPECT_TRUE(client.waitClosed());
  EXPECT_FALSE(client.readLine(10ms));
}

TEST_F(ControlServerTest, UnterminatedTextOverSixteenMegabytesEndsTheConnection) {
  serve();
  RawConnection client(path());
  ASSERT_TRUE(client.send(requestLine("before", "hold")));
  ASSERT_TRUE(waitFor([&] { return script_.heldCount() == 1; }));
  // Exactly at the limit the server still waits for the newline: it reads
  // on (a server that ended the line there would read no more).
  ASSERT_TRUE(client.send(std::string(16 * 1024 * 1024, 'x')));
  ASSERT_TRUE(client.waitDrained());
  ASSERT_TRUE(client.send("x"));
  ASSERT_TRUE(client.waitDrained());
  script_.release();
  // The earlier answer first, then the too-long answer, then the close.
  EXPECT_EQ(decoded(client.readLine()).id, "before");
  auto tooLong = decoded(client.readLine());
  EXPECT_EQ(tooLong, ControlResponse::failure("", "Request too long: over 16 MB without a newline"));
  EXPECT_TRUE(client.waitClosed());
}

TEST_F(ControlServerTest, LineOverTheLimitIsTakenWhenItsNewlineComesInTheSameRead) {
  serve({.maxRequestBytes = 1000});
  RawConnection client(path());
  std::string line = requestLine("long", "ping", {{"pad", std::string(1100, 'p')}});
  ASSERT_TRUE(client.send(line.substr(0, 990)));
  ASSERT_TRUE(client.waitDrained());
  ASSERT_TRUE(client.send(line.substr(990)));
  auto answer = decoded(client.readLine());
  EXPECT_EQ(answer.id, "long");
  EXPECT_TRUE(answer.ok);

  // Without the newline, the same text ends the connection; the limit shows in whole megabytes.
  ASSERT_TRUE(client.send(std::string(1001, 'p')));
  EXPECT_EQ(decoded(client.readLine()), ControlResponse::failure("", "Request too long: over 0 MB without a newline"));
  EXPECT_TRUE(client.waitClosed());
}

// Short answers of every kind of string byte, many to a batch: each line is
// written whole where it is put, the next after it.
TEST_F(ControlServerTest, ShortAnswersOfEveryByteComeBackAsGiven) {
  const std::vector<std::string> texts = {"",
                                          "pong",
                                          std::string("\x00\x01\x1f\b\f\n\r\t", 8),
                                          "\x7f",
                                          "\"\\/",
                                          "\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80",
                                          "\xff\xfe\xc3\xe2\x9c\xf0\x9f\x98",
                                          std::string(150, '\x01'),
                                          std::string(160, 'a') + "\xff"};
  server_ = std::make_unique<ControlServer>(path(), [&](ControlServer::Request request, ControlServer::Reply reply) {
    const auto which = static_cast<std::size_t>(test::intArg(request, "text"));
    reply(ControlResponse::success(std::string(request.id()), JSONValue(texts[which % texts.size()])));
  });
  ASSERT_TRUE(server_->start());
  RawConnection client(path());
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += requestLine(std::to_string(i), "text", {{"text", i}});
  ASSERT_TRUE(client.send(batch));
  for (int i = 0; i < 200; ++i) {
    const std::string& text = texts[static_cast<std::size_t>(i) % texts.size()];
    const auto answer = decoded(client.readLine());
    EXPECT_EQ(answer.id, std::to_string(i));
    // What the line says is what JSON makes of the string: bad bytes become U+FFFD.
    EXPECT_EQ(answer.result, JSONValue::decode(*JSONValue(text).encode()).value()) << i;
  }
}

// Copies of a reply kept past its answer, called again when a later request
// is handled: the first call counted, so they reach no later request.
TEST_F(ControlServerTest, AReplyKeptPastItsAnswerReachesNoLaterRequest) {
  std::mutex mutex;
  std::vector<ControlServer::Reply> kept;
  server_ = std::make_unique<ControlServer>(path(), [&](ControlServer::Request request, ControlServer::Reply reply) {
    std::lock_guard lock(mutex);
    if (request.cmd() == "again") {
      for (const auto& earlier : kept) earlier(ControlResponse::success("stale", JSONValue("stale")));
    }
    kept.push_back(reply);
    reply(ControlResponse::success(std::string(request.id()), JSONValue("first")));
  });
  ASSERT_TRUE(server_->start());
  RawConnection client(path());
  for (const auto& [id, cmd] : std::vector<std::pair<std::string, std::string>>{
           {"a", "ping"}, {"b", "ping"}, {"c", "again"}, {"d", "again"}, {"e", "ping"}}) {
    ASSERT_TRUE(client.send(requestLine(id, cmd)));
    EXPECT_EQ(decoded(client.readLine()), ControlResponse::success(id, JSONValue("first"))) << id;
  }
  // Pipelined, each a line of one batch: the same.
  std::string batch;
  for (const char* id : {"f", "g", "h"}) batch += requestLine(id, "again");
  ASSERT_TRUE(client.send(batch));
  for (const char* id : {"f", "g", "h"}) EXPECT_EQ(decoded(client.readLine()), ControlResponse::success(id, JSONValue("first")));
  std::lock_guard lock(mutex);
  kept.clear();
}

// A handler may keep requests past their connections and the server: one
// kept request replaced by another gives its tree back into its own
// connection's memory before that memory can go with the connection.
TEST_F(ControlServerTest, RequestsKeptPastTheirConnectionsCanBeReplaced) {
  std::mutex mutex;
  std::vector<ControlServer::Request> kept;
  server_ = std::make_unique<ControlServer>(path(), [&](ControlServer::Request request, ControlServer::Reply reply) {
    std::lock_guard lock(mutex);
    reply(ControlResponse::success(std::string(request.id()), JSONValue("kept")));
    kept.push_back(std::move(request));
  });
  ASSERT_TRUE(server_->start());
  for (const char* id : {"a", "b"}) {
    RawConnection client(path());
    ASSERT_TRUE(client.send(requestLine(id, "keep", {{"list", JSONValue::Array{JSONValue(1), JSONValue(2)}}})));
    EXPECT_EQ(decoded(client.readLine()), ControlResponse::success(id, JSONValue("kept")));
  }
  server_.reset();
  std::lock_guard lock(mutex);
  ASSERT_EQ(kept.size(), 2u);
  kept[0] = std::move(kept[1]);
  EXPECT_EQ(kept[0].id(), "b");
  EXPECT_EQ(kept[0].arg("list")->size(), 2u);
  kept.clear();
}

// Requests whose answers are large, sent by a client that reads nothing.
class OutputLimitTest : public ControlServerTest {
 protected:
  void floodWithAnswers(RawConnection& client, std::int64_t size = 65536) {
    std::string requests;
    for (int i = 0; i < 40; ++i) requests += requestLine(std::to_string(i), "ping", {{"size", size}});
    ASSERT_TRUE(client.send(requests));
  }
  ControlServer& serveLarge(ControlServer::Limits limits) {
    server_ = std::make_unique<ControlServer>(path(), [](ControlServer::Request request, ControlServer::Reply reply) {
      auto size = test::intArg(request, "size");
      reply(ControlResponse::success(std::string(request.id()), JSONValue(std::string(static_cast<std::size_t>(size), 'a'))));
    }, limits);
    EXPECT_TRUE(server_->start());
    return *server_;
  }
};

// An answer that would leave more than the output limit unsent becomes the
// short failure before anything of it is queued, so a client is never cut
// off for one answer: it reads why, and the connection goes on.
TEST_F(OutputLimitTest, AnswersPastTheOutputLimitBecomeTheShortFailure) {
  serveLarge({.maxPendingBytes = 256 * 1024, .stallLimit = 30s});
  RawConnection client(path());
  ASSERT_TRUE(client.send(requestLine("big", "ping", {{"size", 1024 * 1024}}) + requestLine("small", "ping", {{"size", 10}})));
  EXPECT_EQ(decoded(client.readLine()),
            ControlResponse::failure("big", "The answer is larger than the memory Vesk has left for answers now. Try again in a moment."));
  auto small = decoded(client.readLine());
  EXPECT_EQ(small.id, "small");
  EXPECT_TRUE(small.ok);
}

TEST_F(OutputLimitTest, NoSendingProgressForTheStallLimitEndsTheConnection) {
  serveLarge({.stallLimit = 300ms});
  RawConnection client(path());
  auto start = std::chrono::steady_clock::now();
  floodWithAnswers(client);
  EXPECT_TRUE(client.waitHangUp(30s));
  EXPECT_GE(secondsSince(start), 0.29);
  EXPECT_TRUE(client.waitClosed());
  EXPECT_LT(client.received(), 40u * 65536);
}

TEST_F(ControlServerTest, StallClockRunsOnlyWhileOutputWaits) {
  serve({.stallLimit = 100ms});
  RawConnection client(path());
  ASSERT_TRUE(client.send(requestLine("slow", "ping", {{"delay", 400}})));
  EXPECT_EQ(decoded(client.readLine()).id, "slow");
  // A reader that keeps up is never cut off, however much it gets.
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += requestLine(std::to_string(i));
  ASSERT_TRUE(client.send(requests));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(decoded(client.readLine()).id, std::to_string(i));
}

// The app's code that fails (a handler or answerBytes that throws) is
// caught at the call, and its request answered with the failure.
TEST_F(ControlServerTest, AnswersThatCannotBeSentBecomeFailuresWithTheRequestId) {
  ControlServer::Limits limits;
  limits.answerBytes = [](const ControlServer::Request& request) -> std::size_t {
    if (request.cmd() == "throwsWhenSized") throw std::runtime_error("no size");
    return 0;
  };
  // Taken by reference: a reply the handler didn't take along is the server's still when it throws.
  server_ = std::make_unique<ControlServer>(path(), [](ControlServer::Request&& request, ControlServer::Reply&& reply) {
    if (request.cmd() == "nan") {
      reply(ControlResponse::success(std::string(request.id()), JSONValue::fromDouble(std::nan(""))));
    }
    if (request.cmd() == "throws") throw std::runtime_error("handler failed");
    if (request.cmd() == "throwsHoldingTheReply") {
      const ControlServer::Reply held = std::move(reply);
      throw std::runtime_error("handler failed");
    }
    // "dropped": the reply goes away unanswered.
  }, limits);
  ASSERT_TRUE(server_->start());
  RawConnection client(path());
  ASSERT_TRUE(client.send(requestLine("n1", "nan") + requestLine("d1", "dropped") + requestLine("s1", "throwsWhenSized") +
                          requestLine("t1", "throws") + requestLine("h1", "throwsHoldingTheReply") + requestLine("after", "nan")));
  struct Expected {
    std::string id;
    std::string errorStart;
  } expected[] = {
      {"n1", "Answer could not be encoded: "},
      {"d1", "The request was dropped without an answer"},
      {"s1", "Vesk failed while handling the request"},
      {"t1", "Vesk failed while handling the request"},
      {"h1", "The request was dropped without an answer"},
      {"after", "Answer could not be encoded: "},
  };
  for (const auto& e : expected) {
    auto answer = decoded(client.readLine());
    EXPECT_EQ(answer.id, e.id);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error.value_or("").rfind(e.errorStart, 0), 0u) << answer.error.value_or("");
  }
}

TEST_F(ControlServerTest, SecondServerAtALivePathFailsAndLeavesTheFirstAlone) {
  serve();
  {
    ControlServer second(path(), [](ControlServer::Request, ControlServer::Reply) {});
    auto started = second.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(test::errorOf(started).description(), "bind (another Vesk is running) failed: Address already in use");
    second.stop();
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(path())));
  auto client = ControlClient::connect(path(), 5);
  ASSERT_TRUE(client);
  auto answer = client->send(ControlRequest{"x", "ping", {}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, "x");
}

TEST_F(ControlServerTest, StopLeavesASocketThatIsNotItsOwn) {
  serve();
  ::unlink(path().c_str());
  auto other = test::listenRaw(path());
  ASSERT_TRUE(other.valid());
  server_->stop();
  EXPECT_TRUE(ControlClient::isAlive(path()));
}

TEST_F(ControlServerTest, StaleSocketOfAKilledServerIsReplaced) {
  pid_t child = ::fork();
  if (child == 0) {
    auto listener = test::listenRaw(path());
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(waitFor([&] { return ControlClient::isAlive(path()); }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(ControlClient::socketState(path()).kind, ControlClient::SocketStateKind::stale);

  serve();
  auto client = ControlClient::connect(path(), 5);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->send(ControlRequest{"1", "ping", {}}));
}

TEST_F(ControlServerTest, StartFailures) {
  dir_.write("file", "keep me");
  fs::create_directories(dir_ / "folder");
  const std::string longPath = (dir_ / std::string(110, 'l')).string();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      // Nothing but a socket is ever removed from the path.
      {dir_ / "file", "bind failed: Address already in use"},
      {dir_ / "folder", "bind failed: Address already in use"},
      {longPath, "connect failed: File name too long"},
      {dir_ / "file/control.sock", "mkdir " + (dir_ / "file").string() + ": File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ControlServer server(c.path, [](ControlServer::Request, ControlServer::Reply) {});
    auto started = server.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(test::errorOf(started).description(), c.error);
  }
  EXPECT_EQ(test::readFile(dir_ / "file"), "keep me");
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

TEST_F(ControlServerTest, ListensAtAPathOfTheLongestLength) {
  std::string longest = dir_.path().string() + "/";
  longest += std::string(103 - longest.size(), 's');
  ASSERT_EQ(longest.size(), 103u);
  ControlServer server(longest, [](ControlServer::Request request, ControlServer::Reply reply) {
    reply(ControlResponse::success(std::string(request.id()), JSONValue("here")));
  });
  auto started = server.start();
  ASSERT_TRUE(started) << test::errorOf(started).description();
  auto client = ControlClient::connect(longest, 5);
  ASSERT_TRUE(client);
  auto answer = client->send(ControlRequest{"1", "ping", {}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, JSONValue("here"));
}

TEST_F(ControlServerTest, MissingFoldersArePrivateAndTheSocketIsTheOwnersOnly) {
  const std::string nested = dir_ / "a/b/control.sock";
  ControlServer server(nested, [](ControlServer::Request request, ControlServer::Reply reply) {
    reply(ControlResponse::success(std::string(request.id()), JSONValue()));
  });
  ASSERT_TRUE(server.start());
  struct stat info;
  for (const auto& folder : {dir_ / "a", dir_ / "a/b"}) {
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  ASSERT_EQ(::lstat(nested.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  server.stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(nested)));
}

TEST_F(ControlServerTest, OtherUsersAreClosedWithoutAnAnswer) {
  if (::geteuid() != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::root) << "to connect as another user";
  serve();
  // Let the other user reach the socket, so that only the server's own check stands.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(path().c_str(), 0666);
  const std::string line = requestLine("other");
  pid_t child = ::fork();
  if (child == 0) {
    // Only plain system calls from here on.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    RawConnection client(path());
    if (!client.valid()) ::_exit(3);
    (void)!::send(client.fd(), line.data(), line.size(), MSG_NOSIGNAL);  // may find it closed already
    char byte;
    // End of file, or a reset when the request was left unread: nothing came back.
    ::_exit(::read(client.fd(), &byte, 1) > 0 ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // closed, nothing read
  EXPECT_EQ(script_.heldCount(), 0u);
  EXPECT_EQ(script_.maxInFlight(), 0);  // the handler never saw it
}

TEST_F(ControlServerTest, StopWithAHandlerThatNeverAnswers) {
  serve();
  RawConnection client(path());
  ASSERT_TRUE(client.send(requestLine("h", "hold")));
  ASSERT_TRUE(waitFor([&] { return script_.heldCount() == 1; }));
  server_->stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path())));
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(client.received(), 0u);
  // Answers that come after the stop, and after the server is gone, go nowhere.
  script_.release();
  RawConnection late(path());
  EXPECT_FALSE(late.valid());
}

TEST_F(ControlServerTest, ReplyAfterTheServerIsGoneIsDropped) {
  serve();
  RawConnection client(path());
  ASSERT_TRUE(client.send(requestLine("h", "hold")));
  ASSERT_TRUE(waitFor([&] { return script_.heldCount() == 1; }));
  server_.reset();
  script_.release();
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(client.received(), 0u);
}

TEST_F(ControlServerTest, StopAndReleaseReturnAtOnceWhileAHandlerBlocks) {
  // A handler that blocks until the test lets it go (or for 10 s at most).
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
  };
  auto gate = std::make_shared<Gate>();
  server_ = std::make_unique<ControlServer>(path(), [gate](ControlServer::Request request, ControlServer::Reply reply) {
    gate->entered = true;
    {
      std::unique_lock lock(gate->mutex);
      gate->opened.wait_for(lock, 10s, [&] { return gate->open; });
    }
    gate->returned = true;
    reply(ControlResponse::success(std::string(request.id()), JSONValue()));
  });
  ASSERT_TRUE(server_->start());
  RawConnection client(path());
  ASSERT_TRUE(client.send(requestLine("b")));
  ASSERT_TRUE(waitFor([&] { return gate->entered.load(); }));
  server_->stop();
  server_.reset();
  EXPECT_FALSE(gate->returned.load()) << "stop waited for the handler";
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path())));
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(client.received(), 0u);
}

}  // namespace
}  // namespace control_server_test
}  // namespace vesk
