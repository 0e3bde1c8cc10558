// The `relay` job driven through its pipes, with real server-side `vesk`
// commands and raw clients on its socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "remote_harness.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace relay_test {

namespace fs = std::filesystem;
using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

struct Frame {
  char kind = 0;
  long long first = 0;
  std::string body;
};

// The complete frames of the relay's output.
std::vector<Frame> frames(std::string_view out) {
  std::vector<Frame> all;
  while (true) {
    std::size_t newline = out.find('\n');
    if (newline == std::string_view::npos) break;
    std::string header(out.substr(0, newline));
    char kind = 0;
    long long first = 0;
    unsigned long long length = 0;
    if (std::sscanf(header.c_str(), "%c %lld %llu", &kind, &first, &length) != 3) {
      throw std::runtime_error("bad header: " + header);
    }
    if (out.size() < newline + 1 + length) break;
    all.push_back({kind, first, std::string(out.substr(newline + 1, length))});
    out.remove_prefix(newline + 1 + length);
  }
  return all;
}

std::vector<Frame> framesOf(const std::string& out, char kind) {
  std::vector<Frame> some;
  for (auto& f : frames(out)) {
    if (f.kind == kind) some.push_back(f);
  }
  return some;
}

int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connects and sends one request line.
int request(const std::string& socket, const std::string& line) {
  int fd = connectTo(socket);
  if (fd >= 0 && write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits (bounded) until the relay has ended its side of a client's
// connection, reading nothing of what it sent.
bool endedByRelay(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Everything a client reads until the relay closes its connection.
std::string readToEnd(int fd) {
  std::string all;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
  return all;
}

// What a client reads until the relay closes its connection, or nothing when
// it is still open at the limit.
std::optional<std::string> readUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

// The most memory the process has held, in bytes (0 when unreadable).
std::size_t peakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

std::string answerLine(long long id, const std::string& body) {
  return "A " + std::to_string(id) + " " + std::to_string(body.size()) + "\n" + body;
}

class Relay : public ::testing::Test {
 protected:
  TempDir dir;
  std::string socket() const { return (dir / "relay.sock").string(); }

  std::unique_ptr<Running> start(std::vector<std::string> extra = {}, SpawnOptions options = {}) {
    std::vector<std::string> args{"relay", socket()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = std::make_unique<Running>(builtProgram("vesk-remote"), args, std::move(options));
    EXPECT_TRUE(run->waitFor([](const std::string& out) { return !framesOf(out, 'P').empty(); })) << run->err();
    return run;
  }

  std::future<ProgramResult> vesk(std::vector<std::string> args, ProgramOptions options = {}) {
    options.env["VESK_SOCKET"] = socket();
    args.insert(args.begin(), "vesk");
    return std::async(std::launch::async, [args, options] {
      return runProgram(builtProgram("vesk-remote"), args, options);
    });
  }
};

TEST_F(Relay, StartsWithItsProcessIdAndAPrivateSocket) {
  dir.write("relay.sock", "stale file from an earlier relay");
  auto run = start();
  auto all = frames(run->out());
  ASSERT_EQ(all.size(), 1u) << "no spool, no S record";
  EXPECT_EQ(all[0].kind, 'P');
  EXPECT_EQ(all[0].first, run->pid());
  EXPECT_EQ(run->out(), "P " + std::to_string(run->pid()) + " 0\n");
  struct stat s {};
  ASSERT_EQ(lstat(socket().c_str(), &s), 0);
  EXPECT_TRUE(S_ISSOCK(s.st_mode));
  EXPECT_EQ(s.st_mode & 077, 0u);
  run->closeInput();
  EXPECT_EQ(run->wait(), 0);
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(Relay, CarriesRequestsOfSeveralCommandsAndTheirAnswers) {
  auto run = start();
  auto first = vesk({"open", "one.txt"});
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return framesOf(out, 'R').size() == 1; }));
  auto second = vesk({"status"});
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return framesOf(out, 'R').size() == 2; }));
  auto requests = framesOf(run->out(), 'R');
  EXPECT_EQ(requests[0].first, 1);
  EXPECT_EQ(requests[1].first, 2);
  EXPECT_THAT(requests[0].body, ::testing::StartsWith("{\"argv\":[\"open\",\"one.txt\"],"));
  EXPECT_THAT(requests[1].body, ::testing::StartsWith("{\"argv\":[\"status\"],"));
  EXPECT_EQ(requests[1].body.back(), '\n');

  // An answer goes only to its own request; one for an unknown id is dropped.
  run->send(answerLine(99, "0\nnobody\n"));
  run->send(answerLine(2, "0\nall good\n"));
  auto secondResult = second.get();
  EXPECT_EQ(secondResult.exitCode, 0);
  EXPECT_EQ(secondResult.out, "all good\n");
  // The answer for id 99 went nowhere: the first request ends with its own answer below.
  run->send("\n");
  run->send(answerLine(1, "4\none\x1Eoops"));
  auto firstResult = first.get();
  EXPECT_EQ(firstResult.exitCode, 4);
  EXPECT_EQ(firstResult.out, "one");
  EXPECT_EQ(firstResult.err, "oops");
}

