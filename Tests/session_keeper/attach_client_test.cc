// The attach, kill and alive commands run as the app runs them.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_harness.h"
#include "support/lacking.h"
#include "support/failing_calls.h"
#include "support/program_run.h"

namespace vesk::test {
namespace attach_client_test {
namespace {

using ::testing::HasSubstr;

ProgramResult keeper(const std::vector<std::string>& args) {
  ProgramOptions options;
  options.timeout = 10000ms;
  return runProgram(builtProgram("vesk-session"), args, options);
}

// The keeper run with some system calls failing (through a seccomp filter),
// without input; its output, errors and exit code, or a timed-out result.
ProgramResult keeperWhere(const std::vector<std::string>& args, const std::vector<std::pair<long, int>>& calls,
                          const std::vector<FailingFlags>& flags = {}) {
  std::vector<std::string> words{builtProgram("vesk-session").string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  auto filter = failingCallsFilter(calls, flags);
  int out[2], err[2];
  ProgramResult result;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  pid_t child = fork();
  if (child == 0) {
    int none = open("/dev/null", O_RDONLY);
    if (none < 0 || dup2(none, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    if (!installFailingCalls(filter)) _exit(125);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  auto drain = [](int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
  };
  std::thread errors([&] { result.err = drain(err[0]); });
  result.out = drain(out[0]);
  errors.join();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

const char kUsage[] = "usage: vesk-session attach <socket> [--cwd DIR] [--argv0 NAME] [--report TAG] -- program args...\n";

// Waits for the program's first words, then past the moment after a replay
// in which typed input is dropped.
void settle(AttachProcess& attach, const std::string& text) {
  ASSERT_THAT(attach.readUntil(text), HasSubstr(text));
  std::this_thread::sleep_for(300ms);
}

struct CommandCase {
  std::vector<std::string> args;  // "SOCK" stands for the socket path
  int exitCode;
  std::string err;  // "SOCK" stands for the socket path
};

std::string commandCaseName(const ::testing::TestParamInfo<CommandCase>& param) {
  std::string name = "Case" + std::to_string(param.index);
  for (const auto& word : param.param.args) {
    for (char c : word) {
      if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    }
  }
  return name;
}

class KeeperCommandWithoutSession : public ::testing::TestWithParam<CommandCase> {};

TEST_P(KeeperCommandWithoutSession, AnswersWithItsCode) {
  SessionPlace place;
  auto fill = [&](std::string text) {
    for (std::size_t at; (at = text.find("SOCK")) != std::string::npos;) text.replace(at, 4, place.socket.string());
    return text;
  };
  std::vector<std::string> args;
  for (const auto& word : GetParam().args) args.push_back(fill(word));
  auto result = keeper(args);
  EXPECT_EQ(result.exitCode, GetParam().exitCode);
  EXPECT_EQ(result.err, fill(GetParam().err));
  EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KeeperCommandWithoutSession,
    ::testing::Values(CommandCase{{}, 64, kUsage}, CommandCase{{"attach"}, 64, kUsage},
                      CommandCase{{"bogus", "SOCK"}, 64, kUsage}, CommandCase{{"kill"}, 64, kUsage},
                      CommandCase{{"attach", "SOCK"}, 3, "vesk-session: nothing is running at SOCK\n"},
                      CommandCase{{"attach", "SOCK", "--cwd", "/tmp"}, 3, "vesk-session: nothing is running at SOCK\n"},
                      CommandCase{{"attach", "SOCK", "--cwd"}, 3, "vesk-session: nothing is running at SOCK\n"},
                      CommandCase{{"attach", "SOCK", "x", "--", "/bin/true"}, 3, "vesk-session: nothing is running at SOCK\n"},
                      CommandCase{{"kill", "SOCK"}, 3, ""}, CommandCase{{"alive", "SOCK"}, 1, ""}),
    commandCaseName);

TEST(AttachClient, TooLongSocketPathIsFatal) {
  auto result = keeper({"attach", "/tmp/" + std::string(110, 'x'), "--", "/bin/true"});
  EXPECT_EQ(result.exitCode, 70);
  EXPECT_EQ(result.err, "vesk-session: socket path: File name too long\n");
}

TEST(AttachClient, RefusesAFolderOthersCouldChange) {
  TempDir dir;
  std::filesystem::create_directory(dir / "open");
  chmod((dir / "open").c_str(), 0755);
  std::filesystem::create_directory(dir / "private");
  chmod((dir / "private").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir / "private", dir / "link");
  struct Case {
    std::string folder, reason;
  } cases[] = {{"open", "is open to other users (it must have mode 0700)"}, {"link", "is a link"}};
  for (const auto& c : cases) {
    std::string socket = (dir / c.folder / "s").string();
    auto result = keeper({"attach", socket, "--", "/bin/sh"});
    EXPECT_EQ(result.exitCode, 70) << c.folder;
    EXPECT_EQ(result.err, "vesk-session: the folder of " + socket + " " + c.reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(socket + ".lock")) << c.folder;
    EXPECT_FALSE(std::filesystem::exists(socket)) << c.folder;
  }
}

TEST(AttachClient, ExitsWithTheProgramsStatus) {
  SessionPlace place;
  struct Case {
    std::string script;
    int status;
  } cases[] = {{"exit 7", 7}, {"kill -TERM $$", 128 + SIGTERM}, {"echo fine", 0}};
  for (const auto& c : cases) {
    AttachProcess attach({"attach", place.socket.string(), "--", "/bin/sh", "-c", "echo go; read x; " + c.script});
    settle(attach, "go");
    attach.type("\n");
    EXPECT_EQ(attach.wait(), c.status) << c.script;
    EXPECT_FALSE(std::filesystem::exists(place.socket)) << c.script;
  }
}

TEST(AttachClient, RunsAsTheSessionJobOfTheRemoteProgram) {
  SessionPlace place;
  const auto remote = builtProgram("vesk-remote");
  ProgramOptions options;
  auto usage = runProgram(remote, {"session", "alive"}, options);
  EXPECT_EQ(usage.exitCode, 64);
  EXPECT_EQ(usage.err, kUsage);
  EXPECT_EQ(runProgram(remote, {"session", "alive", place.socket.string()}, options).exitCode, 1);

  AttachProcess attach(
      {"session", "attach", place.socket.string(), "--", "/bin/sh", "-c", "echo go; read x; echo remote-$x; exit 9"},
      remote);
  settle(attach, "go");
  attach.type("ok\n");
  EXPECT_EQ(attach.wait(), 9);
  EXPECT_THAT(attach.readUntil("remote-ok"), HasSubstr("remote-ok"));
}

TEST(AttachClient, StartsInTheFolderUnderTheNameGiven) {
  SessionPlace place;
  std::filesystem::create_directory(place.dir / "work");
  AttachProcess attach({"attach", place.socket.string(), "--cwd", (place.dir / "work").string(), "--argv0", "custom-name",
                        "--", "/bin/bash", "-c", "echo \"$0 in $PWD\""});
  EXPECT_EQ(attach.wait(), 0);
  EXPECT_THAT(attach.readUntil("work"), HasSubstr("custom-name in " + (place.dir / "work").string()));
}

TEST(AttachClient, AliveAndKillFollowTheSession) {
  SessionPlace place;
  const std::string socket = place.socket.string();
  ASSERT_EQ(place.start({"/bin/sh"}), 0);
  EXPECT_EQ(keeper({"alive", socket}).exitCode, 0);
  long server = place.serverId(), program = place.programId();
  EXPECT_EQ(keeper({"kill", socket}).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(place.socket));
  EXPECT_TRUE(waitUntil([&] { return !processExists(program); }, 3000ms));
  EXPECT_EQ(keeper({"alive", socket}).exitCode, 1);
  EXPECT_EQ(keeper({"kill", socket}).exitCode, 3);

  // A server killed outright leaves its files behind, naming a process that is gone.
  ASSERT_EQ(place.start({"/bin/sh"}), 0);
  server = place.serverId();
  ASSERT_NE(server, 0);
  kill(static_cast<pid_t>(server), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return keeper({"alive", socket}).exitCode == 1; }, 3000ms));
  EXPECT_TRUE(std::filesystem::exists(place.file(".server")));
  kill(static_cast<pid_t>(place.programId()), SIGKILL);
}

// The state letter of a process from /proc ('Z': ended, not reaped); 0 when unreadable.
char processState(long id) {
  std::string stat = readFile("/proc/" + std::to_string(id) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(AttachClient, AKilledServerNotYetReapedCountsAsGone) {
  SessionPlace place;
  const std::string socket = place.socket.string();
  const std::string program = builtProgram("vesk-session").string();
  const std::string serverFile = place.file(".server");
  // A parent that takes the session server in (a subreaper), kills it and
  // never reaps it: the server stays behind as a zombie.
  int ids[2];
  ASSERT_EQ(pipe2(ids, O_CLOEXEC), 0);
  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    close(ids[0]);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(2);
    pid_t attach = fork();
    if (attach == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execl(program.c_str(), program.c_str(), "attach", socket.c_str(), "--", "/bin/sleep", "600", nullptr);
      _exit(127);
    }
    int status = 0;
    if (attach < 0 || waitpid(attach, &status, 0) != attach) _exit(3);
    // (No allocation here: the test program may have threads.)
    long server = 0;
    for (int i = 0; i < 200 && server <= 0; ++i) {
      int fd = open(serverFile.c_str(), O_RDONLY);
      char text[32] = {};
      if (fd >= 0 && read(fd, text, sizeof text - 1) > 0) server = std::atol(text);
      if (fd >= 0) close(fd);
      if (server <= 0) usleep(10000);
    }
    if (server <= 0 || kill(static_cast<pid_t>(server), SIGKILL) != 0) _exit(4);
    if (write(ids[1], &server, sizeof server) != sizeof server) _exit(5);
    for (;;) pause();
  }
  close(ids[1]);
  long server = 0;
  bool told = read(ids[0], &server, sizeof server) == sizeof server;
  close(ids[0]);
  auto cleanup = [&] {
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
  };
  if (!told) cleanup();
  ASSERT_TRUE(told);
  ASSERT_TRUE(waitUntil([&] { return processState(server) == 'Z'; }, 5000ms)) << processState(server);
  long sleeper = place.programId();

  EXPECT_EQ(keeper({"alive", socket}).exitCode, 1);
  // A new session starts in its place at once.
  AttachProcess fresh({"attach", socket, "--", "/bin/sh", "-c", "exit 7"});
  EXPECT_EQ(fresh.wait(4000ms), 7);

  cleanup();
  if (sleeper > 0) kill(static_cast<pid_t>(sleeper), SIGKILL);
}

TEST(AttachClient, StaleServerFileNamingAnotherKeeperDoesNotBlockTheSession) {
  SessionPlace other;
  ASSERT_EQ(other.start({"/bin/sh"}), 0);
  SessionPlace place;
  // The stale files name a live keeper (an id reused by another session's server) ...
  std::ofstream(place.file(".server")) << other.serverId() << "\n";
  // ... beside a socket file that nobody listens on any more.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, place.socket.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);

  auto started = std::chrono::steady_clock::now();
  auto result = keeper({"attach", place.socket.string()});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "a refused connection is not retried";
  ASSERT_EQ(place.start({"/bin/sh", "-c", "echo fresh; exec sleep 30"}), 0);
  EXPECT_NE(place.serverId(), other.serverId());
  FrameClient client(place.socket);
  EXPECT_THAT(client.readUntil("fresh"), HasSubstr("fresh"))
      << client.connected() << " server " << place.serverId() << " "
      << readFile("/proc/" + std::to_string(place.serverId()) + "/wchan") << " "
      << readFile("/proc/" + std::to_string(place.serverId()) + "/stat");
}

// A keeper of another machine that shares the folder refuses connections
// from this one while it lives. Here a stand-in: a socket nobody on this
// machine listens on, and the ".server" file held locked as a live keeper
// holds its own, or, on storage without locks (flock fails), naming
// another machine and a process this one does not have. The socket stays,
// and the attach says the session is in use elsewhere. A ".server" file
// that cannot be opened tells nothing of its keeper: it is named as the
// cause. Once the lock is let go (that keeper ended), a new session takes
// the place.
TEST(AttachClient, ASocketRefusedByALiveKeeperOfAnotherMachineStays) {
  struct Case {
    const char* name;
    std::vector<std::pair<long, int>> failing;  // system calls that fail in the keeper
    std::vector<FailingFlags> failingFlags;
    std::string said;                           // after "vesk-session: the session at <socket> "
  } cases[] = {
      {"its file held locked", {}, {}, "is in use elsewhere\n"},
      {"storage without locks", {{SYS_flock, ENOLCK}}, {}, "is in use elsewhere\n"},
      // The keeper opens it read-only, without following a link and without waiting.
      {"its file not to be opened",
       {},
       {{SYS_openat, 2, O_NOFOLLOW | O_NONBLOCK, EACCES}},
       "can't be checked: its .server file can't be opened (Permission denied)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPlace place;
    const std::string socket = place.socket.string();
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, place.socket.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(listener);
    const long unknownHere = 4000000;
    ASSERT_NE(kill(static_cast<pid_t>(unknownHere), 0), 0);
    std::ofstream(place.file(".server")) << unknownHere << " another-machine\n";
    int held = open(place.file(".server").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    struct stat before {};
    ASSERT_EQ(lstat(socket.c_str(), &before), 0);
    const std::vector<std::vector<std::string>> attaches = {{"attach", socket, "--", "/bin/sh"}, {"attach", socket}};
    for (const auto& args : attaches) {
      auto result = keeperWhere(args, c.failing, c.failingFlags);
      EXPECT_EQ(result.exitCode, 75) << args.size();
      EXPECT_EQ(result.err, "vesk-session: the session at " + socket + " " + c.said);
      struct stat after {};
      ASSERT_EQ(lstat(socket.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    close(held);
    AttachProcess fresh({"attach", socket, "--", "/bin/sh", "-c", "exit 7"});
    EXPECT_EQ(fresh.wait(), 7);
  }
}

// A live keeper holds its ".server" file locked, which another machine
// sharing the folder can see; the lock goes with the keeper.
TEST(AttachClient, ALiveKeeperHoldsItsServerFileLocked) {
  SessionPlace place;
  ASSERT_EQ(place.start({"/bin/sleep", "600"}), 0);
  int probe = open(place.file(".server").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(flock(probe, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(probe);
  EXPECT_EQ(keeper({"kill", place.socket.string()}).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(place.file(".server")));
}

struct ForgetCase {
  const char* name;
  std::vector<std::string> pieces;  // written to the client one by one, a moment apart
  std::string received;             // what the program reads
  bool forgotten;                   // the session's replay was forgotten
};

class ForgetSequence : public ::testing::TestWithParam<ForgetCase> {};

TEST_P(ForgetSequence, BecomesAForgetRequestHoweverItArrives) {
  SessionPlace place;
  const auto& c = GetParam();
  std::string file = (place.dir / "typed").string();
  std::string script = "stty raw -echo; echo ready; head -c " + std::to_string(c.received.size()) + " > '" + file +
                       "'; sleep 30";
  AttachProcess attach({"attach", place.socket.string(), "--", "/bin/sh", "-c", script});
  settle(attach, "ready");
  for (const auto& piece : c.pieces) {
    attach.type(piece);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(waitUntil([&] { return readFile(file).size() == c.received.size(); }, 5000ms)) << readFile(file);
  EXPECT_EQ(readFile(file), c.received);
  FrameClient later(place.socket);
  auto frames = later.attach();
  EXPECT_EQ(outputOf(frames).find("ready") == std::string::npos, c.forgotten);
}

std::string forgetCaseName(const ::testing::TestParamInfo<ForgetCase>& param) { return param.param.name; }

const std::string kForget = "\x1b_vesk:forget\x1b\\";

INSTANTIATE_TEST_SUITE_P(
    Splits, ForgetSequence,
    ::testing::Values(ForgetCase{"Whole", {"ab" + kForget + "cd"}, "abcd", true},
                      ForgetCase{"Alone", {"a", kForget, "b"}, "ab", true},
                      ForgetCase{"SplitInTheWord", {"ab\x1b_ve", "sk:forget\x1b\\cd"}, "abcd", true},
                      ForgetCase{"SplitBeforeTheEnd", {"ab\x1b_vesk:forget\x1b", "\\cd"}, "abcd", true},
                      ForgetCase{"LoneEscapeStillArrives", {"ab\x1b", "xy"}, "ab\x1bxy", false},
                      ForgetCase{"OtherCommandPassesThrough", {"\x1b_other\x1b\\"}, "\x1b_other\x1b\\", false}),
    forgetCaseName);

TEST(AttachClient, IgnoresASocketServedByAnotherUser) {
  if (geteuid() != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::root) << "to listen as another user";
  TempDir dir;
  std::string path = (dir / "s").string();
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t other = fork();
  if (other == 0) {
    // Bound here, then listening as nobody: the kernel reports nobody as the peer.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || setgid(65534) != 0 ||
        setuid(65534) != 0 || listen(fd, 4) != 0) {
      _exit(1);
    }
    if (write(report[1], "L", 1) != 1) _exit(1);
    int connection = accept(fd, nullptr, nullptr);
    char byte = 0;
    ssize_t n = connection >= 0 ? read(connection, &byte, 1) : -1;
    if (n == 1 && write(report[1], &byte, 1) != 1) _exit(1);
    _exit(0);
  }
  close(report[1]);
  char ready = 0;
  ASSERT_EQ(read(report[0], &ready, 1), 1);
  auto result = keeper({"kill", path});
  EXPECT_EQ(result.exitCode, 3);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  char received = 0;
  EXPECT_NE(read(report[0], &received, 1), 1) << "the other user's server got a request: " << received;
  close(report[0]);
}

std::atomic<int> interruptsAnnounced{0};

TEST(AttachClient, CtrlCDropsQueuedInputAndSignalsTheConnectedServer) {
  // A stand-in server that never reads, so that typed input piles up in the client.
  TempDir dir;
  std::string path = (dir / "s").string();
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  struct sigaction action {};
  action.sa_handler = [](int) { interruptsAnnounced++; };
  sigaction(SIGUSR1, &action, nullptr);

  // A bystander whose id the ready frame names: it must not be signalled.
  pid_t bystander = fork();
  if (bystander == 0) {
    pause();
    _exit(0);
  }

  AttachProcess attach({"attach", path});
  int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  unsigned char ready[11] = {'R', 0, 0, 0, 6, 0, 1, static_cast<unsigned char>(bystander >> 24),
                             static_cast<unsigned char>(bystander >> 16), static_cast<unsigned char>(bystander >> 8),
                             static_cast<unsigned char>(bystander)};
  ASSERT_EQ(write(connection, ready, sizeof ready), 11);

  attach.type(std::string(4 << 20, 'a'));
  attach.type("\x03");
  EXPECT_TRUE(waitUntil([] { return interruptsAnnounced.load() > 0; }, 5000ms));
  EXPECT_TRUE(processExists(bystander));

  // What reaches the server: the Ctrl-C, and far less than all that was typed.
  std::string received;
  char chunk[65536];
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (received.find('\x03') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = recv(connection, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      received.append(chunk, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_NE(received.find(std::string("D\x00\x01\x03", 4)), std::string::npos);
  EXPECT_LT(received.size(), std::size_t{4} << 20);
  kill(bystander, SIGKILL);
  waitpid(bystander, nullptr, 0);
  close(connection);
  EXPECT_EQ(attach.wait(), 254);
  close(listener);
}

// The attach client in a real terminal, typed at with tmux.
class AttachInTerminal : public ::testing::Test {
 protected:
  // The attach client in pane name, under a shell that notes its exit code
  // (tmux itself may be slow to notice a pane's end).
  std::vector<std::string> attachWords(const std::string& name, const std::vector<std::string>& program = {}) {
    std::vector<std::string> words{"/bin/sh", "-c", "\"$0\" \"$@\"; echo $? > '" + statusFile(name) + "'",
                                   builtProgram("vesk-session").string(), "attach", place.socket.string()};
    if (!program.empty()) {
      words.push_back("--");
      words.insert(words.end(), program.begin(), program.end());
    }
    return words;
  }
  std::string statusFile(const std::string& name) { return (place.dir / ("status-" + name)).string(); }
  std::optional<int> exitCode(const std::string& name) {
    std::string text;
    waitUntil([&] { return !(text = readFile(statusFile(name))).empty(); }, 8000ms);
    if (text.empty()) return std::nullopt;
    return std::atoi(text.c_str());
  }
  // Waits for the shell's prompt, then past the moment after a replay in
  // which typed input is dropped.
  void waitForPrompt(const std::string& name) {
    ASSERT_TRUE(waitUntil(
        [&] {
          std::string text = tmux.screen(name);
          return text.find('$') != std::string::npos || text.find('#') != std::string::npos;
        },
        8000ms));
    std::this_thread::sleep_for(300ms);
  }
  SessionPlace place;
  Tmux tmux;
};

TEST_F(AttachInTerminal, ShellSurvivesDetachAndReplaysOnReattach) {
  tmux.open("a", attachWords("a", {"/bin/sh"}));
  waitForPrompt("a");
  tmux.literal("a", "echo one-$((1+1))");
  tmux.keys("a", {"Enter"});
  ASSERT_TRUE(tmux.waitForScreen("a", "one-2"));

  tmux.run({"kill-session", "-t", "a"});  // the terminal goes away
  EXPECT_TRUE(waitUntil([&] { return keeper({"alive", place.socket.string()}).exitCode == 0; }, 2000ms));

  tmux.open("b", attachWords("b"));
  EXPECT_TRUE(tmux.waitForScreen("b", "one-2")) << tmux.screen("b");
  waitForPrompt("b");
  tmux.literal("b", "stty size");
  tmux.keys("b", {"Enter"});
  EXPECT_TRUE(tmux.waitForScreen("b", "30 100")) << tmux.screen("b");
  tmux.run({"resize-window", "-t", "b", "-x", "120", "-y", "40"});
  tmux.literal("b", "clear; stty size");
  tmux.keys("b", {"Enter"});
  EXPECT_TRUE(tmux.waitForScreen("b", "40 120")) << tmux.screen("b");

  tmux.literal("b", "exit 3");
  tmux.keys("b", {"Enter"});
  EXPECT_EQ(exitCode("b"), 3) << tmux.screen("b");
  EXPECT_FALSE(std::filesystem::exists(place.socket));
}

TEST_F(AttachInTerminal, SecondAttachEndsTheFirstWith254) {
  tmux.open("a", attachWords("a", {"/bin/sh"}));
  waitForPrompt("a");
  tmux.literal("a", "echo from-a-$((6*7))");
  tmux.keys("a", {"Enter"});
  ASSERT_TRUE(tmux.waitForScreen("a", "from-a-42"));
  tmux.open("b", attachWords("b"));
  EXPECT_EQ(exitCode("a"), 254);
  ASSERT_TRUE(tmux.waitForScreen("b", "from-a-42"));
  waitForPrompt("b");
  tmux.literal("b", "echo from-b-$((6*7))");
  tmux.keys("b", {"Enter"});
  EXPECT_TRUE(tmux.waitForScreen("b", "from-b-42")) << tmux.screen("b") << tmux.run({"display-message", "-p", "-t", "b", "#{pane_dead} #{pane_dead_status}"});
}

TEST_F(AttachInTerminal, CtrlCReachesAProgramThatIgnoresInput) {
  // Without line editing or echo, typed input piles up unread instead of being dropped.
  tmux.open("a", attachWords("a", {"/bin/sh", "-c",
                              "stty -icanon -echo; trap 'echo INTERRUPTED; exit 4' INT; echo waiting; "
                              "while :; do sleep 1; done"}));
  ASSERT_TRUE(tmux.waitForScreen("a", "waiting"));
  std::this_thread::sleep_for(300ms);  // input right after a replay is dropped
  std::filesystem::path paste = place.dir / "paste";
  std::ofstream(paste) << std::string(2 << 20, 'z');
  tmux.run({"load-buffer", paste.string()});
  tmux.run({"paste-buffer", "-t", "a"});
  tmux.keys("a", {"C-c"});
  EXPECT_TRUE(tmux.waitForScreen("a", "INTERRUPTED", 10000ms)) << tmux.screen("a");
  // The program ended on its interrupt trap (tmux may still be busy pasting).
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(place.socket); }, 5000ms));
}

}  // namespace
}  // namespace attach_client_test
}  // namespace vesk::test
