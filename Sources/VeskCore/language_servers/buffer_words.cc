/*
 * Classes UTF-16 units one at a time to find words, and works out the edits and carets of a
 * completion accepted at several places. Collecting words and finding the typed prefix share one
 * classification, so both agree on where a word begins. The replaced ranges are worked out in
 * caret order, each bounded by the end of the one before. The edit builder then merges them with
 * the extra changes in one sorted pass, adding up how far earlier changes have moved the text.
 */
#include "VeskCore/language_servers/buffer_words.h"

#include <algorithm>

#include "VeskCore/text/utf16_text.h"

namespace vesk {

namespace {

enum class UnitClass { word, digit, separator };

// Surrogates reach the last return and count as word units, so a character made of two units is
// not split by its class.
UnitClass classOf(char16_t u) {
  if (u < 0x80) {
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || u == u'$' || u == u'_') return UnitClass::word;
    if (u >= u'0' && u <= u'9') return UnitClass::digit;
    return UnitClass::separator;
  }
  if (u == 0x2028 || u == 0x2029 || (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFFEF)) {
    return UnitClass::separator;
  }
  return UnitClass::word;
}

}  // namespace

namespace WordIndex {

std::unordered_set<std::string> words(std::u16string_view text, std::optional<TextRange> range) {
  std::unordered_set<std::string> found;
  const std::int64_t total = static_cast<std::int64_t>(text.size());
  std::int64_t from = range ? range->location.value() : 0;
  std::int64_t to = range ? range->end().value() : total;
  if (range && range->length < 1) return found;
  from = std::clamp<std::int64_t>(from, 0, total);
  to = std::clamp<std::int64_t>(to, from, total);

  std::u16string word;
  word.reserve(longestWord + 1);
  bool tooLong = false;  // the run passed the longest word; it stays no word
  auto finish = [&] {
    if (!tooLong && word.size() >= shortestWord) found.insert(utf8(word));
    word.clear();
    tooLong = false;
  };
  // The text is read in place; the word being built reuses its storage.
  for (std::int64_t at = from; at < to; ++at) {
    const char16_t u = text[static_cast<std::size_t>(at)];
    switch (classOf(u)) {
      case UnitClass::digit:
        // Digits ahead of the first letter are skipped and take none of the length: "12ab" gives
        // "ab", while "a12" stays whole.
        if (word.empty() && !tooLong) break;
        [[fallthrough]];
      case UnitClass::word:
        if (tooLong) break;
        // A run of exactly 128 units is still a word; the 129th discards it, and the flag holds
        // until the next separator so that its tail is not taken for a new word.
        if (word.size() == longestWord) {
          tooLong = true;
          word.clear();
        } else {
          word.push_back(u);
        }
        break;
      case UnitClass::separator:
        finish();
        break;
    }
  }
  // The last run may have no separator after it to end it.
  finish();
  return found;
}

std::optional<TextRange> prefix(std::u16string_view text, UTF16Offset caret) {
  const std::int64_t c = caret.value();
  if (c < 1 || c > static_cast<std::int64_t>(text.size())) return std::nullopt;
  // Goes back to the nearest separator, then forward over digits: in "x = 12ab" with the caret at
  // 8, start falls to 4 and rises to 6, giving 6 to 8. The length limits of collected words do not
  // apply, so one letter is enough.
  std::int64_t start = c;
  while (start > 0 && classOf(text[static_cast<std::size_t>(start - 1)]) != UnitClass::separator) --start;
  while (start < c && classOf(text[static_cast<std::size_t>(start)]) == UnitClass::digit) ++start;
  if (start >= c) return std::nullopt;
  return TextRange::between(start, c);
}

std::vector<CompletionItem> items(const std::unordered_set<std::string>& words,
                                  std::optional<std::string_view> excluding) {
  std::vector<CompletionItem> out;
  out.reserve(words.size());
  for (const auto& word : words) {
    if (excluding && word == *excluding) continue;
    CompletionItem item;
    item.label = word;
    item.kind = CompletionItem::Kind::text;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace WordIndex

namespace CompletionEdit {

std::vector<TextRange> ranges(const std::vector<UTF16Offset>& heads, UTF16Offset left, UTF16Offset right,
                              const std::optional<std::vector<UTF16Offset>>& wordStarts, UTF16Offset length) {
  std::vector<TextRange> out;
  out.reserve(heads.size());
  UTF16Offset previousEnd = 0;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const UTF16Offset caret = heads[i];
    UTF16Offset lower = caret - left;
    if (wordStarts && i < wordStarts->size()) lower = std::max(lower, (*wordStarts)[i]);
    // With carets 5 and 8, left 4, right 2 and length 20, the first range is 1 to 7; the second
    // would start at 4 but is raised to 7, and ends at 10.
    lower = std::max(lower, previousEnd);
    const UTF16Offset start = std::min(caret, lower);
    const UTF16Offset next = i + 1 < heads.size() ? heads[i + 1] : length;
    const UTF16Offset upper = std::min({caret + right, next, length});
    const UTF16Offset end = std::max(caret, upper);
    out.push_back(TextRange::between(start, end));
    previousEnd = end;
  }
  return out;
}

Result make(const std::vector<TextRange>& replacing, std::u16string_view completion,
            const std::vector<TextChange>& extra) {
  struct Entry {
    TextChange change;
    bool own;
  };
  auto collides = [&](const TextChange& change) {
    for (const TextRange& range : replacing) {
      if (change.range.length == 0) {
        // Bounds are half-open, so touching is no collision: against a replaced range 4 to 7, a
        // change of 7 to 9 stays and one of 6 to 9 is dropped.
        if (change.range.location > range.location && change.range.location < range.end()) return true;
      } else if (range.length > 0 && change.range.location < range.end() && range.location < change.range.end()) {
        return true;
      }
    }
    return false;
  };
  std::vector<Entry> entries;
  entries.reserve(extra.size() + replacing.size());
  for (const TextChange& change : extra) {
    if (!collides(change)) entries.push_back({change, false});
  }
  for (const TextRange& range : replacing) entries.push_back({TextChange{range, std::u16string(completion)}, true});
  // The stable sort keeps extra changes at one location in the order they were given.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.change.range.location != b.change.range.location) return a.change.range.location < b.change.range.location;
    return !a.own && b.own;
  });

  Result result;
  result.changes.reserve(entries.size());
  const auto inserted = static_cast<std::int64_t>(completion.size());
  UTF16Offset shift = 0;
  for (Entry& entry : entries) {
    // The caret is taken before this entry's own delta joins the shift, because the inserted
    // length is already added here. After an extra insertion of 10 units at 0, a 5-unit completion
    // at 20 leaves its caret at 35.
    if (entry.own) result.carets.push_back(entry.change.range.location + shift + inserted);
    shift += entry.change.delta();
    result.changes.push_back(std::move(entry.change));
  }
  return result;
}

}  // namespace CompletionEdit

}  // namespace vesk
