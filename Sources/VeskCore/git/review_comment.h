// Review notes as plain values with their JSON form inside a stored workspace:
// a note on lines of a file or a diff, or on a spot of a page or a picture.
// Plain values; any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"

namespace vesk {

// A moment as the workspace store writes it: seconds, with fraction, since
// 2001-01-01 00:00:00 UTC, stored as a JSON number.
struct SecondsSince2001 {
  double value = 0;
  static SecondsSince2001 now();
  auto operator<=>(const SecondsSince2001&) const = default;
};

// Where a note points on a page or a picture.
struct ReviewSpot {
  // Stored as its case name.
  enum class Kind { element, point, region };

  Kind kind = Kind::point;
  std::optional<std::string> selector{};  // an element's selector, steps joined by " > "
  std::optional<std::string> html{};      // an element's HTML
  std::optional<std::string> shows{};     // the text the element, spot or region shows
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<double> width{};
  std::optional<double> height{};
  std::optional<double> fullWidth{};   // the whole picture or page
  std::optional<double> fullHeight{};
  std::optional<std::int64_t> page{};  // the page of a document
  std::optional<std::string> picture{};  // path of a picture of the place, the place marked
  std::optional<std::string> address{};  // the page's address, shown instead of the path

  bool operator==(const ReviewSpot&) const = default;
  std::size_t hash() const;

  // Whether every coordinate present (x, y, the sizes) is a finite number.
  bool hasFiniteCoordinates() const;

  // A short name of the place in the interface language: "a spot", "a region
  // on page 3", "an element"; for an element the first line it shows (its
  // first 40 characters, in curly quotes) or the last step of its selector.
  std::string label() const;

  // An object of the fields present; "kind" as "element", "point" or
  // "region". A coordinate that is not finite has no JSON form and is left out.
  JSONValue jsonValue() const;
  // Fails for a missing or unknown "kind" or a member of the wrong type.
  static tl::expected<ReviewSpot, JSONError> fromJSON(const JSONValue& value);
};

// One review note; pending while `sent` is absent.
struct ReviewComment {
  std::string id{};  // "c-" and six symbols
  std::string path{};
  std::optional<std::int64_t> firstLine{};  // counted from 1
  std::optional<std::int64_t> lastLine{};
  std::optional<std::string> excerpt{};  // the covered lines when the note was made
  std::optional<std::string> quote{};    // shown in place of the excerpt
  bool quoteIsDiff = false;            // the quote or excerpt comes from a diff
  std::optional<std::string> commit{};
  std::optional<ReviewSpot> spot{};
  std::string text{};
  SecondsSince2001 created{};
  std::optional<SecondsSince2001> sent{};

  // A note from its fields, `lastLine` taking `firstLine` when absent.
  // (Reading JSON keeps both as stored.)
  static ReviewComment made(ReviewComment fields);

  bool operator==(const ReviewComment&) const = default;
  std::size_t hash() const;

  // The first line of the text that is not empty; the whole text when none
  // is. Lines end at LF, VT, FF, CR, CR LF, U+0085, U+2028 and U+2029.
  std::string summary() const;

  // An object keyed by field name; absent fields left out, "quoteIsDiff" always written.
  JSONValue jsonValue() const;
  // Needs "id", "path", "quoteIsDiff", "text" and "created"; other keys are ignored.
  static tl::expected<ReviewComment, JSONError> fromJSON(const JSONValue& value);
};

}  // namespace vesk

template <>
struct std::hash<vesk::ReviewComment> {
  std::size_t operator()(const vesk::ReviewComment& note) const { return note.hash(); }
};
