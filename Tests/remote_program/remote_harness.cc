/*
 * Starts a program as a child with pipes on its standard streams, then lets a test feed it,
 * collect its output against deadlines, hold it at a chosen system call and gather its exit code.
 * Output reaches out_ and err_ through pump(), which waitFor() and wait() call in a loop; there is
 * no reader thread, so nothing is collected between those calls. A set exitCode_ means the child
 * is already reaped, whichever method saw it end. SmallDisk keeps a second process alive to hold a
 * mount namespace, which spawn() hands to Running. FakeRelaySocket answers connections on its own
 * thread and shares requests_ under a mutex.
 */
#include "remote_harness.h"

#include "support/failing_calls.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vesk::test {

Running::Running(const std::filesystem::path& program, const std::vector<std::string>& args, SpawnOptions options) {
  std::vector<std::string> argStrings{options.argv0.empty() ? program.string() : options.argv0};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argStrings, so that vector must not grow or change after this loop; envp
  // below depends on envStrings in the same way.
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  // A variable given in the options takes the place of the test's own.
  auto given = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& extra : options.env) {
      if (std::string_view(extra).substr(0, extra.find('=')) == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!given(*e)) envStrings.emplace_back(*e);
  }
  for (const auto& extra : options.env) envStrings.push_back(extra);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // A program that exits before reading its input must not kill the test with SIGPIPE.
  static const bool ignoringSigpipe = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignoringSigpipe;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe2");
  // Built before fork, so that the child needs no allocation for them; another thread could hold
  // the heap's lock at the moment of the fork.
  std::string path = program.string();
  std::string directory = options.directory.string();
  std::vector<sock_filter> filter = failingCallsFilter(options.failingCalls, options.failingFlags);
  traced_ = options.traced;
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // A process group of its own lets the destructor's kill(-pid_) reach processes the program
    // started as well.
    setpgid(0, 0);
    // An ignored signal stays ignored across exec, so the default is put back for the program.
    signal(SIGPIPE, SIG_DFL);
    // The pipe ends are close-on-exec, but the copies dup2 makes at 0, 1 and 2 are not, so the
    // program keeps just those.
    dup2(options.stdinFd >= 0 ? options.stdinFd : in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Joining a mount namespace resets the working directory and needs privilege, so it comes
    // before both chdir and the change of user.
    if (options.mountNamespace >= 0 && setns(options.mountNamespace, CLONE_NEWNS) != 0) _exit(126);
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    if (options.user) {
      gid_t group = *options.user;
      // The user id goes last: once it is dropped, the process may no longer change its groups.
      if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(*options.user) != 0) _exit(126);
    }
    if (options.fileSizeLimit) {
      signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec: writes fail with EFBIG instead
      rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    // Set after the steps above so that a failing call can't upset them. The exit codes tell where
    // a start failed: 126 setup, 125 filter, 124 tracing, 127 exec.
    if (!installFailingCalls(filter)) _exit(125);
    if (options.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(124);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, or reading out[0] and err[0] would never
  // reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  if (options.stdinFd >= 0) closeInput();
  if (traced_) {
    // Stopped at the exec: from here on each system call stops it twice.
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The child ended before the exec stop, for example with 126 from a failed chdir. A death by
    // signal counts as 128 plus its number, so SIGKILL (9) gives 137.
    if (!WIFSTOPPED(status)) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      traced_ = false;
      return;
    }
    // TRACESYSGOOD adds 0x80 to the signal of a system call stop, which tells it from a real
    // SIGTRAP; EXITKILL ends the program if the test process dies.
    ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  }
}

