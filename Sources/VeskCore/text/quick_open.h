// Quick open: the line and column typed after a file name, and the fuzzy
// matcher that scores a candidate path against the typed letters. Pure
// functions; any thread (a Scratch belongs to one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

namespace PaletteQuery {

struct Location {
  std::string query;
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> col;
  bool operator==(const Location&) const = default;
};

// Splits "name:line" or "name:line:col" (the shortest name that leaves only
// those numbers); otherwise the text less one trailing ":".
Location location(std::string_view text);

}  // namespace PaletteQuery

namespace FuzzyMatcher {

struct Match {
  std::int64_t score = 0;
  std::vector<int> positions;  // byte offsets into the candidate, ascending
  bool operator==(const Match&) const = default;
};

// Buffers reused from one candidate to the next, so that matching a long list
// allocates nothing per candidate once they have grown.
struct Scratch {
  std::vector<std::int64_t> prev;
  std::vector<std::int64_t> cur;
  std::vector<std::int32_t> back;
  std::vector<int> first;
  std::vector<int> last;
};

// The query's bytes without spaces (0x20), ASCII letters lowered.
std::string normalize(std::string_view text);
// The text split at Unicode white space, empty pieces dropped, ASCII letters lowered.
std::vector<std::string> pieces(std::string_view text);
// The offset after the last "/", or 0.
int nameStart(std::string_view candidate);
// The candidate with ASCII letters lowered, as the matcher compares it.
std::string lowered(std::string_view candidate);

// Text form: the query is normalized; nameStart defaults to the candidate's.
std::optional<Match> match(std::string_view query, std::string_view candidate,
                           std::optional<int> nameStartOffset = std::nullopt);

// Byte form: the query already normalized. Answers nothing when the query's
// bytes do not all appear in order in the candidate.
std::optional<Match> matchBytes(std::string_view query, std::string_view candidate, int nameStartOffset);

// Byte form over a candidate whose lower-case copy the caller keeps (same
// length as candidate), with reused buffers.
std::optional<Match> matchBytes(std::string_view query, std::string_view candidate, std::string_view lowerCandidate,
                                int nameStartOffset, Scratch& scratch);

// The matcher's quick test on the candidate's own bytes (folded as it goes):
// false when some query byte is missing in order. Lets a caller skip making
// lower-case copies of candidates that cannot match.
bool mayMatch(std::string_view query, std::string_view candidate);
bool mayMatchPieces(const std::vector<std::string>& queryPieces, std::string_view candidate);

// Every piece must match on its own; the scores add up and the positions merge.
std::optional<Match> matchPieces(const std::vector<std::string>& queryPieces, std::string_view candidate,
                                 int nameStartOffset);
std::optional<Match> matchPieces(const std::vector<std::string>& queryPieces, std::string_view candidate,
                                 std::string_view lowerCandidate, int nameStartOffset, Scratch& scratch);

}  // namespace FuzzyMatcher

}  // namespace vesk
