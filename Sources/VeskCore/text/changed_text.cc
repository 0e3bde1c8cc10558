#include "VeskCore/text/changed_text.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace vesk::ChangedText {
namespace {

struct Script {
  std::vector<bool> removed;   // per old line
  std::vector<bool> inserted;  // per new line
};

// Myers' difference in linear space: the middle snake of a stretch, found by
// searching from both ends at once, splits it into two stretches that are
// compared the same way. Minimal, with memory linear in the lengths.
class Bisection {
 public:
  Bisection(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b, std::vector<bool>& removed,
            std::vector<bool>& inserted)
      : a_(a), b_(b), removed_(removed), inserted_(inserted) {
    const std::size_t most = (a_.size() + b_.size() + 1) / 2 + 1;
    // Left unset: a search sets each diagonal before reading it, so a search at
    // distance d touches 2d entries, not the whole array.
    forward_.reset(new std::int64_t[2 * most + 2]);
    backward_.reset(new std::int64_t[2 * most + 2]);
  }

  void compare(std::int64_t aLow, std::int64_t aHigh, std::int64_t bLow, std::int64_t bHigh) {
    // Equal heads and tails are no part of the difference.
    while (aLow < aHigh && bLow < bHigh && a(aLow) == b(bLow)) ++aLow, ++bLow;
    while (aLow < aHigh && bLow < bHigh && a(aHigh - 1) == b(bHigh - 1)) --aHigh, --bHigh;
    if (aLow == aHigh || bLow == bHigh) {
      for (std::int64_t x = aLow; x < aHigh; ++x) removed_[static_cast<std::size_t>(x)] = true;
      for (std::int64_t y = bLow; y < bHigh; ++y) inserted_[static_cast<std::size_t>(y)] = true;
      return;
    }
    const auto split = middle(aLow, aHigh, bLow, bHigh);
    if (!split) {
      // Not reached: the two searches meet by the middle distance.
      for (std::int64_t x = aLow; x < aHigh; ++x) removed_[static_cast<std::size_t>(x)] = true;
      for (std::int64_t y = bLow; y < bHigh; ++y) inserted_[static_cast<std::size_t>(y)] = true;
      return;
    }
    const auto [x, y] = *split;
    compare(aLow, x, bLow, y);
    compare(x, aHigh, y, bHigh);
  }

 private:
  std::int32_t a(std::int64_t i) const { return a_[static_cast<std::size_t>(i)]; }
  std::int32_t b(std::int64_t i) const { return b_[static_cast<std::size_t>(i)]; }

