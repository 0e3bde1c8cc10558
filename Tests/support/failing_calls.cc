/*
 * Builds a seccomp program as a list of BPF instructions and installs it in the calling process.
 * The program lets other architectures through, then tries the flag rules, then the plain calls,
 * and allows what is left; the first rule that matches decides the error.
 */
#include "support/failing_calls.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vesk::test {

std::vector<sock_filter> failingCallsFilter(const std::vector<std::pair<long, int>>& calls,
                                           const std::vector<FailingFlags>& flags) {
  std::vector<sock_filter> program;
  if (calls.empty() && flags.empty()) return program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // A match jumps over the next instruction, which allows the call: call numbers mean something
  // else on another architecture.
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFilterArch, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const auto& flag : flags) {
    // The call's number, then the low half of its argument (little-endian).
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // Another call skips the four instructions left of this rule; adding one means changing the 4.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(flag.call), 0, 4));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                               static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * flag.argument)));
    // With bits 0x41 an argument of 0x40 leaves 0x40, which is not equal, so the rule does not
    // apply.
    program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, flag.bits));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flag.bits, 0, 1));
    program.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(flag.error) & SECCOMP_RET_DATA)));
  }
  // Loaded again because a flag rule may have left an argument in the accumulator.
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const auto& [call, error] : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    program.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

bool installFailingCalls(std::vector<sock_filter>& program) {
  if (program.empty()) return true;
  // With an architecture of 0 the filter would allow every call and no failure would happen.
  if (kFilterArch == 0) return false;
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process, so it comes
  // first.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace vesk::test
