// JSON5 text rewritten as strict JSON text, so that the one JSON reader
// (JSONValue::decode) reads both: comments and trailing commas dropped,
// unquoted and single-quoted names and strings double-quoted, JSON5 escapes,
// hexadecimal, signed and dotted numbers written as JSON numbers. Infinity
// and NaN become marker numbers that the reader turns back into them. Line
// feeds stay where they were, so a reader's line is the source's, except
// after a string continued over a line break (`lines` maps them back).
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vesk::JSON5Text {

// The numbers that stand for Infinity, -Infinity and NaN in the rewritten
// text (the reader refuses numbers too large for a double). A source number
// written exactly so is rewritten in another form of its value.
inline constexpr std::string_view kInfinity = "1e-999999";
inline constexpr std::string_view kNegativeInfinity = "-1e-999999";
inline constexpr std::string_view kNaN = "0e-999999";

struct Rewritten {
  std::string json;
  // lines[n - 1] is the source line (1-based) on which rewritten line n starts.
  std::vector<int> lines;
};

// A token that cannot start or continue JSON5, with the 1-based source line.
struct Failure {
  int line = 1;
  std::string message;  // "unterminated comment", ...
};

// The strict JSON form of a JSON5 text; a byte that starts no token fails at
// once. Text that is not JSON5 in ways the rewriting cannot see (a missing
// comma, an unknown word) is passed on for the reader to refuse.
tl::expected<Rewritten, Failure> rewrite(std::string_view text);

}  // namespace vesk::JSON5Text
