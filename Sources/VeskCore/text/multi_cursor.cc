/*
 * Turns a list of cursors into text changes and the cursors that stand after them. The editing
 * functions walk their input from front to back with a running shift, the net length added so far,
 * which carries old positions into the new text while the changes keep their old coordinates. That
 * needs ascending input without overlaps: lineEdit and deleting sort and merge first, while
 * replacing, inserting and combining leave it to the caller.
 */
#include "VeskCore/text/multi_cursor.h"

#include <algorithm>

#include "VeskCore/text/text_editing.h"

namespace vesk::MultiCursor {
namespace {

UTF16Offset unitCount(std::u16string_view s) { return static_cast<UTF16Offset>(s.size()); }

// Carries an offset through one group's sorted changes: inside a replaced
// stretch it keeps its distance into the new text, clamped to it; at an
// insertion point it moves behind the inserted text.
UTF16Offset carried(UTF16Offset y, const std::vector<TextChange>& changes) {
  UTF16Offset shift = 0;
  for (const TextChange& c : changes) {
    if (c.range.length > 0) {
      if (c.range.end() > y) {
        if (c.range.location >= y) break;
        // With 2..6 replaced by "ab", offset 5 lands at 2 + min(2, 3) = 4, the end of the new
        // text.
        return c.range.location + std::min(unitCount(c.text), y - c.range.location) + shift;
      }
      shift += c.delta();
    } else {
      if (c.range.location > y) break;
      shift += unitCount(c.text);
    }
  }
  return y + shift;
}

}  // namespace

std::vector<TextCursor> normalized(std::vector<TextCursor> cursors) {
  std::stable_sort(cursors.begin(), cursors.end(),
                   [](const TextCursor& a, const TextCursor& b) { return a.range().location < b.range().location; });
  std::vector<TextCursor> kept;
  for (const TextCursor& c : cursors) {
    if (!kept.empty()) {
      const TextRange last = kept.back().range();
      const TextRange r = c.range();
      // The second test is for carets, which have no length to overlap with: a caret at 5 is
      // absorbed by the selection 2..5, while 2..5 and 5..8 both stay.
      if (r.location < last.end() || (r.location == last.end() && (c.isCaret() || kept.back().isCaret()))) {
        // A merged cursor runs forward, anchor first, even if the ones it came from were selected
        // backwards; cursors left unmerged keep their direction.
        kept.back() = TextCursor(last.location, std::max(last.end(), r.end()));
        continue;
      }
    }
    kept.push_back(c);
  }
  return kept;
}

Edit replacing(const std::vector<TextCursor>& cursors, const std::vector<std::u16string>& texts) {
  Edit out;
  UTF16Offset shift = 0;
  const std::size_t n = std::min(cursors.size(), texts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const TextRange r = cursors[i].range();
    // Typing "ab" at carets 2 and 5 puts the first at 0 + 2 + 2 = 4 and, with shift now 2, the
    // second at 2 + 5 + 2 = 9.
    const UTF16Offset caret = shift + r.location + unitCount(texts[i]);
    out.changes.push_back({r, texts[i]});
    out.cursors.emplace_back(caret, caret);
    shift += unitCount(texts[i]) - r.length;
  }
  return out;
}

Edit inserting(std::u16string_view text, const std::vector<TextCursor>& cursors) {
  return replacing(cursors, std::vector<std::u16string>(cursors.size(), std::u16string(text)));
}

Edit deleting(std::vector<TextRange> ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const TextRange& a, const TextRange& b) { return a.location < b.location; });
  std::vector<TextCursor> merged;
  for (const TextRange& r : ranges) {
    // Unlike in normalized, ranges that only touch are joined as well: 2..4 and 4..6 become 2..6
    // and leave one caret instead of two at the same offset. The head is the range's end here, as
    // each merged cursor is built from a range.
    if (!merged.empty() && r.location <= merged.back().head) {
      merged.back().head = std::max(merged.back().head, r.end());
    } else {
      merged.emplace_back(r);
    }
  }
  return replacing(merged, std::vector<std::u16string>(merged.size()));
}

Edit combining(const std::vector<TextEdit>& edits) {
  Edit out;
  UTF16Offset shift = 0;
  for (const TextEdit& e : edits) {
    // shift holds only the earlier edits at this point. The selection is already placed in the
    // text after its own edit, so this edit's changes are added afterwards.
    const UTF16Offset location = e.selection.location + shift;
    out.cursors.emplace_back(location, location + e.selection.length);
    for (const TextChange& c : e.changes) {
      out.changes.push_back(c);
      shift += c.delta();
    }
  }
  return out;
}

