// SafeWrite: new contents for a person's file, keeping everything about the
// file that is not its contents: owner, group, mode, access list, extended
// attributes, hard links and the nature of special files. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/platform/file_write_error.h"
#include "VeskCore/core/platform/free_space.h"

namespace vesk::SafeWrite {

// How a write was made.
enum class Mode {
  atomic,   // a new file beside the old one, renamed over it
  inPlace,  // the existing file overwritten (and truncated when regular)
  created,  // there was no file
};

// Writes bytes to the file at path (links followed) and answers how. Hard-linked
// files, special files, and writable files in folders that cannot be written
// are written in place; other existing files atomically; a missing file is
// created with 0666 less the umask. Fails with the file's error (path after
// links were followed, never a temporary one).
tl::expected<Mode, FileWriteError> write(std::string_view bytes, const std::string& path);

// The same, asking `freeSpace` instead of the volume how much room is left.
tl::expected<Mode, FileWriteError> write(std::string_view bytes, const std::string& path,
                                         const platform::FreeSpaceQuery& freeSpace);

// The path with symbolic links followed (nothing standardized). At most 31
// links in a row; a 32nd fails with ELOOP on the path as given. A failed
// readlink fails on the link being read.
tl::expected<std::string, FileWriteError> resolvingSymlinks(const std::string& path);

}  // namespace vesk::SafeWrite
