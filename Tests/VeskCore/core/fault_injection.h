// Running a piece of a test in a forked child whose system calls can be made to
// fail or to kill it (a seccomp filter), or that runs as an unprivileged user:
// full disks, crashes at a chosen call and read-only folders, for real.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vesk::test {

struct SyscallFault {
  long syscall = -1;     // SYS_... number
  int error = 0;         // errno to answer; 0 kills the process at that call
  int minimumFd = -1;    // when >= 0, only calls whose first argument is at least this
};

struct ChildOptions {
  std::vector<SyscallFault> faults;
  bool unprivileged = false;  // as root, run as nobody (uid and gid 65534)
};

inline ChildOptions unprivilegedChild() {
  ChildOptions options;
  options.unprivileged = true;
  return options;
}

inline ChildOptions faultyChild(std::vector<SyscallFault> faults) {
  ChildOptions options;
  options.faults = std::move(faults);
  return options;
}

struct ChildOutcome {
  bool exited = false;
  int exitCode = -1;
  int signal = 0;
  std::string message;  // what the child passed to report()
};

// Whether faults can be injected on this machine (seccomp filters on a known architecture).
bool faultInjectionAvailable();

// Runs body in a forked child; body answers the exit code and may call report(text).
ChildOutcome runInChild(const std::function<int(const std::function<void(const std::string&)>& report)>& body,
                        const ChildOptions& options = {});

// The syscall numbers of the rename family on this machine.
std::vector<long> renameSyscalls();

}  // namespace vesk::test
