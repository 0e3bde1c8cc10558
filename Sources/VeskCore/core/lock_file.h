// LockFile: an exclusive advisory lock (flock) on a small file kept beside
// what it guards, so that processes, and threads that each take it anew,
// read, change and write that thing one at a time. Blocking; any thread.
#pragma once

#include <chrono>
#include <filesystem>

#include "VeskCore/core/unique_fd.h"

namespace vesk::LockFile {

// The lock on the file at `path` (made 0600 when missing, never through a
// link), waited for up to `wait`; released when the descriptor closes. An
// invalid descriptor when the file cannot be opened or the wait ends: a
// holder that never lets go must not stop the caller, who goes on as the
// last writer would.
UniqueFd taken(const std::filesystem::path& path, std::chrono::milliseconds wait);

}  // namespace vesk::LockFile
