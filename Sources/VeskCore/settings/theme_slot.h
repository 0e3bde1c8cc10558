// ThemeSlot: the four appearances that each have a colour theme of their own
// (dark, light, high-contrast dark, high-contrast light), with the settings
// key that holds each one's theme name. Plain value; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk {

struct Theme;

struct ThemeSlot {
  enum Value { dark, light, highContrastDark, highContrastLight };
  Value value = dark;

  constexpr ThemeSlot(Value v = dark) : value(v) {}

  // The slot named by its raw word ("dark", "light", "highContrastDark",
  // "highContrastLight"; exact); nothing for any other text.
  static std::optional<ThemeSlot> make(std::string_view rawValue);
  // The four slots: dark, light, highContrastDark, highContrastLight.
  static const std::vector<ThemeSlot>& allCases();

  // The slot of the Mac's present appearance.
  static ThemeSlot current(bool dark, bool increaseContrast);
  // The slot a theme suits by its own colours: high contrast when its name
  // contains "high contrast" (case ignored, by the person's locale) or its
  // editor foreground and background differ by a contrast ratio of 18 or
  // more; dark when the editor background's luminance is below 0.4.
  static ThemeSlot natural(const Theme& theme);

  std::string_view rawValue() const;
  // The settings file key that holds the slot's theme name ("theme.dark").
  std::string_view settingKey() const;
  // The slot's English title ("High Contrast Dark").
  std::string_view title() const;
  bool isDark() const { return value == dark || value == highContrastDark; }

  bool operator==(const ThemeSlot&) const = default;
};

}  // namespace vesk

template <>
struct std::hash<vesk::ThemeSlot> {
  std::size_t operator()(const vesk::ThemeSlot& slot) const { return std::hash<std::string_view>()(slot.rawValue()); }
};
