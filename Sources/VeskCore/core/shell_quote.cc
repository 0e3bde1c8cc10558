/*
 * Passes a word through when a table lists all its bytes as harmless and otherwise wraps it in
 * single quotes, where the shell expands nothing.
 */
#include "VeskCore/core/shell_quote.h"

#include <array>

namespace vesk::ShellQuote {

namespace {

constexpr std::array<bool, 256> makeSafe() {
  std::array<bool, 256> safe{};
  for (char c : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=+,@%")) {
    // The cast keeps the index within 0 to 255 where char is signed.
    safe[static_cast<unsigned char>(c)] = true;
  }
  return safe;
}

constexpr std::array<bool, 256> kSafe = makeSafe();

}  // namespace

std::string quote(std::string_view word) {
  if (word.empty()) return "''";
  bool plain = true;
  for (unsigned char c : word) {
    if (!kSafe[c]) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(word);
  std::string out;
  out.reserve(word.size() + 2);
  out += '\'';
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting closes, adds an escaped quote
      // and opens again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += quote(words[i]);
  }
  return out;
}

}  // namespace vesk::ShellQuote
