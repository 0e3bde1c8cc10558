/*
 * Walks outward from a bracket beside the caret and counts only brackets of that one kind. Other
 * kinds are passed over without a nesting check, so in "([)]" the "(" at 0 pairs with the ")" at
 * 2.
 */
#include "VeskCore/text/bracket_matcher.h"

namespace vesk {

namespace BracketMatcher {

std::optional<Pair> pair(char16_t bracket) {
  switch (bracket) {
    case u'(': return Pair{u')', Direction::forward};
    case u'[': return Pair{u']', Direction::forward};
    case u'{': return Pair{u'}', Direction::forward};
    case u')': return Pair{u'(', Direction::backward};
    case u']': return Pair{u'[', Direction::backward};
    case u'}': return Pair{u'{', Direction::backward};
    default: return std::nullopt;
  }
}

std::optional<Match> match(const UTF16Text& text, UTF16Offset caret, std::int64_t limit,
                           const std::function<bool(UTF16Offset)>& isIgnored) {
  if (caret > text.length()) return std::nullopt;
  const auto ignored = [&](UTF16Offset p) { return isIgnored && isIgnored(p); };
  for (const UTF16Offset q : {caret - 1, caret}) {
    if (q < 0 || q >= text.length()) continue;
    const char16_t bracket = text.unit(q);
    const std::optional<Pair> p = pair(bracket);
    if (!p) continue;
    const bool fromIgnored = ignored(q);
    const UTF16Offset step = p->direction == Direction::forward ? 1 : -1;
    // Depth and the limit start afresh for the second candidate, so a failed search before the
    // caret takes nothing from the one at it.
    std::int64_t depth = 0;
    std::int64_t examined = 0;
    for (UTF16Offset r = q + step; r >= 0 && r < text.length() && examined < limit; r += step, ++examined) {
      const char16_t c = text.unit(r);
      if (c != bracket && c != p->partner) continue;
      if (!fromIgnored && ignored(r)) continue;
      // In "(())" from 0, the depth goes to 1 at 1 and back to 0 at 2, and the ")" at 3 closes the
      // pair.
      if (c == bracket) {
        ++depth;
      } else if (depth == 0) {
        return p->direction == Direction::forward ? Match{q, r} : Match{r, q};
      } else {
        --depth;
      }
    }
  }
  return std::nullopt;
}

}  // namespace BracketMatcher

}  // namespace vesk
