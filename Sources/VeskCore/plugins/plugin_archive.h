// PluginArchive: what plugin packages and editor extensions share of zip
// archives that may come from anyone. Unpacking lists the archive and checks
// every entry before it writes anything, writes only below the folder it is
// given, never through a link, and never more bytes than the listing
// declared; scratch folders; links that stay inside a folder; running the
// zip program. Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"
#include "VeskCore/plugins/plugin_limits.h"

namespace vesk::PluginArchive {

// What an archive may hold.
struct Limits {
  std::size_t entries = 50'000;        // entries of the listing, folders included
  std::uint64_t bytes = 524'288'000;   // declared uncompressed bytes, 500 MiB
  // The bytes its entries' names may come to (PluginTree::nameCost, a
  // link's destination added), and those of a plugin folder packed or
  // opened, charged as each is listed.
  std::uint64_t names = PluginLimits::kMostNameBytes;
};

// Why an archive was not unpacked. The caller words it.
struct Problem {
  enum class Kind {
    notZip,        // it can't be read as a zip archive
    tooManyFiles,  // `count` entries
    outside,       // `entry` begins with "/" or has a ".." part
    insideLink,    // other entries lie under the link `entry`
    linkOutside,   // `entry` is a link whose destination is absolute or leaves the folder
    notPlain,      // `entry` is neither a file, a folder nor a link
    tooBig,        // the entries declare `count` bytes in all
    longNames,     // the names of its entries come to more than the limit
    damaged,       // two entries of one place, or an entry's data doesn't match the listing
                   // (longer, bad checksum, unreadable)
    unwritable,    // writing below the folder failed: `system`
  };
  Kind kind = Kind::notZip;
  std::string entry;
  std::uint64_t count = 0;
  SystemError system;
  bool operator==(const Problem&) const = default;
};

// Checks the zip archive at `archive` and unpacks it into `folder`, which
// must exist and be empty. The checks come before anything is written, in
// this order: the listing reads (notZip) and its names, each charged as it
// is read, come to at most `limits.names` (longNames), at most `limits.entries` entries,
// no entry outside, neither folder nor file nor link (notPlain), no entry
// under a link, no link leading outside (by its text), no two entries of one
// place ("a", "a/" and "./a" alike: damaged), at most `limits.bytes` declared. While unpacking, an entry whose data is longer
// than declared or fails its checksum stops it (damaged); links are made
// last and checked again once made, with every link followed. The folder
// "__MACOSX" at the top and ".DS_Store" at any depth are not written. On
// failure what was written stays for the caller to remove with the folder.
tl::expected<void, Problem> unpack(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                   const Limits& limits = {});

// Where the relative path leads inside `root` (a folder path with its links
// resolved) once every link on the way is followed, "." and ".." taken as
// they come; what doesn't exist is followed by its text alone. Nothing when
// the path is empty or absolute, steps out of `root` at any point, or meets
// a link that is empty, absolute or unreadable, or more than 40 links.
std::optional<std::filesystem::path> resolveInside(const std::filesystem::path& root, std::string_view relative);

// Whether the link at `root`/`relative` leads outside `root` as above.
bool leadsOutside(const std::filesystem::path& root, std::string_view relative);

// The first link below `folder` (every depth, links not entered) that leads
// outside it, as a relative path; nothing when none does.
std::optional<std::string> firstLinkLeadingOutside(const std::filesystem::path& folder);

// A scratch folder "<prefix><new UUID>" made private (0700) in `base`, or in
// the temporary folder (TMPDIR, else /tmp) when `base` is empty, missing
// parents made; removed with everything in it when dropped unless kept.
class ScratchFolder {
 public:
  static tl::expected<ScratchFolder, SystemError> make(std::string_view prefix, const std::filesystem::path& base = {});
  ScratchFolder(ScratchFolder&& other) noexcept;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  // The folder, its links resolved.
  const std::filesystem::path& path() const { return path_; }
  // Hands the folder on: it is no longer removed when this is dropped.
  std::filesystem::path keep();

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool kept_ = false;
};

// Removes a folder with everything in it (links removed, not followed);
// failures are ignored.
void removeTree(const std::filesystem::path& folder);

// What a program run gave: its exit status (127 when it couldn't start, 128
// plus the number of the signal that ended it) and its standard output and
// standard error as one UTF-8 text, malformed bytes replaced.
struct RunResult {
  int status = 127;
  std::string output;
};

// Runs a program directly (no shell) with standard input from /dev/null, in
// `directory` when given, waiting without a time limit. The variables that
// give zip and unzip default options are left out of its environment.
RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const std::optional<std::filesystem::path>& directory = std::nullopt);

}  // namespace vesk::PluginArchive
