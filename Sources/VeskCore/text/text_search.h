// Finding and replacing literal text in one document. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/text/text_change.h"
#include "VeskCore/text/utf16_text.h"

namespace vesk {

namespace TextSearch {

// Up to limit non-overlapping matches of needle, ascending, literal code unit by
// code unit, ignoring case (simple Unicode case folding) when caseSensitive is
// false. An empty needle matches nothing.
std::vector<TextRange> ranges(std::u16string_view needle, const UTF16Text& text, bool caseSensitive, std::int64_t limit);

// The index of the first range at or after offset, wrapping to 0; absent for no ranges.
std::optional<std::size_t> indexAtOrAfter(UTF16Offset offset, const std::vector<TextRange>& ranges);
// The index of the last range before offset, wrapping to the last; absent for no ranges.
std::optional<std::size_t> indexBefore(UTF16Offset offset, const std::vector<TextRange>& ranges);

// Replaces every range with replacement; the caret follows the selection's start.
TextEdit replaceAll(const std::vector<TextRange>& ranges, std::u16string_view replacement, TextRange selection);

}  // namespace TextSearch

}  // namespace vesk