TEST_F(Relay, PassesARequestOnOnceItsNewlineHasArrived) {
  auto run = start();
  int fd = connectTo(socket());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "{\"argv\":", 8), 8);
  ASSERT_EQ(write(fd, "[]}\nafter", 9), 9);
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return !framesOf(out, 'R').empty(); }));
  ASSERT_EQ(write(fd, "ignored\n", 8), 8);
  run->send("\n");
  run->send(answerLine(1, "0\nok"));
  EXPECT_EQ(readToEnd(fd), "0\nok");
  close(fd);
  // Once the relay has ended, all it passed on is in its output: one request,
  // whole, and nothing for the half line before it or the line after it.
  run->closeInput();
  EXPECT_EQ(run->wait(), 0);
  auto requests = framesOf(run->out(), 'R');
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{\"argv\":[]}\nafter");
}

TEST_F(Relay, HandsOverSpooledLinesAndDropsThemWhenConfirmed) {
  // control.sock beside the socket links to it: its spool is handed over too.
  fs::create_symlink("relay.sock", dir / "control.sock");
  std::string primary = "1 {\"argv\":[\"notify\",\"a\"]}\n2 {\"argv\":[\"notify\",\"b\"]}\n";
  std::string secondary = "3 {\"argv\":[\"hook\"]}\n4 {\"argv\":[\"ho";
  dir.write("relay.sock.spool", primary);
  dir.write("control.sock.spool", secondary);
  auto run = start();
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return !framesOf(out, 'S').empty(); }));
  auto handed = framesOf(run->out(), 'S')[0];
  EXPECT_EQ(handed.body, primary + "3 {\"argv\":[\"hook\"]}\n");
  EXPECT_NEAR(static_cast<double>(handed.first),
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              10000);

  // A line spooled after the hand-over survives the confirmation.
  std::ofstream(dir / "relay.sock.spool", std::ios::app) << "5 {\"argv\":[\"notify\",\"late\"]}\n";
  run->send("K and anything after it\n");
  run->send("\n");
  // Once the relay has ended, the confirmation has been carried out.
  run->closeInput();
  EXPECT_EQ(run->wait(), 0);
  EXPECT_EQ(readFile(dir / "relay.sock.spool"), "5 {\"argv\":[\"notify\",\"late\"]}\n");
  EXPECT_EQ(readFile(dir / "control.sock.spool"), "4 {\"argv\":[\"ho");
}

