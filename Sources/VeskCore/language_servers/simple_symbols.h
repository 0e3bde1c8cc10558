// A file's outline without a language server: its lines read with the
// regular expressions of its language's outline style (functions and types
// of code, shell functions, make targets, top-level keys, bracketed sections,
// style-sheet selectors), or its Markdown headings with their nesting. The
// expressions are compiled once and shared; any thread may scan at any time.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "VeskCore/language_servers/document_symbol.h"

namespace vesk::SimpleSymbols {

// Lines longer than this many UTF-16 units are passed over (they still count).
inline constexpr std::size_t longestLine = 1000;

// The symbols of the text in its order, at most `limit`; the path serves only
// to find the language (code rules when it has none). Lines end at LF, CR,
// CR LF, U+2028 and U+2029 and count from 1; invalid UTF-8 reads as U+FFFD.
std::vector<DocumentSymbol> scan(std::string_view text, std::string_view path, std::size_t limit);

// Markdown headings "#" to "######" followed by a space, outside fenced
// blocks, each with the nearest enclosing heading as its container.
std::vector<DocumentSymbol> headings(std::string_view text, std::size_t limit);

}  // namespace vesk::SimpleSymbols
