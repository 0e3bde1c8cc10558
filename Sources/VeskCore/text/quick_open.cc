/*
 * Splits a typed line and column off a file query and scores candidates against the typed letters.
 * The matcher works on bytes: a lowered query is compared with a lowered copy of the candidate,
 * while the original spelling still decides the bonuses. matchBytes fills a table with a row per
 * query byte and a column per candidate byte, then walks it backwards for the positions.
 * matchPieces runs this for each piece and joins the results, and mayMatch gives a yes or no
 * without a copy.
 */
#include "VeskCore/text/quick_open.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vesk {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of ASCII digits read as a number; absent when it does not fit.
std::optional<std::int64_t> readNumber(std::string_view digits) {
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for 64 bits is an error here, so the name is still split off but its line
  // or column stays absent.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Whether s is one or more digits, optionally followed by ":" and digits.
bool isLocationTail(std::string_view s, std::size_t& firstEnd) {
  std::size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == 0) return false;
  firstEnd = i;
  if (i == s.size()) return true;
  if (s[i] != ':') return false;
  std::size_t j = i + 1;
  while (j < s.size() && isDigit(s[j])) ++j;
  // "12:5" passes with firstEnd 2, while "12:" fails because digits must follow the second colon.
  return j > i + 1 && j == s.size();
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\n\r") != std::string_view::npos; }

inline char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool isSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '/' || c == '_'; }

// Marks a cell that no match reaches. It lies far below real scores, yet far enough from the
// 64-bit limit that adding a bonus cannot overflow.
constexpr std::int64_t kUnreachable = -(std::int64_t{1} << 62);
constexpr std::int64_t kReachable = kUnreachable + 1;

// Rates one matched byte by its place. With "src/main.cc" and a name start of 4, "s" earns 9, "r"
// earns 1 and "m" earns 13 + 6 = 19. A capital after a non-capital also starts a word, as "B" does
// in "fooBar".
inline std::int64_t bonus(std::string_view c, int j, int nameStartOffset) {
  bool wordStart = j == 0 || isSeparator(c[j - 1]) || (isUpper(c[j]) && !isUpper(c[j - 1]));
  std::int64_t h;
  if (j < nameStartOffset) {
    h = wordStart ? 9 : 1;
  } else {
    h = wordStart ? 13 : 5;
  }
  if (j == nameStartOffset) h += 6;
  return h;
}

}  // namespace

PaletteQuery::Location PaletteQuery::location(std::string_view text) {
  // The shortest name first: try each ":" from the left.
  for (std::size_t k = text.find(':'); k != std::string_view::npos; k = text.find(':', k + 1)) {
    std::string_view head = text.substr(0, k);
    // Later heads would contain the same line break, so the search can stop.
    if (hasLineBreak(head)) break;
    std::string_view tail = text.substr(k + 1);
    std::size_t firstEnd = 0;
    if (!isLocationTail(tail, firstEnd)) continue;
    Location out;
    out.query = std::string(head);
    out.line = readNumber(tail.substr(0, firstEnd));
    if (firstEnd < tail.size()) out.col = readNumber(tail.substr(firstEnd + 1));
    return out;
  }
  Location out;
  out.query = std::string(text);
  if (!out.query.empty() && out.query.back() == ':') out.query.pop_back();
  return out;
}

std::string FuzzyMatcher::normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ') out.push_back(lowerByte(c));
  }
  return out;
}

std::vector<std::string> FuzzyMatcher::pieces(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    std::int32_t start = i;
    UChar32 cp;
    U8_NEXT(s, i, n, cp);
    // Malformed UTF-8 yields a negative code point, and its bytes stay in the piece unchanged
    // apart from ASCII lowering.
    if (cp >= 0 && u_isUWhiteSpace(cp)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
      continue;
    }
    for (std::int32_t k = start; k < i; ++k) piece.push_back(lowerByte(static_cast<char>(s[k])));
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

int FuzzyMatcher::nameStart(std::string_view candidate) {
  if (candidate.empty()) return 0;
  const void* slash = memrchr(candidate.data(), '/', candidate.size());
  return slash == nullptr ? 0 : static_cast<int>(static_cast<const char*>(slash) - candidate.data() + 1);
}

std::string FuzzyMatcher::lowered(std::string_view candidate) {
  std::string out(candidate);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below "A" wrap round to large unsigned values, so one comparison tests both ends of
    // the range. The length never changes, which lets offsets serve both copies.
    c = static_cast<char>(u + (static_cast<unsigned char>(u - 'A') < 26 ? 32 : 0));
  }
  return out;
}

