// The regular expressions that read a line and column beside a path, run over
// characters of a TerminalCharacters line. Compiled once; each thread keeps
// its own matchers. Used inside the path link detector only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "VeskCore/text/terminal_characters.h"

namespace vesk::PathPatterns {

enum class Pattern {
  hashLocation,      // page.md#L12-L20, page.md#12:5
  bracketGlued,      // Main.java(12,5), file[12:5]
  colonGlued,        // src/app.c:12:5, src/app.c:12-20
  lineWordLocation,  // ", line 12, column 5"
  bracketLocation,   // " (12, 5)"
  spacedLocation,    // " 12"
  splitColumn,       // " 5)" after "file(12,"
  trailingLocation,  // a path with :line[:col][:] after it
  locationRow,       // "  12:5:" rows of grouped search results
};

// One match: the characters it covers and the UTF-16 bounds of its groups.
struct Match {
  int end = 0;  // character position where the whole match ends
  std::array<std::int32_t, 4> groupStart{-1, -1, -1, -1};
  std::array<std::int32_t, 4> groupEnd{-1, -1, -1, -1};

  bool has(int group) const { return groupStart[static_cast<std::size_t>(group)] >= 0; }
  std::string text(const TerminalCharacters& c, int group) const;
  // The character position where a group ends.
  int characterEnd(const TerminalCharacters& c, int group) const;
  int length(const TerminalCharacters& c, int group) const;
  // A group's ASCII digits as an integer; absent when missing, empty or too large.
  std::optional<std::int64_t> number(const TerminalCharacters& c, int group) const;
};

// A match of the whole of c[from, to) (whole true) or of a prefix of it.
std::optional<Match> match(Pattern pattern, const TerminalCharacters& c, int from, int to, bool whole);

}  // namespace vesk::PathPatterns
