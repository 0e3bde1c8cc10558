/*
 * Runs the jobs that execute git and that read, copy or check files on the server. run_git turns
 * its options into a gitguard::Request and hands gitguard::run a ServerRunner, which forks git,
 * collects its output and records how it ended. The collected output then goes to descriptor 1 and
 * the verdict, as a "vesk-git: " line, to descriptor 2. The other jobs stand alone, but share the
 * exit code 64 for wrong arguments. Results go straight to the descriptors through write_all, so
 * nothing needs flushing before a job returns.
 */
#include "vesk-remote/git_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vesk-remote/git_guard.h"
#include "vesk-remote/io.h"

extern char** environ;

namespace vesk::remote {

namespace {

using gitguard::Bytes;

// How long a run waits, after git ended, for a process git left behind that
// still holds the output open.
constexpr long long kDrainAfterExitMs = 1000;

long long monotonic_ms() { return static_cast<long long>(monotonic_seconds() * 1000); }

// The git program on this server's PATH (or the usual folders without one).
bool find_git(Bytes& path) {
  const char* search = std::getenv("PATH");
  if (search == nullptr || search[0] == '\0') search = "/usr/bin:/bin:/usr/local/bin";
  // Walks the colon-separated entries in order, and the first usable git wins. For "/usr/bin:/bin"
  // the first length is 8 and the path tried is "/usr/bin/git".
  for (const char* start = search;;) {
    const char* colon = std::strchr(start, ':');
    const std::size_t length = colon != nullptr ? static_cast<std::size_t>(colon - start) : std::strlen(start);
    // Empty and relative entries are skipped. The child changes to the repository's folder before
    // execve, so a relative path would be looked up there instead of where it was found.
    if (length > 0 && start[0] == '/') {
      path.clear();
      path.append(start, length);
      path.append("/git");
      struct stat st {};
      // The regular-file test is needed because a folder named git would pass access with X_OK
      // too.
      if (stat(path.text(), &st) == 0 && S_ISREG(st.st_mode) && access(path.text(), X_OK) == 0) return true;
    }
    if (colon == nullptr) return false;
    start = colon + 1;
  }
}

// Children of this job: git in a process group of its own, its output
// through one pipe, killed with its group at a limit.
class ServerRunner final : public gitguard::Runner {
 public:
  // Keeps the pointer without copying, so the path's buffer must outlive the runner.
  explicit ServerRunner(const char* git) : git_(git) {}

