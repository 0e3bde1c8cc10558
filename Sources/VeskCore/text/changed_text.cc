#include "VeskCore/text/changed_text.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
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
  Bisection(std::vector<std::int32_t> a, std::vector<std::int32_t> b, std::vector<std::size_t> aOrigin,
            std::vector<std::size_t> bOrigin, Script& script)
      : a_(std::move(a)), b_(std::move(b)), aOrigin_(std::move(aOrigin)), bOrigin_(std::move(bOrigin)),
        script_(script) {
    const std::size_t most = (a_.size() + b_.size() + 1) / 2 + 1;
    forward_.resize(2 * most + 2);
    backward_.resize(2 * most + 2);
  }

  void compare(std::int64_t aLow, std::int64_t aHigh, std::int64_t bLow, std::int64_t bHigh) {
    // Equal heads and tails are no part of the difference.
    while (aLow < aHigh && bLow < bHigh && a(aLow) == b(bLow)) ++aLow, ++bLow;
    while (aLow < aHigh && bLow < bHigh && a(aHigh - 1) == b(bHigh - 1)) --aHigh, --bHigh;
    if (aLow == aHigh || bLow == bHigh) {
      for (std::int64_t x = aLow; x < aHigh; ++x) script_.removed[aOrigin_[static_cast<std::size_t>(x)]] = true;
      for (std::int64_t y = bLow; y < bHigh; ++y) script_.inserted[bOrigin_[static_cast<std::size_t>(y)]] = true;
      return;
    }
    const auto split = middle(aLow, aHigh, bLow, bHigh);
    if (!split) {
      // Not reached: the two searches meet by the middle distance.
      for (std::int64_t x = aLow; x < aHigh; ++x) script_.removed[aOrigin_[static_cast<std::size_t>(x)]] = true;
      for (std::int64_t y = bLow; y < bHigh; ++y) script_.inserted[bOrigin_[static_cast<std::size_t>(y)]] = true;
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
    forward_[static_cast<std::size_t>(offset + 1)] = 0;
    backward_[static_cast<std::size_t>(offset + 1)] = 0;
    const std::int64_t delta = n - m;
    const bool odd = (delta & 1) != 0;  // the forward search meets the backward one
    // Diagonals that left the grid are not searched again.
    std::int64_t forwardStart = 0, forwardEnd = 0, backwardStart = 0, backwardEnd = 0;
    const auto at = [&](std::vector<std::int64_t>& v, std::int64_t k) -> std::int64_t& {
      return v[static_cast<std::size_t>(offset + k)];
    };
    for (std::int64_t d = 0; d <= most; ++d) {
      if (d > 0) {
        at(forward_, -d) = at(forward_, d) = -1;
        at(backward_, -d) = at(backward_, d) = -1;
      }
      for (std::int64_t k = -d + forwardStart; k <= d - forwardEnd; k += 2) {
        // From diagonal k + 1 an inserted line, else from k - 1 a removed one.
        std::int64_t x = (k == -d || (k != d && at(forward_, k - 1) < at(forward_, k + 1))) ? at(forward_, k + 1)
                                                                                         : at(forward_, k - 1) + 1;
        std::int64_t y = x - k;
        while (x < n && y < m && a(aLow + x) == b(bLow + y)) ++x, ++y;
        at(forward_, k) = x;
        if (x > n) {
          forwardEnd += 2;
        } else if (y > m) {
          forwardStart += 2;
        } else if (odd) {
          const std::int64_t kb = delta - k;
          if (kb >= -d && kb <= d && at(backward_, kb) != -1 && x >= n - at(backward_, kb)) {
            return std::pair{aLow + x, bLow + y};
          }
        }
      }
      for (std::int64_t k = -d + backwardStart; k <= d - backwardEnd; k += 2) {
        std::int64_t x = (k == -d || (k != d && at(backward_, k - 1) < at(backward_, k + 1))) ? at(backward_, k + 1)
                                                                                           : at(backward_, k - 1) + 1;
        std::int64_t y = x - k;
        while (x < n && y < m && a(aHigh - 1 - x) == b(bHigh - 1 - y)) ++x, ++y;
        at(backward_, k) = x;
        if (x > n) {
          backwardEnd += 2;
        } else if (y > m) {
          backwardStart += 2;
        } else if (!odd) {
          const std::int64_t kf = delta - k;
          if (kf >= -d && kf <= d && at(forward_, kf) != -1) {
            const std::int64_t fx = at(forward_, kf);
            if (fx >= n - x) return std::pair{aLow + fx, bLow + fx - kf};
          }
        }
      }
    }
    return std::nullopt;
  }

  std::vector<std::int32_t> a_, b_;
  std::vector<std::size_t> aOrigin_, bOrigin_;  // the line index of each entry
  Script& script_;
  std::vector<std::int64_t> forward_, backward_;
};