  // The point where a shortest path through the stretch crosses its middle:
  // the end of the forward snake that meets the backward search. The stretch
  // has no equal head or tail and neither side is empty, so the point splits
  // it into two smaller stretches.
  std::optional<std::pair<std::int64_t, std::int64_t>> middle(std::int64_t aLow, std::int64_t aHigh, std::int64_t bLow,
                                               std::int64_t bHigh) {
    const std::int64_t n = aHigh - aLow;
    const std::int64_t m = bHigh - bLow;
    const std::int64_t most = (n + m + 1) / 2;
    const std::int64_t offset = most + 1;
    // forward_[offset + k]: furthest x on diagonal k = x - y from the start;
    // backward_[offset + k]: furthest distance walked back on diagonal k from
    // the end; -1 where not reached. Round d first reaches diagonals -d and d,
    // so only those are cleared, and a stretch costs its distance, not its length.
    std::int64_t* const forward = forward_.get();
    std::int64_t* const backward = backward_.get();
    forward[offset + 1] = 0;
    backward[offset + 1] = 0;
    const std::int64_t delta = n - m;
    const bool odd = (delta & 1) != 0;  // the forward search meets the backward one
    // Diagonals that left the grid are not searched again.
    std::int64_t forwardStart = 0, forwardEnd = 0, backwardStart = 0, backwardEnd = 0;
    const auto at = [&](std::int64_t* v, std::int64_t k) -> std::int64_t& { return v[offset + k]; };
    for (std::int64_t d = 0; d <= most; ++d) {
      if (d > 0) {
        at(forward, -d) = at(forward, d) = -1;
        at(backward, -d) = at(backward, d) = -1;
      }
      for (std::int64_t k = -d + forwardStart; k <= d - forwardEnd; k += 2) {
        // From diagonal k + 1 an inserted line, else from k - 1 a removed one.
        std::int64_t x = (k == -d || (k != d && at(forward, k - 1) < at(forward, k + 1))) ? at(forward, k + 1)
                                                                                       : at(forward, k - 1) + 1;
        std::int64_t y = x - k;
        while (x < n && y < m && a(aLow + x) == b(bLow + y)) ++x, ++y;
        at(forward, k) = x;
        if (x > n) {
          forwardEnd += 2;
        } else if (y > m) {
          forwardStart += 2;
        } else if (odd) {
          const std::int64_t kb = delta - k;
          if (kb >= -d && kb <= d && at(backward, kb) != -1 && x >= n - at(backward, kb)) {
            return std::pair{aLow + x, bLow + y};
          }
        }
      }
      for (std::int64_t k = -d + backwardStart; k <= d - backwardEnd; k += 2) {
        std::int64_t x = (k == -d || (k != d && at(backward, k - 1) < at(backward, k + 1))) ? at(backward, k + 1)
                                                                                         : at(backward, k - 1) + 1;
        std::int64_t y = x - k;
        while (x < n && y < m && a(aHigh - 1 - x) == b(bHigh - 1 - y)) ++x, ++y;
        at(backward, k) = x;
        if (x > n) {
          backwardEnd += 2;
        } else if (y > m) {
          backwardStart += 2;
        } else if (!odd) {
          const std::int64_t kf = delta - k;
          if (kf >= -d && kf <= d && at(forward, kf) != -1) {
            const std::int64_t fx = at(forward, kf);
            if (fx >= n - x) return std::pair{aLow + fx, bLow + fx - kf};
          }
        }
      }
    }
    return std::nullopt;
  }

  const std::vector<std::int32_t>& a_;
  const std::vector<std::int32_t>& b_;
  std::vector<bool>& removed_;   // per entry of a_
  std::vector<bool>& inserted_;  // per entry of b_
  std::unique_ptr<std::int64_t[]> forward_, backward_;
};

// The minimal set of removed old lines and inserted new lines, given as ids
// below idCount. A line that the other list lacks can take no part in a match;
// those lines are removed or inserted before the search, which keeps it exact
// and makes texts that share little quick to compare.
Script difference(std::vector<std::int32_t> a, std::vector<std::int32_t> b, std::int32_t idCount) {
  Script script{std::vector<bool>(a.size()), std::vector<bool>(b.size())};
  std::vector<std::uint8_t> sides(static_cast<std::size_t>(idCount), 0);
  for (std::int32_t id : a) sides[static_cast<std::size_t>(id)] |= 1;
  for (std::int32_t id : b) sides[static_cast<std::size_t>(id)] |= 2;
  // The lines both lists hold, moved to the front of their list in order.
  const auto keep = [&](std::vector<std::int32_t>& lines, std::vector<bool>& marks) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (sides[static_cast<std::size_t>(lines[i])] == 3) {
        lines[kept++] = lines[i];
      } else {
        marks[i] = true;
      }
    }
    lines.resize(kept);
  };
  keep(a, script.removed);
  keep(b, script.inserted);
  std::vector<bool> removedKept(a.size());
  std::vector<bool> insertedKept(b.size());
  const auto n = static_cast<std::int64_t>(a.size());
  const auto m = static_cast<std::int64_t>(b.size());
  Bisection(a, b, removedKept, insertedKept).compare(0, n, 0, m);
  // Back from the kept lines to all of them, in order.
  const auto spread = [](const std::vector<bool>& kept, std::vector<bool>& marks) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (!marks[i]) marks[i] = kept[k++];
    }
  };
  spread(removedKept, script.removed);
  spread(insertedKept, script.inserted);
  return script;
}

// Nothing below U+0300 changes under composition.
bool mayChangeUnderComposition(std::u16string_view text) {
  char16_t most = 0;
  for (char16_t c : text) most = std::max(most, c);  // no early exit: the loop vectorises
  return most >= 0x300;
}

