// PluginTree: the files of a plugin folder, a cheap fingerprint that changes
// whenever any of them changes, and the content hashes a person's approval
// and a plugin package are tied to. Nothing under the folder is left out: the
// top-level ".git", "node_modules" and ".venv" and every ".DS_Store" are
// covered by a fingerprint of their own (the status of everything in them
// and the bytes of their files), everything else by the content hash. Every operation works on the folder's path with
// its links resolved, never fails (what can't be read is skipped or hashed as
// unreadable) and may run on any thread at once.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/unique_fd.h"

namespace vesk::PluginTree {

// Every entry of a plugin folder.
struct Listing {
  // Relative path ("lib/a.js", names as the file system gives them) -> stat
  // line, for every entry outside the covered places that is not a folder:
  // what the content hash reads.
  std::map<std::string, std::string> stats;
  // The same for every folder outside the covered places (the folder itself
  // left out): a folder's status changes when an entry comes or goes.
  std::map<std::string, std::string> folders;
  // The same for every entry in a covered place (isUnhashedPlace), folders
  // included; a link's line ends with "-" and its stored destination.
  std::map<std::string, std::string> covered;
  // Relative paths of folders that couldn't be listed whole ("" for the
  // folder itself) and of entries that couldn't be looked at or named whole.
  std::vector<std::string> missed;
  // The latest change time of any entry listed: when it is too recent, a
  // later change could keep every status line as it is.
  struct timespec newest {};
  // Stopped at a bound: what is listed isn't all.
  bool cut = false;
  // Which bound stopped it.
  enum class Cut { none, entries, nameBytes, sharedEntries, sharedNameBytes } cutBy = Cut::none;
  // The folder listed, its links resolved then: what is hashed and judged
  // from this listing is read there, wherever a link to it leads since.
  std::string base;
  // Made by a pass that read every regular file listed: one that couldn't be
  // read whole is in `missed`, and nothing need be opened again to tell.
  bool read = false;
  bool operator==(const Listing& other) const {
    return stats == other.stats && folders == other.folders && covered == other.covered && missed == other.missed &&
           base == other.base && read == other.read && cut == other.cut && newest.tv_sec == other.newest.tv_sec &&
           newest.tv_nsec == other.newest.tv_nsec;
  }
};

// Covered by status at the top of a plugin folder, with everything below them.
inline constexpr std::array<std::string_view, 3> skippedAtTop = {".git", "node_modules", ".venv"};

// An entry's status as one line: size "-" mtime seconds "." nanoseconds "-"
// mode "-" ctime seconds "." nanoseconds "-" inode "-" device, in plain
// decimal. The change time, inode and device reveal contents rewritten with
// their size and modification time put back.
std::string statLine(const struct stat& status);

// What a name costs to keep: the bytes of its relative path as JSON
// writes it, quotes and escapes included (as the cache and the copy's
// record hold it; no less than it takes in memory).
std::uint64_t nameCost(std::string_view relative);

// What a walk may list: entries, and the bytes their names cost
// (nameCost), of its own and from budgets shared with other walks. Each
// entry and its name's cost are taken as it is listed, before it is kept.
struct Bounds {
  std::uint64_t mostEntries = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t mostNameBytes = std::numeric_limits<std::uint64_t>::max();
  std::atomic<std::int64_t>* entries = nullptr;    // shared; null: no such bound
  std::atomic<std::int64_t>* nameBytes = nullptr;  // shared; null: no such bound
};

// The listing of everything under the folder (links are listed, not
// followed), or of as much as its bounds let it list (then `cut`, and
// `cutBy` says which bound).
Listing list(const std::filesystem::path& folder, const Bounds& bounds = {});

// SHA-256 hex over each path of `stats` and `folders` together in sorted
// order, a zero byte, its stat line and a line feed.
std::string fingerprint(const Listing& listing);

// fingerprint(listing) followed by the same over `covered`: it changes
// whenever the status of anything under the folder changes.
std::string statusFingerprint(const Listing& listing);

// The paths of `covered` that are regular files (their bytes are part of the
// dependency fingerprint).
std::vector<std::string> coveredFiles(const Listing& listing);

// SHA-256 hex over each path of `covered` in sorted order, a zero byte, its
// stat line, for a regular file "-" and its file hash from `fileHashes`
// (coveredFiles), and a line feed: the status of everything in the covered
// places and the bytes of their files, so that a rewrite that keeps a
// file's status still changes it. "" when nothing lies there.
std::string dependencyFingerprint(const Listing& listing, const std::map<std::string, std::string>& fileHashes);
// The same, every covered file read now.
std::string dependencyFingerprint(const std::filesystem::path& folder);

// fingerprint(list(folder)) + "|" + dependencyFingerprint(folder).
std::string fullFingerprint(const std::filesystem::path& folder);

// A regular file's content hash: SHA-256 hex over its bytes, then "x" when
// executable or "-".
std::string fileHash(std::string_view bytes, bool executable);

// Whether a stat line's change time is at or after `since`: a later change
// within the file system's time granularity could leave the line as it is,
// so what was read then can't be trusted by its status. (The modification
// time, which a writer may set, even in the future, doesn't tell.)
bool isRecent(std::string_view statLine, const struct timespec& since);
// Whether any entry of the listing is that recent.
bool isRecent(const Listing& listing, const struct timespec& since);

// The mode field of a stat line (0 when it doesn't parse).
unsigned modeOf(std::string_view statLine);

// Relative path -> SHA-256 hex of the entry: a file's contents then "x" when
// executable or "-"; a link's stored destination then "link"; anything else
// "special". An entry gone since the listing gets no hash. Files are read in
// parallel by up to `workers` threads (0: one per processor, at most 8).
std::map<std::string, std::string> hashes(const std::filesystem::path& folder, const Listing& listing,
                                          unsigned workers = 0);
// The same for the given relative paths.
std::map<std::string, std::string> hashes(const std::filesystem::path& folder, std::vector<std::string> paths,
                                          unsigned workers = 0);

// The threads a plugin's files are read by: one per processor, at most 8.
unsigned mostWorkers();

// The plugin's content hash: SHA-256 hex over each path in sorted order, a
// zero byte and its file hash. Equal contents give the same hash wherever the folder lies.
std::string treeHash(const std::map<std::string, std::string>& fileHashes);

// Sorted relative paths of links anywhere in the folder, covered places
// included, whose way (every link followed) leaves the folder at any step,
// even to come back: only the folder's own links may be passed through.
std::vector<std::string> escapingLinks(const std::filesystem::path& folder);
// The same from a listing of the folder.
std::vector<std::string> escapingLinks(const std::filesystem::path& folder, const Listing& listing);

// Sorted relative paths of what the content hash or the dependency
// fingerprint can't cover whole: a folder that can't be listed ("." for the
// folder itself), an entry that can't be looked at, a path of PATH_MAX bytes
// or more, and a file, covered places included, that can't be opened for reading.
std::vector<std::string> unreadable(const std::filesystem::path& folder);
// The same from a listing of the folder.
std::vector<std::string> unreadable(const std::filesystem::path& folder, const Listing& listing);

// Sorted relative paths of entries, covered places included, that are
// neither files, folders nor links (pipes, sockets, devices).
std::vector<std::string> specialFiles(const std::filesystem::path& folder);
// The same from a listing of the folder.
std::vector<std::string> specialFiles(const Listing& listing);

// Opens an entry beneath the folder `root` by its relative path without
// passing through any link on the way, the entry itself included (a link
// there is opened as the link with O_PATH, else not at all): what is opened
// is what lies in the folder now, never what a link put in a folder's place
// leads to. "" opens the folder itself. Close-on-exec; invalid on failure,
// errno telling why.
UniqueFd openBeneath(int root, const std::string& relative, std::uint64_t flags);

// Whether the path is a folder of its own: lstat of it (trailing "/" ignored,
// so a link there is not followed) says folder. A plugin folder must be one,
// so that what is checked and hashed is what is installed.
bool isOwnFolder(const std::filesystem::path& path);

// Whether a relative path lies in one of skippedAtTop ("./.git/config" does, "lib/node_modules/x" doesn't).
bool isInSkippedFolder(std::string_view path);

// Whether a standardised relative path (no "." or ".." pieces) lies where
// the content hash doesn't read and status covers it: in one of
// skippedAtTop, or at or below a ".DS_Store" at any depth.
bool isUnhashedPlace(std::string_view path);

// A link and the place inside the folder it leads to, relative to the folder.
struct LinkInto {
  std::string link;
  std::string place;
  bool operator==(const LinkInto&) const = default;
};

// Links of the folder, sorted by their paths, whose destination (every link
// followed, the way staying inside) lies in an unhashed place (isUnhashedPlace).
std::vector<LinkInto> linksIntoUnhashedPlaces(const std::filesystem::path& folder);
// The same from a listing of the folder.
std::vector<LinkInto> linksIntoUnhashedPlaces(const std::filesystem::path& folder, const Listing& listing);

// Paths in the order every digest here uses: by Unicode scalar values of
// their NFC form (byte order for ASCII), ties by their own bytes.
std::vector<std::string> sortedPaths(std::vector<std::string> paths);

}  // namespace vesk::PluginTree
