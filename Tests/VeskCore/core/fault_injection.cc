/*
 * Runs a test body in a forked child and tells the parent how the child ended. The child drops its
 * privileges if asked, then installs a seccomp filter built from the fault list, then runs the
 * body, whose reports travel back over a pipe. The parent drains the pipe until the child's end
 * closes, and only then collects the exit status.
 */
#include "fault_injection.h"

#include "support/failing_calls.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace vesk::test {
namespace {

// Each rule loads the call number afresh, because the fd check of the rule before it leaves
// args[0] in the accumulator. The first rule that matches answers; a call that matches none is
// allowed.
bool installFilter(const std::vector<SyscallFault>& faults) {
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFilterArch, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const auto& fault : faults) {
    std::uint32_t action = fault.error == 0 ? SECCOMP_RET_KILL_PROCESS
                                            : (SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(fault.error) & SECCOMP_RET_DATA));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    bool checksFd = fault.minimumFd >= 0;
    // Skip this rule's remaining statements when the number differs.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(fault.syscall), 0,
                               static_cast<std::uint8_t>(checksFd ? 3 : 1)));
    if (checksFd) {
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
      // With minimumFd 3, write(1, ...) skips the return below and goes on to the next rule, while
      // write(5, ...) reaches it.
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint32_t>(fault.minimumFd), 0, 1));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  // Without CAP_SYS_ADMIN, as after the switch to uid 65534, the kernel takes a filter only once
  // this is set.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

}  // namespace

bool faultInjectionAvailable() { return kFilterArch != 0; }

std::vector<long> renameSyscalls() {
  std::vector<long> calls{SYS_renameat, SYS_renameat2};
#ifdef SYS_rename
  calls.push_back(SYS_rename);
#endif
  return calls;
}

ChildOutcome runInChild(const std::function<int(const std::function<void(const std::string&)>& report)>& body,
                        const ChildOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int reportFd = fds[1];
    // Already unprivileged when the tests do not run as root.
    if (options.unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(120);
    }
    std::function<void(const std::string&)> report = [reportFd](const std::string& text) {
      // writev, so that faults injected into write() leave reports alone.
      std::size_t done = 0;
      while (done < text.size()) {
        iovec piece{const_cast<char*>(text.data() + done), text.size() - done};
        ssize_t n = ::writev(reportFd, &piece, 1);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    };
    // Installed after the privilege calls, so that no fault can hit those.
    if (!options.faults.empty() && !installFilter(options.faults)) ::_exit(121);
    ::_exit(body(report));
  }
  ::close(fds[1]);
  ChildOutcome outcome;
  char buffer[4096];
  // Reading to the end before waiting lets the child report more than the pipe holds; waiting
  // first could leave both sides blocked.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    outcome.message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A fault with error 0 shows up here as SIGSYS, and exitCode stays -1.
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace vesk::test
