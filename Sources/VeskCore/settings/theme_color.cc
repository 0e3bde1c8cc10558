/*
 * Reads hex text into four doubles, writes it back, and answers questions about accents from one
 * constant table. Parsing and make() both give components within 0...1, but the fields can also be
 * set directly, so hex() and mixed() clamp again while luminance() takes the channels as they
 * stand. contrast() rests on luminance(), so transparency changes neither. The accent functions
 * find their row by enum value and hand out views of string literals, which stay valid for the
 * whole run.
 */
#include "VeskCore/settings/theme_color.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "VeskCore/settings/theme_text.h"

namespace vesk {

namespace {

double clamped(double c) {
  // NaN fails both comparisons and would come out unchanged without its own test; byte() would
  // then convert it to unsigned, which is undefined.
  if (std::isnan(c) || c <= 0) return 0;
  return c > 1 ? 1 : c;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A component as its byte: times 255, rounded half away from zero.
unsigned byte(double c) { return static_cast<unsigned>(std::round(clamped(c) * 255)); }

// Undoes the sRGB transfer curve so that channels can be weighted as light: 0.5 becomes about
// 0.214, not 0.5. Very dark values use the straight segment.
double linear(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

struct AccentRow {
  ThemeAccent::Value value;
  std::string_view raw;
  std::string_view hex;
  int number;
  std::string_view highlight;
};

// Rows must stand in the order of ThemeAccent::Value, because row() indexes by the enum's number
// without checking it against the value column.
constexpr std::array<AccentRow, 8> kAccents = {{
    {ThemeAccent::blue, "blue", "#0a84ff", 4, "0.698039 0.843137 1.000000 Blue"},
    {ThemeAccent::purple, "purple", "#a550a7", 5, "0.968627 0.831373 1.000000 Purple"},
    {ThemeAccent::pink, "pink", "#f74f9e", 6, "1.000000 0.749020 0.823529 Pink"},
    {ThemeAccent::red, "red", "#ff5257", 0, "1.000000 0.733333 0.721569 Red"},
    {ThemeAccent::orange, "orange", "#f7821b", 1, "1.000000 0.874510 0.701961 Orange"},
    {ThemeAccent::yellow, "yellow", "#ffc600", 2, "1.000000 0.937255 0.690196 Yellow"},
    {ThemeAccent::green, "green", "#62ba46", 3, "0.752941 0.964706 0.678431 Green"},
    {ThemeAccent::graphite, "graphite", "#8c8c8c", -1, "0.847059 0.847059 0.862745 Graphite"},
}};

const AccentRow& row(ThemeAccent accent) { return kAccents[static_cast<std::size_t>(accent.value)]; }

}  // namespace

ThemeColor ThemeColor::make(double r, double g, double b, double a) {
  return ThemeColor{clamped(r), clamped(g), clamped(b), clamped(a)};
}

std::optional<ThemeColor> ThemeColor::parse(std::string_view text) {
  std::string_view digits = ThemeText::trimmedOfWhiteSpace(text);
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  // Nothing longer than eight digits can be valid, so long text is turned away before the digit
  // scan.
  if (digits.size() > 8) return std::nullopt;
  for (char c : digits) {
    if (hexDigit(c) < 0) return std::nullopt;
  }
  std::string full;
  if (digits.size() == 3 || digits.size() == 4) {
    // Each short digit is written twice, which multiplies it by 17: "8" becomes 0x88, or 136.
    for (char c : digits) full.append(2, c);
  } else if (digits.size() == 6 || digits.size() == 8) {
    full = digits;
  } else {
    return std::nullopt;
  }
  // Reads the i-th pair of digits. For "0a84ff", at(1) takes "8" and "4": 8 * 16 + 4 = 132, over
  // 255 is about 0.518. The indexes hold because full has six or eight checked digits here.
  auto at = [&](std::size_t i) { return static_cast<double>(hexDigit(full[2 * i]) * 16 + hexDigit(full[2 * i + 1])) / 255; };
  ThemeColor color{at(0), at(1), at(2), 1};
  if (full.size() == 8) color.alpha = at(3);
  return color;
}

std::string ThemeColor::hex() const {
  std::string out = fmt::format("#{:02x}{:02x}{:02x}", byte(red), byte(green), byte(blue));
  // The highest alpha byte below full, 254, is about 0.996 and still gets written, so only an
  // opaque "ff" is dropped.
  if (alpha < 0.999) out += fmt::format("{:02x}", byte(alpha));
  return out;
}

double ThemeColor::luminance() const {
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

double ThemeColor::contrast(const ThemeColor& other) const {
  double a = luminance();
  double b = other.luminance();
  // Taking the larger luminance first makes the result the same whichever colour asks. The 0.05
  // keeps the divisor above zero: white and black give 1.05 / 0.05 = 21.
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

ThemeColor ThemeColor::mixed(const ThemeColor& other, double t) const {
  return ThemeColor{clamped(red + t * (other.red - red)), clamped(green + t * (other.green - green)),
                    clamped(blue + t * (other.blue - blue)), alpha};
}

ThemeColor ThemeColor::withAlpha(double a) const { return make(red, green, blue, a); }

std::optional<ThemeAccent> ThemeAccent::make(std::string_view rawValue) {
  for (const AccentRow& r : kAccents) {
    if (r.raw == rawValue) return ThemeAccent(r.value);
  }
  return std::nullopt;
}

const std::vector<ThemeAccent>& ThemeAccent::allCases() {
  // Built on the first call; the language guarantees that concurrent first calls initialise it
  // once.
  static const std::vector<ThemeAccent> all = [] {
    std::vector<ThemeAccent> accents;
    for (const AccentRow& r : kAccents) accents.emplace_back(r.value);
    return accents;
  }();
  return all;
}

std::string_view ThemeAccent::rawValue() const { return row(*this).raw; }
std::string_view ThemeAccent::hex() const { return row(*this).hex; }
ThemeAccent::System ThemeAccent::system() const { return {row(*this).number, row(*this).highlight}; }

}  // namespace vesk
