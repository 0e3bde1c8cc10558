// Finding the bracket that matches the one at the caret. Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "VeskCore/text/utf16_text.h"

namespace vesk {

namespace BracketMatcher {

enum class Direction { forward, backward };

struct Pair {
  char16_t partner;
  Direction direction;
};

struct Match {
  UTF16Offset open = 0;
  UTF16Offset close = 0;
  bool operator==(const Match&) const = default;
};

// The partner and search direction of "(", "[", "{", ")", "]" and "}", or absent.
std::optional<Pair> pair(char16_t bracket);

// The pair of brackets around the unit before the caret, else the unit at it,
// examining at most limit positions. isIgnored marks positions (such as inside
// strings and comments) whose brackets count only when the search starts from
// an ignored bracket; an empty function ignores nothing. Absent when no bracket
// there finds its partner.
std::optional<Match> match(const UTF16Text& text, UTF16Offset caret, std::int64_t limit,
                           const std::function<bool(UTF16Offset)>& isIgnored);

}  // namespace BracketMatcher

}  // namespace vesk
