// The locked job: runs a program under an exclusive lock of a file, so that
// runs on the server that must not overlap (git runs on one private index)
// take turns across every process that uses the same lock. One thread only.
#pragma once

namespace vesk::remote {

// locked FILE SECONDS PROGRAM [ARGUMENT...]: takes an exclusive flock of
// FILE (made with mode 0600 when missing; a link is not followed), waiting up
// to SECONDS (0: not at all), then replaces itself with PROGRAM (looked up in
// PATH), which holds the lock, as does every process it starts, until the
// last of them ends. Exit 64 for wrong arguments, 1 when FILE cannot be
// opened, 75 when the lock was not had in time, 127 when PROGRAM cannot be
// started; otherwise PROGRAM's own.
int run_locked(int argc, char** argv);

}  // namespace vesk::remote
