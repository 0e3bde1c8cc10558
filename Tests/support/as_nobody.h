// Running a piece of a test as the unprivileged user nobody, for the cases
// where root's power to write anywhere would hide the behaviour under test.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vesk::test {

// Runs `body` in a child as the unprivileged user nobody; its exit code is the answer.
inline int asNobody(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace vesk::test
