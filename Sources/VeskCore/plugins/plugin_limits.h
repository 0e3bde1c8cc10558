// The limits plugins live within, as the plugin guide states them to the
// agents that write plugins: what the validator refuses and what the app
// keeps to when it runs a plugin's providers, highlights and processes. The
// guide's text is checked against these numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::PluginLimits {

// refresh.every: the shortest period, in seconds.
inline constexpr int kShortestRefreshSeconds = 30;
// refresh.onFrontFile and onFileChange: a provider runs again at most this often, in seconds.
inline constexpr int kShortestChangeRefreshSeconds = 3;

// Highlights: longer lines aren't coloured (characters).
inline constexpr int kLongestHighlightedLine = 2000;
// Highlights: the time a pattern gets on one line before it is turned off for the file.
inline constexpr int kHighlightMillisecondsPerLine = 2;
// Highlights: the length of the line the validator times a pattern on.
inline constexpr int kSlowPatternLineLength = 2000;

// Background processes: minutes without calls before one is stopped, unless the manifest says.
inline constexpr int kDefaultIdleMinutes = 10;
// Background processes: panels get their events at most this often (milliseconds).
inline constexpr int kPanelEventMilliseconds = 16;
// Background processes: the longest line read from one.
inline constexpr std::size_t kLongestProcessLine = 8u << 20;
// Background processes: ending by itself this often within the window stops its restarts.
inline constexpr int kProcessEndsAllowed = 3;
inline constexpr int kProcessEndsWindowMinutes = 5;
// Background processes: file events are gathered this long, and carry at most this many paths.
inline constexpr int kEventGatherMilliseconds = 500;
inline constexpr int kMostEventPaths = 1000;

// A plugin's folder: the most files and folders it may hold, and the most
// bytes their relative paths may come to (PluginTree::nameCost), counted as
// they are listed.
inline constexpr std::uint64_t kMostEntries = 100'000;
inline constexpr std::uint64_t kMostNameBytes = 16u << 20;

}  // namespace vesk::PluginLimits
