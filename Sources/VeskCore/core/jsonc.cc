#include "VeskCore/core/jsonc.h"

#include <optional>

#include "VeskCore/core/user_characters.h"

namespace vesk::JSONC {

namespace {

using Characters = UserCharacters;

// The index after the "*/" that closes the block comment opening at `open`;
// the "*" must stand at least two characters after the opening slash.
std::optional<std::size_t> blockCommentEnd(const Characters& c, std::size_t open) {
  for (std::size_t k = open + 2; k + 1 < c.count(); ++k) {
    if (c.is(k, '*') && c.is(k + 1, '/')) return k + 2;
  }
  return std::nullopt;
}

// The index of the line end after `from`, if there is one.
std::optional<std::size_t> lineEnd(const Characters& c, std::size_t from) {
  for (std::size_t k = from; k < c.count(); ++k) {
    if (c.isLineEnd(k)) return k;
  }
  return std::nullopt;
}

// Whether the comma at `comma` is followed, past white space and comments,
// by a closing brace or bracket.
bool isTrailingComma(const Characters& c, std::size_t comma) {
  std::size_t j = comma + 1;
  while (j < c.count()) {
    if (c.isWhiteSpace(j)) {
      ++j;
    } else if (c.is(j, '/') && c.is(j + 1, '/')) {
      auto end = lineEnd(c, j + 2);
      if (!end) return false;
      j = *end;
    } else if (c.is(j, '/') && c.is(j + 1, '*')) {
      auto end = blockCommentEnd(c, j);
      if (!end) return false;
      j = *end;
    } else {
      return c.is(j, '}') || c.is(j, ']');
    }
  }
  return false;
}

}  // namespace

std::string strip(std::string_view text) {
  Characters c(text);
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < c.count()) {
    if (inString) {
      if (c.is(i, '\\') && i + 1 < c.count()) {
        c.appendTo(out, i, i + 2);
        i += 2;
        continue;
      }
      if (c.is(i, '"')) inString = false;
      c.appendTo(out, i, i + 1);
      ++i;
      continue;
    }
    if (c.is(i, '"')) {
      inString = true;
    } else if (c.is(i, '/') && c.is(i + 1, '/')) {
      auto end = lineEnd(c, i + 2);
      if (!end) break;
      i = *end;  // the line end itself is copied as an ordinary character
      continue;
    } else if (c.is(i, '/') && c.is(i + 1, '*')) {
      auto end = blockCommentEnd(c, i);
      if (!end) break;
      i = *end;
      continue;
    } else if (c.is(i, ',') && isTrailingComma(c, i)) {
      ++i;
      continue;
    }
    c.appendTo(out, i, i + 1);
    ++i;
  }
  return out;
}

}  // namespace vesk::JSONC