// Gives equal lines equal small numbers (an open-addressing table over views
// of the lines); canonical lines compare under Unicode canonical equivalence.
class LineIds {
 public:
  // oldLines, newLines: how many lines each side has, so that the table seldom grows.
  LineIds(bool canonical, std::size_t oldLines, std::size_t newLines) : canonical_(canonical) {
    std::size_t capacity = 16;
    while (capacity < std::max(oldLines, newLines) * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    keys_.reserve(oldLines + newLines);
  }

  // A line as the table looks it up.
  struct Key {
    std::u16string_view line;
    std::size_t hash;
  };

  // The key of a line, its slot fetched ahead of the lookup; mayChange: the
  // line may hold units that composition changes.
  Key key(std::u16string_view line, bool mayChange = true) {
    if (canonical_ && mayChange && !alreadyComposed(line)) line = composed(line);
    const std::size_t hash = std::hash<std::u16string_view>{}(line);
    __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    return {line, hash};
  }

  std::int32_t id(std::u16string_view line, bool mayChange = true) { return id(key(line, mayChange)); }

  std::int32_t id(const Key& key) {
    const std::u16string_view line = key.line;
    const std::size_t hash = key.hash;
    const std::uint64_t tag = hash >> 32;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) break;
      // The hash's upper half sits beside the id, so most misses never touch the keys.
      if (slot >> 32 != tag) continue;
      const auto k = static_cast<std::size_t>((slot & 0xFFFFFFFF) - 1);
      if (keys_[k] == line) return static_cast<std::int32_t>(k);
    }
    const auto id = static_cast<std::int32_t>(keys_.size());
    keys_.push_back(line);
    if (keys_.size() * 2 > slots_.size()) {
      slots_.assign(slots_.size() * 2, 0);
      mask = slots_.size() - 1;
      for (std::size_t k = 0; k < keys_.size(); ++k) place(std::hash<std::u16string_view>{}(keys_[k]), k, mask);
    } else {
      place(hash, keys_.size() - 1, mask);
    }
    return id;
  }

  // How many different lines there were: every id is below it.
  std::int32_t count() const { return static_cast<std::int32_t>(keys_.size()); }

 private:
  void place(std::size_t hash, std::size_t k, std::size_t mask) {
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (static_cast<std::uint64_t>(hash >> 32) << 32) | (static_cast<std::uint64_t>(k) + 1);
  }

  static bool alreadyComposed(std::u16string_view line) { return !mayChangeUnderComposition(line); }

  std::u16string_view composed(std::u16string_view line) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return line;
    const icu::UnicodeString source(false, line.data(), static_cast<int32_t>(line.size()));
    if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return line;
    status = U_ZERO_ERROR;
    const icu::UnicodeString result = nfc->normalize(source, status);
    if (U_FAILURE(status)) return line;
    const std::u16string& kept = composedLines_.emplace_back(result.getBuffer(), static_cast<std::size_t>(result.length()));
    return kept;
  }

  bool canonical_;
  std::deque<std::u16string> composedLines_;  // owns the keys of composed lines
  std::vector<std::u16string_view> keys_;  // by id
  std::vector<std::uint64_t> slots_;       // upper hash half and id + 1; 0 for free
};

// LF, CR, U+0085, U+2028, U+2029: the units that end a line.
inline bool endsLine(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x0085 || c == 0x2028 || c == 0x2029; }

// The first unit at or after p that ends a line, or the text's size.
std::size_t nextLineEnd(std::u16string_view text, std::size_t p) {
  const char16_t* s = text.data();
  const std::size_t n = text.size();
  constexpr std::size_t block = 16;
  for (;;) {
    // Units between CR and U+0085 end no line; blocks of only those are passed whole.
    while (p + block <= n) {
      bool candidate = false;
      for (std::size_t k = 0; k < block; ++k) candidate |= (s[p + k] <= u'\r') | (s[p + k] >= 0x0085);
      if (candidate) break;
      p += block;
    }
    const std::size_t stop = std::min(n, p + block);
    for (; p < stop; ++p) {
      if (endsLine(s[p])) return p;
    }
    if (p == n) return n;
  }
}

