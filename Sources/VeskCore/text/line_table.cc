/*
 * Finds where lines start, by a full scan or by patching the table after an edit. Both go through
 * appendStarts, so they agree on what ends a line, and the lookup is a binary search that relies
 * on ascending starts. An update needs a table that matches the text just before that edit, so
 * edits must be passed on one by one, in order.
 */
#include "VeskCore/text/line_table.h"

#include <algorithm>

namespace vesk {

void LineTable::appendStarts(const UTF16Text& text, UTF16Offset from, UTF16Offset to,
                             std::vector<UTF16Offset>& into) {
  from = std::max<UTF16Offset>(from, 0);
  to = std::min(to, text.length());
  if (from >= to) return;
  const char16_t* units = text.units().data();
  const UTF16Offset length = text.length();
  for (UTF16Offset p = from; p < to; ++p) {
    const char16_t c = units[p.value()];
    if (c == u'\n') {
      into.push_back(p + 1);
    } else if (c == u'\r' && (p + 1 >= length || units[(p + 1).value()] != u'\n')) {
      into.push_back(p + 1);
    }
  }
}

void LineTable::rebuild(const UTF16Text& text) {
  starts.assign(1, 0);
  appendStarts(text, 0, text.length(), starts);
}

void LineTable::update(TextRange editedRange, UTF16Offset delta, const UTF16Text& text) {
  const UTF16Offset newEnd = editedRange.end();
  const UTF16Offset oldEnd = newEnd - delta;
  const UTF16Offset oldLength = text.length() - delta;
  // An edit can change what its neighbours mean. Inserting LF at 2 in "a\rb" (starts 0, 2)
  // completes a CR LF: low is 1 and high 3, so start 2 is dropped and the rescan yields 3.
  const UTF16Offset low = std::max<UTF16Offset>(editedRange.location - 1, 0);
  const UTF16Offset high = std::min(oldLength, oldEnd + 1);

  const auto kept = std::upper_bound(starts.begin(), starts.end(), low) - starts.begin();
  const auto shifted = std::upper_bound(starts.begin() + kept, starts.end(), high) - starts.begin();
  std::vector<UTF16Offset> fresh;
  appendStarts(text, low, std::min(text.length(), newEnd + 1), fresh);

  // One addition per later line; the rescanned stretch replaces the old one in place.
  for (auto i = shifted; i < static_cast<std::ptrdiff_t>(starts.size()); ++i) starts[static_cast<std::size_t>(i)] += delta;
  // kept and shifted are indexes into the old layout, so the later starts had to be moved before
  // this splice.
  const auto replaced = shifted - kept;
  const auto common = std::min<std::ptrdiff_t>(replaced, static_cast<std::ptrdiff_t>(fresh.size()));
  std::copy(fresh.begin(), fresh.begin() + common, starts.begin() + kept);
  if (replaced > common) {
    starts.erase(starts.begin() + kept + common, starts.begin() + shifted);
  } else {
    starts.insert(starts.begin() + kept + common, fresh.begin() + common, fresh.end());
  }
}

LineIndex LineTable::line(UTF16Offset offset) const {
  if (starts.empty()) return 0;
  const auto n = std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin();
  return n <= 1 ? 0 : n - 1;
}

}  // namespace vesk
