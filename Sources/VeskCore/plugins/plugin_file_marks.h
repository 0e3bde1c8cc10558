// PluginFileMark: a mark beside a file in the app's file lists (a short
// badge, a colour, a tooltip), read from what a plugin's file-mark provider
// answers. The reader never fails: unusable entries are skipped. Pure; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "VeskCore/core/json_value.h"

namespace vesk {

struct PluginFileMark {
  std::optional<std::string> badge;    // one or two characters, never empty
  std::optional<std::string> color;    // as the provider wrote it, unchecked
  std::optional<std::string> tooltip;
  bool operator==(const PluginFileMark&) const = default;

  // Characters (grapheme clusters) of a badge shown; the rest is cut.
  static constexpr std::size_t kBadgeLength = 2;

  // The marks of an answer by absolute standardized path: its "files" object
  // (path to mark) first, then its "items" array (marks with a "path"), or
  // the answer itself when it is an array. Relative paths are taken inside
  // `folder` and dropped without one; a mark needs a badge or a colour; a
  // later entry for a path replaces an earlier one; at most `limit` marks.
  static std::map<std::string, PluginFileMark> list(const JSONValue& answer,
                                                    const std::optional<std::string>& folder, std::size_t limit);

  // An absolute path with "." and empty parts removed, ".." resolved (never
  // above "/") and no trailing "/".
  static std::string standardized(std::string_view absolutePath);
};

}  // namespace vesk
