// Checking, repairing and trimming UTF-8 from outside programs and files: every
// invalid sequence becomes U+FFFD. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::utf8 {

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not one.
std::size_t sequenceLength(std::string_view s);

// True when every byte of s belongs to a valid UTF-8 sequence.
bool isValid(std::string_view s);

// s with every maximal invalid subsequence replaced by U+FFFD; s unchanged when valid.
std::string repaired(std::string_view s);

// The number of extended grapheme clusters of s after repair.
std::size_t characterCount(std::string_view s);

// Tab, space and the other Unicode space separators (not line breaks).
bool isBlank(char32_t c);
// Any Unicode white space, line breaks included.
bool isWhiteSpace(char32_t c);

// text without the code points drop accepts at its start, at its end, or at both.
// Trimming stops at the first invalid sequence, which is kept.
std::string_view trimmedStart(std::string_view text, bool (*drop)(char32_t));
std::string_view trimmedEnd(std::string_view text, bool (*drop)(char32_t));
std::string_view trimmed(std::string_view text, bool (*drop)(char32_t));

}  // namespace vesk::utf8
