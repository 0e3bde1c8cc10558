/*
 * Drives a session keeper for tests in three ways: raw frames over its Unix socket, the attach
 * client on pipes, and programs in the panes of a private tmux server. Socket and pipe bytes come
 * in through readSome; FrameClient::next cuts the socket's bytes into frames, and the other
 * reading methods loop over next. A frame taken by one of them is gone for the rest, except that
 * "D" payloads stay in output_. Waiting loops fix one steady-clock deadline on entry and hand on
 * only the time that remains.
 */
#include "session_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/program_run.h"

extern char** environ;

namespace vesk::test {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative time as "wait for ever": a deadline 5 ms past gives 0,
// not -5.
long remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : left;
}

// Reads what is ready within the time into buffer; false at end of stream.
bool readSome(int fd, std::string& buffer, Clock::time_point deadline, bool* timedOut) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    // The time left is worked out again on each retry, so signals can't stretch the wait.
    r = poll(&p, 1, static_cast<int>(remainingMs(deadline)));
  } while (r < 0 && errno == EINTR);
  // A poll error counts as a time-out too; true here only means that the stream hasn't been seen
  // to end.
  if (r <= 0) {
    *timedOut = true;
    return true;
  }
  char chunk[65536];
  ssize_t n = read(fd, chunk, sizeof chunk);
  // An interrupted read adds nothing but still answers true, so the caller's loop tries again;
  // other errors count as the end.
  if (n <= 0) return n < 0 && errno == EINTR;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// A negative in or out leaves that stream as inherited. The first word must be a path, since