  // Returns false only when a pipe or the fork fails. A child that cannot set up its descriptors,
  // enter the folder or execute git counts as a run that ended with status 127.
  bool run(const gitguard::Child& child, Bytes& output, gitguard::Ended& ended) override {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return false;
    // The originals close at execve, while the copies dup2 makes on 0, 1 and 2 do not carry the
    // flag and stay open. Git thus holds no stray pipe end that would delay the end of its output.
    fcntl(pipe_ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(pipe_ends[1], F_SETFD, FD_CLOEXEC);
    // Git's errors on a pipe of their own, when the caller keeps them apart.
    int error_ends[2] = {-1, -1};
    // Errors have three destinations: the output pipe with includeErrors, a second pipe when the
    // caller gave a buffer, else /dev/null.
    const bool keepErrors = !child.includeErrors && child.errors != nullptr;
    if (keepErrors && pipe(error_ends) != 0) {
      close(pipe_ends[0]);
      close(pipe_ends[1]);
      return false;
    }
    for (int end : error_ends) {
      if (end >= 0) fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    const auto closeAll = [&] {
      for (int end : {pipe_ends[0], pipe_ends[1], error_ends[0], error_ends[1]}) {
        if (end >= 0) close(end);
      }
    };
    const pid_t pid = fork();
    if (pid < 0) {
      closeAll();
      return false;
    }
    if (pid == 0) {
      // Both parent and child call setpgid, so the group exists before the parent's first
      // kill(-pid), whichever of them runs first.
      setpgid(0, 0);
      // run_git ignores SIGPIPE, and an ignored signal stays ignored across execve, so git gets
      // the default action back here.
      signal(SIGPIPE, SIG_DFL);
      int null = open("/dev/null", O_RDWR);
      const int errors_to = child.includeErrors ? pipe_ends[1] : keepErrors ? error_ends[1] : null;
      if (null < 0 || dup2(null, 0) < 0 || dup2(pipe_ends[1], 1) < 0 || dup2(errors_to, 2) < 0 ||
          chdir(child.directory) != 0) {
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which must
        // not run or be flushed twice.
        _exit(127);
      }
      execve(git_, const_cast<char* const*>(child.argv), const_cast<char* const*>(child.envp));
      _exit(127);
    }
    setpgid(pid, pid);
    // The parent has to drop its own write ends, or read would never report the end of the output.
    close(pipe_ends[1]);
    int errorFd = error_ends[0];
    if (error_ends[1] >= 0) close(error_ends[1]);
    const int fd = pipe_ends[0];
    // The first bytes of git's errors are kept, the rest read and dropped.
    const auto readErrors = [&] {
      char piece[4096];
      const ssize_t n = read(errorFd, piece, sizeof piece);
      if (n < 0 && errno == EINTR) return;
      // At the end or on an error the descriptor becomes -1, which poll ignores and which ends the
      // later loop over the errors.
      if (n <= 0) {
        close(errorFd);
        errorFd = -1;
        return;
      }
      // Comparing before subtracting keeps the unsigned difference from wrapping. With 100 bytes
      // of room left, a read of 4096 adds 100 and drops 3996; reading on keeps git from blocking
      // on a full pipe.
      const std::size_t room = child.errors->size() < gitguard::mostMessageBytes
                                   ? gitguard::mostMessageBytes - child.errors->size()
                                   : 0;
      child.errors->append(piece, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room);
    };

    const long long deadline = monotonic_ms() + child.timeoutMs;
    long long records = 0;
    bool stopped = false;  // killed at a limit
    bool reaped = false;
    int status = 0;
    // LLONG_MAX means git has not been seen to end yet. Once it is reaped, this becomes the moment
    // to stop waiting for other holders of the pipe.
    long long drainUntil = LLONG_MAX;
    while (true) {
      const long long now = monotonic_ms();
      if (now >= deadline) {
        // The group kill reaches the processes git started as well; the second kill reaches git
        // itself even if the group could not be set up.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        ended.timedOut = true;
        stopped = true;
        break;
      }
      if (now >= drainUntil) break;
      long long wait = deadline - now;
      // Waiting at most 100 ms at a time lets the quiet branch below notice that git has exited
      // although the pipe is still open.
      if (wait > 100) wait = 100;
      pollfd readable[2] = {{fd, POLLIN, 0}, {errorFd, POLLIN, 0}};
      const int ready = poll(readable, 2, static_cast<int>(wait));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) {
        // git may have ended while something it started holds the pipe.
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid) {
          reaped = true;
          drainUntil = monotonic_ms() + kDrainAfterExitMs;
        }
        continue;
      }
      if (errorFd >= 0 && readable[1].revents != 0) readErrors();
      // Only the error pipe had something, so reading the output now could block.
      if (readable[0].revents == 0) continue;
      char* room = output.reserve(65536);
      if (room == nullptr) break;
      const ssize_t n = read(fd, room, 65536);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the last holder of the write end has closed it, the usual way out of the
      // loop.
      if (n <= 0) break;
      output.commit(static_cast<std::size_t>(n));
      // A record is counted by its ending NUL, and a negative limit means none. With a limit of 2,
      // reading "a", NUL, "b", NUL, "c" stops the run, and the unfinished "c" remains in the
      // output.
      if (child.records >= 0) {
        for (ssize_t i = 0; i < n; ++i) records += room[i] == '\0';
        if (records >= child.records) {
          kill(-pid, SIGKILL);
          kill(pid, SIGKILL);
          ended.limited = true;
          stopped = true;
          break;
        }
      }
      // Exactly the limit is still allowed: with 1000, the run goes on at 1000 bytes and stops at
      // 1001. The surplus is not cut off here, so the size shows that the limit was passed.
      if (child.outputLimit >= 0 && static_cast<long long>(output.size()) > child.outputLimit) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        stopped = true;
        break;
      }
    }
    close(fd);
    // What git wrote to its errors before its output ended, within the drain.
    const long long errorsUntil = monotonic_ms() + kDrainAfterExitMs;
    while (errorFd >= 0) {
      const long long left = errorsUntil - monotonic_ms();
      pollfd readable{errorFd, POLLIN, 0};
      // The errors get one time budget for the whole loop, so a leftover process that keeps the
      // pipe open cannot hold the job here by staying silent.
      if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) == 0) break;
      readErrors();
    }
    if (errorFd >= 0) close(errorFd);
    if (!reaped) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // The record limit comes first because the kill above would otherwise show up as death by a
    // signal. For other signal deaths the status is 128, and killed is set only if this runner did
    // not stop git itself.
    if (ended.limited) {
      ended.status = 0;
    } else if (WIFEXITED(status)) {
      ended.status = WEXITSTATUS(status);
    } else {
      ended.status = 128;
      ended.killed = !stopped;
    }
    return true;
  }

 private:
  const char* git_;
};

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

