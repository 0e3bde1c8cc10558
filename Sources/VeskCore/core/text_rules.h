// Small rules over UTF-8 text that agents' and people's texts share: white
// space and line breaks as Unicode defines them, trimming and splitting.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::TextRules {

// The code point starting at byte i and its length in bytes; an invalid byte
// reads as U+FFFD of length 1.
char32_t decodeAt(std::string_view text, std::size_t i, std::size_t& length);

// The start of the code point that ends just before byte `end` (> 0); a
// stray continuation byte stands alone.
std::size_t previousStart(std::string_view text, std::size_t end);

// LF, VT, FF, CR, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t c);
// Line breaks and the Unicode space separators (tab, space, no-break space, ...).
bool isWhiteSpace(char32_t c);

// The text without the code points `drop` picks at either end, read as
// decodeAt reads them.
std::string_view trimmedBy(std::string_view text, bool (*drop)(char32_t));
// The text without white space and line breaks at either end.
std::string_view trimmed(std::string_view text);
// The text without line breaks at either end (spaces and tabs stay).
std::string_view trimmedLineBreaks(std::string_view text);
// The text without spaces and tabs at either end.
std::string_view trimmedBlanks(std::string_view text);

// Whether the text is empty or made only of white space and line breaks.
bool isBlank(std::string_view text);

// The lines of a text, split at every line break (CR LF counts as one),
// empty lines kept.
std::vector<std::string_view> lines(std::string_view text);
// The same, read byte by byte (no decoding, so invalid UTF-8 passes through
// untouched), with empty lines dropped.
std::vector<std::string_view> nonEmptyLines(std::string_view text);

// A path's last component, trailing slashes ignored; "/" for the root.
std::string_view lastPathComponent(std::string_view path);

// The parts one after another with `separator` between each two.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// The text with every occurrence of `what` replaced by `with`.
std::string replacingAll(std::string_view text, std::string_view what, std::string_view with);

// The value of an ASCII hexadecimal digit of either case, or -1.
int hexDigitValue(char c);

// An optional "+" or "-" and one or more ASCII digits, nothing else, as a
// number that fits 64 bits; nothing otherwise.
std::optional<std::int64_t> wholeNumber(std::string_view text);

}  // namespace vesk::TextRules
