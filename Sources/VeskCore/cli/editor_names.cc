/*
 * Rewrites the arguments of an editor-style call into `vesk open` command lines. commands picks
 * the rewriting by the name the program was started under: one waiting command per file, or a
 * single one in front. An alias with no usable words gives an empty list, which differs from
 * nullopt for a name that is no alias.
 */
#include "VeskCore/cli/editor_names.h"

#include "VeskCore/cli/cli_options.h"

namespace vesk::EditorNames {

namespace {

// `+12 a.txt b.txt` gives `open a.txt:12 --wait` and `open b.txt --wait`.
std::vector<std::vector<std::string>> editCommands(const std::vector<std::string>& arguments) {
  std::vector<std::vector<std::string>> out;
  std::int64_t pending = 0;  // the line for the next file; 0 for none
  for (const auto& word : arguments) {
    if (!word.empty() && word.front() == '+') {
      if (auto n = CLIParser::integerWord(std::string_view(word).substr(1)); n && *n > 0) {
        pending = *n;
        continue;
      }
    }
    // Drops other options, and "+" words that held no positive number.
    if (!word.empty() && (word.front() == '-' || word.front() == '+')) continue;
    std::string location = word;
    if (pending > 0) {
      location += ':';
      location += std::to_string(pending);
      pending = 0;
    }
    out.push_back({"open", location, "--wait"});
  }
  return out;
}

std::vector<std::vector<std::string>> openCommands(const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  for (const auto& word : arguments) {
    if (word.empty() || word.front() != '-') words.push_back(word);
  }
  if (words.empty()) return {};
  std::string location = words[0];
  // Only the two words after the path can add a position: `a.txt 12 5` becomes "a.txt:12:5".
  for (std::size_t i = 1; i < words.size() && i <= 2; ++i) {
    if (auto n = CLIParser::integerWord(words[i]); n && *n > 0) {
      location += ':';
      location += std::to_string(*n);
    }
  }
  return {{"open", location, "--front"}};
}

}  // namespace

std::optional<std::vector<std::vector<std::string>>> commands(std::string_view invokedAs,
                                                              const std::vector<std::string>& arguments) {
  // Only the last path component counts, so a full path to the alias works too.
  auto slash = invokedAs.rfind('/');
  std::string_view name = slash == std::string_view::npos ? invokedAs : invokedAs.substr(slash + 1);
  if (name == edit) return editCommands(arguments);
  if (name == open) return openCommands(arguments);
  return std::nullopt;
}

}  // namespace vesk::EditorNames
