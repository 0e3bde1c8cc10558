#include "VeskCore/core/jsonc.h"

#include <optional>

#include "VeskCore/core/text_rules.h"

namespace vesk::JSONC {

namespace {

// Every character the stripper looks for is ASCII, and no byte of a longer
// UTF-8 sequence is ASCII, so the text is walked byte by byte: a mark or a
// joiner next to a quote never hides it.
bool is(std::string_view text, std::size_t i, char c) { return i < text.size() && text[i] == c; }

// The index after the "*/" that closes the block comment opening at `open`;
// the "*" must stand at least two characters after the opening slash.
std::optional<std::size_t> blockCommentEnd(std::string_view text, std::size_t open) {
  std::size_t close = text.find("*/", open + 2);
  if (close == std::string_view::npos) return std::nullopt;
  return close + 2;
}

// The index of the next line feed or carriage return from `from`, if there is one.
std::optional<std::size_t> lineEnd(std::string_view text, std::size_t from) {
  std::size_t end = text.find_first_of("\n\r", from);
  if (end == std::string_view::npos) return std::nullopt;
  return end;
}

// Whether the comma at `comma` is followed, past white space and comments,
// by a closing brace or bracket.
bool isTrailingComma(std::string_view text, std::size_t comma) {
  std::size_t j = comma + 1;
  while (j < text.size()) {
    std::size_t length = 0;
    if (TextRules::isWhiteSpace(TextRules::decodeAt(text, j, length))) {
      j += length;
    } else if (is(text, j, '/') && is(text, j + 1, '/')) {
      auto end = lineEnd(text, j + 2);
      if (!end) return false;
      j = *end;
    } else if (is(text, j, '/') && is(text, j + 1, '*')) {
      auto end = blockCommentEnd(text, j);
      if (!end) return false;
      j = *end;
    } else {
      return text[j] == '}' || text[j] == ']';
    }
  }
  return false;
}

}  // namespace

std::string strip(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;  // the bytes before this are written out or dropped
  auto drop = [&](std::size_t from, std::size_t to) {
    out.append(text.substr(kept, from - kept));
    kept = to;
  };
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (inString) {
      if (c == '\\' && i + 1 < text.size()) {
        i += 2;  // the escaped byte never ends the string
        continue;
      }
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '/' && is(text, i + 1, '/')) {
      auto end = lineEnd(text, i + 2);
      drop(i, end.value_or(text.size()));
      if (!end) break;
      i = *end;  // the line end itself is kept as an ordinary character
      continue;
    } else if (c == '/' && is(text, i + 1, '*')) {
      auto end = blockCommentEnd(text, i);
      drop(i, end.value_or(text.size()));
      if (!end) break;
      i = *end;
      continue;
    } else if (c == ',' && isTrailingComma(text, i)) {
      drop(i, i + 1);
    }
    ++i;
  }
  if (kept < text.size()) out.append(text.substr(kept));
  return out;
}

std::string_view withoutByteOrderMark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (text.starts_with(kMark)) text.remove_prefix(kMark.size());
  return text;
}

}  // namespace vesk::JSONC
