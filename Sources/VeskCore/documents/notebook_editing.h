// Edits of a notebook file that keep its own formatting: each takes the
// file's bytes and answers new bytes in which only the changed value's bytes
// differ, so indentation, member order, number forms and every member the
// edit does not touch stay as they were. Cells are addressed by their index
// in the file's "cells" array. Edits apply only to text that is strict JSON,
// and what they answer is checked to be strict JSON again. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vesk::NotebookEditing {

enum class NewCell { code, markdown };

struct Failure {
  enum class Kind {
    notANotebook,      // not strict JSON, a top-level member named twice, or no "cells" array that can be scanned
    noSuchCell,        // the index is out of range, or the cell has no "source" where one is needed
    changedMeanwhile,  // the cell's source is not what the caller expected
  };
  Kind kind = Kind::notANotebook;

  std::string description() const;
  bool operator==(const Failure&) const = default;
};

struct InsertOptions {
  // A new random UUID's text, of which a new cell's id takes the first 8
  // characters in lower case; drawn again while the notebook has that id.
  std::function<std::string()> newUUID;
};

// The bytes with the cell's "source" written as a list of lines holding
// `source`. With `expecting`, fails with changedMeanwhile (and changes
// nothing) unless the cell's current source is that text.
tl::expected<std::string, Failure> replacingSource(std::string_view file, std::int64_t cell,
                                                   const std::optional<std::string>& expecting,
                                                   std::string_view source);

// The bytes with an empty cell of the kind after cell `after` (-1: before the first).
tl::expected<std::string, Failure> insertingCell(std::string_view file, std::int64_t after, NewCell kind,
                                                 const InsertOptions& options = {});

// The bytes without the cell (its comma and the line break before the next cell go with it).
tl::expected<std::string, Failure> deletingCell(std::string_view file, std::int64_t cell);

// The bytes with "outputs" emptied and "execution_count" null in the cell, or
// in every cell when none is given.
tl::expected<std::string, Failure> clearingOutputs(std::string_view file, std::optional<std::int64_t> cell);

// The JSON string literal of a text, quotes included: tab, line feed and
// carriage return as their short escapes, other controls as \u00xx, quote and
// backslash escaped, everything else (slashes, non-ASCII) as itself.
std::string encodeString(std::string_view text);

// The scanner the edits use, exposed for their tests. Offsets are byte
// offsets into the file; ranges are half-open.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Range&) const = default;
};

struct Member {
  std::string name;  // decoded; empty when the key does not decode
  Range key;
  Range value;
};

// The range of the value starting at or after `start` (past white space), and
// `start` moved just after it; nothing when no complete value starts there.
std::optional<Range> skipValue(std::string_view bytes, std::size_t& start);

// The members of the object in `object`, in order; none when it is no object.
std::vector<Member> members(Range object, std::string_view bytes);

// Whether the top-level object of a strict JSON text names a member twice:
// such a file reads as its last member to one reader and its first to
// another, so it is no notebook to read or edit.
bool hasDuplicateTopLevelKeys(std::string_view json);

}  // namespace vesk::NotebookEditing
