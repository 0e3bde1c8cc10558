// System calls that fail with chosen error numbers in a child process,
// through a seccomp filter set before it runs the program (the filter stays
// across exec): how tests reach the failure paths of the programs. Linux
// on x86_64 and aarch64.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace vesk::test {

// The architecture a seccomp filter checks calls against; 0 where none is known.
#if defined(__x86_64__)
inline constexpr std::uint32_t kFilterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kFilterArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr std::uint32_t kFilterArch = 0;
#endif

// A call that fails with `error` when its argument number `argument` has
// all the bits set (open flags, for one).
struct FailingFlags {
  long call;
  int argument;
  unsigned bits;
  int error;
};

// The filter under which the calls fail with their error numbers; empty
// when there are none. Built before a fork: the child only installs it.
std::vector<sock_filter> failingCallsFilter(const std::vector<std::pair<long, int>>& calls,
                                           const std::vector<FailingFlags>& flags = {});

// In the child before exec; false when it could not be set (an empty
// filter sets nothing and answers true).
bool installFailingCalls(std::vector<sock_filter>& program);

}  // namespace vesk::test