TEST_F(Relay, HandsOverOnlyWholeLinesOfTheFirstMebibyte) {
  std::string line = "7 {\"argv\":[\"notify\",\"" + std::string(975, 'x') + "\"]}\n";
  ASSERT_EQ(line.size(), 1000u);
  std::string spool;
  for (int i = 0; i < 1100; ++i) spool += line;
  dir.write("relay.sock.spool", spool);
  auto run = start();
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return !framesOf(out, 'S').empty(); }));
  EXPECT_EQ(framesOf(run->out(), 'S')[0].body.size(), 1048000u);
  run->send("K 0 0\n");
  run->closeInput();
  EXPECT_EQ(run->wait(), 0);
  EXPECT_EQ(readFile(dir / "relay.sock.spool").size(), 52000u);
}

TEST_F(Relay, HookRequestsSpooledWithoutARelayReachTheNextOne) {
  ProgramOptions options;
  options.input = "{\"session\":1}";
  auto spooled = vesk({"hook", "claude"}, options).get();
  ASSERT_EQ(spooled.exitCode, 0);
  auto run = start();
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return !framesOf(out, 'S').empty(); }));
  auto body = framesOf(run->out(), 'S')[0].body;
  EXPECT_THAT(body, ::testing::HasSubstr("\"stdin\":\"{\\\"session\\\":1}\""));
  EXPECT_EQ(body, readFile(socket() + ".spool"));
  run->send("K 0 0\n");
  run->closeInput();
  EXPECT_EQ(run->wait(), 0);
  EXPECT_EQ(readFile(socket() + ".spool"), "");
}

TEST_F(Relay, EndsOnAMalformedLineAndRemovesOnlyItsOwnSocket) {
  auto run = start();
  run->send("hello\n");
  EXPECT_EQ(run->wait(), 0);
  EXPECT_FALSE(fs::exists(socket()));

  auto older = start();
  auto newer = start();  // takes the path over
  older->closeInput();
  EXPECT_EQ(older->wait(), 0);
  EXPECT_TRUE(fs::exists(socket()));
  newer->closeInput();
  EXPECT_EQ(newer->wait(), 0);
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(Relay, TheHeartbeatKeepsItAlive) {
  SpawnOptions quick;
  quick.env = {"VESK_REMOTE_HEARTBEAT_SECONDS=1"};
  auto run = start({"--heartbeat"}, quick);
  // Beats until the limit has passed since the start (the relay's clock is this one).
  const auto pastTheLimit = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < pastTheLimit && !run->wait(20ms)) run->send("\n");
  // A request between beats: the relay looks at the heartbeat before it reads
  // the request, and hands it over only while the beats kept it alive.
  int client = request(socket(), "{\"argv\":[\"a\"]}\n");
  ASSERT_GE(client, 0);
  EXPECT_TRUE(run->waitFor([](const std::string& out) { return framesOf(out, 'R').size() == 1; })) << "ended";
  close(client);
  // Silence ends it.
  EXPECT_EQ(run->wait(), 0);
}

TEST_F(Relay, RefusesClientsOfOtherUsersAndBeyond64) {
  auto run = start();
  openToOthers(dir.path());
  chmod(socket().c_str(), 0777);
  SpawnOptions asNobody;
  asNobody.user = kNobody;
  asNobody.env = {"VESK_SOCKET=" + socket()};
  // The server-side command of another user does not take our socket for its relay...
  Running stranger(builtProgram("vesk-remote"), {"vesk", "open", "x"}, asNobody);
  EXPECT_EQ(stranger.wait(), 1);
  EXPECT_EQ(stranger.err(), "vesk: this terminal isn't connected to Vesk right now.\n");
  // ...and the relay closes a connection of another user before reading it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    int fd = connectTo(socket());
    if (fd < 0) _exit(3);
    // The relay may have closed the connection already: that is the refusal too.
    if (send(fd, "{\"argv\":[]}\n", 13, MSG_NOSIGNAL) != 13) _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 4);
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char c;
    ssize_t n = read(fd, &c, 1);
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5);  // closed, never answered
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<int> clients;
  for (int i = 0; i < 65; ++i) clients.push_back(connectTo(socket()));
  // The 65th is closed at once; the others wait for their answers.
  EXPECT_EQ(readToEnd(clients.back()), "");
  run->send("\n");
  // Once the relay has ended, its output is whole: no request from any of them.
  run->closeInput();
  EXPECT_EQ(run->wait(), 0);
  EXPECT_TRUE(framesOf(run->out(), 'R').empty());
  for (int fd : clients) close(fd);
}

