#include "VeskCore/git/diff_parser.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "VeskCore/core/utf8_text.h"

namespace vesk::DiffParser {

namespace {

// The next word of `rest` between spaces, empty words skipped; empty at the end.
std::string_view nextWord(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::size_t end = rest.find(' ');
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return word;
}

// "-3,4" or "+3": the decimal number after the sign, up to the first non-empty
// comma-separated piece's end.
std::optional<LineNumber> startOf(std::string_view word, char sign) {
  if (word.empty() || word.front() != sign) return std::nullopt;
  word.remove_prefix(1);
  while (!word.empty() && word.front() == ',') word.remove_prefix(1);
  std::string_view piece = word.substr(0, word.find(','));
  if (piece.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// A line's text; `checked` when the whole diff is known to be UTF-8.
std::string textOf(std::string_view bytes, bool checked) {
  if (checked || utf8::isValid(bytes)) return std::string(bytes);
  return utf8::repaired(bytes);
}

}  // namespace

std::string modeChangeNote(std::string_view oldMode, std::string_view newMode) {
  return "Only its mode changed, from " + std::string(oldMode) + " to " + std::string(newMode) + ".";
}

std::optional<std::pair<LineNumber, LineNumber>> hunkStart(std::string_view line) {
  std::string_view rest = line;
  std::string_view first = nextWord(rest);
  std::string_view oldWord = nextWord(rest);
  std::string_view newWord = nextWord(rest);
  if (first.empty() || newWord.empty()) return std::nullopt;
  auto oldStart = startOf(oldWord, '-');
  auto newStart = startOf(newWord, '+');
  if (!oldStart || !newStart) return std::nullopt;
  return std::make_pair(*oldStart, *newStart);
}

FileDiff parse(std::string_view text) {
  FileDiff diff;
  // One pass over the whole diff spares one per line in the usual case.
  const bool checked = utf8::isValid(text);
  diff.lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  bool inHunk = false;
  LineNumber nextOld = 0, nextNew = 0;
  std::optional<std::string_view> oldMode;

  auto startHunk = [&](std::string_view line) {
    if (auto start = hunkStart(line)) {
      diff.lines.push_back(DiffLine{DiffLine::Kind::hunk, std::nullopt, std::nullopt, textOf(line, checked)});
      nextOld = start->first;
      nextNew = start->second;
      inHunk = true;
    }
  };

  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;

    if (line.starts_with("Binary files ") || line.starts_with("GIT binary patch")) {
      diff.isBinary = true;
      continue;
    }
    if (inHunk) {
      if (line.empty()) continue;
      switch (line.front()) {
        case '@':
          if (line.starts_with("@@")) startHunk(line);
          break;
        case '+':
          diff.lines.push_back(
              DiffLine{DiffLine::Kind::added, std::nullopt, nextNew++, textOf(line.substr(1), checked)});
          break;
        case '-':
          diff.lines.push_back(
              DiffLine{DiffLine::Kind::removed, nextOld++, std::nullopt, textOf(line.substr(1), checked)});
          break;
        case ' ':
          diff.lines.push_back(
              DiffLine{DiffLine::Kind::context, nextOld++, nextNew++, textOf(line.substr(1), checked)});
          break;
        case 'd':
          inHunk = false;  // the next file's header
          break;
        default:
          break;  // "\ No newline at end of file" and anything unknown
      }
      continue;
    }
    if (line.starts_with("new file mode")) {
      diff.note = std::string(emptyNewFileNote);
    } else if (line.starts_with("deleted file mode")) {
      diff.note = std::string(emptyDeletedFileNote);
    } else if (line.starts_with("old mode ")) {
      oldMode = line.substr(9);
    } else if (line.starts_with("new mode ") && oldMode) {
      diff.note = modeChangeNote(textOf(*oldMode, checked), textOf(line.substr(9), checked));
    } else if (line.starts_with("@@")) {
      startHunk(line);
    }
  }
  return diff;
}

}  // namespace vesk::DiffParser
