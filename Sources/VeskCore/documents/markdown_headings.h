// Positions between a Markdown source and its page: the front-matter split,
// heading slugs and anchors (the page's heading ids, and the same slugs from
// the source with each heading's line), and the source lines of text selected
// in the page. Static functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/documents/math_text.h"

namespace vesk::MarkdownRenderer {

// Pieces of the text split, valid while it lives.
struct FrontMatterSplit {
  std::optional<std::string_view> frontMatter;  // without its fences; nothing when the text has none
  std::string_view body;
  int bodyLine = 0;  // the 0-based line of the whole text where the body begins
  bool operator==(const FrontMatterSplit&) const = default;
};

struct HeadingAnchor {
  int line = 0;  // 1-based, in the whole text, front matter included
  std::string slug;  // with its duplicate suffix
  bool operator==(const HeadingAnchor&) const = default;
};

struct LineRange {
  int first = 0;
  int last = 0;
  bool operator==(const LineRange&) const = default;
};

// A text opening with a "---" line and holding a closing "---" or "..." line
// splits into the lines between and the lines after; any other text is all body.
FrontMatterSplit splitFrontMatter(std::string_view text);

// Lower-cased; letters, numbers, "-" and "_" kept, spaces as "-", all else dropped.
std::string slugify(std::string_view text);

// Every "<h1>" to "<h6>" element of the fragment with an id from its text
// (formulas read as their source), duplicates numbered "-1", "-2", ...
std::string addHeadingAnchors(std::string_view html, const std::vector<MathText::Span>& math);
// The same in the page's own memory where it has room.
void addHeadingAnchorsInPlace(std::string& html, const std::vector<MathText::Span>& math);

// The top-level headings of a Markdown text with their 1-based lines and the
// ids their page gives them, in document order.
std::vector<HeadingAnchor> headings(std::string_view markdown);

// The slug of the last heading at or before a 1-based line; nothing before the first.
std::optional<std::string> anchor(int line, const std::vector<HeadingAnchor>& headings);
std::optional<std::string> anchor(int line, std::string_view markdown);

// The 0-based source lines, within a block's lines, that text selected in the
// page came from; the block's whole range when nothing matches.
LineRange sourceLines(int blockStart, int blockEnd, std::string_view selected, std::string_view source);
LineRange sourceLines(int blockStart, int blockEnd, std::string_view selected, const std::vector<std::string>& lines);

}  // namespace vesk::MarkdownRenderer