// How many lines splitting the text gives.
std::size_t lineCount(std::u16string_view text) {
  if (text.empty()) return 0;
  const char16_t* s = text.data();
  // Every terminator but the LF of a CR LF ends a line; written without
  // branches so that the loop vectorises.
  std::size_t count = endsLine(s[0]) ? 1 : 0;
  for (std::size_t p = 1; p < text.size(); ++p) {
    const char16_t c = s[p];
    count += static_cast<std::size_t>(((c == u'\n') & (s[p - 1] != u'\r')) | (c == u'\r') | (c == 0x0085) | (c == 0x2028) |
                                      (c == 0x2029));
  }
  return count + (endsLine(text.back()) ? 0 : 1);
}

// The lines of a text without their terminators (LF, CR, CR LF, U+0085,
// U+2028, U+2029), no empty line after a final terminator, kept as the end of
// each line's content: a line starts after the previous one's terminator.
template <typename Offset>
class SplitLines {
 public:
  explicit SplitLines(std::u16string_view text) : text_(text), expected_(lineCount(text)) {}

  // How many lines split gives.
  std::size_t expected() const { return expected_; }

  // Splits the text, calling visit(line) with each line in order.
  template <typename Visit>
  void split(Visit&& visit) {
    ends_.reserve(expected_);
    for (std::size_t start = 0; start < text_.size();) {
      const std::size_t end = nextLineEnd(text_, start);
      ends_.push_back(static_cast<Offset>(end));
      visit(text_.substr(start, end - start));
      start = afterTerminator(end);
    }
  }

  std::size_t size() const { return ends_.size(); }
  std::u16string_view operator[](std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : afterTerminator(ends_[i - 1]);
    return text_.substr(start, ends_[i] - start);
  }

 private:
  std::size_t afterTerminator(std::size_t end) const {
    if (end == text_.size()) return end;
    return end + (text_[end] == u'\r' && end + 1 < text_.size() && text_[end + 1] == u'\n' ? 2 : 1);
  }

  std::u16string_view text_;
  std::size_t expected_;
  std::vector<Offset> ends_;
};

}  // namespace

std::vector<Line> lines(const UTF16Text& text, TextRange range) {
  std::vector<Line> out;
  const UTF16Offset end = std::min(range.end(), text.length());
  for (UTF16Offset p = std::max<UTF16Offset>(range.location, 0); p < end;) {
    const UTF16Offset lineEnd = std::min(std::max(text.lineRange(p).end(), p + 1), end);
    const TextRange r = TextRange::between(p, lineEnd);
    out.push_back({r, text.substring(r)});
    p = lineEnd;
  }
  return out;
}

