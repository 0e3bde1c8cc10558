#include "VeskCore/language_servers/completion_ranking.h"

#include <algorithm>
#include <deque>
#include <type_traits>
#include <unordered_map>

#include "VeskCore/core/unicode.h"
#include "VeskCore/text/utf16_text.h"

namespace vesk {

namespace {

constexpr std::int64_t kEmpty = -(std::int64_t{1} << 62);
constexpr std::int64_t kEmptyBelow = kEmpty + 1;  // a cell under this is empty

constexpr char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool separates(char16_t c) {
  return c == u' ' || c == u'$' || c == u'-' || c == u'.' || c == u'/' || c == u':' || c == u'_';
}

// Per-thread rows and back pointers, kept between calls.
struct Scratch {
  std::vector<std::int64_t> previous, current;
  std::vector<std::int32_t> back;
  std::u16string query, text;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// UTF-8 to UTF-16 into a reused buffer; ASCII is widened byte by byte.
void toUTF16(std::string_view in, std::u16string& out) {
  if (!unicode::isASCII(in)) {
    out = utf16(in);
    return;
  }
  out.resize(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<char16_t>(in[i]);
}

// The number of UTF-16 units of UTF-8 text: one per code point, two for those
// beyond the basic plane (a four-byte sequence).
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The best score of the query within the text (units of char16_t, or of
// plain bytes for ASCII text, whose offsets are the same), with the matched
// offsets written to `positions` (room for the query's length).
template <typename Unit>
std::optional<std::int64_t> matchWith(std::u16string_view q, std::basic_string_view<Unit> c, Scratch& s,
                                      std::int64_t* positions) {
  const std::size_t n = q.size();
  const std::size_t m = c.size();
  if (n == 0) return 0;
  if (m < n || m > CompletionMatcher::maximumLength) return std::nullopt;
  auto unitAt = [&](std::size_t j) { return static_cast<char16_t>(static_cast<std::make_unsigned_t<Unit>>(c[j])); };

  // Most candidates fail here, in one pass.
  std::size_t k = 0;
  for (std::size_t j = 0; j < m && k < n; ++j) {
    if (fold(unitAt(j)) == fold(q[k])) ++k;
  }
  if (k < n) return std::nullopt;

  auto bonusAt = [&](std::size_t j, char16_t cj, char16_t qi) {
    std::int64_t bonus;
    if (j == 0) {
      bonus = 13;
    } else {
      const char16_t p = unitAt(j - 1);
      if (separates(p)) {
        bonus = 10;
      } else if (cj >= u'A' && cj <= u'Z' && ((p >= u'a' && p <= u'z') || (p >= u'0' && p <= u'9'))) {
        bonus = 10;
      } else {
        bonus = 1;
      }
    }
    return cj == qi ? bonus + 1 : bonus;
  };

  // One unit, as after the first keystroke: the best single cell, no table.
  if (n == 1) {
    const char16_t qf = fold(q[0]);
    std::int64_t best = kEmpty;
    std::int64_t at = -1;
    for (std::size_t j = 0; j < m; ++j) {
      const char16_t cj = unitAt(j);
      if (fold(cj) != qf) continue;
      const std::int64_t cell = bonusAt(j, cj, q[0]) - static_cast<std::int64_t>(std::min<std::size_t>(j, 8));
      if (at < 0 || cell > best) {
        best = cell;
        at = static_cast<std::int64_t>(j);
      }
    }
    positions[0] = at;
    return best;
  }

  s.previous.assign(m, kEmpty);
  s.current.resize(m);
  s.back.assign(n * m, -1);
  for (std::size_t i = 0; i < n; ++i) {
    std::fill(s.current.begin(), s.current.end(), kEmpty);
    const char16_t qi = q[i];
    const char16_t qf = fold(qi);
    std::int64_t g = kEmpty;
    std::int64_t gi = -1;
    for (std::size_t j = 0; j < m; ++j) {
      if (i > 0 && j > 0) {
        g -= 1;
        if (s.previous[j - 1] > g) {
          g = s.previous[j - 1];
          gi = static_cast<std::int64_t>(j - 1);
        }
      }
      const char16_t cj = unitAt(j);
      if (fold(cj) != qf) continue;
      const std::int64_t bonus = bonusAt(j, cj, qi);
      if (i == 0) {
        s.current[j] = bonus - static_cast<std::int64_t>(std::min<std::size_t>(j, 8));
        continue;
      }
      const bool adjacentOK = j > 0 && s.previous[j - 1] >= kEmptyBelow;
      const bool gapOK = g >= kEmptyBelow;
      if (!adjacentOK && !gapOK) continue;
      const std::int64_t adjacent = adjacentOK ? s.previous[j - 1] + 6 : kEmpty;
      const std::int64_t gap = gapOK ? g - 1 : kEmpty;
      if (adjacentOK && (!gapOK || adjacent >= gap)) {
        s.current[j] = bonus + adjacent;
        s.back[i * m + j] = static_cast<std::int32_t>(j - 1);
      } else {
        s.current[j] = bonus + gap;
        s.back[i * m + j] = static_cast<std::int32_t>(gi);
      }
    }
    std::swap(s.previous, s.current);
  }

  // The last row now sits in `previous`.
  std::int64_t best = kEmpty;
  std::int64_t at = -1;
  for (std::size_t j = 0; j < m; ++j) {
    if (s.previous[j] >= kEmptyBelow && (at < 0 || s.previous[j] > best)) {
      best = s.previous[j];
      at = static_cast<std::int64_t>(j);
    }
  }
  if (at < 0) return std::nullopt;
  for (std::size_t i = n; i-- > 0;) {
    positions[i] = at;
    if (i > 0) at = s.back[i * m + static_cast<std::size_t>(at)];
  }
  return best;
}

// One matching item while a list is ranked.
struct Hit {
  std::size_t index;
  std::int64_t score;
  const std::string* key;   // the sort key in its canonical form
  std::size_t labelUnits;   // the label's UTF-16 length
  std::size_t positionsAt;  // where its positions start in `positions`
};

struct RankScratch {
  std::vector<Hit> hits;
  std::vector<std::int64_t> positions;  // the query's length per hit, in the order found
  std::deque<std::string> composed;     // canonical forms of keys beyond ASCII
};

// The match of the query (UTF-16) within UTF-8 text, read in place when it is ASCII.
std::optional<std::int64_t> matchText(std::u16string_view q, std::string_view text, Scratch& s, std::int64_t* positions) {
  if (unicode::isASCII(text)) return matchWith<char>(q, text, s, positions);
  s.text = utf16(text);
  return matchWith<char16_t>(q, s.text, s, positions);
}

}  // namespace

namespace CompletionMatcher {

std::optional<Match> match(std::u16string_view query, std::u16string_view text) {
  Match result;
  result.positions.resize(query.size());
  auto score = matchWith<char16_t>(query, text, scratch(), result.positions.data());
  if (!score) return std::nullopt;
  result.score = *score;
  return result;
}

std::optional<Match> match(std::string_view query, std::string_view text) {
  Scratch& s = scratch();
  toUTF16(query, s.query);
  Match result;
  result.positions.resize(s.query.size());
  auto score = matchText(s.query, text, s, result.positions.data());
  if (!score) return std::nullopt;
  result.score = *score;
  return result;
}

}  // namespace CompletionMatcher

namespace CompletionRanker {

std::vector<Ranked> rank(const std::vector<CompletionItem>& items, std::string_view query,
                         const std::vector<std::string>& recent, const std::unordered_set<std::string>& nearby,
                         std::int64_t limit) {
  std::vector<Ranked> ranked;
  if (limit < 1 || items.empty()) return ranked;

  std::unordered_map<std::string_view, std::int64_t> recentAt;
  for (std::size_t i = 0; i < recent.size(); ++i) recentAt[recent[i]] = static_cast<std::int64_t>(i + 1);

  Scratch& s = scratch();
  std::u16string q;
  toUTF16(query, q);
  const std::size_t n = q.size();

  // Kept per thread between keystrokes, so that a long list reuses its memory.
  thread_local RankScratch kept;
  kept.hits.clear();
  kept.positions.clear();
  kept.composed.clear();
  auto& hits = kept.hits;
  auto& positions = kept.positions;
  std::vector<std::int64_t> found(n);
  for (std::size_t index = 0; index < items.size(); ++index) {
    const CompletionItem& item = items[index];
    auto score = matchText(q, item.matchText(), s, found.data());
    if (!score) continue;
    if (!recentAt.empty()) {
      if (auto r = recentAt.find(item.label); r != recentAt.end()) *score += std::min<std::int64_t>(r->second, 6) + 6;
    }
    if (!nearby.empty() && nearby.contains(item.label)) *score += 5;
    if (item.label == query) *score += 1;
    const std::string* key = item.sortText ? &*item.sortText : &item.label;
    if (!unicode::isASCII(*key)) key = &kept.composed.emplace_back(unicode::nfc(*key));
    hits.push_back({index, *score, key, utf16Length(item.label), positions.size()});
    positions.insert(positions.end(), found.begin(), found.end());
  }

  // Code point order is the byte order of UTF-8; the index keeps the sort stable.
  auto before = [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (int cmp = a.key->compare(*b.key); cmp != 0) return cmp < 0;
    if (a.labelUnits != b.labelUnits) return a.labelUnits < b.labelUnits;
    return a.index < b.index;
  };
  const auto count = static_cast<std::size_t>(std::min<std::int64_t>(limit, static_cast<std::int64_t>(hits.size())));
  // A heap pays off only for a short head of a long list.
  if (count * 4 < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(count), hits.end(), before);
  } else {
    std::sort(hits.begin(), hits.end(), before);
  }
  ranked.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Hit& hit = hits[i];
    const auto first = positions.begin() + static_cast<std::ptrdiff_t>(hit.positionsAt);
    ranked.push_back({items[hit.index], std::vector<std::int64_t>(first, first + static_cast<std::ptrdiff_t>(n)), hit.score});
  }
  return ranked;
}

std::size_t preselected(const std::vector<Ranked>& ranked, std::string_view query) {
  if (!query.empty()) return 0;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (ranked[i].item.preselect) return i;
  }
  return 0;
}

}  // namespace CompletionRanker

}  // namespace vesk
