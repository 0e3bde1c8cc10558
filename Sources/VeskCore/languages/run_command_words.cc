#include "VeskCore/languages/run_command_words.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vesk::RunCommands::detail {

namespace {

// A code point that ICU's \w counts (so "$file" ends before it only when it is none).
bool isWordCodePoint(UChar32 c) {
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
         type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION;
}

bool wordFollows(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  UChar32 c;
  std::int32_t i = static_cast<std::int32_t>(at);
  U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
  return c >= 0 && isWordCodePoint(c);
}

}  // namespace

// The key at `at`, when one of the five starts there.
std::string_view keyAt(std::string_view text, std::size_t at) {
  for (std::string_view key : kKeys)
    if (text.substr(at, key.size()) == key) return key;
  return {};
}

// "$key" or "${key}" (with its quotes) at a '"': each brace may be missing, as the pattern has it.
std::optional<Placeholder> quotedAt(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (text.substr(i, 1) != "$") return std::nullopt;
  ++i;
  if (text.substr(i, 1) == "{") ++i;
  std::string_view key = keyAt(text, i);
  if (key.empty()) return std::nullopt;
  i += key.size();
  if (text.substr(i, 1) == "}") ++i;
  if (text.substr(i, 1) != "\"") return std::nullopt;
  return Placeholder{key, i + 1 - at};
}

// "${key}" or "$key" ending at a word boundary, at a "$".
std::optional<Placeholder> bareAt(std::string_view text, std::size_t at) {
  if (text.substr(at + 1, 1) == "{") {
    std::string_view key = keyAt(text, at + 2);
    if (!key.empty() && text.substr(at + 2 + key.size(), 1) == "}") return Placeholder{key, key.size() + 3};
    return std::nullopt;
  }
  std::string_view key = keyAt(text, at + 1);
  if (key.empty() || wordFollows(text, at + 1 + key.size())) return std::nullopt;
  return Placeholder{key, key.size() + 1};
}

}  // namespace vesk::RunCommands::detail
