// The file work of plugin packages: copying a plugin folder by the copy
// rules, and putting a finished package in place. Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"

namespace vesk::PluginPackageFiles {

// Why a copy stopped.
struct CopyProblem {
  enum class Kind {
    system,       // a file operation failed: `system`
    linkOutside,  // `path` is a link that is absolute or leads outside the folder
    notPlain,     // `path` is neither a file, a folder nor a link
    entries,      // more entries were listed than `mostListed`
    nameBytes,    // the names listed came to more than `mostNameBytes`
  };
  Kind kind = Kind::system;
  std::string path;  // relative to the source folder
  SystemError system;
  bool operator==(const CopyProblem&) const = default;
};

// What a copy holds: entries that aren't folders, and their sizes (a link's own).
struct Tally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Tally&) const = default;
};

// Copies the folder `source` (its links resolved) into the existing folder
// `target`, adding what it copies to `tally`; once the tally passes
// `maxFiles` or `maxBytes`, the rest is only counted, not copied. Every
// entry listed, skipped or not, is charged before its name is kept: past
// `mostListed` entries or `mostNameBytes` of names (PluginTree::nameCost of
// its relative path) the copy stops, the rest unlisted. Names in
// ascending order; ".DS_Store" and "__MACOSX" at every
// depth and ".git", "node_modules" and ".venv" at the top are skipped
// silently; ".env" and names beginning with ".env." are skipped and their
// relative paths added to `leftOut`; an entry that can't be looked at is
// skipped; folders are made and copied alike; files keep their permission
// bits (less set-id bits) and times; links are copied as links. Files'
// bytes are copied by a few threads while the walk goes on; the failure
// given is the first in the walk's order.
tl::expected<void, CopyProblem> copyTree(const std::filesystem::path& source, const std::filesystem::path& target,
                                         std::vector<std::string>& leftOut, Tally& tally, std::uint64_t maxFiles,
                                         std::uint64_t maxBytes, std::uint64_t mostListed,
                                         std::uint64_t mostNameBytes);

// Puts the file `from` at `to` in one step: moved (or copied, across file
// systems) to a new exclusive file beside `to`, synced, renamed over `to`,
// and the folder synced; `to`'s folder is made when missing. An existing
// file keeps its permission bits, a new one gets 0644. What stands at `to`
// is replaced only by the rename, which never replaces a folder; on failure
// nothing is left beside it.
tl::expected<void, SystemError> install(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vesk::PluginPackageFiles
