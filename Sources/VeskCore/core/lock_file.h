// LockFile: an exclusive advisory lock (flock) on a small file kept beside
// what it guards, so that processes, and threads that each take it anew,
// read, change and write that thing one at a time. Blocking; any thread.
#pragma once

#include <chrono>
#include <filesystem>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::LockFile {

// The lock on the file at `path` (made 0600 when missing, never through a
// link), waited for up to `wait`; released when the descriptor closes. An
// invalid descriptor when the file cannot be opened or the wait ends: a
// holder that never lets go must not stop the caller, who goes on as the
// last writer would.
UniqueFd taken(const std::filesystem::path& path, std::chrono::milliseconds wait);

// The same lock for writers that must not go on without it: the descriptor,
// or the failed "open", or "flock" with EWOULDBLOCK when the wait ended. The
// lock is on the file standing at the path when it is granted, so a holder
// may delete the file before letting go.
tl::expected<UniqueFd, SystemError> held(const std::filesystem::path& path, std::chrono::milliseconds wait);

// The same lock taken on a folder itself, for files in folders that are the
// person's, where no lock file of ours may stand; the folder must exist and
// may be a link to a folder.
tl::expected<UniqueFd, SystemError> heldFolder(const std::filesystem::path& folder, std::chrono::milliseconds wait);

// The lock file that guards `file`: ".<name>.lock" in the same folder.
std::filesystem::path beside(const std::filesystem::path& file);

}  // namespace vesk::LockFile
