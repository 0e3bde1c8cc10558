// CLIParser::Options: the words left for one command, taken out by the
// option-style rules. Refusals are thrown as CLIParser::UsageError, which
// CLIParser::parse answers as a value. One command at a time; not shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/cli/cli_parser.h"

namespace vesk::CLIParser {

class Options {
 public:
  explicit Options(std::vector<std::string> words) : words_(std::move(words)) {}

  // Takes the first word equal to name; true when there was one.
  bool flag(std::string_view name);
  // Takes "name=value" (the first such word) or "name value"; nothing when
  // neither is there. A bare name as the last word throws "<name> needs a value".
  std::optional<std::string> value(std::string_view name);
  // Every value of name: the "name=" forms first, then the bare ones.
  std::vector<std::string> values(std::string_view name);
  // Takes the first word that does not begin with "--", or is exactly "--".
  std::optional<std::string> positional();
  // value("--split"), which must be right, down, left or up.
  std::optional<std::string> split();
  // Throws "Unexpected argument: <word>" when any word is left.
  void finish();

  // positional(), else throws usageText; then finish().
  std::string requiredPositional(const std::string& usageText);

  const std::vector<std::string>& remaining() const { return words_; }

 private:
  std::vector<std::string> words_;
};

// Throws a usage error with this sentence.
[[noreturn]] void refuse(std::string sentence);

// A signed 64-bit integer written as an optional sign and ASCII digits; nothing for anything else.
std::optional<std::int64_t> integerWord(std::string_view word);

// The words joined with one space between them.
std::string joined(const std::vector<std::string>& words, std::size_t from = 0);

}  // namespace vesk::CLIParser
