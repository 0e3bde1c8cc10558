// The windows of the desktop app across a restart: what the store keeps of
// each window, and the plan of windows to open again (the main window first,
// never two windows on one workspace). Pure computation on values; any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "VeskCore/core/json_value.h"

namespace vesk {

// A window to reopen: its id ("main" for the main window), the workspace it
// shows and the frame the app measured, kept for the app and never read here.
struct SavedWindow {
  std::string id{};
  std::string workspace{};
  std::optional<std::vector<double>> frame{};

  bool operator==(const SavedWindow&) const = default;
  // {"id", "workspace", "frame" when present and every number in it finite}.
  JSONValue jsonValue() const;
  // Fails for a missing or mistyped "id" or "workspace", or a "frame" that is
  // not an array of numbers; a null "frame" reads as absent.
  static tl::expected<SavedWindow, JSONError> fromJSON(const JSONValue& value);
};

namespace WindowPlan {

inline constexpr std::string_view main = "main";

// The windows to open: the saved main window (or a new one on `active`),
// moved to an existing workspace when its own is gone, then every other saved
// window, in saved order, whose workspace exists and is not shown yet and
// whose id is not taken.
std::vector<SavedWindow> restore(const std::vector<SavedWindow>& saved, const std::vector<std::string>& workspaces,
                                 const std::string& active);

// The preferred workspace when it is listed and not shown, else the first
// listed one not shown; nothing when all are shown.
std::optional<std::string> unshown(const std::vector<std::string>& workspaces, const std::set<std::string>& shown,
                                   const std::optional<std::string>& preferring = std::nullopt);

// The window showing the workspace: "main" when it does, else the first such
// window id in text order; nothing when no window shows it.
std::optional<std::string> window(std::string_view showing, const std::map<std::string, std::string>& windows);

}  // namespace WindowPlan
}  // namespace vesk
