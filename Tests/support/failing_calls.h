// System calls that fail with chosen error numbers in a child process,
// through a seccomp filter set before it runs the program (the filter stays
// across exec): how tests reach the failure paths of the programs. Linux
// on x86_64 and aarch64.
#pragma once

#include <linux/filter.h>

#include <utility>
#include <vector>

namespace vesk::test {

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
