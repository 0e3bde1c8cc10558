// Folders used lately outside the app, and the one recent list built from
// them: sightings read from five editors' state databases and workspace
// storage, Claude Code's project transcripts and Codex's dated session
// folders; then filtered, folded, merged with the closed workspaces and
// ordered newest first. Everything only reads, never fails and blocks the
// caller's thread for its file and database reads; any thread, several at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeskCore/workspace/interface_text.h"
#include "VeskCore/workspace/recent_place.h"
#include "VeskCore/workspace/recent_store.h"

namespace vesk::RecentPlaces {

// One find: a path, maybe when it was used, and whether it is an editor
// workspace file rather than a folder.
struct Sighting {
  std::string path{};
  std::optional<RecentTime> date{};
  bool isCodeWorkspace = false;

  bool operator==(const Sighting&) const = default;
  std::size_t hash() const;
};

// The editors read, by their folder under "Library/Application Support".
inline constexpr std::array<std::string_view, 5> editorNames = {"Cursor", "Code", "Code - Insiders", "Windsurf",
                                                               "VSCodium"};

// How long a state database may stay locked before it is skipped.
inline constexpr std::chrono::milliseconds kBusyTimeout{500};
// How much of a transcript is searched for its folder.
inline constexpr std::size_t kTranscriptPrefix = 512 * 1024;
// How many of a Claude Code project's newest transcripts are tried.
inline constexpr std::size_t kTranscriptsTried = 5;
// How far back Codex's day folders are read.
inline constexpr std::chrono::seconds kCodexReach{10'368'000};  // 120 days
// A recently opened list or workspace record larger than this is not read.
inline constexpr std::size_t kLargestRecord = 16 * 1024 * 1024;

// Every sighting, in order: editors, Claude Code, then Codex from `now` less
// 120 days; each path in canonical form (links resolved, then standardized).
// The same path may appear several times.
std::vector<Sighting> sightings(std::string_view home, RecentTime now);

// The editors' recently opened entries, each timed by its workspace storage.
std::vector<Sighting> editors(std::string_view home);

// The (path, isCodeWorkspace) entries of an editor's state database, in its
// order, read-only; empty when it is missing, locked past `busyTimeout`, or
// its list is not of the known shape, and when the database or its journal,
// write-ahead log or shared memory beside it is anything but a regular file
// (a pipe there would hold the reader for ever).
std::vector<std::pair<std::string, bool>> recentlyOpened(std::string_view database,
                                                         std::chrono::milliseconds busyTimeout = kBusyTimeout);

// The database's address for SQLite: "file:", the path percent-encoded as a
// URL path, "?mode=ro".
std::string databaseURI(std::string_view path);

// Path -> latest use, from an editor's workspace storage folder: each entry's
// "state.vscdb" time, else its folder's.
std::map<std::string, RecentTime> lastUse(std::string_view workspaceStorage);

// The path of a "file://" URI, percent escapes decoded; nothing for another
// scheme, a malformed URI or an empty path.
std::optional<std::string> localPath(std::string_view uri);

// The item's modification time; nothing when it cannot be read.
std::optional<RecentTime> modified(std::string_view path);

// One sighting per Claude Code project that names its folder in one of its
// five newest transcripts, timed by the newest.
std::vector<Sighting> claudeCode(std::string_view home);

// One sighting per folder named in Codex's session files of the days from
// `since` to today, timed by the latest file.
std::vector<Sighting> codex(std::string_view home, RecentTime since);

// The first JSON string value of `key` that starts with a slash (written
// plain or escaped) in the file's first 512 KiB, unescaped; nothing when there is none.
std::optional<std::string> firstValue(std::string_view key, std::string_view file);

// The path with links resolved and then standardized ("." and ".." and
// empty components gone, no trailing slash, a leading "/private" dropped
// when the rest names an existing item).
std::string canonical(std::string_view path);

// Ranking.

// Folders under the home folder never offered themselves; "" is the home folder.
inline constexpr std::array<std::string_view, 10> containers = {"",       "Desktop", "Documents",   "Downloads",
                                                                "Pictures", "Movies",  "Music",       "Public",
                                                                "Applications", "Library"};
// Nothing at or below these is offered.
inline constexpr std::array<std::string_view, 10> systemPrefixes = {"/tmp/",     "/private/", "/var/",  "/System/",
                                                                    "/Library/", "/usr/",     "/opt/",  "/bin/",
                                                                    "/sbin/",    "/cores/"};

// Whether a path may be offered at all: absolute, no container, no system
// folder, nothing in the home's Library, no hidden folder on the way.
bool isProject(std::string_view path, std::string_view home);

// Closed workspaces (raised by the sightings inside their folders), then the
// sighted folders and workspace files that pass every filter, nested folders
// folded into their outermost sighted folder; newest first, equal times by
// natural order of names, then as added. `sightings` are canonical paths;
// `exists` is asked once of each folder or file that survives the other
// filters, and of nothing else; `display` gives closed workspaces' names.
std::vector<RecentPlace> rank(const std::vector<Sighting>& sightings, const std::vector<ClosedWorkspace>& closed,
                              const std::map<std::string, RecentTime, std::less<>>& hidden,
                              const std::vector<std::string>& openFolders, std::string_view home,
                              const std::function<bool(const std::string&)>& exists,
                              const InterfaceText& display = {});

// How long ago: "" for the distant past, "now" below an hour (and for the
// future), else one abbreviated unit of hours, days, weeks, then months or
// years, in the interface language's locale.
std::string age(RecentTime of, RecentTime now, const InterfaceText& display = {});

}  // namespace vesk::RecentPlaces

template <>
struct std::hash<vesk::RecentPlaces::Sighting> {
  std::size_t operator()(const vesk::RecentPlaces::Sighting& sighting) const { return sighting.hash(); }
};
