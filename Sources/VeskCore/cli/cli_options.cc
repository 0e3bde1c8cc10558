#include "VeskCore/cli/cli_options.h"

#include <charconv>

#include "VeskCore/workspace/split_direction.h"

namespace vesk::CLIParser {

// Never returns, which is why callers can use a checked optional right after it without an else.
void refuse(std::string sentence) { throw UsageError{std::move(sentence)}; }

std::optional<std::int64_t> integerWord(std::string_view word) {
  std::string_view digits = word;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts "-" but not "+".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches both an empty word and a sign standing alone.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    // Rejects a second sign too: "+-5" would otherwise reach from_chars as "-5" and pass.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that INT64_MIN fits.
  std::string text(negative ? "-" : "");
  text += digits;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond 64 bits is reported by from_chars as an error and gives nothing, not a clipped
  // value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string joined(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  // A start at or past the end gives the empty text.
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool Options::flag(std::string_view name) {
  for (auto it = words_.begin(); it != words_.end(); ++it) {
    if (*it == name) {
      // Removes one occurrence only; a repeated flag stays in the list, where finish() will refuse
      // it. Returning at once also matters because erase invalidates the iterator.
      words_.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<std::string> Options::value(std::string_view name) {
  for (auto it = words_.begin(); it != words_.end(); ++it) {
    // The "=" must come straight after the name, so "--tab" does not match "--table=x". "--name="
    // is a given but empty value, which differs from no value.
    if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 && (*it)[name.size()] == '=') {
      std::string v = it->substr(name.size() + 1);
      words_.erase(it);
      return v;
    }
  }
  // A second pass, so an "=" form wins even when a bare form stands earlier in the list. The bare
  // form takes the next word whatever it looks like, and both words are removed.
  for (auto it = words_.begin(); it != words_.end(); ++it) {
    if (*it == name) {
      if (it + 1 == words_.end()) refuse(std::string(name) + " needs a value");
      std::string v = *(it + 1);
      words_.erase(it, it + 2);
      return v;
    }
  }
  return std::nullopt;
}

std::vector<std::string> Options::values(std::string_view name) {
  // Each round of value() removes what it returns, so the loop ends. A bare name at the very end
  // still throws, even when earlier values were found.
  std::vector<std::string> out;
  while (auto v = value(name)) out.push_back(std::move(*v));
  return out;
}

std::optional<std::string> Options::positional() {
  for (auto it = words_.begin(); it != words_.end(); ++it) {
    // Words with a single dash, such as "-x", count as positional.
    if (it->rfind("--", 0) != 0 || *it == "--") {
      std::string word = std::move(*it);
      words_.erase(it);
      return word;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Options::split() {
  auto word = value("--split");
  // The parsed direction serves only as a check; the caller gets the word as typed.
  if (word && !splitDirection(*word)) refuse("--split must be right or down");
  return word;
}

void Options::finish() {
  if (!words_.empty()) refuse("Unexpected argument: " + words_.front());
}

std::string Options::requiredPositional(const std::string& usageText) {
  auto word = positional();
  if (!word) refuse(usageText);
  // Leftover words are refused here, so options must have been taken before this call.
  finish();
  return *word;
}

}  // namespace vesk::CLIParser
