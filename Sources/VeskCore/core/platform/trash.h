// The person's Trash: the stand-in for the file manager's "move to Trash" is
// the freedesktop home trash, "Trash" in XDG_DATA_HOME (else
// ~/.local/share), whose "files" folder holds what was thrown away and whose
// "info" folder one ".trashinfo" file per item saying where it came from and
// when. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"

namespace vesk::platform {

// The home trash folder: XDG_DATA_HOME (when set to an absolute path) or
// ~/.local/share, followed by "Trash".
std::filesystem::path trashFolder();

// Moves the item at `path` (a file, a folder or a link, not followed) into
// the trash under its own name, or the first free "name.2", "name.3", ...,
// and writes its info file first, naming `shownPath` (when given, else
// `path`) as where it came from. Answers where the item now is. Fails with
// the failed call when the trash can't be made or the item can't be moved
// there in one step (as from another file system); the item is then where it
// was and no info file is left.
tl::expected<std::filesystem::path, SystemError> moveToTrash(const std::filesystem::path& path,
                                                             const std::filesystem::path& shownPath = {});

}  // namespace vesk::platform
