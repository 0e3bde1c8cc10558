// Where a new pane goes beside the current one. Plain value; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vesk {

enum class SplitDirection { right, down, left, up };

// The direction named by its raw value ("right", "down", "left", "up"); nothing for any other text.
inline std::optional<SplitDirection> splitDirection(std::string_view raw) {
  if (raw == "right") return SplitDirection::right;
  if (raw == "down") return SplitDirection::down;
  if (raw == "left") return SplitDirection::left;
  if (raw == "up") return SplitDirection::up;
  return std::nullopt;
}

inline std::string_view rawValue(SplitDirection direction) {
  switch (direction) {
    case SplitDirection::right: return "right";
    case SplitDirection::down: return "down";
    case SplitDirection::left: return "left";
    case SplitDirection::up: return "up";
  }
  return "right";
}

}  // namespace vesk
