#include "VeskCore/copies/source_git.h"

#include <charconv>

namespace vesk::SourceGit {

std::map<std::string, std::string> environment() {
  return {{"GIT_EDITOR", "true"}, {"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}};
}

std::string trimmed(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

std::string_view blanksTrimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::int64_t count(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

Tool::Result run(const std::vector<std::string>& arguments, const std::string& folder,
                 const std::map<std::string, std::string>& extra, bool echo) {
  Tool::Options options;
  options.directory = folder;
  options.environment = environment();
  for (const auto& [name, value] : extra) options.environment[name] = value;
  options.echo = echo;
  return Tool::run(executable, arguments, options);
}

Tool::Result batch(const std::vector<std::string>& arguments, const std::string& folder, std::string input,
                   std::size_t keptBytes) {
  Tool::Options options;
  options.directory = folder;
  options.environment = environment();
  options.input = std::move(input);
  options.keptBytes = keptBytes;
  return Tool::run(executable, arguments, options);
}

tl::expected<std::string, ChangeFailure> checked(const std::vector<std::string>& arguments, const std::string& folder,
                                                 const std::map<std::string, std::string>& extra) {
  auto result = run(arguments, folder, extra);
  std::string output = trimmed(result.output);
  if (!result.ok()) {
    return tl::unexpected(ChangeFailure("git " + (arguments.empty() ? std::string() : arguments.front()) +
                                        " failed: " + output));
  }
  return output;
}

}  // namespace vesk::SourceGit
