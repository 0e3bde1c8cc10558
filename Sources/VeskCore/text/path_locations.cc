// Reading the line and column glued to a path or written after it.
#include <algorithm>

#include "VeskCore/text/path_link_detector.h"
#include "VeskCore/text/path_patterns.h"

namespace vesk::PathLinkDetector {

namespace {

using PathPatterns::Pattern;

bool isDigit(const TerminalCharacters& c, int i) { return c.first(i) >= U'0' && c.first(i) <= U'9'; }

// Cheap tests that a pattern can match at all, so that most tokens cost no
// regular expression.
bool mayHaveHash(const TerminalCharacters& c, int from, int to) {
  // The search begins one character in, because the expressions need at least one character of
  // path before the mark.
  for (int i = from + 1; i + 1 < to; ++i) {
    if (c.is(i, U'#') && (isDigit(c, i + 1) || c.is(i + 1, U'L'))) return true;
  }
  return false;
}

bool mayHaveBracket(const TerminalCharacters& c, int from, int to) {
  for (int i = from + 1; i + 1 < to; ++i) {
    if ((c.is(i, U'(') || c.is(i, U'[')) && isDigit(c, i + 1)) return true;
  }
  return false;
}

bool mayHaveColon(const TerminalCharacters& c, int from, int to) {
  for (int i = from + 1; i + 1 < to; ++i) {
    if (c.is(i, U':') && isDigit(c, i + 1)) return true;
  }
  return false;
}

}  // namespace

// Tries the forms "#", bracket and colon in that order. The first two must cover the whole token,
// whereas the colon form may stop early.
std::optional<PathCandidate> parseGluedLocation(const TerminalCharacters& c, int start, int end) {
  // The shortest form has three characters, as in "a:1".
  if (end - start < 3) return std::nullopt;
  if (mayHaveHash(c, start, end)) {
    if (auto m = PathPatterns::match(Pattern::hashLocation, c, start, end, true)) {
      // The expression admits one closing punctuation mark, which is left out of the range:
      // "page.md#L12," ends at 11, not 12.
      int last = end - 1;
      bool cut = c.is(last, U'.') || c.is(last, U',') || c.is(last, U';') || c.is(last, U':') || c.is(last, U')') ||
                 c.is(last, U']');
      return PathCandidate{m->text(c, 1), m->number(c, 2), m->number(c, 3), {start, cut ? end - 1 : end}};
    }
  }
  if (mayHaveBracket(c, start, end)) {
    if (auto m = PathPatterns::match(Pattern::bracketGlued, c, start, end, true)) {
      int rangeEnd = end;
      // The closing bracket belongs to the range, the punctuation after it does not:
      // "Main.java(12,5):" ends after the parenthesis.
      while (rangeEnd > start && (c.is(rangeEnd - 1, U':') || c.is(rangeEnd - 1, U',') || c.is(rangeEnd - 1, U'.'))) {
        --rangeEnd;
      }
      return PathCandidate{m->text(c, 1), m->number(c, 2), m->number(c, 3), {start, rangeEnd}};
    }
  }
  if (mayHaveColon(c, start, end)) {
    if (auto m = PathPatterns::match(Pattern::colonGlued, c, start, end, false)) {
      return PathCandidate{m->text(c, 1), m->number(c, 2), m->number(c, 3), {start, m->end}};
    }
  }
  return std::nullopt;
}

std::optional<PathCandidate> parseGluedLocation(std::string_view token, int start) {
  TerminalCharacters c = TerminalCharacters::of(token);
  auto candidate = parseGluedLocation(c, 0, c.size());
  if (candidate) {
    // The positions found count from the beginning of the token and are moved to those of the
    // line.
    candidate->range.start += start;
    candidate->range.end += start;
  }
  return candidate;
}

void applyFollowingLocation(PathCandidate& candidate, const TerminalCharacters& c, int after) {
  const int n = c.size();
  // A line that was already read from the token itself is kept.
  if (candidate.line || after >= n) return;
  const int from = std::max(after + 1, 0);
  const int to = std::min(after + 49, n);
  if (from >= to) return;
  // Every form holds a digit.
  bool digit = false;
  for (int i = from; i < to && !digit; ++i) digit = isDigit(c, i);
  if (!digit) return;
  for (Pattern pattern : {Pattern::lineWordLocation, Pattern::bracketLocation, Pattern::spacedLocation}) {
    if (auto m = PathPatterns::match(pattern, c, from, to, false)) {
      candidate.line = m->number(c, 1);
      candidate.col = m->number(c, 2);
      candidate.range.end = m->end;
      return;
    }
  }
}

}  // namespace vesk::PathLinkDetector
