// Working with review notes: what a new note is attached to (ReviewAnchor),
// finding a note's lines again after its file changed (ReviewLocator), and
// the questions asked of a workspace's list of notes. Plain values and pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/text_units.h"
#include "VeskCore/git/review_comment.h"

namespace vesk {

// What a new note is attached to, before the person has written anything.
struct ReviewAnchor {
  std::string path{};
  std::optional<std::int64_t> firstLine{};  // counted from 1
  std::optional<std::int64_t> lastLine{};
  std::optional<std::string> excerpt{};
  std::optional<std::string> quote{};
  bool quoteIsDiff = false;
  std::optional<std::string> commit{};
  std::optional<ReviewSpot> spot{};

  // An anchor from its fields, `lastLine` taking `firstLine` when absent.
  static ReviewAnchor made(ReviewAnchor fields);

  // A pending note on the anchor with the person's text unchanged, the given
  // id and creation time, and `lastLine` the anchor's or else its `firstLine`;
  // nothing when the anchor's spot has a coordinate that is not finite (the
  // note could never be saved). (A workspace makes the id and takes the
  // time: WorkspaceReview::comment.)
  std::optional<ReviewComment> comment(std::string text, std::string id, SecondsSince2001 created) const;

  // What the anchor points at, in the interface language: "list.ts, line 12",
  // "list.ts, lines 12–20", "the selection in list.ts", "list.ts, a spot".
  std::string description() const;

  bool operator==(const ReviewAnchor&) const = default;
};

namespace ReviewLocator {

// Where a note's lines are now.
struct Place {
  enum class Kind {
    lines,      // first to last, counted from 1
    gone,       // the note's lines are no longer in the file
    wholeFile,  // the note is on the file as a whole
  };
  Kind kind = Kind::wholeFile;
  LineNumber first = 0;
  LineNumber last = 0;

  static Place lines(LineNumber first, LineNumber last) { return {Kind::lines, first, last}; }
  static Place gone() { return {Kind::gone, 0, 0}; }
  static Place wholeFile() { return {Kind::wholeFile, 0, 0}; }
  bool operator==(const Place&) const = default;
};

// A note without a first line is on the whole file. A note with an excerpt
// is where its lines occur in `text` (whole lines, compared by canonical
// equivalence), the occurrence nearest its first line and the earlier of two
// as near; gone when they occur nowhere. Other notes keep their stored
// lines. Lines are cut at line feeds on both sides, a final one making no
// empty line. The note itself is not changed.
Place place(const ReviewComment& note, std::string_view text);

}  // namespace ReviewLocator

namespace ReviewNotes {

// The notes on `path` (compared by canonical equivalence), in order.
std::vector<ReviewComment> on(const std::vector<ReviewComment>& notes, std::string_view path);
// The notes not yet sent, in order.
std::vector<ReviewComment> pending(const std::vector<ReviewComment>& notes);
// The position, from 1, of the note with this id among the pending ones (the
// number it gets in a message built from them); nothing for a sent note or an
// id no note has.
std::optional<std::int64_t> number(const std::vector<ReviewComment>& notes, std::string_view id);

}  // namespace ReviewNotes

}  // namespace vesk
