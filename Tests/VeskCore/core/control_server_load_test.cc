// The control server under load: clients that ask for much, many clients at
// once, a process out of descriptors, and a handler that blocks.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/core/control_server.h"
#include "VeskCore/core/control_server_core.h"
#include "socket_peers.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace control_server_load_test {
namespace {

using namespace std::chrono_literals;
using test::decoded;
using test::RawConnection;
using test::requestLine;
using test::waitFor;
namespace fs = std::filesystem;

// The refusal of a request whose tree the budget can't take now, with its id.
ControlResponse refusedAsTooLarge(const std::string& id) {
  return ControlResponse::failure(id, "The request is larger than the memory Vesk has left for requests now. Try again in a moment.");
}

// The sockets this process holds open, by inode: the server's ends of its
// connections among them, so that a test sees the server close one.
std::set<ino_t> openSockets() {
  std::set<ino_t> sockets;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) sockets.insert(std::stoul(target.substr(8)));
  }
  return sockets;
}

// The server's end of client, accepted since `before` was taken.
std::optional<ino_t> serverEndOf(const RawConnection& client, const std::set<ino_t>& before) {
  struct stat own{};
  if (::fstat(client.fd(), &own) != 0) return std::nullopt;
  std::optional<ino_t> end;
  for (ino_t socket : openSockets()) {
    if (before.contains(socket) || socket == own.st_ino) continue;
    if (end) return std::nullopt;  // not one alone
    end = socket;
  }
  return end;
}

// The server's end of a connection, by its inode: its descriptor in this
// process; -1 when it is not open.
int descriptorOf(ino_t socket) {
  const std::string name = "socket:[" + std::to_string(socket) + "]";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string() == name && !error) return std::stoi(entry.path().filename());
  }
  return -1;
}

// Answers args.size bytes of text at once (declaring the memory that
// takes: its text and its line); "hold" waits for release(), "block" blocks
// the handler until openGate(), "answer-then-block" answers and then blocks
// like "block", "keep" answers and keeps a copy of its reply until
// release(), "wait" answers once the test's whileHandling() returns.
class LoadTest : public ::testing::Test {
 protected:
  ~LoadTest() override {
    openGate();
    release();
  }

  std::string path() const { return dir_ / "control.sock"; }

  ControlServer& serve(ControlServer::Limits limits = {}) {
    if (!limits.memory) limits.memory = state_->memory.get();
    if (!limits.answerBytes) {
      limits.answerBytes = [](const ControlServer::Request& request) {
        return 2 * static_cast<std::size_t>(test::intArg(request, "size"));
      };
    }
    server_ = std::make_unique<ControlServer>(
        path(),
        // Handlers may outlive the server, so what they touch is shared; so
        // does the server's memory, which the handler's copies keep.
        [state = state_](ControlServer::Request taken, ControlServer::Reply reply) {
          struct Leaving {
            State& state;
            ~Leaving() { ++state.returned; }
          } leaving{*state};
          const ControlServer::Request request = std::move(taken);  // let go of before the call counts as returned
          ++state->entered;
          {
            std::lock_guard lock(state->mutex);
            ++state->entries[std::string(request.id())];
          }
          if (request.cmd() == "hold") {
            std::lock_guard lock(state->mutex);
            state->held.push_back([reply, id = std::string(request.id())] { reply(ControlResponse::success(id, JSONValue("held"))); });
            return;
          }
          if (request.cmd() == "keep") {
            std::lock_guard lock(state->mutex);
            state->kept.push_back(reply);
          }
          if (request.cmd() == "wait") {
            std::function<void()> whileHandling;
            {
              std::lock_guard lock(state->mutex);
              whileHandling = state->whileHandling;
            }
            if (whileHandling) whileHandling();
          }
          if (request.cmd() == "answer-then-block") {
            reply(ControlResponse::success(std::string(request.id()), JSONValue("early")));
          }
          if (request.cmd() == "block" || request.cmd() == "answer-then-block") {
            ++state->blocked;
            std::unique_lock lock(state->mutex);
            state->gateOpened.wait(lock, [&] { return state->gateOpen; });
            --state->blocked;
          }
          auto size = static_cast<std::size_t>(test::intArg(request, "size"));
          reply(ControlResponse::success(std::string(request.id()), JSONValue(std::string(size, 'a'))));
        },
        limits);
    auto started = server_->start();
    EXPECT_TRUE(started) << test::errorOf(started).description();
    return *server_;
  }

  void release() {
    std::vector<std::function<void()>> held;
    std::vector<ControlServer::Reply> kept;
    {
      std::lock_guard lock(state_->mutex);
      held.swap(state_->held);
      kept.swap(state_->kept);
    }
    for (auto& answer : held) answer();
  }
  void openGate() {
    {
      std::lock_guard lock(state_->mutex);
      state_->gateOpen = true;
    }
    state_->gateOpened.notify_all();
  }
  std::size_t heldCount() {
    std::lock_guard lock(state_->mutex);
    return state_->held.size();
  }
  int entriesOf(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(id);
    return it == state_->entries.end() ? 0 : it->second;
  }

  struct State {
    std::mutex mutex;
    std::vector<std::function<void()>> held;
    std::vector<ControlServer::Reply> kept;  // copies of replies already answered
    std::condition_variable gateOpened;
    bool gateOpen = false;
    std::atomic<int> entered{0};
    std::atomic<int> blocked{0};
    std::atomic<int> returned{0};  // handler calls returned, their requests let go of
    std::map<std::string, int> entries;  // handler calls by request id
    // What the server holds for clients; here, so that it outlives every handler.
    std::shared_ptr<test::CountingMemory> memory = std::make_shared<test::CountingMemory>();
    std::function<void()> whileHandling;
  };
  test::TempDir dir_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::atomic<int>& entered_ = state_->entered;
  std::atomic<int>& blocked_ = state_->blocked;
  std::unique_ptr<ControlServer> server_;
};

// A client that reads all the time gets every answer, however far their sum
// goes beyond the limit of unsent output.
TEST_F(LoadTest, ReadingClientGetsPipelinedAnswersBeyondTheOutputLimit) {
  serve();
  RawConnection client(path());
  constexpr int kAnswers = 70;
  constexpr std::int64_t kSize = 1024 * 1024;
  std::string requests;
  for (int i = 0; i < kAnswers; ++i) requests += requestLine(std::to_string(i), "ping", {{"size", kSize}});
  ASSERT_TRUE(client.send(requests));
  for (int i = 0; i < kAnswers; ++i) {
    auto answer = decoded(client.readLine());
    ASSERT_EQ(answer.id, std::to_string(i));
    ASSERT_EQ(answer.result, JSONValue(std::string(kSize, 'a')));
  }
}

// Clients past the cap are answered that the app is busy, as the command
// line prints it, instead of being closed unanswered; only a flood past twice
// the cap is closed. Once a client goes, the next is served.
TEST_F(LoadTest, ClientsPastTheCapAreToldTheAppIsBusy) {
  serve({.maxConnections = 2});
  auto first = std::make_unique<RawConnection>(path());
  RawConnection second(path());
  for (auto* client : {first.get(), &second}) ASSERT_TRUE(client->send(requestLine("in", "hold")));
  ASSERT_TRUE(waitFor([&] { return heldCount() == 2; }));

  // Refused clients that never send hold a place until twice the cap; past it a client is closed.
  const auto busyLine = ControlResponse::failure("", "Vesk is busy: too many clients are connected. Try again in a moment.");
  auto quiet1 = std::make_unique<RawConnection>(path());
  RawConnection quiet2(path());
  for (auto* quiet : {quiet1.get(), &quiet2}) EXPECT_EQ(decoded(quiet->readLine()), busyLine);
  RawConnection flood(path());
  EXPECT_TRUE(flood.waitClosed());
  EXPECT_EQ(flood.received(), 0u);

  // One of them gone, the next is told, as the command line prints it.
  quiet1.reset();
  ControlResponse busyAnswer;
  EXPECT_TRUE(waitFor([&] {
    auto busy = ControlClient::connect(path(), 5);
    if (!busy) return false;
    auto answer = busy->send(ControlRequest{"x", "ping", {}});
    if (answer) busyAnswer = *answer;
    return answer.has_value();
  }));
  EXPECT_EQ(busyAnswer, busyLine);

  release();
  EXPECT_EQ(decoded(second.readLine()).id, "in");
  first.reset();
  EXPECT_TRUE(waitFor([&] {
    auto next = ControlClient::connect(path(), 5);
    if (!next) return false;
    auto pong = next->send(ControlRequest{"next", "ping", {}});
    return pong && pong->ok && pong->id == "next";
  }));
}

// A client that gives up while its answer is due (an agent's wait killed, a
// long command interrupted) frees its place at once; the late answer goes
// nowhere. Clients that left never lock the next one out.
TEST_F(LoadTest, ClientsThatLeftWithAnswersDueFreeTheirPlaces) {
  serve({.maxConnections = 4});
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // A place may still be taken by the one that has just gone: try until it is freed.
    ASSERT_TRUE(waitFor([&] {
      RawConnection client(path());
      if (!client.send(requestLine(std::to_string(i), "hold"))) return false;
      return waitFor([&] { return heldCount() == static_cast<std::size_t>(i + 1); }, 200ms);
    }));
  }
  auto client = ControlClient::connect(path(), 5);
  ASSERT_TRUE(client);
  auto answer = client->send(ControlRequest{"after", "ping", {}});
  ASSERT_TRUE(answer) << test::errorOf(answer).description();
  EXPECT_TRUE(answer->ok);
  release();  // twelve late answers, for clients that are gone
  auto again = client->send(ControlRequest{"again", "ping", {}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "again");
}

// A client that leaves with requests queued behind one being handled (its
// handler still running, or returned with the answer due) has them dropped
// once the server sees it go: none is handled, and its place is free.
struct DepartedCase {
  const char* name;
  const char* first;  // the command handled when the client leaves
};

class DepartedClientTest : public LoadTest, public ::testing::WithParamInterface<DepartedCase> {};

