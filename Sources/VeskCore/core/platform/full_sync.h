// Flushing files and folders to the disk: fsync stands in for a full flush of
// the drive's cache. Stateless; any thread.
#pragma once

#include <string>

namespace vesk::platform {

// Flushes the descriptor's data and metadata; 0 on success, else the errno.
int fullSync(int fd);

// Opens the folder of path ("." when path has none) and flushes it, so that a
// rename in it is on the disk; every failure is ignored.
void flushFolderOf(const std::string& path);

}  // namespace vesk::platform
