// Runs vesk-remote as a long-lived child for the remote program tests: its
// standard input stays open for the test to write to, its output is read
// with deadlines, and it may run as another user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/failing_calls.h"

namespace vesk::test {

// The unprivileged user that tests drop to (nobody).
constexpr uid_t kNobody = 65534;

struct SpawnOptions {
  std::vector<std::string> env;  // "NAME=value", added to (or replacing in) the test's environment
  std::optional<uid_t> user;     // run as this user (and its group) instead
  int stdinFd = -1;              // given descriptor as standard input instead of a pipe
  std::string argv0;             // empty: the program path
  std::filesystem::path directory;
  // System calls (SYS_... numbers) that fail with the given error number in
  // the program, through a seccomp filter set before it starts.
  std::vector<std::pair<long, int>> failingCalls;
  // The largest file the program may write (RLIMIT_FSIZE; past it writes
  // fail with EFBIG, part-way as on a full disk).
  std::optional<unsigned long> fileSizeLimit;
  // System calls that fail with the error number when their argument number
  // `argument` has all the bits set (open flags, for one).
  using FailingFlags = test::FailingFlags;
  std::vector<FailingFlags> failingFlags;
  // A mount namespace (a descriptor of /proc/PID/ns/mnt) to run in.
  int mountNamespace = -1;
  // Traced: the program stops before its first system call after exec, and
  // holdAtCall() runs it on from call to call.
  bool traced = false;
};

class Running {
 public:
  Running(const std::filesystem::path& program, const std::vector<std::string>& args, SpawnOptions options = {});
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void send(std::string_view bytes);
  void closeInput();
  // Reads output until done(out) holds; false at the limit.
  bool waitFor(const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the exit; the exit code, or nullopt at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

  // Traced runs: runs the program on to the entry of its system call number
  // `call` (counted from 1 after exec) and holds it there; false when it
  // ended first (wait() then answers at once).
  bool holdAtCall(int call);
  // Traced runs: lets the program run on untraced (a signal sent while it
  // was held is then taken as usual).
  void release();

 private:
  void pump(int timeoutMs);
  pid_t pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  std::optional<int> exitCode_;
  bool traced_ = false;
  bool entering_ = false;
  int calls_ = 0;
};

// A small file system of its own (tmpfs) in a mount namespace of its own,
// for tests of a full disk that leave the machine's mounts alone.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ready() const { return namespace_ >= 0; }
  // Where the programs run with spawn() see it.
  const std::filesystem::path& inside() const { return inside_; }
  // The same place as the test reaches it.
  std::filesystem::path outside(const std::string& name = {}) const;
  // Options that run a program in the disk's namespace.
  SpawnOptions spawn(SpawnOptions options = {}) const;

 private:
  pid_t holder_ = -1;
  int hold_ = -1;
  int namespace_ = -1;
  std::filesystem::path inside_;
};

// One record of the program's NUL-ended output: an entry (kind, time, size,
// path) or a marker (kind '!', path holding its word).
struct Record {
  char kind = 0;
  long long time = 0;
  long long size = 0;
  std::string path;
  bool operator==(const Record&) const = default;
};
std::vector<Record> parseRecords(std::string_view out);
// True when the output holds a complete marker record with this word.
bool hasMarker(std::string_view out, std::string_view marker);
// True when the output holds an entry record for path.
bool hasPath(std::string_view out, std::string_view path);

// Makes a folder and its parents reachable by other users (test folders are 0700).
void openToOthers(const std::filesystem::path& path);

}  // namespace vesk::test

namespace vesk::test {

// A unix socket server standing in for the relay's socket: every connection
// is read up to its first newline, recorded, and answered with the bytes the
// script gives (nullopt: closed without an answer).
class FakeRelaySocket {
 public:
  using Script = std::function<std::optional<std::string>(const std::string& request)>;
  FakeRelaySocket(std::string path, Script script);
  ~FakeRelaySocket();
  FakeRelaySocket(const FakeRelaySocket&) = delete;
  FakeRelaySocket& operator=(const FakeRelaySocket&) = delete;
  std::vector<std::string> requests() const;

 private:
  void serve();
  std::string path_;
  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vesk::test
