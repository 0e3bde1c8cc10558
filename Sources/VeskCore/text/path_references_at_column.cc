// The references under one column, and the path heading above grouped search
// results.
#include <algorithm>

#include <unicode/uchar.h>

#include "VeskCore/text/path_link_detector.h"
#include "VeskCore/text/path_patterns.h"

namespace vesk::PathLinkDetector {

namespace {

// How far addPathsWithSpaces looks to each side of the column.
constexpr int kSpanReach = 255;
// Caps the starts, the ends and the pairs tried, since each pair costs a run of cleanToken.
constexpr std::size_t kMaxTries = 24;

bool contains(const std::vector<PathCandidate>& list, const PathCandidate& candidate) {
  return std::find(list.begin(), list.end(), candidate) != list.end();
}

bool beginsAPath(const TerminalCharacters& c, int x) {
  if (c.is(x, U'/')) return true;
  return (c.is(x, U'~') || c.is(x, U'.')) && x + 1 < c.size() && c.is(x + 1, U'/');
}

bool isWhitespaceBreak(const TerminalCharacters& c, int p) {
  return (c.is(p, U' ') && !(p > 0 && c.is(p - 1, U'\\'))) || c.is(p, U'\t');
}

// Paths that hold unescaped spaces, around column k.
void addPathsWithSpaces(const TerminalCharacters& c, int k, std::vector<PathCandidate>& list) {
  const int n = c.size();
  auto isSpace = [&](int i) { return i >= 0 && i < n && c.is(i, U' '); };

  // Walks left to where a path with spaces could begin: after a break other than a space, at a run
  // of two spaces, which usually separates columns, or at the reach. It stays 0 when nothing stops
  // the walk.
  int b = 0;
  for (int i = k; i >= 1; --i) {
    const int j = i - 1;
    if (inTokenBreaks(c, j) && !c.is(j, U' ')) {
      b = i;
      break;
    }
    if (c.is(j, U' ') && (isSpace(j - 1) || isSpace(i))) {
      b = i;
      break;
    }
    if (k - j > kSpanReach) {
      b = j;
      break;
    }
  }

  // The same walk to the right; f is the first position outside the stretch.
  int f = k + 1;
  if (k + 1 < n) {
    for (int j = k + 1;; ++j) {
      if (j >= n) {
        f = n;
        break;
      }
      if ((inTokenBreaks(c, j) && !c.is(j, U' ')) || (c.is(j, U' ') && (isSpace(j - 1) || isSpace(j + 1)))) {
        f = j;
        break;
      }
      if (j + 1 - k > kSpanReach) {
        f = j + 1;
        break;
      }
    }
  }

  bool spaced = false;
  for (int i = b; i < f && !spaced; ++i) spaced = c.is(i, U' ');
  // Without a space in the stretch, the single-token reading of the caller is enough.
  if (!spaced) return;

  // A path may begin at the stretch itself or after any space before the column.
  std::vector<int> starts{b};
  for (int p = b; p < k; ++p) {
    if (c.is(p, U' ')) starts.push_back(p + 1);
  }
  // The nearest start that is plainly the beginning of a path replaces the others. In "open
  // /srv/My File.txt" with the column on "File", the starts 0, 5 and 13 shrink to 5.
  for (auto x = starts.rbegin(); x != starts.rend(); ++x) {
    if (*x < n && beginsAPath(c, *x)) {
      starts = {*x};
      break;
    }
  }
  // The ends run from the farthest to the nearest, each just before a space.
  std::vector<int> ends{f};
  for (int p = f - 1; p >= k + 1; --p) {
    if (c.is(p, U' ')) ends.push_back(p);
  }

  std::vector<CharacterRange> pairs;
  for (std::size_t s = 0; s < std::min(starts.size(), kMaxTries); ++s) {
    for (std::size_t e = 0; e < std::min(ends.size(), kMaxTries); ++e) {
      if (starts[s] <= k && k < ends[e]) pairs.push_back({starts[s], ends[e]});
    }
  }
  // Longer stretches are tried first, so the cap below drops the shortest. The stable sort keeps
  // equal lengths in the order they were built.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const CharacterRange& x, const CharacterRange& y) { return x.length() > y.length(); });
  if (pairs.size() > kMaxTries) pairs.resize(kMaxTries);
  for (const CharacterRange& pair : pairs) {
    auto candidate = cleanToken(c, pair.start, pair.end);
    // Results without a space are left to the single-token reading. Cleaning can also shrink a
    // stretch until it no longer covers the column, which rules it out.
    if (candidate && candidate->range.contains(k) && candidate->path.find(' ') != std::string::npos &&
        !contains(list, *candidate)) {
      list.push_back(std::move(*candidate));
    }
  }
}

bool hasSlashOrDot(const std::string& path) { return path.find_first_of("/.") != std::string::npos; }

// White space at both ends: tabs and space separators.
std::string trimmed(const std::string& row) {
  TerminalCharacters c = TerminalCharacters::of(row);
  // The space separator class includes the no-break space, which can occur here because rows do
  // not go through stripANSI.
  auto blank = [&](int i) { return c.is(i, U'\t') || u_charType(static_cast<UChar32>(c.first(i))) == U_SPACE_SEPARATOR; };
  int from = 0, to = c.size();
  while (from < to && blank(from)) ++from;
  while (to > from && blank(to - 1)) --to;
  return c.text(from, to);
}

}  // namespace

CharacterRange hoverWindow(const TerminalCharacters& c, int column) {
  const int n = c.size();
  const int k = column;
  // For column 1200 of a long line the window runs from 700 up to, but not including, 1701.
  int start = std::max(0, k - hoverContext);
  int end = std::min(k + hoverContext + 1, n);
  if (k - hoverContext > 0) {
    int moved = -1;
    // The first token after a cut may be only the tail of a longer one, so the window starts after
    // the first white space. Other breaks are a second choice, because a cut at a quote could part
    // it from its path.
    for (int p = start; p < k && moved < 0; ++p) {
      if (isWhitespaceBreak(c, p)) moved = p + 1;
    }
    for (int p = start; p < k && moved < 0; ++p) {
      if (isTokenBreak(c, p)) moved = p + 1;
    }
    if (moved >= 0) start = moved;
  }
  if (k + hoverContext + 1 < n && end > k + 1) {
    int moved = -1;
    // The right side mirrors this, going back to the last break. The search stops at k + 1, so the
    // column itself stays inside.
    for (int p = end - 1; p >= k + 1 && moved < 0; --p) {
      if (isWhitespaceBreak(c, p)) moved = p;
    }
    for (int p = end - 1; p >= k + 1 && moved < 0; --p) {
      if (isTokenBreak(c, p)) moved = p;
    }
    if (moved >= 0) end = moved;
  }
  return {start, end};
}

bool isDiffHeader(const TerminalCharacters& c) {
  // Eleven characters are the length of "diff --git ", the longest of the three beginnings.
  std::string head = c.text(0, std::min(11, c.size()));
  return head.rfind("--- ", 0) == 0 || head.rfind("+++ ", 0) == 0 || head.rfind("diff --git ", 0) == 0;
}

std::optional<PathCandidate> strippingDiffPrefix(const PathCandidate& candidate) {
  const std::string& path = candidate.path;
  // Besides a/ and b/, git can write c/, i/, o/ and w/ for the commit, index, object and work
  // tree, and 1/ and 2/ for files compared outside a repository.
  if (path.size() < 3 || path[1] != '/' || std::string_view("abciow12").find(path[0]) == std::string_view::npos) {
    return std::nullopt;
  }
  TerminalCharacters c = TerminalCharacters::of(path);
  if (c.size() <= 2 || !c.is(1, U'/')) return std::nullopt;
  // The range is copied unchanged and so still covers the prefix on screen.
  PathCandidate stripped = candidate;
  stripped.path = c.text(2, c.size());
  return stripped;
}

// Goes outward from the column, trying the nearest opener first. An opener with no closer of its
// kind at or after the column is passed over for the next one out. In "[a(b/c.h)]" with the column
// at 3, the result is 3 to 8.
std::optional<CharacterRange> enclosed(const TerminalCharacters& c, int start, int end, int column) {
  for (int i = column - 1; i >= start; --i) {
    char32_t close = c.is(i, U'(') ? U')' : c.is(i, U'[') ? U']' : c.is(i, U'{') ? U'}' : 0;
    if (close == 0) continue;
    for (int j = column; j < end; ++j) {
      if (c.is(j, close)) {
        if (i + 1 < j) return CharacterRange{i + 1, j};
        break;
      }
    }
  }
  return std::nullopt;
}

// Builds the list in order of likelihood: the inside of brackets first, then what the scan found,
// the token around the column, its raw spelling, and finally paths with spaces. The column must
// lie inside the line.
std::vector<PathCandidate> candidates(int column, const TerminalCharacters& c, bool diffHeader) {
  const int n = c.size();
  const int k = column;
  std::vector<PathCandidate> list;
  for (PathCandidate& candidate : scan(c)) {
    if (candidate.range.contains(k)) list.push_back(std::move(candidate));
  }

  // A column on a break character has no token of its own, but a quoted path or one with spaces
  // may still cover it.
  if (!isTokenBreak(c, k)) {
    int s = k;
    while (s > 0 && !isTokenBreak(c, s - 1)) --s;
    int e = k + 1;
    while (e < n && !isTokenBreak(c, e)) ++e;

    auto inner = toolCallArgument(c, s, e);
    if (!inner) inner = enclosed(c, s, e, k);
    if (inner) {
      auto candidate = cleanToken(c, inner->start, inner->end);
      // Bracketed text needs a slash or a dot here, or ordinary words in parentheses would take
      // first place.
      if (candidate && hasSlashOrDot(candidate->path) && !contains(list, *candidate)) {
        list.insert(list.begin(), std::move(*candidate));
      }
    }

    auto token = cleanToken(c, s, e);
    // This token is not put to looksLikePath, so a bare name such as "Makefile", which the scan
    // refuses, is offered when pointed at.
    if (token && token->range.contains(k)) {
      if (diffHeader) {
        // For "+++ b/src/a.c" the scan's "b/src/a.c" is removed and "src/a.c" goes in; the
        // spelling with the prefix is added again behind it, for a folder that is really called b.
        if (auto stripped = strippingDiffPrefix(*token)) {
          std::erase_if(list, [&](const PathCandidate& x) { return x.path == token->path; });
          list.push_back(std::move(*stripped));
        }
      }
      if (!contains(list, *token)) list.push_back(*token);
      std::string raw = c.text(token->range.start, token->range.end);
      // Cleaning may have cut too much: "page?x.md" becomes "page", so the text as displayed is
      // offered as well. Text with a colon is left out, since it may hold a location or a URL
      // scheme.
      if (raw != token->path && raw.find(':') == std::string::npos &&
          std::none_of(list.begin(), list.end(), [&](const PathCandidate& x) { return x.path == raw; })) {
        list.push_back(PathCandidate{raw, std::nullopt, std::nullopt, token->range});
      }
    }
  }

  if (!c.is(k, U'\t')) addPathsWithSpaces(c, k, list);
  return list;
}

std::vector<PathCandidate> candidates(int column, std::string_view line) {
  // Columns refer to the line without its escape sequences, so they are removed before any
  // position is used.
  TerminalCharacters c = TerminalCharacters::of(stripANSI(line));
  const int n = c.size();
  if (column < 0 || column >= n) return {};
  CharacterRange window = hoverWindow(c, column);
  // Decided on the whole line, because a window further right no longer contains the header's
  // first characters.
  const bool diffHeader = isDiffHeader(c);
  if (window.start == 0 && window.end == n) return candidates(column, c, diffHeader);
  auto found = candidates(column - window.start, c.slice(window.start, window.end), diffHeader);
  for (PathCandidate& candidate : found) {
    // Positions found in the window are moved back to those of the line.
    candidate.range.start += window.start;
    candidate.range.end += window.start;
  }
  return found;
}

std::optional<RowLocation> locationUnderPath(int column, int row, const std::vector<std::string>& rows) {
  if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return std::nullopt;
  TerminalCharacters pointed = TerminalCharacters::of(rows[static_cast<std::size_t>(row)]);
  auto m = PathPatterns::match(PathPatterns::Pattern::locationRow, pointed, 0, pointed.size(), false);
  if (!m) return std::nullopt;
  const int indentation = m->length(pointed, 1);
  // The 1 stands for the colon. "  12:5: x" has an indentation of 2 and a location length of 4, so
  // columns 2 to 5 count as pointing at it.
  const int locationLength = m->length(pointed, 2) + 1 + m->length(pointed, 3);
  if (column < indentation || column >= indentation + locationLength) return std::nullopt;
  auto line = m->number(pointed, 2);
  // A line number too large to store gives no result, whereas a missing column is accepted.
  if (!line) return std::nullopt;
  auto col = m->number(pointed, 3);

  for (int r = row - 1; r >= 0; --r) {
    std::string heading = trimmed(rows[static_cast<std::size_t>(r)]);
    // A blank row separates groups, so a heading above it belongs to other results.
    if (heading.empty()) return std::nullopt;
    TerminalCharacters h = TerminalCharacters::of(heading);
    // Rows that begin with a number are other results of the same group, and "--" separates blocks
    // of context; the heading lies further up.
    if (h.isNumber(0) || heading == "--") continue;
    const CharacterRange range{indentation, indentation + locationLength};
    // The heading is offered whole first, as a path may contain spaces, followed by the references
    // found within it. They carry the pointed row's line, column and range, not positions in the
    // heading.
    RowLocation result{{PathCandidate{heading, line, col, range}}, range};
    for (PathCandidate& candidate : candidates(heading)) {
      if (!hasSlashOrDot(candidate.path) || candidate.path == heading) continue;
      result.candidates.push_back(PathCandidate{std::move(candidate.path), line, col, range});
    }
    return result;
  }
  return std::nullopt;
}

}  // namespace vesk::PathLinkDetector