std::optional<Edit> lineEdit(const std::vector<TextCursor>& cursors, const UTF16Text& text, LineCursors follow,
                             const std::function<std::optional<TextEdit>(TextRange)>& edit) {
  const std::vector<TextCursor> sorted = normalized(cursors);
  if (sorted.empty()) return std::nullopt;

  struct Group {
    TextRange range;
    std::vector<TextCursor> cursors;
  };
  std::vector<Group> groups;
  for (const TextCursor& c : sorted) {
    const TextRange lines = TextEditing::lines(text, c.range()).range;
    // Stretches that only touch are joined too, so carets on neighbouring lines reach edit as one
    // selection.
    if (!groups.empty() && groups.back().range.end() >= lines.location) {
      Group& g = groups.back();
      g.range = TextRange::between(std::min(g.range.location, lines.location), std::max(g.range.end(), lines.end()));
      g.cursors.push_back(c);
    } else {
      groups.push_back({lines, {c}});
    }
  }

  Edit out;
  UTF16Offset shift = 0;
  bool changed = false;
  for (const Group& g : groups) {
    const UTF16Offset start = g.cursors.front().range().location;
    UTF16Offset end = g.cursors.front().range().end();
    // A lone cursor hands over its own selection. Several hand over one that runs from the first
    // cursor's start to the end of the group's lines, with trailing line breaks taken off but
    // never short of the furthest cursor end.
    if (g.cursors.size() > 1) {
      UTF16Offset largest = 0;
      for (const TextCursor& c : g.cursors) largest = std::max(largest, c.range().end());
      UTF16Offset groupEnd = g.range.end();
      while (groupEnd > largest && groupEnd > g.range.location &&
             (text.unit(groupEnd - 1) == u'\r' || text.unit(groupEnd - 1) == u'\n')) {
        --groupEnd;
      }
      end = std::max(largest, groupEnd);
    }
    const std::optional<TextEdit> answer = edit(TextRange::between(start, end));
    if (!answer) {
      // A group that edit leaves alone still moves by what the groups before it added or removed.
      for (const TextCursor& c : g.cursors) out.cursors.emplace_back(c.anchor + shift, c.head + shift);
      continue;
    }
    changed = true;
    std::vector<TextChange> changes = answer->changes;
    // carried stops at the first change beyond its offset, so it depends on this order.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const TextChange& a, const TextChange& b) { return a.range.location < b.range.location; });
    if (g.cursors.size() == 1 || follow == LineCursors::one) {
      out.cursors.emplace_back(answer->selection.location + shift, answer->selection.end() + shift);
    } else if (follow == LineCursors::travel) {
      // If the group's selection started at 10 and comes back at 4, each caret moves by -6, plus
      // the shift of earlier groups.
      const UTF16Offset moved = answer->selection.location - start + shift;
      for (const TextCursor& c : g.cursors) out.cursors.emplace_back(c.anchor + moved, c.head + moved);
    } else {
      for (const TextCursor& c : g.cursors) {
        out.cursors.emplace_back(carried(c.anchor, changes) + shift, carried(c.head, changes) + shift);
      }
    }
    // shift grows only once the group's cursors are placed, because their positions already take
    // in the group's own changes.
    for (TextChange& c : changes) {
      shift += c.delta();
      out.changes.push_back(std::move(c));
    }
  }
  if (!changed) return std::nullopt;
  // Carets can land on one offset after the edit, for instance when the text between them was
  // deleted, so they are merged again.
  out.cursors = normalized(std::move(out.cursors));
  return out;
}

std::optional<TextRange> nextOccurrence(std::u16string_view needle, const UTF16Text& text, UTF16Offset after,
                                        const std::vector<TextRange>& existing, bool wholeWord) {
  if (needle.empty()) return std::nullopt;
  const auto accepted = [&](TextRange m) {
    if (wholeWord) {
      if (m.location > 0 && isWordUnit(text.unit(m.location - 1))) return false;
      if (m.end() < text.length() && isWordUnit(text.unit(m.end()))) return false;
    }
    // The strict comparison lets a match touch an existing range, and an empty range blocks
    // nothing.
    return std::none_of(existing.begin(), existing.end(),
                        [&](const TextRange& e) { return std::max(m.location, e.location) < std::min(m.end(), e.end()); });
  };
  const auto search = [&](UTF16Offset from) -> std::optional<TextRange> {
    while (from <= text.length()) {
      const TextRange m = text.find(needle, TextRange::between(from, text.length()));
      if (!m.found()) return std::nullopt;
      if (accepted(m)) return m;
      // Resumes behind the refused match, at least one unit further on, so the loop comes to an
      // end.
      from = m.location + std::max<UTF16Offset>(m.length, 1);
    }
    return std::nullopt;
  };
  const UTF16Offset start = std::clamp<UTF16Offset>(after, 0, text.length());
  if (auto m = search(start)) return m;
  // The second pass covers the whole text and not just the part before start, so a match lying
  // across start is found too.
  return search(0);
}

std::vector<std::u16string> pieces(std::u16string_view pasted, std::size_t cursors) {
  std::vector<std::u16string> split;
  std::size_t from = 0;
  for (;;) {
    const std::size_t lf = pasted.find(u'\n', from);
    if (lf == std::u16string_view::npos) {
      split.emplace_back(pasted.substr(from));
      break;
    }
    split.emplace_back(pasted.substr(from, lf - from));
    from = lf + 1;
  }
  // A trailing LF adds an empty last piece: "a\nb\n" splits into three, so two cursors each get
  // the whole text.
  if (cursors > 1 && split.size() == cursors) return split;
  return std::vector<std::u16string>(cursors, std::u16string(pasted));
}

}  // namespace vesk::MultiCursor
