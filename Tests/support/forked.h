// Running part of a test in a forked child process: for process-wide state
// (the instance lock), other users and other mount namespaces. The child
// ends with _exit and the body's answer.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <chrono>
#include <functional>
#include <optional>

namespace vesk::test {

// Starts the body in a child; answers its pid (the caller waits with `joined`).
inline pid_t forked(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// Waits for a forked child; its exit code, or -1 when it did not exit.
inline int joined(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline int inChild(const std::function<int()>& body) { return joined(forked(body)); }

// Waits up to `limit` for a process, ours or not, to end, woken by the end
// itself: true once it has ended.
inline bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (watch < 0) return errno == ESRCH;
  pollfd ended{watch, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(watch);
  return ready > 0;
}

// Waits up to `limit` for a forked child: its exit code (-1 when it did not
// exit), or nothing when it was still running, and then it is killed.
inline std::optional<int> joinedWithin(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (!endsWithin(pid, limit)) {
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Drops to the unprivileged user nobody when running as root; false when that fails.
inline bool becomeNobody() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

}  // namespace vesk::test
