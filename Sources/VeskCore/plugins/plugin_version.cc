/*
 * Reads dotted versions into whole numbers and tests a version against a range. The range is cut
 * into terms, and each term's bound goes through the same PluginVersion::parse as the version, so
 * both lose a "-" suffix and 1.2.3-beta satisfies >=1.2.3. Text that can't be read comes back as
 * an empty optional, which callers must keep apart from a false answer.
 */
#include "VeskCore/plugins/plugin_version.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>

namespace vesk {

namespace {

// One piece of a version: digits after at most one "+", within the signed 64-bit range.
std::optional<std::int64_t> number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined: after 922337203685477580 a 7
    // still fits, while an 8 lowers the limit to 922337203685477579 and is refused.
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The range's terms: the text split at Unicode white space, empty pieces dropped.
std::vector<std::string_view> terms(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    // An ill-formed byte sequence gives a negative c and stays part of its term instead of
    // splitting it.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (static_cast<std::size_t>(at) > start) out.push_back(text.substr(start, static_cast<std::size_t>(at) - start));
      start = static_cast<std::size_t>(i);
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::optional<PluginVersion> PluginVersion::parse(std::string_view text) {
  // The first non-empty piece before any "-"; a text of dashes alone stays as it is.
  std::string_view core = text;
  // Leading dashes are stepped over: "-1.2" gives the core "1.2", while "--" leaves the whole text
  // as core, which number() refuses.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t dash = text.find('-', start);
    if (dash == std::string_view::npos) dash = text.size();
    if (dash > start) {
      core = text.substr(start, dash - start);
      break;
    }
    start = dash + 1;
  }
  PluginVersion version;
  for (std::size_t start = 0;;) {
    std::size_t dot = core.find('.', start);
    const std::string_view piece = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto n = number(piece);
    if (!n) return std::nullopt;
    version.parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return version;
}

bool operator<(const PluginVersion& a, const PluginVersion& b) {
  const std::size_t count = std::max(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t x = i < a.parts.size() ? a.parts[i] : 0;
    const std::int64_t y = i < b.parts.size() ? b.parts[i] : 0;
    // The first differing place decides, by number and not as text: 1.9 comes before 1.10 because
    // 9 < 10.
    if (x != y) return x < y;
  }
  return false;
}

std::optional<bool> PluginVersionRange::contains(std::string_view versionText, std::string_view range) {
  const auto version = PluginVersion::parse(versionText);
  if (!version) return std::nullopt;
  const auto pieces = terms(range);
  if (pieces.empty()) return std::nullopt;
  bool holds = true;
  // Every term is read, also after one failed, so that an unreadable one still answers nothing.
  for (std::string_view piece : pieces) {
    const std::size_t split = piece.find_first_not_of("<>=");
    const std::string_view op = piece.substr(0, split);
    // A term of operators alone, such as ">=", becomes an empty text that parse() refuses; calling
    // substr with npos would throw.
    const auto bound = PluginVersion::parse(split == std::string_view::npos ? std::string_view() : piece.substr(split));
    if (!bound) return std::nullopt;
    bool ok;
    if (op == ">=") {
      ok = *version >= *bound;
    } else if (op == ">") {
      ok = *version > *bound;
    } else if (op == "<=") {
      ok = *version <= *bound;
    } else if (op == "<") {
      ok = *version < *bound;
    } else if (op == "=" || op.empty()) {
      ok = *version == *bound;
    } else {
      // Runs such as "=>" or "==" end here, leaving the whole range unanswered.
      return std::nullopt;
    }
    holds = holds && ok;
  }
  return holds;
}

}  // namespace vesk