void say(const char* text) { write_all(2, text, std::strlen(text)); }

// Two lower-case digits per byte, high half first: "/" (0x2f) becomes "2f". The unsigned cast
// keeps bytes above 127 from giving a negative index.
void appendHex(Bytes& line, const Bytes& bytes) {
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes.data()[i]);
    line.push(kHex[byte >> 4]);
    line.push(kHex[byte & 15]);
  }
}

}  // namespace

// Parses options up to "--", runs git through the guard, then writes the output followed by the
// verdict. The verdicts are tested in a fixed order: refused, timed out, killed, then limited or
// failed.
int run_git(int argc, char** argv) {
  gitguard::Request request;
  gitguard::Words extra;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    const char* option = argv[at];
    if (starts_with(option, "--timeout-ms=")) {
      // The number starts after the 13 characters of the prefix. whole_number answers -1 for
      // anything but plain digits, which becomes exit 64.
      request.timeoutMs = whole_number(option + 13);
      if (request.timeoutMs < 0) return 64;
    } else if (std::strcmp(option, "--errors") == 0) {
      request.includeErrors = true;
    } else if (std::strcmp(option, "--persons") == 0) {
      request.programFree = false;
    } else if (std::strcmp(option, "--changing") == 0) {
      request.asking = false;
    } else if (starts_with(option, "--records=")) {
      request.records = whole_number(option + 10);
      if (request.records < 0) return 64;
    } else if (starts_with(option, "--output-limit=")) {
      request.outputLimit = whole_number(option + 15);
      if (request.outputLimit < 0) return 64;
    } else if (starts_with(option, "--env=") && std::strchr(option + 6, '=') != nullptr && option[6] != '=') {
      extra.add(option + 6);
    } else {
      return 64;
    }
  }
  // Here at is the index of "--", or argc without one, which this test also turns away. For "git
  // -- /srv/r status" at is 1 and argc 4, so the folder is argv[2] and one argument remains.
  if (at + 1 >= argc || argv[at + 1][0] != '/') return 64;
  request.folder = argv[at + 1];
  request.arguments = argv + at + 2;
  request.argumentCount = static_cast<std::size_t>(argc - at - 2);
  request.environment = environ;
  // The request only points at the extra words, so they must live until gitguard::run returns.
  request.extra = extra.array();
  request.extraCount = extra.count();
  if (extra.failed()) return 71;
  // A reader that went away ends the job with an error rather than a signal.
  signal(SIGPIPE, SIG_IGN);

  Bytes git;
  if (!find_git(git)) {
    say("vesk-git: not-started\n");
    return 127;
  }
  ServerRunner runner(git.text());
  Bytes output;
  gitguard::Answer answer;
  if (!gitguard::run(request, runner, output, answer)) {
    say("vesk-git: not-started\n");
    return 127;
  }
  // The output is written before any verdict, so a caller also gets what was collected before a
  // refusal or a timeout.
  if (write_all(1, output.data(), output.size()) != 0) return 1;
  if (answer.refusal != gitguard::Refusal::none) {
    Bytes line;
    line.append("vesk-git: refused ");
    line.append(gitguard::refusalWord(answer.refusal));
    line.push(' ');
    appendHex(line, answer.refusedPath);
    line.push('\n');
    write_all(2, line.data(), line.size());
    return 128;
  }
  if (answer.ended.timedOut) {
    say("vesk-git: timed-out\n");
    return 128;
  }
  if (answer.ended.killed) {
    say("vesk-git: killed\n");
    return 128;
  }
  if (answer.ended.limited) say("vesk-git: limited\n");
  // Git's own line travels in hexadecimal, whatever bytes it holds.
  if (answer.noRepository || (answer.ended.status != 0 && !answer.ended.limited)) {
    Bytes line;
    line.append(answer.noRepository ? "vesk-git: no-repository " : "vesk-git: failed ");
    appendHex(line, answer.fatal);
    line.push('\n');
    write_all(2, line.data(), line.size());
  }
  return answer.ended.status & 0xff;
}