bool Running::holdAtCall(int call) {
  if (!traced_) return false;
  int deliver = 0;
  // calls_ carries over between holds, so `call` counts from the exec and not from the last hold.
  // A number already passed stops at the next entry.
  while (calls_ < call || !entering_) {
    // The first round passes 0, which swallows the SIGTRAP of the exec stop.
    if (ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0) return false;
    deliver = 0;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      traced_ = false;
      return false;
    }
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      // Stops come in pairs, entry then exit, and only entries are counted: the third such stop is
      // the entry of call 2.
      entering_ = !entering_;
      if (entering_) ++calls_;
    } else {
      // A signal stopped the program, not a call; it is handed over when the program is next
      // resumed, or it would be lost.
      deliver = WSTOPSIG(status);
    }
  }
  return true;
}

void Running::release() {
  if (!traced_) return;
  ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  traced_ = false;
}

SmallDisk::SmallDisk(std::size_t bytes) {
  char templ[] = "/tmp/vesk-small-disk-XXXXXX";
  // Each early return leaves namespace_ at -1, so ready() answers false.
  if (mkdtemp(templ) == nullptr) return;
  inside_ = templ;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  int ready[2], hold[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(hold, O_CLOEXEC) != 0) return;
  holder_ = fork();
  if (holder_ == 0) {
    close(ready[0]);
    close(hold[1]);
    char ok = 0;
    // Mounts are made private first, so that the tmpfs doesn't spread back to the machine's own
    // namespace.
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", templ, "tmpfs", 0, options.c_str()) == 0) {
      ok = 1;
    }
    (void)!write(ready[1], &ok, 1);
    char byte;
    // Blocks until the write end closes, in the destructor or when the test process dies; until
    // then this process keeps the namespace and /proc/PID/root alive.
    while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  // Closed before the read below, so that a holder that dies without answering gives end of file
  // instead of a hang.
  close(ready[1]);
  close(hold[0]);
  hold_ = hold[1];
  char ok = 0;
  ssize_t n;
  do {
    n = read(ready[0], &ok, 1);
  } while (n < 0 && errno == EINTR);
  close(ready[0]);
  if (holder_ > 0 && n == 1 && ok == 1) {
    namespace_ = open(("/proc/" + std::to_string(holder_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  }
}

SmallDisk::~SmallDisk() {
  if (namespace_ >= 0) close(namespace_);
  // This ends the holder's read, so it must come before the waitpid.
  if (hold_ >= 0) close(hold_);
  if (holder_ > 0) {
    int status = 0;
    while (waitpid(holder_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!inside_.empty()) rmdir(inside_.c_str());
}

std::filesystem::path SmallDisk::outside(const std::string& name) const {
  // The path goes through the holder's root: with holder 4321, name "x" becomes
  // /proc/4321/root/tmp/vesk-small-disk-.../x. It works as long as the holder lives.
  std::filesystem::path at = "/proc/" + std::to_string(holder_) + "/root" + inside_.string();
  return name.empty() ? at : at / name;
}

SpawnOptions SmallDisk::spawn(SpawnOptions options) const {
  // While ready() is false this passes -1, and the program would run in the test's own namespace.
  options.mountNamespace = namespace_;
  return options;
}

Running::~Running() {
  closeInput();
  // Once reaped, the pid may belong to another process, so nothing is killed when the exit code is
  // known.
  if (!exitCode_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Running::send(std::string_view bytes) {
  while (!bytes.empty() && in_ >= 0) {
    ssize_t n = write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // The program has closed its input (EPIPE, as SIGPIPE is ignored); the rest is dropped without
    // a report.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Running::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Running::pump(int timeoutMs) {
  pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) {
    // With both streams closed there is nothing to poll; sleeping keeps wait() from spinning.
    if (timeoutMs > 0) usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return;
  }
  int r = poll(p, 2, timeoutMs);
  if (r <= 0) return;
  int* fds[2] = {&outFd_, &errFd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // poll skips negative descriptors, and a hang-up also sets revents, so the read below then
    // sees the end of file.
    if (*fds[i] < 0 || p[i].revents == 0) continue;
    char buffer[65536];
    ssize_t n = read(*fds[i], buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*fds[i]);
      *fds[i] = -1;
    }
  }
}

bool Running::waitFor(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // With standard output closed no more can arrive, so this last check decides.
    if (outFd_ < 0) return done(out_);
    pump(static_cast<int>(std::min<long long>(left.count(), 100)));
  }
  return true;
}

std::optional<int> Running::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exitCode_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Reading while waiting keeps a program with much output from blocking on a full pipe and
    // never exiting.
    pump(20);
  }
  while (outFd_ >= 0 || errFd_ >= 0) pump(100);
  return exitCode_;
}

std::vector<Record> parseRecords(std::string_view out) {
  std::vector<Record> records;
  while (true) {
    std::size_t end = out.find('\0');
    // An unfinished last record is left out, so output still being written can be parsed.
    if (end == std::string_view::npos) break;
    std::string_view one = out.substr(0, end);
    out.remove_prefix(end + 1);
    Record record;
    if (!one.empty() && one[0] == '!') {
      record.kind = '!';
      record.path = std::string(one.substr(1));
      records.push_back(record);
      continue;
    }
    std::size_t t1 = one.find('\t');
    std::size_t t2 = one.find('\t', t1 + 1);
    std::size_t t3 = one.find('\t', t2 + 1);
    // The kind must be a single character. In "f\t12\t5\t/t/a" the tabs are at 1, 4 and 6 and the
    // path starts at 7; later tabs belong to the path.
    if (t1 != 1 || t2 == std::string_view::npos || t3 == std::string_view::npos) {
      throw std::runtime_error("malformed record: " + std::string(one));
    }
    record.kind = one[0];
    record.time = std::stoll(std::string(one.substr(t1 + 1, t2 - t1 - 1)));
    record.size = std::stoll(std::string(one.substr(t2 + 1, t3 - t2 - 1)));
    record.path = std::string(one.substr(t3 + 1));
    records.push_back(record);
  }
  return records;
}

bool hasMarker(std::string_view out, std::string_view marker) {
  for (const auto& r : parseRecords(out)) {
    if (r.kind == '!' && r.path == marker) return true;
  }
  return false;
}

bool hasPath(std::string_view out, std::string_view path) {
  for (const auto& r : parseRecords(out)) {
    // A '-' record, which scan writes for a missing root, counts as a match too.
    if (r.kind != '!' && r.path == path) return true;
  }
  return false;
}

void openToOthers(const std::filesystem::path& path) {
  for (auto p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat s;
    // Bits are only added: 0700 becomes 0755, while 1777 keeps its sticky bit.
    if (stat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) chmod(p.c_str(), (s.st_mode & 07777) | 0755);
  }
}

}  // namespace vesk::test

#include <sys/socket.h>
#include <sys/un.h>

namespace vesk::test {

FakeRelaySocket::FakeRelaySocket(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
  // A socket file left at the path would make bind fail.
  unlink(path_.c_str());
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen at " + path_);
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  // Started last, because serve() uses the listener and the wake pipe at once.
  thread_ = std::thread([this] { serve(); });
}

FakeRelaySocket::~FakeRelaySocket() {
  // Wakes the poll in serve(); the descriptors are closed only after the join, when the thread no
  // longer uses them.
  if (write(wake_[1], "x", 1) != 1) {
  }
  thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
  unlink(path_.c_str());
}

std::vector<std::string> FakeRelaySocket::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeRelaySocket::serve() {
  while (true) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buffer[65536];
    // The request keeps whatever came in the same read after the newline, and a client that closes
    // early is recorded with what it sent.
    while (request.find('\n') == std::string::npos) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the answer goes out, so a client that has its answer finds its request in
      // requests(). The script runs outside the lock.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    auto answer = script_(request);
    if (answer) {
      std::string_view rest = *answer;
      while (!rest.empty()) {
        ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    close(fd);
  }
}

}  // namespace vesk::test