std::vector<TextChange> changes(const UTF16Text& from, const UTF16Text& to, std::int64_t lineLimit) {
  if (from == to) return {};
  const std::u16string_view a = from.view();
  const std::u16string_view b = to.view();
  const UTF16Offset shorter = std::min(from.length(), to.length());
  UTF16Offset head = 0;
  while (head < shorter && a[static_cast<std::size_t>(head)] == b[static_cast<std::size_t>(head)]) ++head;
  UTF16Offset tail = 0;
  while (tail < shorter - head && a[a.size() - 1 - static_cast<std::size_t>(tail)] == b[b.size() - 1 - static_cast<std::size_t>(tail)]) ++tail;

  while (head > 0 && a[static_cast<std::size_t>(head - 1)] != u'\r' && a[static_cast<std::size_t>(head - 1)] != u'\n') --head;
  // The shared tail starts after its first line break (a CR of a CR LF is not one).
  UTF16Offset kept = 0;
  if (tail >= 2) {
    const UTF16Offset oldLength = from.length();
    for (UTF16Offset p = oldLength - tail; p < oldLength - 1; ++p) {
      const char16_t c = from.unit(p);
      if (c == u'\n' || (c == u'\r' && from.unit(p + 1) != u'\n')) {
        kept = oldLength - (p + 1);
        break;
      }
    }
  }
  tail = kept;

  const TextRange oldStretch = TextRange::between(head, from.length() - tail);
  const TextRange newStretch = TextRange::between(head, to.length() - tail);
  const std::vector<TextChange> coarse{{oldStretch, to.substring(newStretch)}};
  const std::vector<Line> oldLines = lines(from, oldStretch);
  const std::vector<Line> newLines = lines(to, newStretch);
  if (static_cast<std::int64_t>(oldLines.size()) > lineLimit || static_cast<std::int64_t>(newLines.size()) > lineLimit) {
    return coarse;
  }

  // Compared code unit by code unit, so that the changes give exactly the new text.
  LineIds ids(false, oldLines.size(), newLines.size());
  std::vector<std::int32_t> oldIds;
  std::vector<std::int32_t> newIds;
  for (const Line& l : oldLines) oldIds.push_back(ids.id(l.text));
  for (const Line& l : newLines) newIds.push_back(ids.id(l.text));
  const Script script = difference(std::move(oldIds), std::move(newIds), ids.count());

  std::vector<TextChange> out;
  std::size_t i = 0;
  std::size_t j = 0;
  const auto oldStart = [&](std::size_t index) {
    return index < oldLines.size() ? oldLines[index].range.location : oldStretch.end();
  };
  while (i < oldLines.size() || j < newLines.size()) {
    const bool removed = i < oldLines.size() && script.removed[i];
    const bool inserted = j < newLines.size() && script.inserted[j];
    if (!removed && !inserted) {
      if (i >= oldLines.size() || j >= newLines.size()) break;
      ++i, ++j;
      continue;
    }
    const UTF16Offset start = oldStart(i);
    while (i < oldLines.size() && script.removed[i]) ++i;
    std::u16string text;
    while (j < newLines.size() && script.inserted[j]) text += newLines[j++].text;
    out.push_back({TextRange::between(start, oldStart(i)), std::move(text)});
  }
  if (out.empty()) return coarse;
  return out;
}

UTF16Offset moved(UTF16Offset offset, const std::vector<TextChange>& changes) {
  UTF16Offset shift = 0;
  for (const TextChange& c : changes) {
    if (c.range.end() <= offset) {
      shift += c.delta();
    } else if (c.range.location < offset) {
      return c.range.location + shift;
    } else {
      break;
    }
  }
  return offset + shift;
}

