#include "VeskCore/text/changed_text.h"

#include <algorithm>
#include <deque>
#include <string_view>

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace vesk::ChangedText {
namespace {

// Beyond this many removed and inserted lines the greedy search would keep
// too much history (it grows with the square of the distance); the differing
// middle is then answered as removed and inserted whole.
constexpr std::int64_t kMaxDistance = 4096;

struct Script {
  std::vector<bool> removed;   // per old line
  std::vector<bool> inserted;  // per new line
};

// Myers' greedy difference of two lists of line ids: forward search over
// diagonals with the history of each round kept for the trace back. Absent
// when the distance exceeds limit.
std::optional<Script> difference(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b,
                                 std::int64_t limit) {
  const auto n = static_cast<std::int64_t>(a.size());
  const auto m = static_cast<std::int64_t>(b.size());
  Script script{std::vector<bool>(a.size()), std::vector<bool>(b.size())};
  const std::int64_t most = std::min(n + m, limit);
  std::vector<std::int64_t> v(static_cast<std::size_t>(2 * most + 3), 0);
  const auto at = [&](std::int64_t k) -> std::int64_t& { return v[static_cast<std::size_t>(k + most + 1)]; };
  // Round d keeps the furthest x of diagonals -d, -d + 2, ..., d.
  std::vector<std::int32_t> history;  // line positions fit 32 bits; halves the history
  const auto kept = [&](std::int64_t d, std::int64_t k) -> std::int64_t {
    return history[static_cast<std::size_t>(d * (d + 1) / 2 + (k + d) / 2)];
  };
  const auto fromAbove = [](std::int64_t k, std::int64_t d, std::int64_t left, std::int64_t right) {
    return k == -d || (k != d && left < right);
  };

  for (std::int64_t d = 0; d <= most; ++d) {
    for (std::int64_t k = -d; k <= d; k += 2) {
      std::int64_t x = 0;
      if (d > 0) x = fromAbove(k, d, at(k - 1), at(k + 1)) ? at(k + 1) : at(k - 1) + 1;
      std::int64_t y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) ++x, ++y;
      at(k) = x;
      if (x >= n && y >= m) {
        // Trace back from the end through the kept rounds.
        for (std::int64_t e = d; e > 0; --e) {
          const std::int64_t kk = x - y;
          const bool inserted = kk == -e || (kk != e && kept(e - 1, kk - 1) < kept(e - 1, kk + 1));
          const std::int64_t previousK = inserted ? kk + 1 : kk - 1;
          const std::int64_t previousX = kept(e - 1, previousK);
          const std::int64_t previousY = previousX - previousK;
          if (inserted) {
            script.inserted[static_cast<std::size_t>(previousY)] = true;
          } else {
            script.removed[static_cast<std::size_t>(previousX)] = true;
          }
          x = previousX;
          y = previousY;
        }
        return script;
      }
    }
    for (std::int64_t k = -d; k <= d; k += 2) history.push_back(static_cast<std::int32_t>(at(k)));
  }
  return std::nullopt;
}

// Everything removed and everything inserted, but for the lines both lists
// begin and end with.
Script wholesale(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  Script script{std::vector<bool>(a.size()), std::vector<bool>(b.size())};
  for (std::size_t i = head; i < a.size() - tail; ++i) script.removed[i] = true;
  for (std::size_t j = head; j < b.size() - tail; ++j) script.inserted[j] = true;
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
  const std::optional<Script> script = difference(oldIds, newIds, kMaxDistance);
  if (!script) return coarse;

  std::vector<TextChange> out;
  std::size_t i = 0;
  std::size_t j = 0;
  const auto oldStart = [&](std::size_t index) {
    return index < oldLines.size() ? oldLines[index].range.location : oldStretch.end();
  };
  while (i < oldLines.size() || j < newLines.size()) {
    const bool removed = i < oldLines.size() && script->removed[i];
    const bool inserted = j < newLines.size() && script->inserted[j];
    if (!removed && !inserted) {
      if (i >= oldLines.size() || j >= newLines.size()) break;
      ++i, ++j;
      continue;
    }
    const UTF16Offset start = oldStart(i);
    while (i < oldLines.size() && script->removed[i]) ++i;
    std::u16string text;
    while (j < newLines.size() && script->inserted[j]) text += newLines[j++].text;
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
  const Script script = difference(oldIds, newIds, kMaxDistance).value_or(wholesale(oldIds, newIds));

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