int run_read_beneath(int argc, char** argv) {
  if (argc != 4 || argv[1][0] != '/') return 64;
  const long long most = whole_number(argv[3]);
  if (most < 0 || most > (1LL << 30)) return 64;
  signal(SIGPIPE, SIG_IGN);
  Bytes link;
  // Nothing is written until this has settled what the entry is, so a failed open leaves standard
  // output empty.
  gitguard::Beneath found = gitguard::openBeneath(argv[1], argv[2], link, static_cast<std::size_t>(most));
  if (found.isLink) {
    if (write_all(1, "l", 1) != 0 || write_all(1, link.data(), link.size()) != 0) return 1;
    return 0;
  }
  if (found.fd < 0) return 1;
  if (write_all(1, "f", 1) != 0) {
    close(found.fd);
    return 1;
  }
  const bool sent = send_start(found.fd, most);
  close(found.fd);
  return sent ? 0 : 1;
}

int run_read_file(int argc, char** argv) {
  if (argc != 3 || argv[1][0] != '/') return 64;
  const long long most = whole_number(argv[2]);
  if (most < 0 || most > (1LL << 30)) return 64;
  signal(SIGPIPE, SIG_IGN);
  struct stat st {};
  if (lstat(argv[1], &st) != 0) return 1;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(argv[1], target, sizeof target);
    if (n < 0) return 1;
    // The smaller of the two lengths: a target of 12 bytes with a limit of 5 is sent as its first
    // 5.
    const std::size_t shown = static_cast<std::size_t>(n) < static_cast<std::size_t>(most) ? static_cast<std::size_t>(n)
                                                                                           : static_cast<std::size_t>(most);
    return write_all(1, "l", 1) == 0 && write_all(1, target, shown) == 0 ? 0 : 1;
  }
  struct stat opened {};
  const int fd = gitguard::openRegular(AT_FDCWD, argv[1], false, opened);
  if (fd < 0) return 1;
  const bool sent = write_all(1, "f", 1) == 0 && send_start(fd, most);
  close(fd);
  return sent ? 0 : 1;
}

int run_copy_file(int argc, char** argv) {
  if (argc != 3 || argv[1][0] != '/' || argv[2][0] != '/') return 64;
  struct stat st {};
  const int source = gitguard::openRegular(AT_FDCWD, argv[1], true, st);
  if (source < 0) return 1;
  // Written beside the target under one name of its own, then put in place:
  // a copy cut short never stands at the target's name.
  Bytes beside;
  beside.append(argv[2]);
  beside.append(".copying");
  // O_TRUNC reuses what an interrupted copy left behind, and O_NOFOLLOW makes the open fail if a
  // link stands at that name. A new file is readable by its owner only.
  const int copy = open(beside.text(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool done = copy >= 0 && !beside.failed();
  char buffer[65536];
  while (done) {
    const ssize_t n = read(source, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) done = false;
    // Both the end and an error leave the loop, but only the error has cleared done.
    if (n <= 0) break;
    done = write_all(copy, buffer, static_cast<std::size_t>(n)) == 0;
  }
  close(source);
  if (copy >= 0) {
    // The times are set after the last write, since each write would move the modification time
    // again.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    done = done && futimens(copy, times) == 0;
    // close comes first in the condition so that it runs even after a failure, and its own result
    // counts because some file systems report a write error only then.
    done = close(copy) == 0 && done;
  }
  // Both names are in the same folder, so rename replaces the target in one step.
  if (done && rename(beside.text(), argv[2]) == 0) return 0;
  if (copy >= 0) unlink(beside.text());
  return 1;
}

int run_git_paths(int argc, char**) {
  if (argc != 1) return 64;
  // As much as an index listing the guard reads.
  constexpr std::size_t kMostBytes = std::size_t{256} << 20;
  Bytes input;
  while (true) {
    char* room = input.reserve(65536);
    if (room == nullptr) return 1;
    const ssize_t n = read(0, room, 65536);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    input.commit(static_cast<std::size_t>(n));
    // The limit is 268435456 bytes, tested after each piece, so the buffer exceeds it by at most
    // one read.
    if (input.size() > kMostBytes) return 1;
  }
  const char* at = input.data();
  const char* end = at + input.size();
  while (at < end) {
    // A last path without its NUL is judged too, and empty pieces are skipped: "a", NUL, NUL, "b"
    // checks "a" and "b". Empty input exits 0.
    const char* nul = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
    const char* stop = nul != nullptr ? nul : end;
    if (stop > at && !gitguard::isGitPath(at, static_cast<std::size_t>(stop - at))) return 1;
    at = nul != nullptr ? nul + 1 : end;
  }
  return 0;
}

}  // namespace vesk::remote