// posix_spawn doesn't search PATH.
pid_t spawn(const std::vector<std::string>& args, int in, int out) {
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 don't carry close-on-exec, so 0 and 1 survive the exec while the pipe
  // ends made with O_CLOEXEC close.
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An ignored SIGPIPE would be inherited through the exec, so the child is given the default
  // action back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used, not errno.
  if (rc != 0) throw std::runtime_error("posix_spawn " + args[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool processExists(long id) {
  // Zero and negative ids mean process groups to kill, so they are refused first. Signal 0 only
  // probes, and a failure other than ESRCH still means that the process is there.
  if (id <= 0 || (kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH)) return false;
  // One that ended and waits to be reaped runs no more, whoever its parent
  // is now (a test runner that takes in orphans may reap late or never).
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold ")", so the last one counts: in "42 (a) b) S 1" the
  // state letter S stands two places after it. If no text could be read, kill's answer stands.
  const std::size_t name = text.rfind(')');
  return name == std::string::npos || name + 2 >= text.size() || (text[name + 2] != 'Z' && text[name + 2] != 'X');
}

// ---------------------------------------------------------------------------

FrameClient::FrameClient(const std::filesystem::path& socket, std::chrono::milliseconds patience) {
  auto deadline = Clock::now() + patience;
  for (;;) {
    // Each try takes a new socket, as POSIX leaves a socket's state unspecified after a failed
    // connect. fd_ is set only on success, so running out of patience leaves connected() false.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      fd_ = fd;
      return;
    }
    close(fd);
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(20ms);
  }
}

FrameClient::~FrameClient() {
  if (fd_ >= 0) close(fd_);
}

// Client frames are a type byte, a two-byte length with the high byte first, then the payload: 300
// bytes give 1 and 44. The length can express at most 65535.
void FrameClient::send(char type, const std::string& payload) {
  std::string frame;
  frame += type;
  frame += static_cast<char>(payload.size() >> 8);
  frame += static_cast<char>(payload.size() & 0xff);
  frame += payload;
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a plain send would raise SIGPIPE and
    // could end the test program.
    ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void FrameClient::sendSize(unsigned rows, unsigned columns) {
  std::string payload{static_cast<char>(rows >> 8), static_cast<char>(rows & 0xff), static_cast<char>(columns >> 8),
                      static_cast<char>(columns & 0xff)};
  send('W', payload);
}

std::optional<Frame> FrameClient::next(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Server frames have a four-byte length, unlike those sent, so the header is five bytes.
    // Reading through unsigned char keeps bytes above 127 from turning negative; 0, 1, 0, 0 gives
    // 65536.
    if (buffer_.size() >= 5) {
      auto b = reinterpret_cast<const unsigned char*>(buffer_.data());
      std::size_t length = static_cast<std::size_t>(b[1]) << 24 | static_cast<std::size_t>(b[2]) << 16 |
                           static_cast<std::size_t>(b[3]) << 8 | b[4];
      if (buffer_.size() >= 5 + length) {
        Frame frame{buffer_[0], buffer_.substr(5, length)};
        buffer_.erase(0, 5 + length);
        if (frame.type == 'D') output_ += frame.payload;
        return frame;
      }
    }
    // Tested only after the buffer, so whole frames that came before the end are still handed out.
    if (ended_ || fd_ < 0) return std::nullopt;
    bool timedOut = false;
    if (!readSome(fd_, buffer_, deadline, &timedOut)) ended_ = true;
    // A partly received frame stays in buffer_, and a later call carries on with it.
    if (timedOut) return std::nullopt;
  }
}

// If "R" doesn't come in time, the frames so far are returned, so callers must check the last
// one's type.
std::vector<Frame> FrameClient::attach(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::vector<Frame> frames;
  while (auto frame = next(std::chrono::milliseconds(remainingMs(deadline)))) {
    frames.push_back(*frame);
    if (frame->type == 'R') break;
  }
  return frames;
}

std::string FrameClient::readUntil(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Searches everything gathered on this connection, so text seen earlier answers at once without
  // reading. Other frames met on the way are dropped, "X" included.
  while (output_.find(text) == std::string::npos) {
    if (!next(std::chrono::milliseconds(remainingMs(deadline)))) break;
  }
  return output_;
}

std::optional<int> FrameClient::exitStatus(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (auto frame = next(std::chrono::milliseconds(remainingMs(deadline)))) {
    // The cast keeps statuses above 127 positive: 128 + 9 is 137, which a signed char would give
    // as -119.
    if (frame->type == 'X') return frame->payload.empty() ? 0 : static_cast<unsigned char>(frame->payload[0]);
  }
  return std::nullopt;
}

bool FrameClient::closedWithin(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (next(std::chrono::milliseconds(remainingMs(deadline)))) {
  }
  // Running out of time also stops the loop, but only a stream that ended sets ended_.
  return ended_;
}

std::string outputOf(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    if (f.type == 'D') out += f.payload;
  }
  return out;
}

// ---------------------------------------------------------------------------

int SessionPlace::start(const std::vector<std::string>& program, const std::vector<std::string>& options) const {
  std::vector<std::string> args{"attach", socket.string()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.insert(args.end(), program.begin(), program.end());
  ProgramOptions run;
  run.timeout = 10000ms;
  return runProgram(builtProgram("vesk-session"), args, run).exitCode;
}

long SessionPlace::serverId() const { return std::atol(readFile(file(".server")).c_str()); }
long SessionPlace::programId() const { return std::atol(readFile(file(".pid")).c_str()); }

SessionPlace::~SessionPlace() {
  // Read before the kill request, because a keeper that ends removes its ".server" file.
  long server = serverId();
  if (std::filesystem::exists(socket)) {
    ProgramOptions options;
    options.timeout = 5000ms;
    runProgram(builtProgram("vesk-session"), {"kill", socket.string()}, options);
  }
  // Catches a keeper that outlived the request, or got none because its socket was gone.
  if (server > 0 && processExists(server)) kill(static_cast<pid_t>(server), SIGKILL);
}

// ---------------------------------------------------------------------------

AttachProcess::AttachProcess(const std::vector<std::string>& args, const std::filesystem::path& program) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // input open and never see it end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  std::vector<std::string> words{program.empty() ? builtProgram("vesk-session").string() : program.string()};
  words.insert(words.end(), args.begin(), args.end());
  pid_ = spawn(words, in[0], out[1]);
  // The child's ends must be closed here: while this process held out[1], reading the output would
  // never reach its end.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

AttachProcess::~AttachProcess() {
  closeInput();
  // Once status_ is set the child has been reaped and its id may belong to another process, so it
  // must not be signalled.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

void AttachProcess::type(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void AttachProcess::closeInput() {
  if (in_ >= 0) close(in_);
  // Cleared so that a second call, or the destructor, can't close a descriptor number that has
  // since been reused.
  in_ = -1;
}

std::string AttachProcess::readUntil(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (output_.find(text) == std::string::npos && out_ >= 0) {
    bool timedOut = false;
    if (!readSome(out_, output_, deadline, &timedOut)) {
      close(out_);
      out_ = -1;
    }
    if (timedOut) break;
  }
  return output_;
}

std::optional<int> AttachProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Output is drained while waiting, or a child blocked on a full pipe would never exit. Each
    // read lasts at most about 10 ms so that waitpid is asked again soon; what is read stays in
    // output_ for readUntil.
    if (out_ >= 0) {
      bool timedOut = false;
      if (!readSome(out_, output_, std::min(deadline, Clock::now() + 10ms), &timedOut)) {
        close(out_);
        out_ = -1;
      }
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
}

// ---------------------------------------------------------------------------

Tmux::Tmux() : socket_((dir_ / "tmux").string()) {}

Tmux::~Tmux() { run({"kill-server"}); }

std::string Tmux::run(const std::vector<std::string>& words, int* exitCode) {
  // An own socket and an empty configuration keep the user's tmux server and settings out of the
  // tests.
  std::vector<std::string> args{"-S", socket_, "-f", "/dev/null"};
  args.insert(args.end(), words.begin(), words.end());
  ProgramOptions options;
  options.env["TMUX"] = std::nullopt;
  options.env["TERM"] = "xterm-256color";
  options.timeout = 10000ms;
  auto result = runProgram("/usr/bin/tmux", args, options);
  if (exitCode) *exitCode = result.exitCode;
  return result.out;
}

void Tmux::open(const std::string& name, const std::vector<std::string>& argv, int columns, int rows) {
  std::vector<std::string> words{"new-session", "-d", "-s", name, "-x", std::to_string(columns), "-y",
                                 std::to_string(rows)};
  words.insert(words.end(), argv.begin(), argv.end());
  run(words);
  // Keeps the pane after its program ends, so that screen can still read the last output.
  run({"set-option", "-t", name, "remain-on-exit", "on"});
}

void Tmux::keys(const std::string& name, const std::vector<std::string>& keys) {
  std::vector<std::string> words{"send-keys", "-t", name};
  words.insert(words.end(), keys.begin(), keys.end());
  run(words);
}

// With -l the text is typed as it is; keys, without it, lets tmux look up names such as Enter.
void Tmux::literal(const std::string& name, const std::string& text) { run({"send-keys", "-t", name, "-l", text}); }

std::string Tmux::screen(const std::string& name) { return run({"capture-pane", "-p", "-t", name}); }

bool Tmux::waitForScreen(const std::string& name, const std::string& text, std::chrono::milliseconds timeout) {
  // Only the visible pane is captured, afresh on each try, so text that has scrolled off isn't
  // found.
  return waitUntil([&] { return screen(name).find(text) != std::string::npos; }, timeout);
}

}  // namespace vesk::test
