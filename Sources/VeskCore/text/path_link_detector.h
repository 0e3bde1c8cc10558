// Finds file references (a path, optionally a line and a column) in one line
// of terminal output, agent transcripts, diffs and compiler messages. Knows
// nothing of the file system: it answers candidates that PathResolver checks.
// Positions count user-perceived characters of the line after escape
// sequences are removed. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/text/path_candidate.h"
#include "VeskCore/text/terminal_characters.h"

namespace vesk::PathLinkDetector {

// Characters of a line that the whole-line scan examines.
inline constexpr int maxScannedLength = 2000;
// Reach of the window around a column, on each side.
inline constexpr int hoverContext = 500;

// The text without terminal escape sequences (CSI, OSC, character-set
// designations and two-character escapes); no-break spaces become spaces.
std::string stripANSI(std::string_view text);

// Every reference of a line (its first 2000 characters), in order of position.
std::vector<PathCandidate> candidates(std::string_view line);

// The references that the character at column may belong to, most likely
// first; empty for a column outside the line. Ranges are positions of the
// whole line.
std::vector<PathCandidate> candidates(int column, std::string_view line);

// Grouped search output: when column lies on the line:column text that starts
// rows[row], the path of the heading row above it with that line and column.
struct RowLocation {
  std::vector<PathCandidate> candidates;
  CharacterRange range;  // the location text on the pointed row
  bool operator==(const RowLocation&) const = default;
};
std::optional<RowLocation> locationUnderPath(int column, int row, const std::vector<std::string>& rows);

// The positions examined around column: at most 500 on each side, never
// beginning or ending inside a token cut in two.
CharacterRange hoverWindow(const TerminalCharacters& c, int column);

// The parts the operations above are made of.

std::vector<PathCandidate> scan(const TerminalCharacters& c);
// Whether character i is one of the characters that end tokens (space, tab,
// "|", quotes, "<", ">", box lines, bullets and arrows).
bool inTokenBreaks(const TerminalCharacters& c, int i);
bool isTokenBreak(const TerminalCharacters& c, int position);
// The position of the quote closing the one at position, or absent.
std::optional<int> closingQuote(int position, const TerminalCharacters& c);
// For a token such as Read(src/main.c): the range between its parentheses.
std::optional<CharacterRange> toolCallArgument(const TerminalCharacters& c, int start, int end);
// The token c[start, end) without its surrounding punctuation, with the
// location glued to it or written after it; absent when nothing is left.
std::optional<PathCandidate> cleanToken(const TerminalCharacters& c, int start, int end);
bool looksLikePath(std::string_view text, bool quoted);
// Whether a closing bracket has at least as many openers in c[start, end).
bool isBalancedClose(char32_t close, const TerminalCharacters& c, int start, int end);

// A token with its line and column glued on (src/app.c:12:5, Main.java(12,5),
// page.md#L12), its first character at position start; absent otherwise.
std::optional<PathCandidate> parseGluedLocation(std::string_view token, int start);
std::optional<PathCandidate> parseGluedLocation(const TerminalCharacters& c, int start, int end);
// Reads a line and column written after the candidate (", line 12",
// " (12, 5)", " 12"), from the 48 characters after position after.
void applyFollowingLocation(PathCandidate& candidate, const TerminalCharacters& c, int after);

bool isDiffHeader(const TerminalCharacters& c);
// The candidate without an a/ or b/ style diff prefix, or absent.
std::optional<PathCandidate> strippingDiffPrefix(const PathCandidate& candidate);
// The inside of the innermost brackets of c[start, end) around column.
std::optional<CharacterRange> enclosed(const TerminalCharacters& c, int start, int end, int column);
std::vector<PathCandidate> candidates(int column, const TerminalCharacters& c, bool diffHeader);

}  // namespace vesk::PathLinkDetector
