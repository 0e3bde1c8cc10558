#include "VeskCore/languages/run_command_words.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vesk::RunCommands::detail {

namespace {

template <class Set>
bool among(std::string_view word, const Set& set) {
  return std::find(std::begin(set), std::end(set), word) != std::end(set);
}

constexpr std::string_view kPosixShells[] = {"sh",   "bash", "dash", "zsh", "ksh",  "ksh93", "mksh",
                                "pdksh", "oksh", "lksh", "ash", "yash", "posh",  "bosh"};
constexpr std::string_view kOtherShells[] = {"fish", "csh", "tcsh", "nu", "pwsh", "powershell", "xonsh", "elvish", "rc", "es"};

// Words that open or join commands; the command's name comes after them.
constexpr std::string_view kReserved[] = {"!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until"};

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


bool isPosixShell(std::string_view name) { return among(name, kPosixShells); }
bool isOtherShell(std::string_view name) { return among(name, kOtherShells); }
bool isShellVariable(std::string_view word) { return word == "$SHELL" || word == "${SHELL}"; }

std::string_view programName(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::optional<std::string_view> assignedName(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && (word[i] == '_' || std::isalnum(static_cast<unsigned char>(word[i])))) ++i;
  if (i == 0 || std::isdigit(static_cast<unsigned char>(word[0]))) return std::nullopt;
  if (word.substr(i, 1) == "=" || word.substr(i, 2) == "+=") return word.substr(0, i);
  return std::nullopt;
}

bool atCommandName(const std::vector<CommandWord>& before) {
  for (const CommandWord& word : before) {
    if (word.dynamic || word.value) return false;
    if (assignedName(word.raw) || among(word.text, kReserved) || word.text == "builtin" || word.text == "command")
      continue;
    return false;
  }
  return true;
}

}  // namespace vesk::RunCommands::detail