namespace {

template <typename Offset>
FileDiff lineDiff(std::u16string_view from, std::u16string_view to, std::int64_t context) {
  SplitLines<Offset> oldLines(from);
  SplitLines<Offset> newLines(to);
  LineIds ids(true, oldLines.expected(), newLines.expected());
  std::vector<std::int32_t> oldIds;
  std::vector<std::int32_t> newIds;
  oldIds.reserve(oldLines.expected());
  newIds.reserve(newLines.expected());
  const bool oldMayChange = mayChangeUnderComposition(from);
  const bool newMayChange = mayChangeUnderComposition(to);
  // Keys are made a few lines ahead of their lookups, so that the table's
  // memory is on its way by the time it is read.
  const auto numberLines = [&](SplitLines<Offset>& lines, bool mayChange, std::vector<std::int32_t>& out) {
    constexpr std::size_t ahead = 8;
    LineIds::Key pending[ahead];
    std::size_t waiting = 0;
    lines.split([&](std::u16string_view l) {
      pending[waiting++] = ids.key(l, mayChange);
      if (waiting == ahead) {
        for (const LineIds::Key& k : pending) out.push_back(ids.id(k));
        waiting = 0;
      }
    });
    for (std::size_t k = 0; k < waiting; ++k) out.push_back(ids.id(pending[k]));
  };
  numberLines(oldLines, oldMayChange, oldIds);
  numberLines(newLines, newMayChange, newIds);
  FileDiff diff;
  if (oldIds == newIds) return diff;
  const std::size_t oldCount = oldIds.size();
  const std::size_t newCount = newIds.size();
  const Script script = difference(std::move(oldIds), std::move(newIds), ids.count());

  // The rows of the diff run through both texts: context rows step both, and
  // each change is a block of removed rows followed by added ones.
  struct Block {
    std::size_t row;  // of its first row
    std::size_t oldAt, newAt;
    std::size_t removed, added;
    std::size_t lastRow() const { return row + removed + added - 1; }
  };
  std::vector<Block> blocks;
  std::size_t rowCount = 0;
  for (std::size_t i = 0, j = 0; i < oldCount || j < newCount;) {
    if ((i < oldCount && script.removed[i]) || (j < newCount && script.inserted[j])) {
      Block b{rowCount, i, j, 0, 0};
      for (; i < oldCount && script.removed[i]; ++i) ++b.removed;
      for (; j < newCount && script.inserted[j]; ++j) ++b.added;
      rowCount += b.removed + b.added;
      blocks.push_back(b);
    } else if (i < oldCount && j < newCount) {
      ++i, ++j, ++rowCount;
    } else {
      break;
    }
  }

  // Changes whose rows lie at most 2 * context + 1 apart share a hunk, which
  // takes context rows on either side of them.
  const auto around = static_cast<std::size_t>(std::max<std::int64_t>(context, 0));
  struct Hunk {
    std::size_t first, last;  // blocks
    std::size_t low, high;    // rows
  };
  std::vector<Hunk> hunks;
  std::size_t lineTotal = 0;
  for (std::size_t c = 0; c < blocks.size();) {
    Hunk h{c, c, 0, 0};
    for (++c; c < blocks.size() && (blocks[c].row - blocks[c - 1].lastRow()) / 2 <= around; ++c) h.last = c;
    const std::size_t firstRow = blocks[h.first].row;
    const std::size_t lastRow = blocks[h.last].lastRow();
    h.low = firstRow - std::min(firstRow, around);
    h.high = lastRow + std::min(rowCount - 1 - lastRow, around);
    lineTotal += 1 + h.high - h.low + 1;
    hunks.push_back(h);
  }

  diff.lines.reserve(lineTotal);
  const auto number = [](std::size_t index) { return static_cast<LineNumber>(static_cast<std::int64_t>(index) + 1); };
  for (const Hunk& h : hunks) {
    const Block& first = blocks[h.first];
    const Block& last = blocks[h.last];
    // Rows between a hunk's edge and its outer changes are context rows.
    std::size_t i = first.oldAt - (first.row - h.low);
    std::size_t j = first.newAt - (first.row - h.low);
    const std::size_t trailing = h.high - last.lastRow();
    const std::size_t oldLength = last.oldAt + last.removed + trailing - i;
    const std::size_t newLength = last.newAt + last.added + trailing - j;
    // A side without lines in the hunk is numbered by the line before it.
    const auto header = [](std::size_t at, std::size_t length) {
      return std::to_string(length > 0 ? at + 1 : at) + "," + std::to_string(length);
    };
    diff.lines.push_back({DiffLine::Kind::hunk, std::nullopt, std::nullopt,
                          "@@ -" + header(i, oldLength) + " +" + header(j, newLength) + " @@"});
    const auto contextRows = [&](std::size_t count) {
      for (; count > 0; --count, ++i, ++j) diff.lines.push_back({DiffLine::Kind::context, number(i), number(j), utf8(oldLines[i])});
    };
    std::size_t row = h.low;
    for (std::size_t c = h.first; c <= h.last; ++c) {
      const Block& b = blocks[c];
      contextRows(b.row - row);
      for (; i < b.oldAt + b.removed; ++i) diff.lines.push_back({DiffLine::Kind::removed, number(i), std::nullopt, utf8(oldLines[i])});
      for (; j < b.newAt + b.added; ++j) diff.lines.push_back({DiffLine::Kind::added, std::nullopt, number(j), utf8(newLines[j])});
      row = b.lastRow() + 1;
    }
    contextRows(trailing);
  }
  return diff;
}

}  // namespace

FileDiff fileDiff(const UTF16Text& from, const UTF16Text& to, std::int64_t context) {
  // Line ends fit four bytes in all but the largest texts.
  if (std::max(from.view().size(), to.view().size()) < std::numeric_limits<std::uint32_t>::max()) {
    return lineDiff<std::uint32_t>(from.view(), to.view(), context);
  }
  return lineDiff<std::size_t>(from.view(), to.view(), context);
}

}  // namespace vesk::ChangedText
