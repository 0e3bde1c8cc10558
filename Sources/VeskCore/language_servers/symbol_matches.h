// The content search's matches of a symbol in one file's bytes, for the lines
// that hold the symbol's exact bytes: the values ContentSearch::matches gives
// for those lines, within the same per-file limit, found by looking for a
// rare byte of the symbol first instead of its first byte. A line without the
// exact bytes can hold no whole-word use, so it only counts toward the limit.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "VeskCore/text/content_search.h"

namespace vesk::SymbolMatches {

// ContentSearch::matches(bytes, path, symbol, limit), without the matches
// whose line lacks the symbol's exact bytes.
std::vector<ContentMatch> exactLines(std::string_view bytes, std::string_view path, std::string_view symbol,
                                     std::int64_t limit);

// Whether the bytes hold the symbol's exact bytes anywhere.
bool holds(std::string_view bytes, std::string_view symbol);

}  // namespace vesk::SymbolMatches
