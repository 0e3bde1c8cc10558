// DurableFile: how the system stores its own state files. A replacement goes
// through an exclusive temporary file beside the target, a flush, a rename and
// a flush of the folder, so a crash leaves the whole old file or the whole new
// one. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"

namespace vesk::DurableFile {

// The failed call ("open", "write", "fsync" or "rename"), its path and errno:
// "rename /tmp/a/state.json: Permission denied". "open", "write" and "fsync"
// name the temporary file, "rename" the target.
using Failure = SystemError;

// Replaces the file at `to` with `bytes` (text is written as its UTF-8 bytes,
// with no byte-order mark). Links are followed: the file a link points to is
// replaced and the link stays. Permission bits: `permissions` when given, else
// the old file's, else 0644; the umask does not reduce them. On failure the
// old file is untouched and no temporary file is left.
tl::expected<void, Failure> write(std::string_view bytes, const std::filesystem::path& to,
                                  std::optional<mode_t> permissions = std::nullopt);

// The path that remains after following symbolic links (at most 32 of them),
// each step standardized ("." and ".." removed). Never fails: an unreadable
// link ends the search where it stands.
std::filesystem::path resolved(const std::filesystem::path& path);

// The temporary file's name for a target name: ".", the name, ".", 8 random
// upper-case hexadecimal digits and ".tmp".
std::string temporaryName(std::string_view targetName);

// Whether a name is one temporaryName gives for that target name. Only a
// store whose every writer holds its lock may remove such files, under it.
bool isTemporaryName(std::string_view name, std::string_view targetName);

}  // namespace vesk::DurableFile
