// Small readers of git's output and writers of its arguments, shared by the
// git library's queries. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::GitOutput {

// The text without white space and line ends at both ends.
inline std::string_view trimmed(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// git's answer of one line, such as a folder, without the one line feed that
// ends it; white space in it belongs to the name and stays.
inline std::string_view oneLine(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  return output;
}

// The lines of git's output at line ends (LF, CR or both), without empty ones.
inline std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The non-empty pieces of bytes between NUL bytes, one after another.
class Records {
 public:
  explicit Records(std::string_view bytes) : rest_(bytes) {}

  // The next piece; nothing after the last.
  std::optional<std::string_view> next() {
    while (!rest_.empty()) {
      std::size_t end = rest_.find('\0');
      std::string_view piece = rest_.substr(0, end);
      rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
      if (!piece.empty()) return piece;
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
};

// Stands between the options and the revisions of a diff, show, log,
// cat-file, rev-parse, rev-list or merge-base run: a revision shaped like an option
// ("--output=<file>") is then read as a revision, never obeyed.
inline constexpr const char* endOfOptions = "--end-of-options";

// Whether a revision from outside (a stored target, a command's word) may be
// handed to git: not empty and not beginning with "-".
inline bool isSafeRevision(std::string_view revision) { return !revision.empty() && revision.front() != '-'; }

// A path as a pathspec that matches exactly that path: a name holding "*",
// "?" or "[" is not a pattern, and one beginning with ":" no magic.
inline std::string literalPath(std::string_view relative) { return ":(literal)" + std::string(relative); }

}  // namespace vesk::GitOutput
