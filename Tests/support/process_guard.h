// Every process a test binary starts ends with it, also when the binary is
// ended from outside (a runner's kill of it alone, or of its process group,
// which the children it started in groups of their own leave): a watcher
// process in a session of its own notes the processes below the binary
// while it lives, and once it ended, ends those, every process that carries
// this run's mark in its environment (passed on through the test sshd) and
// every process those started. Linux (/proc).
#pragma once

namespace vesk::test {

// The environment variable that marks the processes of one run.
constexpr const char* kRunMark = "VESK_TEST_RUN";

// Marks this run and starts its watcher. Called first in main, while the
// process has one thread.
void guardProcesses();

// Ends every process below this one but the watcher, and every process
// that carries this run's mark and all they started, and reaps those that
// were its own children: what one test started ends before the next begins.
void endProcessesBelow();

}  // namespace vesk::test
