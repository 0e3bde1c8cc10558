// The symbol under the caret in one line of text, for going to a definition
// without a language server. Stateless; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "VeskCore/core/text_units.h"

namespace vesk::SymbolText {

// The range (UTF-16) of the word at or just before `position` in the line: a
// run of "$", "_" and Unicode letters, marks and numbers outside surrogates.
// Nothing when there is no such word there, or when it begins with a digit.
std::optional<TextRange> word(std::u16string_view line, UTF16Offset position);

}  // namespace vesk::SymbolText
