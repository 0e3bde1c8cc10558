// The lock that lets one update command at a time work in the update area:
// an exclusive flock on "lock" in your-vesk/updates (opened with no link
// followed), taken without waiting
// and kept by the process until it ends (or recovery lets it go). The
// descriptor is close-on-exec, so programs started meanwhile never inherit
// it. Any thread; the held descriptor is process-wide.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/core/unique_fd.h"

namespace vesk::UpdateTools {

// your-vesk/updates/lock.
std::filesystem::path lockFile();

// The lock file opened for reading and writing (made when missing, no link
// followed, close-on-exec), not locked; -1 with errno set when it can't be.
// A link, or an empty folder, standing at its place is never the lock: it is
// taken away first, so it can't keep every update out for good.
int openLockFile();

// The lock's descriptor, taken now or held already by this process; nothing
// when another process holds it or the file can't be opened. The update
// folder is made first (a failure to make it shows as a file that can't be
// opened).
std::optional<int> holdLock();

// The lock for one operation, let go when the value ends (the app lives on,
// so it can't keep the lock as a command does); nothing when anyone else
// holds it; fails with "Can't use the update lock: <why>." when the file
// can't be opened.
tl::expected<std::optional<UniqueFd>, std::string> lockForOneOperation();

// Why the lock file can't be opened as one, naming it: a link or a folder at
// its place, or the system's error; nothing when it can.
std::optional<std::string> lockFault();

// Closes the held descriptor and forgets it, so the lock is free for other
// processes and the next holdLock takes it again; nothing when none is held.
void letGoOfLock();

}  // namespace vesk::UpdateTools