TEST_P(DepartedClientTest, RequestsLeftBehindAreNeverHandled) {
  serve({.maxConnections = 1});
  const auto before = openSockets();
  auto leaving = std::make_unique<RawConnection>(path());
  std::string requests = requestLine("first", GetParam().first);
  for (int i = 0; i < 5; ++i) requests += requestLine("behind");
  ASSERT_TRUE(leaving->send(requests));
  ASSERT_TRUE(waitFor([&] { return entriesOf("first") == 1; }));
  const auto serverEnd = serverEndOf(*leaving, before);
  ASSERT_TRUE(serverEnd);
  leaving.reset();
  // The server has seen the client go once it has closed its end.
  ASSERT_TRUE(waitFor([&] { return !openSockets().contains(*serverEnd); }));
  openGate();
  release();
  // The one place is free only once nothing of the client is left to handle.
  EXPECT_TRUE(waitFor([&] {
    auto client = ControlClient::connect(path(), 5);
    if (!client) return false;
    auto answer = client->send(ControlRequest{"next", "ping", {}});
    return answer && answer->ok && answer->id == "next";
  }));
  EXPECT_EQ(entriesOf("behind"), 0);
}

INSTANTIATE_TEST_SUITE_P(Places, DepartedClientTest,
                         ::testing::Values(DepartedCase{"HandlerRunning", "block"}, DepartedCase{"AnswerDue", "hold"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A client that waits for each answer has its next request taken by the
// thread that answered, which waits on the socket for it without the
// connection's lock. An end while that thread waits (the client leaving, or
// stop) is seen at once: the client hears of it, and the server's end is
// closed, by that thread once back.
struct WaitingEndCase {
  const char* name;
  bool serverStops;  // else the client leaves
};

class AnsweringThreadWaitsTest : public LoadTest, public ::testing::WithParamInterface<WaitingEndCase> {};

TEST_P(AnsweringThreadWaitsTest, AnEndMeanwhileClosesTheServersEnd) {
  serve({.maxConnections = 2});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto before = openSockets();
    auto client = std::make_unique<RawConnection>(path());
    std::optional<ino_t> serverEnd;
    ASSERT_TRUE(waitFor([&] { return (serverEnd = serverEndOf(*client, before)).has_value(); }));
    // One at a time, each sent as soon as the answer before it is read.
    for (int i = 0; i < 20; ++i) {
      const std::string id = std::to_string(round) + "-" + std::to_string(i);
      ASSERT_TRUE(client->send(requestLine(id)));
      ASSERT_EQ(decoded(client->readLine()).id, id);
    }
    if (GetParam().serverStops) {
      const std::size_t answered = client->received();
      server_->stop();
      EXPECT_TRUE(client->waitClosed());
      EXPECT_EQ(client->received(), answered);
    } else {
      client.reset();
    }
    EXPECT_TRUE(waitFor([&] { return !openSockets().contains(*serverEnd); })) << "the server's end was left open";
    if (GetParam().serverStops) serve({.maxConnections = 2});
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, AnsweringThreadWaitsTest,
                         ::testing::Values(WaitingEndCase{"ClientLeaves", false}, WaitingEndCase{"ServerStops", true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A client that waits for each answer often has its next request in the
// socket before the answer's thread is done, which then takes it without a
// report of the socket. When that request's handler blocks, other clients
// are served, what the client sends meanwhile is read, and its leaving is
// seen: the rest it sent is never handled.
TEST_F(LoadTest, NextRequestTakenByTheAnsweringThreadMayBlock) {
  serve({.maxConnections = 2});
  const auto before = openSockets();
  auto client = std::make_unique<RawConnection>(path());
  std::optional<ino_t> serverEnd;
  ASSERT_TRUE(waitFor([&] { return (serverEnd = serverEndOf(*client, before)).has_value(); }));
  RawConnection* sender = client.get();
  {
    std::lock_guard lock(state_->mutex);
    state_->whileHandling = [sender] { sender->send(requestLine("second", "block")); };
  }
  ASSERT_TRUE(client->send(requestLine("first", "wait")));
  EXPECT_EQ(decoded(client->readLine()).id, "first");
  ASSERT_TRUE(waitFor([&] { return blocked_.load() == 1; }));
  EXPECT_EQ(entriesOf("second"), 1);

  auto other = ControlClient::connect(path(), 5);
  ASSERT_TRUE(other);
  auto pong = other->send(ControlRequest{"other", "ping", {}});
  ASSERT_TRUE(pong) << test::errorOf(pong).description();
  EXPECT_EQ(pong->id, "other");

  ASSERT_TRUE(client->send(requestLine("third")));
  EXPECT_TRUE(waitFor([&] {
    int unread = -1;
    return ::ioctl(client->fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
  })) << "what the client sent while its handler blocks was not read";
  client.reset();
  EXPECT_TRUE(waitFor([&] { return !openSockets().contains(*serverEnd); }))
      << "the client's leaving was not seen while its handler blocks";
  openGate();
  EXPECT_TRUE(waitFor([&] { return state_->returned.load() == 3; }));
  EXPECT_EQ(entriesOf("third"), 0);
}

// A client that sent a megabyte of requests at once, each answered, holds
// no more than a small connection's parts while it stays connected and
// sends nothing more: the buffers of its batches go back once it is idle.
TEST_F(LoadTest, AnIdleClientHoldsLittleAfterABurst) {
  serve();
  RawConnection client(path());
  const std::string ping = requestLine("p");
  std::string burst;
  while (burst.size() < 1024 * 1024) burst += ping;
  const std::size_t pings = burst.size() / ping.size();
  std::atomic<bool> sent{false};
  std::thread sending([&] { sent = client.send(burst); });
  for (std::size_t i = 0; i < pings; ++i) {
    auto line = client.readLine();
    if (!line || decoded(*line).id != "p") {
      ADD_FAILURE() << "answer " << i << " of " << pings << ": " << line.value_or("<none>");
      break;
    }
  }
  sending.join();
  EXPECT_TRUE(sent.load());
  EXPECT_TRUE(waitFor([&] { return server_->counts().heldBytes <= 64 * 1024; }))
      << server_->counts().heldBytes << " bytes held";
}

// While the handler holds a request, a client that pipelines on is read only
// up to the bound of waiting requests; then every request is answered in order.
TEST_F(LoadTest, ReadingPausesWhileRequestsWait) {
  serve({.maxWaitingBytes = 64 * 1024});
  RawConnection client(path());
  ASSERT_TRUE(client.send(requestLine("held", "hold")));
  ASSERT_TRUE(waitFor([&] { return heldCount() == 1; }));

  const std::string ping = requestLine("p");
  std::string block;
  while (block.size() < 64 * 1024) block += ping;
  constexpr std::size_t kMost = 16 * 1024 * 1024;
  std::size_t accepted = 0;
  while (accepted < kMost) {
    const std::size_t at = accepted % block.size();
    ssize_t n = ::send(client.fd(), block.data() + at, block.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      accepted += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    // Once the server has stopped reading this client, nothing reads on
    // until the held request is answered.
    if (server_->pausedReaders() == 1) break;
    pollfd p{client.fd(), POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  EXPECT_EQ(server_->pausedReaders(), 1);
  EXPECT_LT(accepted, 4u * 1024 * 1024);

  release();
  // The cut line is completed once the server reads again; sent beside the
  // reading, since the server reads on only as its answers are taken.
  const std::size_t cut = accepted % ping.size();
  std::atomic<bool> completed{cut == 0};
  std::thread completing([&] {
    if (cut != 0) completed = client.send(std::string_view(ping).substr(cut));
  });
  const std::size_t pings = (accepted + ping.size() - 1) / ping.size();
  EXPECT_EQ(decoded(client.readLine()).id, "held");
  for (std::size_t i = 0; i < pings; ++i) {
    auto line = client.readLine();
    if (!line || decoded(*line).id != "p") {
      ADD_FAILURE() << "answer " << i << " of " << pings << ": " << line.value_or("<none>");
      client.shutdownWrite();
      break;
    }
  }
  completing.join();
  EXPECT_TRUE(completed.load());
  // Nothing more: the server closes once everything sent is answered.
  client.shutdownWrite();
  EXPECT_TRUE(client.waitClosed());
  EXPECT_FALSE(client.readLine(10ms));
}

// Connections busy with handlers that hold their threads (blocked until the
// end) or hold their replies; meanwhile new clients connect and ping, one
// after another. A ping waits for no handler: not for a thread to come
// free, not for accepting. Judged by the order of events: every ping is
// answered while every busy handler is still held. Handlers once ran one at
// a time, a ping waiting behind them, and four held handlers froze the
// server.
struct PingWaitCase {
  const char* name;
  int busyConnections;
  bool holdThreads;  // handlers block their threads; else they keep their replies
};

class PingWaitTest : public LoadTest, public ::testing::WithParamInterface<PingWaitCase> {};

TEST_P(PingWaitTest, PingsAreAnsweredWhileEveryHandlerIsHeld) {
  const auto& param = GetParam();
  serve();
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < param.busyConnections; ++i) {
    busy.push_back(std::make_unique<RawConnection>(path()));
    ASSERT_TRUE(busy.back()->send(requestLine(std::to_string(i), param.holdThreads ? "block" : "hold")));
  }
  // The connections' handlers are all held at once.
  if (param.holdThreads) {
    ASSERT_TRUE(waitFor([&] { return blocked_.load() == param.busyConnections; }, 60s));
  } else {
    ASSERT_TRUE(waitFor([&] { return heldCount() == static_cast<std::size_t>(param.busyConnections); }, 60s));
  }
  for (int i = 0; i < 20; ++i) {
    auto client = ControlClient::connect(path(), 60);
    ASSERT_TRUE(client) << test::errorOf(client).description();
    auto answer = client->send(ControlRequest{"ping", "ping", {}});
    ASSERT_TRUE(answer) << test::errorOf(answer).description();
    ASSERT_TRUE(answer->ok);
  }
  // Still held: the pings went past them.
  if (param.holdThreads) {
    EXPECT_EQ(blocked_.load(), param.busyConnections);
  } else {
    EXPECT_EQ(heldCount(), static_cast<std::size_t>(param.busyConnections));
  }
  openGate();
  release();
  for (auto& client : busy) EXPECT_TRUE(client->readLine(60s).has_value());
}

INSTANTIATE_TEST_SUITE_P(Handlers, PingWaitTest,
                         ::testing::Values(PingWaitCase{"OneBlockedHandler", 1, true}, PingWaitCase{"EightBlockedHandlers", 8, true},
                                           PingWaitCase{"SixteenBlockedHandlers", 16, true},
                                           PingWaitCase{"FortyEightBlockedHandlers", 48, true},
                                           PingWaitCase{"FourHeldReplies", 4, false}, PingWaitCase{"FortyHeldReplies", 40, false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Stopping, and releasing the server, wait for no handler: with handlers
// blocked on every thread the server ever had and one that does not return
// until the end, stop() returns at once, the socket is gone, every client
// hears of the end and no answer comes. What the handler holds is let go
// once the last handler returns.
TEST_F(LoadTest, StopAndReleaseWaitForNoHandler) {
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> kept = sentinel;
  std::mutex gateMutex;
  std::condition_variable gateOpened;
  bool gate = false;
  std::atomic<int> waiting{0};
  auto server = std::make_unique<ControlServer>(
      path(), [&, sentinel = std::move(sentinel)](ControlServer::Request request, ControlServer::Reply reply) {
        ++waiting;
        std::unique_lock lock(gateMutex);
        gateOpened.wait(lock, [&] { return gate; });
        reply(ControlResponse::success(std::string(request.id()), JSONValue()));
      });
  ASSERT_TRUE(server->start());
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<RawConnection>(path()));
    ASSERT_TRUE(clients.back()->send(requestLine(std::to_string(i))));
  }
  ASSERT_TRUE(waitFor([&] { return waiting.load() == 12; }));

  // stop() returns with every handler still blocked: it waited for none.
  server->stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path())));
  for (auto& client : clients) {
    EXPECT_TRUE(client->waitClosed());
    EXPECT_EQ(client->received(), 0u);
  }

  std::atomic<bool> released{false};
  std::thread releasing([&] {
    server.reset();
    released = true;
  });
  EXPECT_TRUE(waitFor([&] { return released.load(); }, 1s));
  EXPECT_FALSE(kept.expired());  // the handlers still run
  {
    std::lock_guard lock(gateMutex);
    gate = true;
  }
  gateOpened.notify_all();
  releasing.join();
  EXPECT_TRUE(waitFor([&] { return kept.expired(); }));
}

// A client that pipelines requests behind a blocked handler and leaves has
// its requests dropped at stop, as those of clients still there: once stop()
// has begun no handler starts, also after the server is released. They once
// ran on, after the owner had let go of what the handler uses.
TEST_F(LoadTest, NoHandlerStartsOnceStopHasBegun) {
  serve();
  std::string requests = requestLine("first", "block");
  for (int i = 0; i < 100; ++i) requests += requestLine(std::to_string(i));
  const auto before = openSockets();
  std::optional<ino_t> leftEnd;
  {
    RawConnection leaving(path());
    ASSERT_TRUE(leaving.send(requests));
    ASSERT_TRUE(waitFor([&] { return blocked_.load() == 1; }));
    leftEnd = serverEndOf(leaving, before);
    ASSERT_TRUE(leftEnd);
  }
  RawConnection staying(path());
  ASSERT_TRUE(staying.send(requestLine("second", "block") + requestLine("after")));
  ASSERT_TRUE(waitFor([&] { return blocked_.load() == 2; }));
  // The server has seen the first client go: it closed its end.
  ASSERT_TRUE(waitFor([&] { return !openSockets().contains(*leftEnd); }));
  RawConnection probe(path());
  ASSERT_TRUE(probe.send(requestLine("probe")));
  ASSERT_EQ(decoded(probe.readLine()).id, "probe");

  server_->stop();
  server_.reset();
  const int entered = entered_.load();
  openGate();
  // Everything the server held, its copies of the handler included, is let go.
  ASSERT_TRUE(waitFor([&] { return state_.use_count() == 1; }));
  EXPECT_EQ(entered_.load(), entered);
  EXPECT_EQ(entered, 3);
}

// No app code is called once stop() has returned, however long a request
// takes to read and to ticket: with 1 MiB ids, threads that took a request
// just before stop() were once still on their way into the handler (11 of
// 8,468 calls came after stop() returned), and answerBytes was called
// before the gate. Each round stops the server while eight clients
// pipeline such requests, and waits until every thread of the server has
// let go of the app's code.
TEST_F(LoadTest, NoHandlerIsCalledAfterStopReturnsWithLargeIds) {
  const std::string line = requestLine(std::string(1 << 20, 'i'));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto sized = std::make_shared<std::atomic<int>>(0);
    ControlServer::Limits limits;
    limits.answerBytes = [sized](const ControlServer::Request&) -> std::size_t {
      ++*sized;
      return 0;
    };
    auto server = std::make_unique<ControlServer>(path(), [calls](ControlServer::Request request, ControlServer::Reply reply) {
      ++*calls;
      reply(ControlResponse::success("", JSONValue(std::string(request.cmd()))));
    }, std::move(limits));
    ASSERT_TRUE(server->start());
    std::vector<std::unique_ptr<RawConnection>> clients;
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
      clients.push_back(std::make_unique<RawConnection>(path()));
      senders.emplace_back([&, client = clients.back().get()] {
        for (int n = 0; n < 6 && client->send(line); ++n) {
        }
      });
    }
    ASSERT_TRUE(waitFor([&] { return calls->load() >= 4; }, 30s));
    server->stop();
    const int atStop = calls->load();
    const int sizedAtStop = sized->load();
    server.reset();
    for (auto& client : clients) client->shutdownWrite();
    for (auto& sender : senders) sender.join();
    clients.clear();
    // Every copy of the app's code is gone: no call can come any more.
    ASSERT_TRUE(waitFor([&] { return calls.use_count() == 1 && sized.use_count() == 1; }, 30s));
    EXPECT_EQ(calls->load(), atStop);
    EXPECT_EQ(sized->load(), sizedAtStop);
  }
}

// Handlers that block every place, under a thread cap smaller than the
// places: the server still makes a thread for every place, and one to wait
// on the sockets, so a client with a place gets its ping answered and one
// past the places is told at once that the app is busy (with a thread for
// every place and none more, it once waited for nothing).
struct BlockedPlacesCase {
  const char* name;
  std::size_t places;
  int blocked;
  bool busy;  // the next client is past the places
};

class BlockedPlacesTest : public LoadTest, public ::testing::WithParamInterface<BlockedPlacesCase> {};

TEST_P(BlockedPlacesTest, TheNextClientIsAnswered) {
  const auto& param = GetParam();
  serve({.maxConnections = param.places, .keptThreads = 1, .maxThreads = 2});
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < param.blocked; ++i) {
    clients.push_back(std::make_unique<RawConnection>(path()));
    ASSERT_TRUE(clients.back()->send(requestLine(std::to_string(i), "block")));
  }
  ASSERT_TRUE(waitFor([&] { return blocked_.load() == param.blocked; }));
  auto client = ControlClient::connect(path(), 5);
  ASSERT_TRUE(client) << test::errorOf(client).description();
  auto answer = client->send(ControlRequest{"ping", "ping", {}});
  ASSERT_TRUE(answer) << test::errorOf(answer).description();
  EXPECT_EQ(isBusyAnswer(*answer), param.busy);
  if (!param.busy) {
    EXPECT_EQ(answer->id, "ping");
  }
  openGate();
  for (auto& c : clients) EXPECT_TRUE(c->readLine().has_value());
}

INSTANTIATE_TEST_SUITE_P(Places, BlockedPlacesTest,
                         ::testing::Values(BlockedPlacesCase{"SixOfEightBlocked", 8, 6, false},
                                           BlockedPlacesCase{"EveryPlaceBlocked", 4, 4, true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// When no thread can be made, the thread left on the sockets runs a
// request itself and comes back to the sockets after: beside a blocked
// handler another client is answered, a second blocking request then holds
// the last thread, and once the handlers return every request is answered,
// those behind the first in order.
TEST_F(LoadTest, RequestsRunOnTheLastThreadWhileNoThreadCanBeMade) {
  ControlServer::Limits limits{.acceptPause = 10ms, .keptThreads = 2};
  // start()'s two threads are made, and none after.
  limits.startThread = [made = std::make_shared<std::atomic<int>>(0)](std::function<void()> body) {
    if (made->fetch_add(1) >= 2) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    std::thread(std::move(body)).detach();
  };
  serve(limits);
  RawConnection client(path());
  ASSERT_TRUE(client.send(requestLine("blocked", "block") + requestLine("1") + requestLine("2")));
  ASSERT_TRUE(waitFor([&] { return blocked_.load() == 1; }));
  // The thread on the sockets answers another client itself, and stays there.
  RawConnection other(path());
  ASSERT_TRUE(other.send(requestLine("other")));
  EXPECT_EQ(decoded(other.readLine()).id, "other");
  RawConnection third(path());
  ASSERT_TRUE(third.send(requestLine("third", "block")));
  ASSERT_TRUE(waitFor([&] { return blocked_.load() == 2; }));
  openGate();
  for (const char* id : {"blocked", "1", "2"}) EXPECT_EQ(decoded(client.readLine()).id, id);
  EXPECT_EQ(decoded(third.readLine()).id, "third");
  RawConnection after(path());
  ASSERT_TRUE(after.send(requestLine("after")));
  EXPECT_EQ(decoded(after.readLine()).id, "after");
}

// With no third thread possible and both threads in handlers that block,
// an answer one of them gave before blocking reaches its client all the
// same: nobody is left on the sockets to send it later. So it does when
// more requests came with it, whose answers it would otherwise leave with.
struct EveryThreadCase {
  const char* name;
  int after;  // requests sent after the one that answers and blocks, in the same write
};

class EveryThreadHeldTest : public LoadTest, public ::testing::WithParamInterface<EveryThreadCase> {};

TEST_P(EveryThreadHeldTest, AnAnswerGivenLeavesWhileEveryThreadIsInAHandler) {
  ControlServer::Limits limits{.acceptPause = 10ms, .keptThreads = 2};
  limits.startThread = [made = std::make_shared<std::atomic<int>>(0)](std::function<void()> body) {
    if (made->fetch_add(1) >= 2) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    std::thread(std::move(body)).detach();
  };
  serve(limits);
  RawConnection first(path());
  ASSERT_TRUE(first.send(requestLine("blocked", "block")));
  ASSERT_TRUE(waitFor([&] { return blocked_.load() == 1; }));
  // The thread left on the sockets runs this handler itself.
  RawConnection second(path());
  std::string batch = requestLine("answered", "answer-then-block");
  for (int i = 0; i < GetParam().after; ++i) batch += requestLine("after-" + std::to_string(i));
  ASSERT_TRUE(second.send(batch));
  ASSERT_TRUE(waitFor([&] { return blocked_.load() == 2; }));
  auto line = second.readLine();
  ASSERT_TRUE(line) << "the answer given waits for a thread to come back to the sockets";
  EXPECT_EQ(decoded(*line), ControlResponse::success("answered", JSONValue("early")));
  openGate();
  EXPECT_EQ(decoded(first.readLine()).id, "blocked");
  for (int i = 0; i < GetParam().after; ++i) EXPECT_EQ(decoded(second.readLine()).id, "after-" + std::to_string(i));
  ASSERT_TRUE(second.send(requestLine("next")));
  EXPECT_EQ(decoded(second.readLine()).id, "next");
}

INSTANTIATE_TEST_SUITE_P(Threads, EveryThreadHeldTest,
                         ::testing::Values(EveryThreadCase{"Alone", 0}, EveryThreadCase{"WithMoreToHandle", 2}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A server needs a thread that may run a handler besides the one left on
// the sockets: with one thread alone every request would wait, so start()
// refuses; with two, every request is handled though no third can be made,
// also while a handler blocks one of the two (the thread left on the
// sockets runs the pings itself).
struct ThreadsCase {
  const char* name;
  int made;  // threads the service makes; it refuses every one after
  bool starts;
  int blocked;  // handlers blocked before the pings
};

class ThreadsMadeTest : public LoadTest, public ::testing::WithParamInterface<ThreadsCase> {};

TEST_P(ThreadsMadeTest, StartsOnlyWhenAHandlerCanRun) {
  const auto& param = GetParam();
  auto calls = std::make_shared<std::atomic<int>>(0);
  ControlServer::Limits limits{.acceptPause = 10ms, .keptThreads = 1};
  limits.startThread = [calls, made = param.made](std::function<void()> body) {
    if (calls->fetch_add(1) >= made) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    std::thread(std::move(body)).detach();
  };
  auto server = std::make_unique<ControlServer>(path(), [state = state_](ControlServer::Request request, ControlServer::Reply reply) {
    if (request.cmd() == "block") {
      ++state->blocked;
      std::unique_lock lock(state->mutex);
      state->gateOpened.wait(lock, [&] { return state->gateOpen; });
    }
    reply(ControlResponse::success(std::string(request.id()), JSONValue("pong")));
  }, limits);
  auto started = server->start();
  ASSERT_EQ(started.has_value(), param.starts);
  if (!param.starts) {
    EXPECT_EQ(test::errorOf(started).description(), "pthread_create failed: Resource temporarily unavailable");
    EXPECT_FALSE(fs::exists(fs::symlink_status(path())));
    return;
  }
  std::vector<std::unique_ptr<RawConnection>> blocked;
  for (int i = 0; i < param.blocked; ++i) {
    blocked.push_back(std::make_unique<RawConnection>(path()));
    ASSERT_TRUE(blocked.back()->send(requestLine("blocked", "block")));
  }
  ASSERT_TRUE(waitFor([&] { return blocked_.load() == param.blocked; }));
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    auto client = ControlClient::connect(path(), 10);
    ASSERT_TRUE(client) << test::errorOf(client).description();
    auto answer = client->send(ControlRequest{std::to_string(i), "ping", {}});
    if (answer && answer->ok && answer->id == std::to_string(i)) ++answered;
  }
  EXPECT_EQ(answered, 3);
  openGate();
  for (auto& client : blocked) EXPECT_EQ(decoded(client->readLine()).id, "blocked");
  server->stop();
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadsMadeTest,
                         ::testing::Values(ThreadsCase{"OneThread", 1, false, 0}, ThreadsCase{"TwoThreads", 2, true, 0},
                                           ThreadsCase{"TwoThreadsOneHandlerBlocked", 2, true, 1}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The handler's gate: closing it waits for a thread let in to make its
// call, and lets nobody in after. Seen by the order of events: the closer
// is seen waiting while a thread is inside, and returns only after it left.
TEST(HandlerGate, ClosingWaitsForTheThreadInside) {
  HandlerGate gate;
  ASSERT_TRUE(gate.enter());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.close();
    closed = true;
  });
  // Either the closer waits, or it has (wrongly) returned already.
  ASSERT_TRUE(waitFor([&] { return gate.closerWaits() || closed.load(); }, 60s));
  EXPECT_FALSE(closed.load()) << "close() returned with a thread inside the gate";
  gate.leave();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(gate.enter());
}

// Clients that hold every place without finishing a request (one trickling
// a byte at a time, one sending nothing, one sending bare newlines, which
// are no request) give their places up after the request limit, and the
// next client is served.
TEST_F(LoadTest, PlacesHeldWithoutARequestAreGivenUp) {
  serve({.maxConnections = 3, .requestLimit = 200ms});
  RawConnection quiet(path());
  RawConnection trickling(path());
  RawConnection newlines(path());
  ASSERT_TRUE(quiet.valid() && trickling.valid() && newlines.valid());
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (bool open = true; !stop && open; std::this_thread::sleep_for(20ms)) {
      const bool trickled = trickling.send("x");
      open = newlines.send("\n") || trickled;
    }
  });
  EXPECT_TRUE(waitFor([&] {
    auto client = ControlClient::connect(path(), 5);
    if (!client) return false;
    auto answer = client->send(ControlRequest{"next", "ping", {}});
    return answer && answer->ok && answer->id == "next";
  }));
  // Each is told why before it is closed.
  for (RawConnection* given : {&quiet, &newlines}) {
    const auto told = decoded(given->readLine());
    EXPECT_FALSE(told.ok);
    EXPECT_EQ(told.error, "No whole request came in time, so Vesk closed the connection.");
    EXPECT_TRUE(given->waitClosed());
  }
  stop = true;
  trickle.join();
  EXPECT_TRUE(trickling.waitClosed());
}

// A client whose line waits for the server (the budget spent, its bytes
// sent and not read) is not waiting for a request: however long it waits
// past the request limit, it keeps its place and its request is answered,
// while clients that sent nothing more, or nothing at all, for the limit are
// given up, each told why. Such a writer was once cut with no word, as
// though it had gone idle.
TEST_F(LoadTest, WritersWaitingForTheServerOutlastTheRequestLimit) {
  serve({.memoryBudget = 256 * 1024,
         .smallAllowance = 16 * 1024,
         .readingWindow = std::chrono::minutes(5),  // no line cut as sent too slowly
         .requestLimit = 1500ms});
  // The budget held by a request whose handler blocks.
  RawConnection holding(path());
  ASSERT_TRUE(holding.send(requestLine("holding", "block", {{"pad", std::string(300 * 1024, 'b')}})));
  ASSERT_TRUE(waitFor([&] { return blocked_.load() == 1; }, 10s));
  // Read on past the spent budget to what its client sent, then idle.
  RawConnection idle(path());
  ASSERT_TRUE(idle.send("{\"id\":\"idle\",\"pad\":\"" + std::string(100 * 1024, 'i')));
  ASSERT_TRUE(idle.waitDrained());
  // Paused behind it, its bytes waiting for the server.
  RawConnection waiting(path());
  const std::string line = requestLine("waiting", "ping", {{"pad", std::string(100 * 1024, 'w')}});
  const std::size_t firstPart = line.size() - 10;
  ASSERT_TRUE(waiting.send(std::string_view(line).substr(0, firstPart)));
  ASSERT_TRUE(waitFor([&] { return server_->counts().pausedReaders == 1; }, 10s));
  // Accepted after the others: given up no sooner than they would be.
  RawConnection silent(path());

  for (RawConnection* given : {&silent, &idle}) {
    const auto told = decoded(given->readLine(30s));
    EXPECT_FALSE(told.ok);
    EXPECT_NE(told.error.value_or("").find("No whole request came"), std::string::npos) << told.error.value_or("");
    EXPECT_TRUE(given->waitClosed());
  }
  openGate();
  EXPECT_EQ(decoded(holding.readLine(30s)).id, "holding");
  // Its answer can come before its handler lets go of the budget it holds.
  ASSERT_TRUE(waitFor([&] { return state_->returned.load() == 1; }, 30s));
  ASSERT_TRUE(waiting.send(std::string_view(line).substr(firstPart)));
  const auto answer = decoded(waiting.readLine(30s));
  EXPECT_EQ(answer.id, "waiting");
  // Answered, not cut: on a loaded machine the budget may still be in use, which it is told.
  EXPECT_TRUE(answer.ok || answer.error == refusedAsTooLarge("waiting").error) << answer.error.value_or("");
}

// Settings at their edges: no place at all is refused at start; no request
// limit is none, not an instant one.
TEST_F(LoadTest, SettingsAtTheirEdges) {
  ControlServer none(path(), [](ControlServer::Request, ControlServer::Reply) {}, {.maxConnections = 0});
  auto refused = none.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::errorOf(refused).description(), "start (no place for a client) failed: Invalid argument");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path())));

  serve({.requestLimit = std::chrono::seconds(0)});
  RawConnection late(path());
  // Other clients come and go meanwhile.
  for (int i = 0; i < 3; ++i) {
    auto client = ControlClient::connect(path(), 5);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(ControlRequest{"other", "ping", {}}));
  }
  ASSERT_TRUE(late.send(requestLine("late")));
  auto line = late.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(decoded(*line).id, "late");
}

// Clients that never read their answers: every answer is charged before it
// is made (its handler waits for room), and the clients read least recently
// are cut to make room, so what the server holds stays within the budget
// and each place's allowance while the load lasts, and comes back when the
// clients leave. Answers once grew the server by 159-705 MiB against a
// 32 MiB budget: answers being made were outside the budget, and handlers
// ran for clients that had left. The peak is what the server's memory gave
// out at once (counted, not sampled) while the load runs, up to the moment
// each client is answered in full or cut off.
struct NeverReadingCase {
  const char* name;
  int clients;
  std::int64_t answer;
  int requests;  // each client's
  std::size_t budget;
};

class NeverReadingTest : public LoadTest, public ::testing::WithParamInterface<NeverReadingCase> {};

TEST_P(NeverReadingTest, ClientsStayWithinTheBudget) {
  const auto& param = GetParam();
  // A client whose answers wait unread is cut by the stall limit at the latest.
  ControlServer::Limits limits{.stallLimit = 2s, .memoryBudget = param.budget, .readingWindow = 50ms};
  serve(limits);
  {
    RawConnection warm(path());
    warm.makeRoom(static_cast<std::size_t>(param.answer) + 4096);
    ASSERT_TRUE(warm.send(requestLine("warm", "ping", {{"size", param.answer}})));
    const auto warmed = decoded(warm.readLine(60s));
    ASSERT_EQ(warmed.id, "warm") << warmed.error.value_or("");
  }
  ASSERT_TRUE(waitFor([&] { return state_->memory->live.load() == 0; }));
  const std::size_t before = test::heapInUse();
  state_->memory->resetPeak();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < param.clients; ++i) {
    clients.push_back(std::make_unique<RawConnection>(path()));
    std::string requests;
    for (int n = 0; n < param.requests; ++n) requests += requestLine(std::to_string(i), "ping", {{"size", param.answer}});
    ASSERT_TRUE(clients.back()->send(requests));
  }
  // Until every client has its answers made or has been cut off.
  const bool settled = waitFor(
      [&] {
        for (int i = 0; i < param.clients; ++i) {
          if (entriesOf(std::to_string(i)) < param.requests && !clients[i]->waitHangUp(0ms)) return false;
        }
        return true;
      },
      180s);
  EXPECT_TRUE(settled);
  const std::size_t ceiling = param.budget + param.clients * limits.smallAllowance + 8 * 1024 * 1024;
  EXPECT_LT(state_->memory->peak.load(), ceiling) << entered_.load() << " answers made";
  clients.clear();
  EXPECT_TRUE(waitFor([&] { return state_->memory->live.load() == 0; }, 60s)) << state_->memory->live.load();
  // Outside the sanitizers the allocator keeps a little per connection it served (its arenas' bookkeeping);
  // a leak is the leak checker's to find in the sanitizer build.
  const std::size_t residue = 2 * 1024 * 1024 + static_cast<std::size_t>(param.clients) * 8 * 1024;
  EXPECT_TRUE(waitFor([&] { return test::heapInUse() < before + residue; }, 60s)) << test::heapInUse() - before;
}

