// Which colours the app follows: the system's, or always light or dark. Plain value; any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vesk {

enum class ThemeMode { system, light, dark };

inline constexpr std::array<ThemeMode, 3> kThemeModes = {ThemeMode::system, ThemeMode::light, ThemeMode::dark};

// The mode named by its raw value ("system", "light", "dark"); nothing for any other text.
inline std::optional<ThemeMode> themeMode(std::string_view raw) {
  if (raw == "system") return ThemeMode::system;
  if (raw == "light") return ThemeMode::light;
  if (raw == "dark") return ThemeMode::dark;
  return std::nullopt;
}

inline std::string_view rawValue(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::system: return "system";
    case ThemeMode::light: return "light";
    case ThemeMode::dark: return "dark";
  }
  return "system";
}

}  // namespace vesk
