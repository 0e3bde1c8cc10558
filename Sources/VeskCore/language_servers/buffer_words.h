// Completion without a language server, and the edits of an accepted
// completion: WordIndex collects the words of the open text and finds the
// word being typed before the caret; CompletionEdit turns a completion typed
// at several carets into one sorted list of changes and the carets after it.
// All offsets are UTF-16 units. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "VeskCore/core/text_units.h"
#include "VeskCore/language_servers/completion_item.h"
#include "VeskCore/text/text_change.h"

namespace vesk {

namespace WordIndex {

// Words are 2 to 128 units of letters ("$", "_", ASCII letters and every unit
// from U+0080 but line and paragraph separators, CJK punctuation and
// full-width forms) and digits, never starting with a digit; a longer run
// is no word at all.
inline constexpr std::size_t shortestWord = 2;
inline constexpr std::size_t longestWord = 128;

// The words of the range (the whole text when absent; cut to the text), as
// UTF-8 (unpaired surrogates as U+FFFD). The text is read in place, never copied.
std::unordered_set<std::string> words(std::u16string_view text, std::optional<TextRange> range = std::nullopt);

// The word part that ends at the caret, without leading digits; absent at
// offset 0, past the text, after a separator or after digits alone.
std::optional<TextRange> prefix(std::u16string_view text, UTF16Offset caret);

// Each word but the excluded one (compared exactly) as a text item of the buffer.
std::vector<CompletionItem> items(const std::unordered_set<std::string>& words,
                                  std::optional<std::string_view> excluding = std::nullopt);

}  // namespace WordIndex

namespace CompletionEdit {

// One range per caret (carets ascending): up to `left` units before it
// (raised to the caret's word start when given) and `right` after it, never
// reaching the previous range or the next caret, always holding its caret.
std::vector<TextRange> ranges(const std::vector<UTF16Offset>& heads, UTF16Offset left, UTF16Offset right,
                              const std::optional<std::vector<UTF16Offset>>& wordStarts, UTF16Offset length);

struct Result {
  std::vector<TextChange> changes;  // by location, in the text before the edit
  std::vector<UTF16Offset> carets;  // after each inserted completion, in the text after
  bool operator==(const Result&) const = default;
};

// The completion text replacing every range, with the extra changes that do
// not fall inside one (an insertion at either end of a range stays); at one
// location an extra change comes first.
Result make(const std::vector<TextRange>& replacing, std::u16string_view completion,
            const std::vector<TextChange>& extra);

}  // namespace CompletionEdit

}  // namespace vesk