INSTANTIATE_TEST_SUITE_P(Load, NeverReadingTest,
                         ::testing::Values(NeverReadingCase{"TwentyFourOf1MiB", 24, 1 << 20, 3, 4 << 20},
                                           NeverReadingCase{"FiveHundredOf100KB", 500, 100 * 1000, 3, 32 << 20},
                                           NeverReadingCase{"SixtyFourOf8MB", 64, 8 * 1000 * 1000, 1, 32 << 20}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A client that reads its large answers beside clients that never read
// theirs gets every answer: the cut falls on those that read least
// recently, never on the one reading (its answer in flight counts only its
// unsent part), never on the one just answered. It was once cut after
// 3.3 MB, as the heaviest.
TEST_F(LoadTest, AReadingClientBesideNeverReadersGetsEveryAnswer) {
  // A reader kept off a processor for a reading window by a busy machine is
  // quiet by rule, and may be cut: the window is wider than such a pause.
  const ControlServer::Limits limits{.memoryBudget = 8 << 20, .readingWindow = std::chrono::seconds(5)};
  serve(limits);
  constexpr std::int64_t kAnswer = 1 << 20;
  std::vector<std::unique_ptr<RawConnection>> neverReading;
  for (int i = 0; i < 12; ++i) {
    neverReading.push_back(std::make_unique<RawConnection>(path()));
    ASSERT_TRUE(neverReading.back()->send(requestLine("n", "ping", {{"size", kAnswer}}) + requestLine("n", "ping", {{"size", kAnswer}})));
  }
  RawConnection reader(path());
  constexpr int kAnswers = 24;
  std::string requests;
  for (int i = 0; i < kAnswers; ++i) requests += requestLine(std::to_string(i), "ping", {{"size", kAnswer}});
  ASSERT_TRUE(reader.send(requests));
  for (int i = 0; i < kAnswers; ++i) {
    auto line = reader.readLine(60s);
    ASSERT_TRUE(line) << "answer " << i << " of " << kAnswers;
    auto answer = decoded(*line);
    ASSERT_EQ(answer.id, std::to_string(i));
    ASSERT_TRUE(answer.ok) << answer.error.value_or("");
    ASSERT_EQ(answer.result, JSONValue(std::string(kAnswer, 'a')));
  }
}

// Until the server has charged the whole budget. (What a client's socket
// reports as queued counts the kernel's own overhead of each part, so it
// can't say how much the server read.)
bool budgetSpent(ControlServer& server, std::size_t budget) {
  return waitFor([&] { return server.counts().budgetBytes >= budget; });
}

// Unfinished lines that spend the budget between them, their clients gone
// quiet, don't stop another client: a request within its own allowance is
// read and answered at once, and one past it within a few reading windows
// (the quiet line read on past the budget gives that role up, and quiet
// lines are cut for room), long before any place is given up. A quiet
// line once kept the role until its place was given up.
struct UnfinishedLinesCase {
  const char* name;
  std::size_t requestBytes;
};

class UnfinishedLinesTest : public LoadTest, public ::testing::WithParamInterface<UnfinishedLinesCase> {};

TEST_P(UnfinishedLinesTest, SpendingTheBudgetLeaveOtherClientsServed) {
  serve({.memoryBudget = 256 * 1024,
         .smallAllowance = 16 * 1024,
         .readingWindow = 250ms,
         .requestLimit = std::chrono::minutes(5)});
  std::vector<std::unique_ptr<RawConnection>> unfinished;
  const std::string part = "{\"id\":\"" + std::string(160 * 1024, 'x');
  for (int i = 0; i < 4; ++i) {
    unfinished.push_back(std::make_unique<RawConnection>(path()));
    ASSERT_GT(::send(unfinished.back()->fd(), part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT), 0);
  }
  ASSERT_TRUE(budgetSpent(*server_, 256 * 1024)) << server_->counts().budgetBytes;
  // Twenty reading windows: a place given up would take minutes.
  auto client = ControlClient::connect(path(), 5);
  ASSERT_TRUE(client) << test::errorOf(client).description();
  auto answer = client->send(ControlRequest{"asked", "ping", {{"pad", JSONValue(std::string(GetParam().requestBytes, 'p'))}}});
  ASSERT_TRUE(answer) << test::errorOf(answer).description();
  EXPECT_EQ(answer->id, "asked");
  EXPECT_TRUE(answer->ok) << answer->error.value_or("");
}

INSTANTIATE_TEST_SUITE_P(Budget, UnfinishedLinesTest,
                         ::testing::Values(UnfinishedLinesCase{"WithinItsAllowance", 100},
                                           UnfinishedLinesCase{"PastItsAllowance", 100 * 1000}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Holders of unfinished lines that fill the budget and then trickle a byte
// each time the server has read their last, never quiet for a reading window: the
// line read on past the spent budget keeps that role only while its client
// brings a read block a window, so a large request beside them is read and
// answered within a few windows, and each holder cut is told why. The role
// once stayed with a trickling holder for as long as it trickled.
TEST_F(LoadTest, TricklingHoldersLeaveALargeRequestAnswered) {
  serve({.memoryBudget = 256 * 1024,
         .smallAllowance = 16 * 1024,
         .readingWindow = 250ms,
         .requestLimit = std::chrono::minutes(5)});
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<RawConnection>(path()));
    const std::string part = "{\"id\":\"holder" + std::to_string(i) + "\",\"pad\":\"" + std::string(120 * 1024, 'x');
    ASSERT_GT(::send(holders.back()->fd(), part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT), 0);
  }
  ASSERT_TRUE(budgetSpent(*server_, 256 * 1024)) << server_->counts().budgetBytes;
  std::atomic<bool> stop{false};
  // Each holder sends its next byte once the server has read its last: never
  // quiet while the server reads it, however slowly the machine runs, and far
  // less than a read block a window.
  std::thread trickle([&] {
    std::vector<bool> open(holders.size(), true);
    const auto readUp = [&](std::size_t i) {
      int n = 0;
      return ::ioctl(holders[i]->fd(), SIOCOUTQ, &n) == 0 && n == 0;
    };
    while (!stop) {
      for (std::size_t i = 0; i < holders.size(); ++i) {
        if (open[i] && readUp(i) && ::send(holders[i]->fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) open[i] = false;
      }
      if (std::find(open.begin(), open.end(), true) == open.end()) return;
      waitFor([&] {
        if (stop) return true;
        for (std::size_t i = 0; i < holders.size(); ++i) {
          if (open[i] && readUp(i)) return true;
        }
        return false;
      }, 60s);
    }
  });

  auto client = ControlClient::connect(path(), 20);
  ASSERT_TRUE(client) << test::errorOf(client).description();
  auto answer = client->send(ControlRequest{"large", "ping", {{"pad", JSONValue(std::string(200 * 1000, 'p'))}}});
  stop = true;
  trickle.join();
  ASSERT_TRUE(answer) << test::errorOf(answer).description();
  EXPECT_EQ(answer->id, "large");
  EXPECT_TRUE(answer->ok) << answer->error.value_or("");
  // A holder cut for the room hears why before its connection closes.
  int told = 0;
  for (auto& holder : holders) {
    const auto line = holder->readLine(100ms);
    if (!line) continue;  // still held
    const auto refusal = decoded(*line);
    EXPECT_FALSE(refusal.ok);
    EXPECT_NE(refusal.error.value_or("").find("too slowly"), std::string::npos) << refusal.error.value_or("");
    ++told;
  }
  EXPECT_GE(told, 1);
}

// Past the budget the client with the longest unfinished line is still read
// to its end, so that lines filling the budget between them are all
// finished and answered: the first whose request the budget can't take
// while the others' lines hold it waits for them to go, and the rest,
// whose requests can't be taken beside its line, are refused as larger than
// the memory left (were they to wait too, each would hold its line waiting
// for the others'). So at least one is always handled, whatever order the
// lines end in.
TEST_F(LoadTest, LongLinesFillingTheBudgetAreAllFinished) {
  serve({.memoryBudget = 1024 * 1024, .smallAllowance = 16 * 1024});
  constexpr int kClients = 6;
  std::vector<std::thread> senders;
  std::atomic<int> handled{0};
  std::atomic<int> refused{0};
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      RawConnection client(path());
      const std::string line = requestLine(std::to_string(i), "ping", {{"pad", std::string(512 * 1024, 'p')}});
      if (!client.send(line)) return;
      auto answer = decoded(client.readLine(60s));
      if (answer.id == std::to_string(i) && answer.ok) ++handled;
      if (answer == refusedAsTooLarge(std::to_string(i))) {
        ++refused;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(handled.load() + refused.load(), kClients);
  EXPECT_GE(handled.load(), 1);
}

// A whole line whose request the budget can take only once another
// client's half-sent line is gone waits for it, whatever that client does
// next: its line is ended (and refused, the first having come first), it
// leaves, it goes quiet until its place is given up, or it runs past the
// line limit.
enum class HalfSentThen { ends, leaves, goesQuiet, runsPastTheLimit };

// A row of a table whose cases differ by one choice: its name and the choice.
template <typename Kind>
struct KindCase {
  const char* name;
  Kind kind;
  friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
};
using HalfSentCase = KindCase<HalfSentThen>;

class WaitingLineTest : public LoadTest, public ::testing::WithParamInterface<HalfSentCase> {};

TEST_P(WaitingLineTest, WholeLineWaitsForTheHalfSentLineToGo) {
  const HalfSentThen then = GetParam().kind;
  ControlServer::Limits limits;
  limits.memoryBudget = 1024 * 1024;
  limits.smallAllowance = 16 * 1024;
  limits.maxRequestBytes = 768 * 1024;
  // The half-sent line's client sends on, however slowly, unless it goes quiet.
  if (then == HalfSentThen::goesQuiet) {
    limits.requestLimit = 2s;
  } else {
    limits.readingWindow = std::chrono::minutes(5);
  }
  serve(limits);
  const std::string pad(512 * 1024, 'p');
  const std::string halfLine = requestLine("half", "ping", {{"pad", pad}});
  const std::size_t firstPart = 300 * 1024;

  auto half = std::make_unique<RawConnection>(path());
  ASSERT_TRUE(half->send(std::string_view(halfLine).substr(0, firstPart)));
  ASSERT_TRUE(half->waitDrained());
  RawConnection whole(path());
  ASSERT_TRUE(whole.send(requestLine("whole", "ping", {{"pad", pad}})));
  // Quiet: its place may be given up before the whole line has come, which leaves nothing to wait for.
  if (then != HalfSentThen::goesQuiet) {
    ASSERT_TRUE(waitFor([&] { return server_->counts().waitingRequests == 1; }, 10s));
  }

  switch (then) {
    case HalfSentThen::ends:
      ASSERT_TRUE(half->send(std::string_view(halfLine).substr(firstPart)));
      break;
    case HalfSentThen::leaves:
      half.reset();
      break;
    case HalfSentThen::goesQuiet:
      break;
    case HalfSentThen::runsPastTheLimit:
      ASSERT_TRUE(half->send(std::string(500 * 1024, 'p')));
      break;
  }

  const auto answer = decoded(whole.readLine(30s));
  EXPECT_EQ(answer.id, "whole");
  EXPECT_TRUE(answer.ok) << answer.error.value_or("");
  switch (then) {
    case HalfSentThen::ends:
      EXPECT_EQ(decoded(half->readLine(30s)), refusedAsTooLarge("half"));
      break;
    case HalfSentThen::leaves:
      break;
    case HalfSentThen::goesQuiet: {
      // Given up on, and told why first.
      const auto line = half->readLine(30s);
      ASSERT_TRUE(line);
      const auto told = decoded(line);
      EXPECT_FALSE(told.ok);
      EXPECT_FALSE(told.error.value_or("").empty());
      EXPECT_TRUE(half->waitClosed(30s));
      break;
    }
    case HalfSentThen::runsPastTheLimit: {
      const auto refusal = decoded(half->readLine(30s));
      EXPECT_FALSE(refusal.ok);
      EXPECT_TRUE(refusal.error.value_or("").starts_with("Request too long")) << refusal.error.value_or("");
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Budget, WaitingLineTest,
                         ::testing::Values(HalfSentCase{"HalfSentLineEnds", HalfSentThen::ends},
                                           HalfSentCase{"HalfSentClientLeaves", HalfSentThen::leaves},
                                           HalfSentCase{"HalfSentClientGoesQuiet", HalfSentThen::goesQuiet},
                                           HalfSentCase{"HalfSentLineRunsPastTheLimit", HalfSentThen::runsPastTheLimit}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A whole line waiting for room gives way to a request, already read, whose
// answer's room waits: each holds what the other needs, so were both to
// wait, neither would go on, whatever the half-sent line does.
TEST_F(LoadTest, WaitingLineGivesWayToARequestWaitingForItsAnswersRoom) {
  ControlServer::Limits limits;
  limits.memoryBudget = 1024 * 1024;
  limits.smallAllowance = 16 * 1024;
  limits.readingWindow = std::chrono::minutes(5);  // the half-sent line's client sends on, however slowly
  serve(limits);
  const std::string pad(512 * 1024, 'p');
  const std::string halfLine = requestLine("half", "ping", {{"pad", pad}});
  const std::size_t firstPart = 300 * 1024;

  RawConnection half(path());
  ASSERT_TRUE(half.send(std::string_view(halfLine).substr(0, firstPart)));
  ASSERT_TRUE(half.waitDrained());
  RawConnection whole(path());
  ASSERT_TRUE(whole.send(requestLine("whole", "ping", {{"pad", pad}})));
  ASSERT_TRUE(waitFor([&] { return server_->counts().waitingRequests == 1; }, 10s));
  // Read in the room left; its answer, declared at 500 KiB, fits only once the whole line is gone.
  RawConnection large(path());
  ASSERT_TRUE(large.send(requestLine("large", "ping", {{"pad", std::string(50 * 1024, 'p')}, {"size", 250 * 1024}})));

  // Both are answered before the half-sent line goes.
  EXPECT_EQ(decoded(whole.readLine(30s)), refusedAsTooLarge("whole"));
  const auto largeAnswer = decoded(large.readLine(30s));
  EXPECT_EQ(largeAnswer.id, "large");
  EXPECT_TRUE(largeAnswer.ok) << largeAnswer.error.value_or("");
  // Its answer is sent before its handler returns, and the request is held until then.
  ASSERT_TRUE(waitFor([&] { return state_->returned.load() == entered_.load(); }));
  ASSERT_TRUE(half.send(std::string_view(halfLine).substr(firstPart)));
  const auto halfAnswer = decoded(half.readLine(30s));
  EXPECT_EQ(halfAnswer.id, "half") << halfAnswer.error.value_or("");
}

// The answers to requests sent together with one whose handler then
// blocks reach the client while it blocks, and so does its own answer when
// its handler gives it before blocking; whether requests of the same write
// come after it or not.
struct BlockingCase {
  const char* name;
  const char* blocking;  // the blocking request's command
  bool answeredFirst;
  int after;  // requests sent after it in the same write
};

class BlockingRequestTest : public LoadTest, public ::testing::WithParamInterface<BlockingCase> {};

TEST_P(BlockingRequestTest, AnswersGivenLeaveWhileItBlocks) {
  const auto& param = GetParam();
  serve();
  RawConnection client(path());
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += requestLine(std::to_string(i));
  batch += requestLine("blocked", param.blocking);
  for (int i = 0; i < param.after; ++i) batch += requestLine("after-" + std::to_string(i));
  ASSERT_TRUE(client.send(batch));
  for (int i = 0; i < 100; ++i) {
    auto line = client.readLine();
    ASSERT_TRUE(line) << "answer " << i << " not sent while a later request's handler blocks";
    EXPECT_EQ(decoded(*line).id, std::to_string(i));
  }
  if (param.answeredFirst) {
    auto line = client.readLine();
    ASSERT_TRUE(line) << "the answer given before the handler blocked was not sent while it blocks";
    EXPECT_EQ(decoded(*line).id, "blocked");
  }
  EXPECT_TRUE(waitFor([&] { return blocked_.load() == 1; }));
  openGate();
  if (!param.answeredFirst) {
    EXPECT_EQ(decoded(client.readLine()).id, "blocked");
  }
  for (int i = 0; i < param.after; ++i) EXPECT_EQ(decoded(client.readLine()).id, "after-" + std::to_string(i));
  // Nothing more comes for the blocked request: the connection goes on with the next.
  ASSERT_TRUE(client.send(requestLine("next")));
  EXPECT_EQ(decoded(client.readLine()).id, "next");
}

INSTANTIATE_TEST_SUITE_P(Handlers, BlockingRequestTest,
                         ::testing::Values(BlockingCase{"LastBlocks", "block", false, 0},
                                           BlockingCase{"LastAnswersThenBlocks", "answer-then-block", true, 0},
                                           BlockingCase{"MiddleBlocks", "block", false, 3},
                                           BlockingCase{"MiddleAnswersThenBlocks", "answer-then-block", true, 3}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The answers to requests read together, given on the thread that handles
// them, leave together, not in a send each (which wakes the client once per
// answer). Each send queues a buffer of its own on the socket, charged with
// several hundred bytes of bookkeeping besides its bytes until the client
// reads it: what the server's end holds tells how many there were. On a
// busy machine the handling thread may lose its processor for more than the
// millisecond after which another thread sends what it kept, so a few dozen
// sends may carry them; a send each would hold over twice the bound here.
TEST_F(LoadTest, AnswersToABatchLeaveTogether) {
  serve();
  const auto before = openSockets();
  RawConnection client(path());
  std::optional<ino_t> end;
  ASSERT_TRUE(waitFor([&] { return (end = serverEndOf(client, before)).has_value(); }));
  constexpr int kRequests = 200;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) batch += requestLine(std::to_string(i));
  ASSERT_TRUE(client.send(batch));
  // Every answer has come, none read.
  std::string waiting(256 * 1024, '\0');
  std::size_t bytes = 0;
  ASSERT_TRUE(waitFor([&] {
    const ssize_t n = ::recv(client.fd(), waiting.data(), waiting.size(), MSG_PEEK | MSG_DONTWAIT);
    bytes = n > 0 ? static_cast<std::size_t>(n) : 0;
    return std::count(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(bytes), '\n') == kRequests;
  }, 30s));
  const int serverEnd = descriptorOf(*end);
  ASSERT_GE(serverEnd, 0);
  int queued = 0;
  ASSERT_EQ(::ioctl(serverEnd, SIOCOUTQ, &queued), 0);
  // Far less than a buffer's bookkeeping for each answer.
  EXPECT_LT(static_cast<std::size_t>(queued), bytes + kRequests * 256)
      << bytes << " bytes of answers queued as " << queued << " bytes";
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(decoded(client.readLine()).id, std::to_string(i));
}

// An answer its handler gave on its own thread, held for the handler's
// return, leaves before the next request's handler runs, though that request
// is not the last of what was read and its handler blocks.
TEST_F(LoadTest, AnswerHeldForItsHandlerLeavesBeforeTheNextHandlerBlocks) {
  serve();
  auto client = std::make_shared<RawConnection>(path());
  {
    // Read by another thread while this handler runs, and handled after it.
    std::lock_guard lock(state_->mutex);
    state_->whileHandling = [client] {
      EXPECT_TRUE(client->send(requestLine("blocked", "block") + requestLine("after")));
      EXPECT_TRUE(client->waitDrained()) << "nothing took the socket over";
    };
  }
  ASSERT_TRUE(client->send(requestLine("first", "wait")));
  auto line = client->readLine();
  ASSERT_TRUE(line) << "the first answer waits for the next handler, which blocks";
  EXPECT_EQ(decoded(*line).id, "first");
  EXPECT_TRUE(waitFor([&] { return blocked_.load() == 1; }));
  openGate();
  EXPECT_EQ(decoded(client->readLine()).id, "blocked");
  EXPECT_EQ(decoded(client->readLine()).id, "after");
}

// Requests that come one write at a time, each a new event on the socket
// while a thread serves the connection, goes into a handler or comes out of
// one, or while a handler waits until another thread has read everything
// sent so far, are every one read and answered in order: nothing the socket
// reports is lost between the threads. With few requests in flight, the last
// one sent is the only one the socket reports until it is answered.
struct TrickleCase {
  const char* name;
  const char* slow;  // the command of every `every`th request, the rest pings
  int every;
  int inFlight;  // requests sent and not yet answered, at most; 0: all sent at once by another thread
};

class TrickledRequestsTest : public LoadTest, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(TrickledRequestsTest, EveryRequestIsAnsweredInOrder) {
  serve();
  // Held by the handler's wait too, which may outlive this body when it fails.
  auto client = std::make_shared<RawConnection>(path());
  {
    // A waiting handler's thread reads nothing: what was sent is read by another.
    std::lock_guard lock(state_->mutex);
    state_->whileHandling = [client] { EXPECT_TRUE(client->waitDrained()) << "nothing took the socket over"; };
  }
  constexpr int kRequests = 3000;
  const int inFlight = GetParam().inFlight;
  const auto line = [](int i) {
    return requestLine(std::to_string(i), i % GetParam().every == 0 ? GetParam().slow : "ping");
  };
  std::atomic<bool> sent{true};
  std::thread writer;
  if (inFlight == 0) {
    writer = std::thread([&] {
      for (int i = 0; i < kRequests && sent; ++i) sent = client->send(line(i));
    });
  }
  int answered = 0;
  for (int next = 0; answered < kRequests; ++answered) {
    while (inFlight > 0 && sent && next < kRequests && next - answered < inFlight) sent = client->send(line(next++));
    const auto answer = decoded(client->readLine());
    if (answer.id != std::to_string(answered) || !answer.ok) {
      ADD_FAILURE() << "answer " << answered << ": " << answer.id << " " << answer.error.value_or("");
      break;
    }
  }
  if (answered < kRequests) client->shutdownWrite();  // a writer blocked on a server that stopped reading ends
  if (writer.joinable()) writer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(answered, kRequests);
}

INSTANTIATE_TEST_SUITE_P(Timings, TrickledRequestsTest,
                         ::testing::Values(TrickleCase{"QuickHandlersAllAtOnce", "ping", 1, 0},
                                           TrickleCase{"QuickHandlersOneAtATime", "ping", 1, 1},
                                           TrickleCase{"QuickHandlersTwoInFlight", "ping", 1, 2},
                                           TrickleCase{"WaitingHandlerEveryFiftiethAllAtOnce", "wait", 50, 0},
                                           TrickleCase{"WaitingHandlerEveryThirdAllAtOnce", "wait", 3, 0},
                                           TrickleCase{"WaitingHandlerEveryFiftiethTwoInFlight", "wait", 50, 2}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The line read on past the spent budget ends and its request waits for
// room: the next unfinished line is read on at once, though its client has
// sent all it will until it is answered, so that the lines already sent
// can't hold the waiting one up.
TEST_F(LoadTest, NextLineIsReadOnWhenTheOneReadOnEndsAndWaits) {
  ControlServer::Limits limits;
  limits.memoryBudget = 1024 * 1024;
  limits.smallAllowance = 16 * 1024;
  limits.requestLimit = std::chrono::minutes(5);  // no place given up while the test waits
  limits.readingWindow = std::chrono::minutes(5);  // nor a line cut as quiet
  serve(limits);
  const std::string pad(600 * 1024, 'p');
  const std::string halfLine = requestLine("half", "ping", {{"pad", pad}});
  const std::string firstLine = requestLine("first", "ping", {{"pad", pad}});
  const std::size_t firstPart = 600 * 1024;

  // Read whole: the budget has room.
  RawConnection half(path());
  ASSERT_TRUE(half.send(std::string_view(halfLine).substr(0, firstPart)));
  ASSERT_TRUE(half.waitDrained());
  // Passes the budget, and is read on: the longest unfinished line paused.
  RawConnection first(path());
  ASSERT_TRUE(first.send(std::string_view(firstLine).substr(0, firstPart)));
  ASSERT_TRUE(first.waitDrained());
  // Paused within its allowance, the rest of its line sent: nothing more comes from it.
  RawConnection last(path());
  std::atomic<bool> lastSent{false};
  std::thread lastSends([&] { lastSent = last.send(requestLine("last", "ping", {{"pad", pad}})); });
  ASSERT_TRUE(waitFor([&] { return server_->counts().pausedReaders == 1; }, 10s));
  ASSERT_TRUE(first.send(std::string_view(firstLine).substr(firstPart)));
  ASSERT_TRUE(waitFor([&] { return server_->counts().waitingRequests == 1; }, 10s));

  // Read on to its end (its whole line taken off the socket).
  EXPECT_TRUE(waitFor([&] { return lastSent.load(); }, 30s));
  ::shutdown(last.fd(), SHUT_WR);  // a send still waiting for the server ends
  lastSends.join();
  // Of the two whole lines, the one whose request waited first is handled
  // once the half-sent line ends; the other, and that line, are refused.
  ASSERT_TRUE(half.send(std::string_view(halfLine).substr(firstPart)));
  EXPECT_EQ(decoded(half.readLine(30s)), refusedAsTooLarge("half"));
  const auto firstAnswer = decoded(first.readLine(30s));
  const auto lastAnswer = decoded(last.readLine(30s));
  EXPECT_TRUE((firstAnswer.id == "first" && firstAnswer.ok && lastAnswer == refusedAsTooLarge("last")) ||
              (lastAnswer.id == "last" && lastAnswer.ok && firstAnswer == refusedAsTooLarge("first")))
      << firstAnswer.id << " " << lastAnswer.id;
}

// A client that has sent nothing more is not waiting for room: though its
// unfinished line is the longest, the line read on past the spent budget is
// one still being sent. Here the quiet client's last bytes took exactly the
// room the budget had left, so its reading found no room with nothing left
// to read.
TEST_F(LoadTest, LineReadOnPastTheBudgetIsOneStillBeingSent) {
  ControlServer::Limits limits;
  limits.memoryBudget = 64 * 1024;
  limits.smallAllowance = 16 * 1024;
  limits.requestLimit = std::chrono::minutes(5);  // no place given up while the test waits
  serve(limits);

  // Past its allowance, within the budget: read whole.
  RawConnection quiet(path());
  const std::string start = "{\"id\":\"quiet\",\"pad\":\"";
  ASSERT_TRUE(quiet.send(start + std::string(20 * 1024 - start.size(), 'q')));
  ASSERT_TRUE(waitFor([&] { return server_->counts().heldBytes >= 20 * 1024; }, 10s));
  // Then exactly the room left, sent at once: one read takes it all and spends the budget.
  const std::size_t left = limits.memoryBudget - server_->counts().budgetBytes;
  ASSERT_TRUE(quiet.send(std::string(left, 'q')));
  ASSERT_TRUE(quiet.waitDrained());
  ASSERT_TRUE(waitFor([&] { return server_->counts().budgetBytes >= limits.memoryBudget; }, 10s));

  // A line still coming, past its allowance: read on to what was sent.
  RawConnection sending(path());
  ASSERT_TRUE(sending.send("{\"id\":\"sending\",\"pad\":\"" + std::string(100 * 1024, 's')));
  EXPECT_TRUE(sending.waitDrained());
}

// The line read on past the spent budget goes without ending while the
// budget stays spent: the next line still being sent is read on at once,
// whichever way that one went; its client going quiet for a reading window
// is one (long before its place would be given up).
enum class ReadOnLineGoes { placeGivenUp, clientLeaves, runsPastTheLimit, clientGoesQuiet };

using ReadOnLineCase = KindCase<ReadOnLineGoes>;

class ReadOnLineGoesTest : public LoadTest, public ::testing::WithParamInterface<ReadOnLineCase> {};

TEST_P(ReadOnLineGoesTest, NextLineStillBeingSentIsReadOn) {
  ControlServer::Limits limits;
  limits.memoryBudget = 64 * 1024;
  limits.smallAllowance = 16 * 1024;
  limits.maxRequestBytes = 128 * 1024;
  // Only the line read on is quiet for so long: the others wait for answers.
  limits.requestLimit = 2s;
  // Its client sends on, however slowly, unless it goes quiet.
  limits.readingWindow = std::chrono::minutes(5);
  if (GetParam().kind == ReadOnLineGoes::clientGoesQuiet) {
    limits.requestLimit = std::chrono::minutes(5);
    limits.readingWindow = 250ms;
  }
  serve(limits);

  // Waits for its answer, so its place is never given up; its request line
  // is long enough not to be kept once handled.
  RawConnection next(path());
  ASSERT_TRUE(next.send(requestLine("held", "hold", {{"pad", std::string(10 * 1024, 'h')}})));
  ASSERT_TRUE(waitFor([&] { return heldCount() == 1; }, 10s));
  // The app keeps a copy of its reply, which keeps the connection once it is closed.
  auto readOn = std::make_unique<RawConnection>(path());
  ASSERT_TRUE(readOn->send(requestLine("kept", "keep", {{"pad", std::string(10 * 1024, 'k')}})));
  ASSERT_EQ(decoded(readOn->readLine(10s)).id, "kept");
  // Spends the budget with a request its handler holds.
  RawConnection spending(path());
  ASSERT_TRUE(spending.send(requestLine("spending", "block", {{"pad", std::string(100 * 1024, 'b')}})));
  ASSERT_TRUE(waitFor([&] { return blocked_.load() == 1; }, 10s));
  // Read on past the budget to what its client sent.
  ASSERT_TRUE(readOn->send("{\"id\":\"readOn\",\"pad\":\"" + std::string(50 * 1024, 'r')));
  ASSERT_TRUE(readOn->waitDrained());
  // Paused within its allowance, behind it.
  ASSERT_TRUE(next.send("{\"id\":\"next\",\"pad\":\"" + std::string(50 * 1024, 'n')));
  ASSERT_TRUE(waitFor([&] { return server_->counts().pausedReaders == 1; }, 10s));

  switch (GetParam().kind) {
    case ReadOnLineGoes::placeGivenUp:
    case ReadOnLineGoes::clientGoesQuiet:
      EXPECT_TRUE(readOn->waitClosed(30s));
      break;
    case ReadOnLineGoes::clientLeaves:
      readOn.reset();
      break;
    case ReadOnLineGoes::runsPastTheLimit: {
      ASSERT_TRUE(readOn->send(std::string(100 * 1024, 'r')));
      const auto refusal = decoded(readOn->readLine(30s));
      EXPECT_TRUE(refusal.error.value_or("").starts_with("Request too long")) << refusal.error.value_or("");
      break;
    }
  }
  EXPECT_TRUE(next.waitDrained());
}

INSTANTIATE_TEST_SUITE_P(Budget, ReadOnLineGoesTest,
                         ::testing::Values(ReadOnLineCase{"PlaceGivenUp", ReadOnLineGoes::placeGivenUp},
                                           ReadOnLineCase{"ClientLeaves", ReadOnLineGoes::clientLeaves},
                                           ReadOnLineCase{"RunsPastTheLimit", ReadOnLineGoes::runsPastTheLimit},
                                           ReadOnLineCase{"ClientGoesQuiet", ReadOnLineGoes::clientGoesQuiet}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Which paused connection reads on past the spent budget: the longest
// unfinished line, so that the most memory comes back first, of a connection
// whose handler has nothing waiting.
struct LineToFinishCase {
  const char* name;
  std::vector<PausedReading> paused;
  std::optional<std::size_t> chosen;
};

class LineToFinishTest : public ::testing::TestWithParam<LineToFinishCase> {};

TEST_P(LineToFinishTest, ChoosesTheLongestUnfinishedLine) {
  EXPECT_EQ(lineToFinish(GetParam().paused), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Budget, LineToFinishTest,
    ::testing::Values(LineToFinishCase{"LongestBetweenShorter", {{0, 100}, {0, 300}, {0, 200}}, 1},
                      LineToFinishCase{"LongestFirst", {{0, 300}, {0, 100}}, 0},
                      LineToFinishCase{"LongestWithLinesWaitingPassedOver", {{10, 500}, {0, 100}}, 1},
                      LineToFinishCase{"NoUnfinishedLine", {{0, 0}, {64, 0}}, std::nullopt},
                      LineToFinishCase{"NonePaused", {}, std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// What of a connection's charge a line waiting for room counts as request
// lines, which come back as they end (the rest may never). A line moving to
// a larger buffer, or ending into a batch, holds both buffers for a moment:
// both are its lines', or the line waiting beside them is refused as if
// answers held the room (seen while a trickling holder's line grew).
struct LinesBeyondCase {
  const char* name;
  HeldLook look;
  std::size_t lines;
};

class LinesBeyondTest : public ::testing::TestWithParam<LinesBeyondCase> {};

TEST_P(LinesBeyondTest, CountsWhatRequestLinesHold) {
  EXPECT_EQ(linesBeyond(GetParam().look, 16 * 1024), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Budget, LinesBeyondTest,
    ::testing::Values(
        // 122,903 bytes in their buffer, beside 1,536 of its own.
        LinesBeyondCase{"UnfinishedLine", {.charged = 124439, .input = 122903}, 124439 - 16384},
        // One byte more: the buffer grows by an eighth, the old one held until the bytes have moved.
        LinesBeyondCase{"LineMovingToALargerBuffer",
                        {.charged = 1536 + 122903 + 138265, .input = 122904, .moving = 122903},
                        122903 + 138265 - 16384 + 1536},
        LinesBeyondCase{"LineEndingIntoABatch",
                        {.charged = 1536 + 60000 + 60001, .input = 60000, .moving = 60001 + 7500 + 1},
                        60000 + 60001 + 1536 - 16384},
        LinesBeyondCase{"AnswersAreNotLines", {.charged = 200000, .input = 0}, 0},
        // Its buffer counted as it may be, an eighth past its bytes.
        LinesBeyondCase{"LineBesideAnswers", {.charged = 100000 + 50000, .input = 50000}, 50000 + 6250},
        LinesBeyondCase{"WithinTheAllowance", {.charged = 10000, .input = 9000}, 0}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// With every connection pushing, what the server holds of requests stays
// within its memory budget, whatever each connection may hold alone: half
// the connections send requests behind a handler that holds the first, half
// send one endless line. Lines that reach the line limit are cut, one at a
// time, so that memory held by unfinished lines always comes back.
TEST_F(LoadTest, MemoryStaysWithinTheBudgetWithEveryConnectionPushing) {
  const ControlServer::Limits limits;
  serve(limits);
  constexpr int kConnections = 32;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawConnection>(path()));
    ASSERT_TRUE(clients.back()->send(requestLine("warm")));
    ASSERT_EQ(decoded(clients.back()->readLine()).id, "warm");
  }
  for (int i = 0; i < kConnections; i += 2) ASSERT_TRUE(clients[i]->send(requestLine("held", "hold")));
  ASSERT_TRUE(waitFor([&] { return heldCount() == kConnections / 2; }));

  std::string requests;
  while (requests.size() < 64 * 1024) requests += requestLine("p");
  const std::string endless(64 * 1024, 'x');
  state_->memory->resetPeak();
  std::size_t pushed = 0;
  std::vector<std::size_t> offset(kConnections, 0);
  std::vector<bool> open(kConnections, true);
  // Until every endless line has been cut at the line limit and the server
  // reads none of the connections whose requests wait (a generous limit ends
  // a hung run).
  const auto giveUp = std::chrono::steady_clock::now() + 300s;
  for (;;) {
    bool endlessCut = true;
    for (int i = 1; i < kConnections; i += 2) endlessCut = endlessCut && !open[i];
    if (endlessCut && server_->pausedReaders() >= kConnections / 2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "pushed " << pushed << " bytes";
    std::vector<pollfd> polls;
    for (int i = 0; i < kConnections; ++i) {
      if (open[i]) polls.push_back({clients[i]->fd(), POLLOUT, 0});
    }
    if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
    for (const auto& p : polls) {
      if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
      const int i = static_cast<int>(std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c->fd() == p.fd; }) -
                                     clients.begin());
      const std::string& text = i % 2 == 0 ? requests : endless;
      ssize_t n = ::send(p.fd, text.data() + offset[i], text.size() - offset[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) open[i] = false;  // cut off at the line limit
        continue;
      }
      offset[i] = (offset[i] + static_cast<std::size_t>(n)) % text.size();
      pushed += static_cast<std::size_t>(n);
    }
  }
  const std::size_t grown = state_->memory->peak.load();
  // The budget, one line read on past it to its limit (whose buffer, as it
  // grows by an eighth, is held twice for a moment), and a margin for the
  // server's own buffers.
  const std::size_t ceiling =
      limits.memoryBudget + limits.maxRequestBytes + limits.maxRequestBytes * 9 / 8 + 8 * 1024 * 1024;
  EXPECT_LT(grown, ceiling) << "pushed " << pushed << " bytes";
  EXPECT_GT(pushed, limits.memoryBudget);
  release();
}

// Out of descriptors, the server rests instead of spinning on a client it
// cannot accept, and serves it once descriptors are free. Run in a child
// process, whose descriptor limit can be lowered.
TEST_F(LoadTest, OutOfDescriptorsRestsAndGoesOn) {
  const std::string socketPath = path();
  pid_t child = ::fork();
  if (child == 0) {
    int code = [&] {
      ControlServer server(
          socketPath,
          [](ControlServer::Request request, ControlServer::Reply reply) {
            auto size = static_cast<std::size_t>(test::intArg(request, "size"));
            reply(ControlResponse::success(std::string(request.id()), JSONValue(std::string(size, 'a'))));
          },
          // No place given up while the test runs, however slowly: its descriptor would be freed.
          {.stallLimit = 100ms, .requestLimit = std::chrono::seconds(0), .acceptPause = 50ms});
      if (!server.start()) return 2;
      // The sanitizers check a type the first time they meet it with
      // descriptors of their own, which will be gone: first a round trip on a
      // connection that stays, and one that the stall timer ends.
      RawConnection warm(socketPath);
      if (!warm.send(requestLine("warm")) || decoded(warm.readLine()).id != "warm") return 9;
      {
        const auto before = openSockets();
        RawConnection stalled(socketPath);
        std::optional<ino_t> end;
        if (!waitFor([&] { return (end = serverEndOf(stalled, before)).has_value(); }, 60s)) return 13;
        if (!stalled.send(requestLine("big", "ping", {{"size", 8 * 1024 * 1024}})) || !stalled.waitHangUp(60000ms)) return 10;
        // Until the server's end is closed (the hang-up is seen as it shuts
        // the socket down, a moment before): no descriptor of the server's
        // is freed once the process is out of them.
        if (!waitFor([&] { return !openSockets().contains(*end); }, 60s)) return 11;
      }
      int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      rlimit limit{256, 256};
      if (client < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
      std::vector<int> fillers;
      for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
      auto address = makeControlAddress(socketPath);
      if (!address || ::connect(client, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return 4;

      // Judged by what happens: a resting server fails one accept a rest,
      // and tries again after it (a second rest); a spinning one fails over
      // and over without resting.
      if (!waitFor([&] { return server.counts().acceptRests >= 2; }, 60s)) return 5;
      const auto counts = server.counts();
      if (counts.acceptFailures > counts.acceptRests + 1) return 12;  // failed without resting

      for (int fd : fillers) ::close(fd);
      const std::string line = requestLine("1");
      if (::send(client, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return 6;
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return 7;
      std::string answer = test::readLineFrom(client);
      ::close(client);
      return decoded(answer).id == "1" ? 0 : 8;
    }();
    ::_exit(code);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace control_server_load_test
}  // namespace vesk
