// Small file reads of the recent-place and start readers: bounded reads, folder
// listings and modification times, none of which fails loudly. Internal to
// the workspace library; any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/workspace/recent_place.h"

namespace vesk::folder_reading {

// A status's modification time.
inline RecentTime modificationTime(const struct stat& st) {
  using namespace std::chrono;
  return RecentTime(duration_cast<RecentTime::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// The names in a folder, "." and ".." left out, in the system's listing
// order; empty when it cannot be listed.
std::vector<std::string> names(const std::string& folder);

// At most `limit` bytes from the start of a regular file (links followed);
// nothing when it cannot be opened or read, or is no regular file. With
// `whole`, a file longer than `limit` gives nothing too.
std::optional<std::string> read(const std::string& path, std::size_t limit, bool whole);

}  // namespace vesk::folder_reading