// The minimal set of removed old lines and inserted new lines, given as ids.
// A line that the other list lacks can take no part in a match; those lines
// are removed or inserted before the search, which keeps it exact and makes
// texts that share little quick to compare.
Script difference(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  Script script{std::vector<bool>(a.size()), std::vector<bool>(b.size())};
  std::int32_t ids = 0;
  for (std::int32_t id : a) ids = std::max(ids, id + 1);
  for (std::int32_t id : b) ids = std::max(ids, id + 1);
  std::vector<std::uint8_t> sides(static_cast<std::size_t>(ids), 0);
  for (std::int32_t id : a) sides[static_cast<std::size_t>(id)] |= 1;
  for (std::int32_t id : b) sides[static_cast<std::size_t>(id)] |= 2;
  const auto kept = [&](const std::vector<std::int32_t>& lines, std::vector<bool>& marks, std::vector<std::int32_t>& out,
                        std::vector<std::size_t>& origin) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (sides[static_cast<std::size_t>(lines[i])] == 3) {
        out.push_back(lines[i]);
        origin.push_back(i);
      } else {
        marks[i] = true;
      }
    }
  };
  std::vector<std::int32_t> keptA, keptB;
  std::vector<std::size_t> originA, originB;
  kept(a, script.removed, keptA, originA);
  kept(b, script.inserted, keptB, originB);
  const auto n = static_cast<std::int64_t>(keptA.size());
  const auto m = static_cast<std::int64_t>(keptB.size());
  Bisection(std::move(keptA), std::move(keptB), std::move(originA), std::move(originB), script).compare(0, n, 0, m);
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
  LineIds(bool canonical, std::size_t expected) : canonical_(canonical) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    keys_.reserve(expected);
  }

  // mayChange: the line may hold units that composition changes.
  std::int32_t id(std::u16string_view line, bool mayChange = true) {
    if (canonical_ && mayChange && !alreadyComposed(line)) line = composed(line);
    const std::size_t hash = std::hash<std::u16string_view>{}(line);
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

// The lines of a text without their terminators (LF, CR, CR LF, U+0085, U+2028,
// U+2029); no empty line after a final terminator.
std::vector<std::u16string_view> splitLines(std::u16string_view text) {
  std::vector<std::u16string_view> out;
  std::size_t start = 0;
  for (std::size_t p = 0; p < text.size(); ++p) {
    const char16_t c = text[p];
    if ((c > u'\r' && c < 0x0085) || !isLineTerminator(c)) continue;
    out.push_back(text.substr(start, p - start));
    if (c == u'\r' && p + 1 < text.size() && text[p + 1] == u'\n') ++p;
    start = p + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string numbered(std::int64_t start, std::int64_t count) { return fmt::format("{},{}", start, count); }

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
  LineIds ids(false, oldLines.size() + newLines.size());
  std::vector<std::int32_t> oldIds;
  std::vector<std::int32_t> newIds;
  for (const Line& l : oldLines) oldIds.push_back(ids.id(l.text));
  for (const Line& l : newLines) newIds.push_back(ids.id(l.text));
  const Script script = difference(oldIds, newIds);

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

FileDiff fileDiff(const UTF16Text& from, const UTF16Text& to, std::int64_t context) {
  const std::vector<std::u16string_view> oldLines = splitLines(from.view());
  const std::vector<std::u16string_view> newLines = splitLines(to.view());

  LineIds ids(true, oldLines.size() + newLines.size());
  std::vector<std::int32_t> oldIds;
  std::vector<std::int32_t> newIds;
  oldIds.reserve(oldLines.size());
  newIds.reserve(newLines.size());
  const bool oldMayChange = mayChangeUnderComposition(from.view());
  const bool newMayChange = mayChangeUnderComposition(to.view());
  for (std::u16string_view l : oldLines) oldIds.push_back(ids.id(l, oldMayChange));
  for (std::u16string_view l : newLines) newIds.push_back(ids.id(l, newMayChange));
  FileDiff diff;
  if (oldIds == newIds) return diff;
  const Script script = difference(oldIds, newIds);

  // Rows carry indexes only; the texts are made for the rows that reach a hunk.
  struct Row {
    DiffLine::Kind kind;
    std::size_t oldIndex;  // valid unless added
    std::size_t newIndex;  // valid unless removed
  };
  std::vector<Row> rows;
  rows.reserve(std::max(oldLines.size(), newLines.size()));
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < oldLines.size() || j < newLines.size()) {
    if (i < oldLines.size() && script.removed[i]) {
      rows.push_back({DiffLine::Kind::removed, i++, 0});
    } else if (j < newLines.size() && script.inserted[j]) {
      rows.push_back({DiffLine::Kind::added, 0, j++});
    } else if (i < oldLines.size() && j < newLines.size()) {
      rows.push_back({DiffLine::Kind::context, i++, j++});
    } else {
      break;
    }
  }
  const auto hasOld = [&](std::int64_t r) { return rows[static_cast<std::size_t>(r)].kind != DiffLine::Kind::added; };
  const auto hasNew = [&](std::int64_t r) { return rows[static_cast<std::size_t>(r)].kind != DiffLine::Kind::removed; };

  std::vector<std::int64_t> changed;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].kind != DiffLine::Kind::context) changed.push_back(static_cast<std::int64_t>(r));
  }
  context = std::max<std::int64_t>(context, 0);
  const auto rowCount = static_cast<std::int64_t>(rows.size());
  for (std::size_t c = 0; c < changed.size();) {
    const std::int64_t first = changed[c];
    std::int64_t last = first;
    for (++c; c < changed.size() && changed[c] - last <= 2 * context + 1; ++c) last = changed[c];
    const std::int64_t low = std::max<std::int64_t>(first - context, 0);
    const std::int64_t high = std::min(last + context, rowCount - 1);

    // The hunk's first number, else the last one before it, else 0.
    const auto startOf = [&](const auto& has, std::size_t Row::*index) -> LineNumber {
      for (std::int64_t r = low; r <= high; ++r) {
        if (has(r)) return static_cast<LineNumber>(rows[static_cast<std::size_t>(r)].*index + 1);
      }
      for (std::int64_t r = low - 1; r >= 0; --r) {
        if (has(r)) return static_cast<LineNumber>(rows[static_cast<std::size_t>(r)].*index + 1);
      }
      return 0;
    };
    std::int64_t oldCount = 0;
    std::int64_t newCount = 0;
    for (std::int64_t r = low; r <= high; ++r) {
      oldCount += hasOld(r) ? 1 : 0;
      newCount += hasNew(r) ? 1 : 0;
    }
    diff.lines.push_back({DiffLine::Kind::hunk, std::nullopt, std::nullopt,
                          "@@ -" + numbered(startOf(hasOld, &Row::oldIndex).value(), oldCount) + " +" +
                              numbered(startOf(hasNew, &Row::newIndex).value(), newCount) + " @@"});
    for (std::int64_t r = low; r <= high; ++r) {
      const Row& row = rows[static_cast<std::size_t>(r)];
      DiffLine line{row.kind, std::nullopt, std::nullopt, {}};
      if (hasOld(r)) line.oldLine = static_cast<LineNumber>(row.oldIndex + 1);
      if (hasNew(r)) line.newLine = static_cast<LineNumber>(row.newIndex + 1);
      line.text = utf8(row.kind == DiffLine::Kind::added ? newLines[row.newIndex] : oldLines[row.oldIndex]);
      diff.lines.push_back(std::move(line));
    }
  }
  return diff;
}

}  // namespace vesk::ChangedText
