// The control server under load: clients that ask for much, many clients at
// once, a process out of descriptors, and a handler that blocks.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/core/control_server.h"
#include "socket_peers.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::decoded;
using test::RawConnection;
using test::requestLine;
using test::waitFor;
namespace fs = std::filesystem;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Answers args.size bytes of text at once; "hold" waits for release(), and
// "sleep" blocks the handler for args.ms.
class LoadTest : public ::testing::Test {
 protected:
  ~LoadTest() override { release(); }

  std::string path() const { return dir_ / "control.sock"; }

  ControlServer& serve(ControlServer::Limits limits = {}, std::chrono::steady_clock::duration stopLimit = 2s) {
    server_ = std::make_unique<ControlServer>(
        path(),
        [this](ControlRequest request, ControlServer::Reply reply) {
          if (request.cmd == "hold") {
            std::lock_guard lock(mutex_);
            held_.push_back([reply, id = request.id] { reply(ControlResponse::success(id, JSONValue("held"))); });
            return;
          }
          if (request.cmd == "sleep") {
            sleeping_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(request.args["ms"].intValue().value_or(0)));
            sleeping_ = false;
          }
          auto size = static_cast<std::size_t>(request.args["size"].intValue().value_or(0));
          reply(ControlResponse::success(request.id, JSONValue(std::string(size, 'a'))));
        },
        limits, stopLimit);
    auto started = server_->start();
    EXPECT_TRUE(started) << test::errorOf(started).description();
    return *server_;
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

  test::TempDir dir_;
  std::mutex mutex_;
  std::vector<std::function<void()>> held_;
  std::atomic<bool> sleeping_{false};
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

// Beyond the connections served at once, a client is closed unanswered;
// once one goes, the next is served.
TEST_F(LoadTest, ConnectionsBeyondTheCapAreClosed) {
  serve({.maxConnections = 2});
  auto first = std::make_unique<RawConnection>(path());
  RawConnection second(path());
  for (auto* client : {first.get(), &second}) {
    ASSERT_TRUE(client->send(requestLine("in")));
    ASSERT_EQ(decoded(client->readLine()).id, "in");
  }
  RawConnection refused(path());
  ASSERT_TRUE(refused.valid());  // the queue takes it; the server closes it
  (void)refused.send(requestLine("out"));
  EXPECT_TRUE(refused.waitClosed());
  EXPECT_EQ(refused.received(), 0u);

  first.reset();
  EXPECT_TRUE(waitFor([&] {
    RawConnection next(path());
    return next.send(requestLine("next")) && decoded(next.readLine(1s)).id == "next";
  }));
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
    pollfd p{client.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) break;  // the server reads no more
  }
  EXPECT_LT(accepted, 4u * 1024 * 1024);

  release();
  // The cut line is completed once the server reads again.
  const std::size_t cut = accepted % ping.size();
  if (cut != 0) {
    ASSERT_TRUE(client.send(std::string_view(ping).substr(cut)));
  }
  const std::size_t pings = (accepted + ping.size() - 1) / ping.size();
  EXPECT_EQ(decoded(client.readLine()).id, "held");
  for (std::size_t i = 0; i < pings; ++i) ASSERT_EQ(decoded(client.readLine()).id, "p") << i;
  EXPECT_TRUE(client.quietFor(20ms));
}

// One handler that blocks holds its own connection only: pings on another
// connection are answered while it sleeps, and stop() keeps its limit.
TEST_F(LoadTest, BlockingHandlerHoldsOnlyItsConnection) {
  serve({}, 300ms);
  RawConnection sleeper(path());
  ASSERT_TRUE(sleeper.send(requestLine("zz", "sleep", {{"ms", 2000}})));
  ASSERT_TRUE(waitFor([&] { return sleeping_.load(); }));
  RawConnection other(path());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(other.send(requestLine(std::to_string(i))));
    ASSERT_EQ(decoded(other.readLine()).id, std::to_string(i));
  }
  EXPECT_TRUE(sleeping_.load());  // all answered before the sleeper woke

  auto start = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(secondsSince(start), 1.5);
  EXPECT_TRUE(sleeping_.load());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path())));
  // Both clients hear of the end; the sleeper's answer never comes.
  EXPECT_TRUE(other.waitClosed(2s));
  EXPECT_TRUE(sleeper.waitClosed(2s));
  EXPECT_EQ(sleeper.received(), 0u);
  server_.reset();  // waits for the sleeping handler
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
          [](ControlRequest request, ControlServer::Reply reply) {
            auto size = static_cast<std::size_t>(request.args["size"].intValue().value_or(0));
            reply(ControlResponse::success(request.id, JSONValue(std::string(size, 'a'))));
          },
          {.stallLimit = 100ms, .acceptPause = 50ms});
      if (!server.start()) return 2;
      // The sanitizers check a type the first time they meet it with
      // descriptors of their own, which will be gone: first a round trip on a
      // connection that stays, and one that the stall timer ends.
      RawConnection warm(socketPath);
      if (!warm.send(requestLine("warm")) || decoded(warm.readLine()).id != "warm") return 9;
      {
        RawConnection stalled(socketPath);
        if (!stalled.send(requestLine("big", "ping", {{"size", 8 * 1024 * 1024}})) || !stalled.waitHangUp(5000ms)) return 10;
      }
      // Its end is behind the server once this answer comes.
      if (!warm.send(requestLine("again")) || decoded(warm.readLine()).id != "again") return 11;
      int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      rlimit limit{256, 256};
      if (client < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
      std::vector<int> fillers;
      for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
      auto address = makeControlAddress(socketPath);
      if (!address || ::connect(client, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return 4;

      rusage before{}, after{};
      ::getrusage(RUSAGE_SELF, &before);
      std::this_thread::sleep_for(1s);
      ::getrusage(RUSAGE_SELF, &after);
      const auto seconds = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
      };
      if (seconds(after) - seconds(before) > 0.3) return 5;  // a thread spun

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
}  // namespace vesk
