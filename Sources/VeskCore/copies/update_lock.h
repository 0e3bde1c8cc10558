// The lock that lets one update command at a time work in the update area:
// an exclusive flock on "lock" in your-vesk/updates, taken without waiting
// and kept by the process until it ends (or recovery lets it go). The
// descriptor is close-on-exec, so programs started meanwhile never inherit
// it. Any thread; the held descriptor is process-wide.
#pragma once

#include <filesystem>
#include <optional>

namespace vesk::UpdateTools {

// your-vesk/updates/lock.
std::filesystem::path lockFile();

// The lock's descriptor, taken now or held already by this process; nothing
// when another process holds it or the file can't be opened. The update
// folder is made first (a failure to make it shows as a file that can't be
// opened).
std::optional<int> holdLock();

// Closes the held descriptor and forgets it, so the lock is free for other
// processes and the next holdLock takes it again; nothing when none is held.
void letGoOfLock();

}  // namespace vesk::UpdateTools
