// A file reference found in a line of terminal text: the path as written, an
// optional line and column, and the characters of the line it covers.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// Half-open range of character positions (extended grapheme clusters of a
// line after escape sequences are removed, counted from 0).
struct CharacterRange {
  int start = 0;
  int end = 0;

  bool contains(int position) const { return start <= position && position < end; }
  int length() const { return end - start; }
  bool operator==(const CharacterRange&) const = default;
};

struct PathCandidate {
  std::string path;                 // as written, after cleaning: relative, "~..." or absolute
  std::optional<std::int64_t> line;  // as written; absent when none or when it does not fit
  std::optional<std::int64_t> col;
  CharacterRange range;             // includes the line and column text when they were read

  bool operator==(const PathCandidate&) const = default;
};

}  // namespace vesk
