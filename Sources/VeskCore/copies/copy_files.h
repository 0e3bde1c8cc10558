// Moving whole app bundles: two folders exchanged in one atomic step
// (renameat2 with RENAME_EXCHANGE), a bundle put in place, and the ready copy
// made current. Nothing here locks: callers that must keep other processes
// out of the area do that themselves. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace vesk::CopyFiles {

// A failed move; its description is the message shown.
struct MoveFailure {
  std::string text;
  const std::string& description() const { return text; }
  bool operator==(const MoveFailure&) const = default;
};

// Exchanges what the two paths hold in one step; both must exist on one file
// system. Fails with "Couldn't swap <first path's name>: <system's error text>".
tl::expected<void, MoveFailure> swap(const std::filesystem::path& first, const std::filesystem::path& second);

// Puts `source` at `target`, replacing what was there, and creates the
// target's missing folders. An existing target is exchanged with the source
// and then removed from the source's place. Otherwise the source is renamed;
// across file systems it is copied (links kept as links, modes kept) into a
// hidden folder beside the target, renamed into place, and only then removed.
// Fails with the file system's error text, or the swap's failure; after a
// swap that succeeded, a failed removal leaves the old target at `source`.
tl::expected<void, MoveFailure> move(const std::filesystem::path& source, const std::filesystem::path& target);

// Makes the ready copy current and keeps the current one as the previous one;
// answers whether there was a current copy. Fails with "There's no copy ready
// to try." when `ready` has no Contents/MacOS/Vesk, moving nothing.
tl::expected<bool, MoveFailure> promoteReady(const std::filesystem::path& ready, const std::filesystem::path& current,
                                             const std::filesystem::path& previous);

// Removes a copy and everything in it (links removed, not followed); one
// that isn't there is no failure. Fails with "remove <path>: <system's error text>".
tl::expected<void, MoveFailure> remove(const std::filesystem::path& copy);

// Whether anything (a link included) is at path.
bool existsAt(const std::filesystem::path& path);

}  // namespace vesk::CopyFiles
