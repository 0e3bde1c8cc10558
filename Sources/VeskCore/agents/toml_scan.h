// TomlScan: our own pass over TOML text before it reaches toml++, which
// misbehaves on some invalid text (undefined behaviour on a non-ASCII bare
// key, failed assertions on a malformed header or a stray closing bracket)
// and whose cost grows with the parts of dotted keys. Pure; any thread.
//
// Allowed, and nothing else: valid UTF-8 of at most kMostBytes bytes, an
// optional byte order mark first, lines ending in LF or CR LF, read as TOML
// 1.0's grammar: each line empty, a comment, a table header ("[" or "[[",
// a dotted key, "]" or "]]") or a dotted key, "=" and a value, then an
// optional comment. Keys are bare (letters, digits, "_", "-") or one-line
// strings; values are strings with only TOML's escapes, arrays (over lines,
// with comments), one-line inline tables, and bare values that are true,
// false, inf, nan, integers, floats, dates and times as TOML writes them.
// Outside strings and comments only ASCII; no control character anywhere but
// tab (and line ends), and after a backslash that ends a line in a string
// the next character that is not white space is ASCII. At most kMostDotsOnALine dots on one line and
// kMostDots in all outside strings and comments, values nested at most 100
// deep. What passes may still be invalid TOML (a key set twice, a date out
// of range): toml++ reports that as an error.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace vesk::TomlScan {

// Texts larger than this are not read. A Codex configuration is a few
// kilobytes; toml++ takes about a second and a few hundred megabytes for
// the costliest 2 MiB of flat settings.
inline constexpr std::size_t kMostBytes = 2 << 20;
// Each part of a dotted key nests a table one level deeper, and the parser
// walks nested tables recursively: a key of thousands of parts overflows its stack.
inline constexpr std::size_t kMostDotsOnALine = 128;
// Every part costs the parser a table: this bounds the whole text's.
inline constexpr std::size_t kMostDots = 16 * 1024;

// Why a text was not handed to the parser.
enum class Refusal {
  tooLarge,  // more than kMostBytes bytes
  tooDeep,   // a line with more than kMostDotsOnALine dots, or more than kMostDots in all
  notTOML,   // a byte, header, bracket or string the scan does not allow
};

// Where a passed text's lines stand, for edits that work on whole lines.
struct Layout {
  // The byte ranges of multi-line strings, opening quotes to closing quotes:
  // a line that starts inside one is text, not a line of settings.
  std::vector<std::pair<std::size_t, std::size_t>> multilineStrings;
  // The offset of the first table header's "[" (the text's size when there is none).
  std::size_t firstHeader = 0;
  // Where each line holding a table header starts, in text order.
  std::vector<std::size_t> headerLines;

  // Whether a line starting at `offset` starts inside a multi-line string.
  bool insideString(std::size_t offset) const;
};

// The text's layout when it may go to toml++; else why not.
tl::expected<Layout, Refusal> scan(std::string_view text);

}  // namespace vesk::TomlScan
