// The recent store: workspaces kept whole after they were closed, and the
// places the person took out of the recent list, in one compact JSON file
// whose location the caller gives. A damaged file is never lost: loading sets
// it aside beside the file, and a save never writes over one. Plain values;
// any thread (callers that save one file from several threads serialise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  bool operator==(const RecentStore&) const = default;

  struct Loaded;

  // The stored store; the empty store for a missing, empty or damaged file.
  // A damaged file (unreadable, too large, not the store's form, a time in
  // another form, a workspace that does not decode) is set aside. Never fails.
  static RecentStore load(const std::filesystem::path& from);
  // The same, saying where a damaged file went.
  static Loaded loadReporting(const std::filesystem::path& from);

  // Writes the store atomically, making missing folders. A damaged file at
  // the place is set aside first, and nothing is written when it cannot be.
  // Answers whether the file was written; the old file stays on any failure.
  bool save(const std::filesystem::path& to) const;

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
  // that is taken; the file itself when it could not be moved). Absent when
  // the file was whole, missing or empty.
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
