// Raw HTML from outside (notebook outputs, Markdown cells of notebooks) cut
// down to what a static page of text, tables, images carried in the content
// itself and links needs: the text is parsed as HTML5 by a real parser
// (gumbo), and the tree is written anew with only the elements and
// attributes listed in html_allowlist.cc, each with the reason it is safe.
// Whatever else the content holds (popovers, dialogs, autofocus, styles,
// event attributes, forms, frames, SVG and MathML) never reaches the page.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::HTMLAllowlist {

// Processor time shared by every cut of one page: each takes at most what is
// left, and what it took is charged, so a page costs one budget however many
// outputs or blocks it holds. Once it is spent, every cut is refused at once.
struct TimeBudget {
  std::int64_t nanoseconds = 0;
  bool spent() const { return nanoseconds <= 0; }
};

struct Options {
  // Writes the text of one text node; the default escapes "&", "<" and ">".
  // Never called for attribute values.
  std::function<void(std::string& out, std::string_view text)> appendText;
  // The processor time the parse may take, in milliseconds; nothing uses the
  // default, which grows with the size of the text. Markup whose parse would
  // take longer (the parser's time grows with the square of the nesting) is
  // refused rather than parsed.
  std::optional<std::int64_t> parseMilliseconds;
  // The page's budget, when the cut belongs to one: the cut takes no more
  // than is left of it (nor than parseMilliseconds), and is charged.
  TimeBudget* budget = nullptr;
  // Whether an image may come from an https server: the page's own policy
  // (a Markdown document's page shows them; a notebook's or a conversation's
  // refuses them, as its content security policy does).
  bool remoteImages = false;
};

// The allowed part of an HTML fragment (parsed as the content of a div), as
// balanced markup that closes every element it opens; nothing when the
// fragment could not be parsed within its time or memory budget (or the
// page's budget is spent).
std::optional<std::string> sanitized(std::string_view html, const Options& options = {});

}  // namespace vesk::HTMLAllowlist
