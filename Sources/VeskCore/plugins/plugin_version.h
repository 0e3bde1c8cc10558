// Plugin versions (dotted whole numbers) and the version ranges a plugin
// declares for the app. Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk {

struct PluginVersion {
  std::vector<std::int64_t> parts;  // at least one

  // The version a text names: a "-" suffix is cut off ("1.2.3-beta" is 1.2.3),
  // then every "."-separated piece must be decimal digits, optionally after
  // one "+", within the signed 64-bit range. Nothing for any other text.
  static std::optional<PluginVersion> parse(std::string_view text);

  // Positions a version lacks count as 0: "1.2" equals "1.2.0".
  friend bool operator<(const PluginVersion& a, const PluginVersion& b);
  friend bool operator>(const PluginVersion& a, const PluginVersion& b) { return b < a; }
  friend bool operator<=(const PluginVersion& a, const PluginVersion& b) { return !(b < a); }
  friend bool operator>=(const PluginVersion& a, const PluginVersion& b) { return !(a < b); }
  friend bool operator==(const PluginVersion& a, const PluginVersion& b) { return !(a < b) && !(b < a); }
};

namespace PluginVersionRange {

// Whether the version lies in the range: terms separated by white space, all
// of which must hold, each an operator (">=", ">", "<=", "<", "=" or none)
// directly followed by a version. Nothing when the version or any term can't
// be read, or when the range holds no term.
std::optional<bool> contains(std::string_view version, std::string_view range);

}  // namespace PluginVersionRange
}  // namespace vesk
