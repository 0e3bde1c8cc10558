#include "VeskCore/git/diff_parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "VeskCore/core/l10n.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/git/shown_text.h"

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

// The line count of "-3,4" (4) or "+3" (1); nothing when it does not read.
std::optional<std::int64_t> countOf(std::string_view word) {
  std::size_t comma = word.find(',');
  if (comma == std::string_view::npos) return 1;
  std::string_view piece = word.substr(comma + 1);
  piece = piece.substr(0, piece.find(','));
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (piece.empty() || error != std::errc() || end != piece.data() + piece.size() || value < 0) return std::nullopt;
  return value;
}

// The number to give a line, and the next one after it; the largest number stays.
LineNumber take(LineNumber& next) {
  const LineNumber current = next;
  if (next.value() < std::numeric_limits<std::int64_t>::max()) ++next;
  return current;
}

// A line's text; `checked` when the whole diff is known to be UTF-8.
std::string textOf(std::string_view bytes, bool checked) {
  if (checked || utf8::isValid(bytes)) return std::string(bytes);
  return utf8::repaired(bytes);
}

}  // namespace

std::string modeChangeNote(std::string_view oldMode, std::string_view newMode) {
  return ShownText{"Only its mode changed, from %@ to %@.", {std::string(oldMode), std::string(newMode)}}.display();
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
  // The lines of each side the hunk's header still promises; nothing when
  // its counts do not read. With them an empty line inside the hunk is a
  // blank context line that git printed without its space.
  std::optional<std::int64_t> oldLeft, newLeft;
  std::optional<std::string_view> oldMode;

  auto startHunk = [&](std::string_view line) {
    if (auto start = hunkStart(line)) {
      diff.lines.push_back(DiffLine{DiffLine::Kind::hunk, std::nullopt, std::nullopt, textOf(line, checked)});
      nextOld = start->first;
      nextNew = start->second;
      std::string_view rest = line;
      nextWord(rest);
      oldLeft = countOf(nextWord(rest));
      newLeft = countOf(nextWord(rest));
      inHunk = true;
    }
  };
  auto used = [](std::optional<std::int64_t>& left) {
    if (left && *left > 0) --*left;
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
      if (line.empty()) {
        if (oldLeft > 0 && newLeft > 0) {
          diff.lines.push_back(DiffLine{DiffLine::Kind::context, take(nextOld), take(nextNew), std::string()});
          used(oldLeft);
          used(newLeft);
        }
        continue;
      }
      switch (line.front()) {
        case '@':
          if (line.starts_with("@@")) startHunk(line);
          break;
        case '+':
          diff.lines.push_back(
              DiffLine{DiffLine::Kind::added, std::nullopt, take(nextNew), textOf(line.substr(1), checked)});
          used(newLeft);
          break;
        case '-':
          diff.lines.push_back(
              DiffLine{DiffLine::Kind::removed, take(nextOld), std::nullopt, textOf(line.substr(1), checked)});
          used(oldLeft);
          break;
        case ' ':
          diff.lines.push_back(
              DiffLine{DiffLine::Kind::context, take(nextOld), take(nextNew), textOf(line.substr(1), checked)});
          used(oldLeft);
          used(newLeft);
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
      diff.note = L10n::display(emptyNewFileNote);
    } else if (line.starts_with("deleted file mode")) {
      diff.note = L10n::display(emptyDeletedFileNote);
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
