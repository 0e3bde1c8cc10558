// ThemeColor and ThemeAccent: one colour read from and written as hex text,
// with its relative luminance and the contrast ratio between two colours;
// and the eight interface accents a theme may carry. Plain values; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct ThemeColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  // Each component clamped to 0...1 (a NaN counts as 0).
  static ThemeColor make(double red, double green, double blue, double alpha = 1);
  // A colour from hex text: white space and line ends trimmed, one optional
  // "#", then 3, 4, 6 or 8 hexadecimal digits ("1e2" stands for "11ee22");
  // nothing for any other text.
  static std::optional<ThemeColor> parse(std::string_view text);

  static constexpr ThemeColor black() { return {0, 0, 0, 1}; }
  static constexpr ThemeColor white() { return {1, 1, 1, 1}; }

  // "#rrggbb" in lower case, with the alpha byte after it only when alpha is
  // below 0.999; each byte is the component times 255 rounded half away from
  // zero (components outside 0...1 are clamped first).
  std::string hex() const;
  // The relative luminance of WCAG 2.0, 0...1; alpha plays no part.
  double luminance() const;
  // The contrast ratio with another colour, 1...21.
  double contrast(const ThemeColor& other) const;
  // This colour moved toward another by the fraction t (not clamped); each
  // channel is clamped to 0...1 afterwards, alpha stays this colour's.
  ThemeColor mixed(const ThemeColor& other, double t) const;
  // The same colour with another alpha, all four clamped to 0...1.
  ThemeColor withAlpha(double alpha) const;

  bool operator==(const ThemeColor&) const = default;
};

struct ThemeAccent {
  enum Value { blue, purple, pink, red, orange, yellow, green, graphite };
  Value value = blue;

  constexpr ThemeAccent(Value v = blue) : value(v) {}

  // The accent of this raw word (exact, case matters); nothing for any other word.
  static std::optional<ThemeAccent> make(std::string_view rawValue);
  // The eight accents in their fixed order, blue to graphite.
  static const std::vector<ThemeAccent>& allCases();

  // How the Mac's appearance preferences express an accent: the accent
  // colour's number and the highlight colour's text.
  struct System {
    int number = 0;
    std::string_view highlight;
    bool operator==(const System&) const = default;
  };

  std::string_view rawValue() const;
  // The accent's colour as "#rrggbb".
  std::string_view hex() const;
  System system() const;

  bool operator==(const ThemeAccent&) const = default;
};

}  // namespace vesk

template <>
struct std::hash<vesk::ThemeAccent> {
  std::size_t operator()(const vesk::ThemeAccent& accent) const {
    return std::hash<std::string_view>()(accent.rawValue());
  }
};