std::optional<FuzzyMatcher::Match> FuzzyMatcher::match(std::string_view query, std::string_view candidate,
                                                       std::optional<int> nameStartOffset) {
  return matchBytes(normalize(query), candidate, nameStartOffset ? *nameStartOffset : nameStart(candidate));
}

std::optional<FuzzyMatcher::Match> FuzzyMatcher::matchBytes(std::string_view query, std::string_view candidate,
                                                            int nameStartOffset) {
  Scratch scratch;
  std::string lower = lowered(candidate);
  return matchBytes(query, candidate, lower, nameStartOffset, scratch);
}

std::optional<FuzzyMatcher::Match> FuzzyMatcher::matchBytes(std::string_view q, std::string_view c,
                                                            std::string_view lc, int nameStartOffset,
                                                            Scratch& scratch) {
  const int m = static_cast<int>(q.size());
  const int n = static_cast<int>(c.size());
  // An empty query matches everything with score 0 and no positions.
  if (m == 0) return Match{};
  if (n < m) return std::nullopt;

  // Quick test, and the first column each row can reach.
  auto& first = scratch.first;
  auto& last = scratch.last;
  // Buffers only grow and are not cleared; old contents do no harm because each row is read only
  // within the columns written for this candidate.
  if (first.size() < static_cast<std::size_t>(m)) {
    first.resize(m);
    last.resize(m);
  }
  {
    // One linear pass: candidates are short, so a plain loop beats memchr calls.
    int j = 0;
    // The two passes bound each row. For "ab" in "abcab" the first columns are 0 and 1 and the
    // last are 3 and 4; cells outside cannot belong to a full match.
    for (int i = 0; i < m; ++i) {
      const char qi = q[i];
      while (j < n && lc[j] != qi) ++j;
      if (j == n) return std::nullopt;
      first[i] = j;
      ++j;
    }
    // The last column each row can reach, from the right.
    j = n - 1;
    for (int i = m - 1; i >= 0; --i) {
      while (lc[j] != q[i]) --j;
      last[i] = j;
      --j;
    }
  }

  auto& prev = scratch.prev;
  auto& cur = scratch.cur;
  auto& back = scratch.back;
  if (prev.size() < static_cast<std::size_t>(n)) {
    prev.resize(n);
    cur.resize(n);
  }
  const std::size_t cells = static_cast<std::size_t>(m) * static_cast<std::size_t>(n);
  if (back.size() < cells) back.resize(cells);

  // Row 0.
  for (int j = first[0]; j <= last[0]; ++j) {
    // A late start costs one point per four columns, up to 3 from column 12 on.
    cur[j] = (lc[j] == q[0]) ? bonus(c, j, nameStartOffset) - std::min(j, 12) / 4 : kUnreachable;
    back[j] = -1;
  }
  for (int i = 1; i < m; ++i) {
    std::swap(prev, cur);
    const int lo = first[i];
    const int hi = last[i];
    const int plo = first[i - 1];
    const int phi = last[i - 1];
    std::int32_t* brow = back.data() + static_cast<std::size_t>(i) * n;
    const char qi = q[i];
    // The best score in the previous row at any column left of the current one, with its column.
    // Keeping it while moving right avoids rescanning that row for every cell.
    std::int64_t best = kUnreachable;
    int bestAt = -1;
    // Columns before lo only feed best.
    for (int k = plo; k < lo && k <= phi; ++k) {
      if (prev[k] > best) {
        best = prev[k];
        bestAt = k;
      }
    }
    for (int j = lo; j <= hi; ++j) {
      const int k = j - 1;
      const std::int64_t pk = (k >= plo && k <= phi) ? prev[k] : kUnreachable;
      if (k >= lo && pk > best) {
        best = pk;
        bestAt = k;
      }
      std::int64_t value = kUnreachable;
      std::int32_t from = -1;
      if (lc[j] == qi) {
        const std::int64_t h = bonus(c, j, nameStartOffset);
        // Directly following the previous matched byte adds 10; a gap costs 1 whatever its width.
        // A tie goes to the run.
        const std::int64_t run = pk >= kReachable ? pk + h + 10 : kUnreachable;
        const std::int64_t jump = best >= kReachable ? best + h - 1 : kUnreachable;
        if (run >= kReachable && run >= jump) {
          value = run;
          from = k;
        } else if (jump >= kReachable) {
          value = jump;
          from = bestAt;
        }
      }
      cur[j] = value;
      brow[j] = from;
    }
  }

  int end = -1;
  std::int64_t top = kUnreachable;
  for (int j = first[m - 1]; j <= last[m - 1]; ++j) {
    // The strict comparison keeps the leftmost end among equal scores.
    if (cur[j] >= kReachable && (end < 0 || cur[j] > top)) {
      top = cur[j];
      end = j;
    }
  }
  if (end < 0) return std::nullopt;

  Match result;
  // Longer candidates lose a point per 16 bytes. Query "ab" on "ab" with name start 0 scores 19
  // for "a", then 5 + 10 for "b", so 34 with nothing taken off.
  result.score = top - n / 16;
  result.positions.resize(m);
  int j = end;
  for (int i = m - 1; i >= 0; --i) {
    result.positions[i] = j;
    // Each cell stores the column chosen in the row above, so the positions come out from last to
    // first.
    if (i > 0) j = back[static_cast<std::size_t>(i) * n + j];
  }
  return result;
}

