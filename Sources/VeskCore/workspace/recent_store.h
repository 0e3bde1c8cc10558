// The recent store: workspaces kept whole after they were closed, and the
// places the person took out of the recent list, in one compact JSON file
// whose location the caller gives. A damaged file is never lost: it is set
// aside beside the file, under the file's lock and only while it is still
// the damaged file, and a save never writes over one. Saves from any process
// take turns under the lock file beside it (".<name>.lock"), each writing
// only what its value changed since it was loaded or saved into what the
// file holds then, so two app instances lose none of each other's edits.
// Plain values; any thread (callers that save one value from several
// threads serialise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/workspace/recent_place.h"
#include "VeskCore/workspace/workspace.h"

namespace vesk {

struct ClosedWorkspace {
  Workspace workspace;  // as it was when closed: items, layout and notes included
  RecentTime closedAt{};

  bool operator==(const ClosedWorkspace&) const = default;
  std::size_t hash() const;
};

struct RecentStore {
  // How many closed workspaces the caller keeps; nothing here applies it.
  static constexpr std::size_t closedLimit = 30;
  // A file larger than this is no store of ours.
  static constexpr std::int64_t largestFile = 64 * 1024 * 1024;

  std::vector<ClosedWorkspace> closed{};
  std::map<std::string, RecentTime, std::less<>> hidden{};  // path -> when it was hidden
  // What this value was loaded as or last saved as (none: nothing yet): a
  // save writes the changes made since. No part of the value's equality.
  std::shared_ptr<const RecentStore> base{};

  // Equal lists and maps.
  bool operator==(const RecentStore& other) const { return closed == other.closed && hidden == other.hidden; }

  struct Loaded;

  // The stored store, which is its base; the empty store for a missing,
  // empty, unreadable or damaged file. A damaged file (too large, no regular
  // file, not the store's form, a time in another form, a workspace that
  // does not decode) is set aside; one that could not be read stays where it
  // is. Never fails.
  static RecentStore load(const std::filesystem::path& from);
  // The same, saying where a damaged file went.
  static Loaded loadReporting(const std::filesystem::path& from);

  // Writes the store atomically, making missing folders, under the file's
  // lock. The changes since the base (none: the whole value is new), by
  // closed workspace id and by hidden path, are made to what the file holds
  // then: an entry this value added or changed is written as it has it, one
  // it removed is removed, every other entry stays as the file has it. A
  // missing, empty or damaged file holds nothing of another writer's. A
  // damaged file at the place is set aside first, and nothing is written
  // when it cannot be; nothing is written over a file that could not be
  // read either. Answers whether the new file is in place (also when only
  // the flush of its folder failed); then this value is the base. The old
  // file stays on any other failure. The file steps make `calls` (nullptr:
  // the system's).
  bool save(const std::filesystem::path& to, const FileCalls* calls = nullptr);

  // The file's bytes: compact, keys sorted, slashes escaped, times as
  // "2026-05-01T09:30:00Z". Nothing when a value cannot be written.
  std::optional<std::string> encoded() const;
  // The store of a file's bytes; nothing when any part is malformed.
  static std::optional<RecentStore> decoded(std::string_view bytes);
};

// What loading found: the store, and where a damaged file went.
struct RecentStore::Loaded {
  RecentStore store{};
  // Where a damaged file now lies ("<file>.damaged", or ".damaged-N" when
  // that is taken; the file itself when it could not be moved or read).
  // Absent when the file was whole, missing or empty.
  std::optional<std::filesystem::path> damaged{};
};

namespace RecentTimeText {

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, the fraction of a second dropped towards
// the past; nothing for a time before year 1 or after year 9999.
std::optional<std::string> format(RecentTime time);

// An internet date-time in whole seconds, "Z" or a "+HH:MM" / "-HH:MM" zone;
// nothing for a fraction of a second, any other form, an impossible date or
// one the clock cannot represent.
std::optional<RecentTime> parse(std::string_view text);

}  // namespace RecentTimeText

}  // namespace vesk
