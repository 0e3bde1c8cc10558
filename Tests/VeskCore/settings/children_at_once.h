// Two or more processes doing one thing at the same moment, for the tests of
// files that several processes write.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace vesk::test {

// Runs `body` in each of `count` forked children, all let go at once;
// answers their exit codes (-1 for a child that could not start or ended by a signal).
inline std::vector<int> inChildrenAtOnce(int count, const std::function<int(int)>& body) {
  int start[2];
  if (::pipe2(start, O_CLOEXEC) != 0) return {};
  std::vector<pid_t> children;
  for (int c = 0; c < count; ++c) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      char go = 0;
      (void)::read(start[0], &go, 1);
      ::_exit(body(c));
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  std::vector<int> codes;
  for (pid_t child : children) {
    int status = 0;
    bool ended = child > 0 && ::waitpid(child, &status, 0) == child;
    codes.push_back(ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

}  // namespace vesk::test