// Only the candidate is folded here, so the query must already be lowered. The greedy scan is
// enough: taking the earliest fit leaves the most room for the remaining bytes.
bool FuzzyMatcher::mayMatch(std::string_view q, std::string_view c) {
  const std::size_t m = q.size();
  const std::size_t n = c.size();
  if (m == 0) return true;
  if (n < m) return false;
  std::size_t j = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const char qi = q[i];
    while (j < n && lowerByte(c[j]) != qi) ++j;
    if (j == n) return false;
    ++j;
  }
  return true;
}

bool FuzzyMatcher::mayMatchPieces(const std::vector<std::string>& queryPieces, std::string_view candidate) {
  for (const std::string& piece : queryPieces) {
    if (!mayMatch(piece, candidate)) return false;
  }
  return true;
}

std::optional<FuzzyMatcher::Match> FuzzyMatcher::matchPieces(const std::vector<std::string>& queryPieces,
                                                             std::string_view candidate, int nameStartOffset) {
  Scratch scratch;
  std::string lower = lowered(candidate);
  return matchPieces(queryPieces, candidate, lower, nameStartOffset, scratch);
}

std::optional<FuzzyMatcher::Match> FuzzyMatcher::matchPieces(const std::vector<std::string>& queryPieces,
                                                             std::string_view candidate,
                                                             std::string_view lowerCandidate, int nameStartOffset,
                                                             Scratch& scratch) {
  // No pieces at all becomes an empty query, which matches with score 0.
  if (queryPieces.size() <= 1) {
    std::string_view q = queryPieces.empty() ? std::string_view() : std::string_view(queryPieces[0]);
    return matchBytes(q, candidate, lowerCandidate, nameStartOffset, scratch);
  }
  Match total;
  for (const std::string& piece : queryPieces) {
    auto one = matchBytes(piece, candidate, lowerCandidate, nameStartOffset, scratch);
    if (!one) return std::nullopt;
    total.score += one->score;
    total.positions.insert(total.positions.end(), one->positions.begin(), one->positions.end());
  }
  // Pieces may share bytes: "ab" and "b" on "ab" give 0, 1, 1, which becomes 0, 1, though both
  // scores count. Sorting must come first, as unique removes only neighbours.
  std::sort(total.positions.begin(), total.positions.end());
  total.positions.erase(std::unique(total.positions.begin(), total.positions.end()), total.positions.end());
  return total;
}

}  // namespace vesk