TEST_F(Relay, AClientThatStopsReadingHoldsUpOnlyItself) {
  auto run = start();
  int stalled = request(socket(), "{\"argv\":[\"a\"]}\n");
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return framesOf(out, 'R').size() == 1; }));
  int other = request(socket(), "{\"argv\":[\"b\"]}\n");
  ASSERT_GE(other, 0);
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return framesOf(out, 'R').size() == 2; }));

  // Far more than the connection holds while its client reads nothing.
  const std::string big(8 << 20, 'z');
  run->send(answerLine(1, big));
  run->send(answerLine(2, "0\nat once"));
  EXPECT_EQ(readUntilClosed(other, 3s), "0\nat once");
  // The slow client still gets all of its answer once it reads.
  auto whole = readUntilClosed(stalled, 10s);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), big.size());
  close(stalled);
  close(other);
}

TEST_F(Relay, AnAnswerItsClientTakesNothingOfIsDroppedAfterTheSendLimit) {
  SpawnOptions quick;
  quick.env = {"VESK_REMOTE_SEND_SECONDS=1"};
  auto run = start({}, quick);
  int stalled = request(socket(), "{\"argv\":[]}\n");
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return framesOf(out, 'R').size() == 1; }));
  const std::string big(8 << 20, 'z');
  run->send(answerLine(1, big));
  ASSERT_TRUE(endedByRelay(stalled, 20s));
  // What reached the connection before the limit, then the end: never all of it.
  auto got = readUntilClosed(stalled, 10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_LT(got->size(), big.size());
  close(stalled);
}

TEST_F(Relay, RefusesAnAnswerLargerThanTheAppMaySendWithoutHoldingIt) {
  auto run = start();
  int refused = request(socket(), "{\"argv\":[\"a\"]}\n");
  ASSERT_GE(refused, 0);
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return framesOf(out, 'R').size() == 1; }));
  int later = request(socket(), "{\"argv\":[\"b\"]}\n");
  ASSERT_GE(later, 0);
  ASSERT_TRUE(run->waitFor([](const std::string& out) { return framesOf(out, 'R').size() == 2; }));

  const std::size_t announced = (std::size_t{64} << 20) + 1;
  run->send("A 1 " + std::to_string(announced) + "\n");
  // Closed unanswered as soon as the length is read, before any body.
  EXPECT_EQ(readUntilClosed(refused, 3s), "");
  // The body is read past, so the next answer is still understood.
  run->send(std::string(announced, 'q'));
  run->send(answerLine(2, "0\nin step"));
  EXPECT_EQ(readUntilClosed(later, 10s), "0\nin step");
  EXPECT_LT(peakMemory(run->pid()), std::size_t{16} << 20);
  close(refused);
  close(later);
  // A length that is no count of bytes ends the relay, as any malformed line does.
  run->send("A 3 -5\n");
  EXPECT_EQ(run->wait(), 0);
}

TEST_F(Relay, UsageAndSocketFailures) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"relay"}, 64},
      {{"relay", socket(), "--beat"}, 64},
      {{"relay", socket(), "--heartbeat", "x"}, 64},
      {{"relay", "/tmp/" + std::string(103, 's')}, 64},
      {{"relay", (dir / "no/such/folder/s").string()}, 70},
  };
  for (const auto& c : cases) {
    auto r = runProgram(builtProgram("vesk-remote"), c.args);
    EXPECT_EQ(r.exitCode, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace

}  // namespace relay_test
