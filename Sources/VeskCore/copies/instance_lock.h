// One app process per support folder: an exclusive flock on
// <support>/instance.lock, held from a successful claim until the process
// ends. While held, the file holds the holder's process id and a line feed.
// The held descriptor is process-wide state set once; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace vesk::InstanceLock {

enum class Claim {
  claimed,        // this process holds the lock (now or from before)
  heldElsewhere,  // another process holds it
  unavailable,    // the lock file cannot be made, opened or locked; nothing is held
};

// <support>/instance.lock
std::filesystem::path file();

// Takes the lock at `at` (its folder made first). A second claim in a process
// that holds the lock answers claimed and touches nothing.
Claim claim(const std::filesystem::path& at);

// Whether this process holds the lock.
bool isHeld();

// The process id written in the file; nothing when it cannot be read, is
// empty or holds no 32-bit decimal number (white space around it is allowed).
std::optional<pid_t> holder(const std::filesystem::path& at);

}  // namespace vesk::InstanceLock
