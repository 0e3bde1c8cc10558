// ThemeSlot: the four appearances that each have a colour theme of their own.
// Plain value; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vesk {

enum class ThemeSlot { dark, light, highContrastDark, highContrastLight };

// The slot named by its raw word ("dark", "light", "highContrastDark",
// "highContrastLight"; exact); nothing for any other text.
inline std::optional<ThemeSlot> themeSlot(std::string_view raw) {
  if (raw == "dark") return ThemeSlot::dark;
  if (raw == "light") return ThemeSlot::light;
  if (raw == "highContrastDark") return ThemeSlot::highContrastDark;
  if (raw == "highContrastLight") return ThemeSlot::highContrastLight;
  return std::nullopt;
}

inline std::string_view rawValue(ThemeSlot slot) {
  switch (slot) {
    case ThemeSlot::dark: return "dark";
    case ThemeSlot::light: return "light";
    case ThemeSlot::highContrastDark: return "highContrastDark";
    case ThemeSlot::highContrastLight: return "highContrastLight";
  }
  return "dark";
}

}  // namespace vesk
