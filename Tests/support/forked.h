// Running part of a test in a forked child process: for process-wide state
// (the instance lock), other users and other mount namespaces. The child
// ends with _exit and the body's answer.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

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

// Drops to the unprivileged user nobody when running as root; false when that fails.
inline bool becomeNobody() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

}  // namespace vesk::test
