/*
 * Cuts paths and display lines out of UTF-8 text without splitting a character. The line functions
 * walk the text by decoded code points and return views into the caller's text, which must outlive
 * them. firstLine ends in trimmed, and shortened, which returns its own string, uses ICU to count
 * what a reader sees as one character.
 */
#include "VeskCore/agents/agent_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/unicode.h"

namespace vesk::AgentText {

namespace {

// Line breaks are not blanks here, so trimmed leaves a newline at either end in place.
bool isBlank(char32_t c) {
  return c == '\t' || c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

using TextRules::decodeAt;
using TextRules::isLineBreak;
using TextRules::previousStart;

}  // namespace

std::string_view lastPathComponent(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view fileName(std::string_view path) {
  auto end = path.find_last_not_of('/');
  // Nothing but slashes gives a single "/", and an empty path stays empty. "a/b//" is first cut to
  // "a/b" and then gives "b".
  if (end == std::string_view::npos) return path.empty() ? path : path.substr(0, 1);
  return lastPathComponent(path.substr(0, end + 1));
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    char32_t c = decodeAt(text, i, length);
    if (isLineBreak(c)) {
      // Adjacent breaks, such as the two of CR LF, enclose an empty piece that is skipped:
      // "a\r\n\nb" gives "a" and "b".
      if (i > start) lines.push_back(text.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  if (text.size() > start) lines.push_back(text.substr(start));
  return lines;
}

std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!isBlank(decodeAt(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  // Stopping at begin matters for a text of blanks alone: the first loop has consumed it, and the
  // result is empty.
  while (end > begin) {
    std::size_t start = previousStart(text, end);
    std::size_t length = 0;
    if (!isBlank(decodeAt(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view firstLine(std::string_view text) {
  // Only the first line is needed: stop at the first break that ends a non-empty line.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    char32_t c = decodeAt(text, i, length);
    if (isLineBreak(c)) {
      // A line of blanks counts as non-empty, so "  \nabc" gives an empty result and not "abc".
      if (i > start) return trimmed(text.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  return trimmed(text.substr(std::min(start, text.size())));
}

std::string shortened(std::string_view line, std::size_t limit) {
  if (limit == 0) return {};
  if (unicode::isASCII(line)) {
    // Without CR LF pairs every ASCII byte is one character.
    bool crlf = line.find("\r\n") != std::string_view::npos;
    if (!crlf) {
      if (line.size() <= limit) return std::string(line);
      // The ellipsis takes one of the places: "abcdefg" with limit 5 becomes "abcd…", and with
      // limit 1 just "…".
      return std::string(line.substr(0, limit - 1)) + "\u2026";
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  // If ICU fails, the line comes back uncut and may exceed the limit.
  if (U_FAILURE(status) || !characters) return std::string(line);
  characters->setText(text);
  // The end of the (limit - 1)th character, and whether a (limit + 1)th exists.
  int32_t cut = 0;
  std::size_t count = 0;
  // Boundaries are UTF-16 offsets, so the cut is made in the converted text, not in line. For
  // "abcd" with limit 3, cut becomes 2 at the second character and the fourth proves the line too
  // long, giving "ab…". With limit 1 cut stays 0.
  for (int32_t boundary = characters->next(); boundary != icu::BreakIterator::DONE; boundary = characters->next()) {
    ++count;
    if (count == limit - 1) cut = boundary;
    if (count > limit) {
      std::string out;
      text.tempSubString(0, cut).toUTF8String(out);
      return out + "\u2026";
    }
  }
  return std::string(line);
}

}  // namespace vesk::AgentText
