// The `write` job: replaces one file with content read from standard input,
// only if it has not changed since a given modification time (or makes it
// only while nothing is there), one writer of the file at a time. One
// thread; a child process flushes a large file to the disk as it arrives.
#pragma once

namespace vesk::remote {

// argv[0] is "write". Answers the exit code (0, 1, 9 on a conflict, 64).
int run_write(int argc, char** argv);

}  // namespace vesk::remote
