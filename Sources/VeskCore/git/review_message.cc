/*
 * Builds the text that carries review notes to an agent and gathers the picture paths that go with
 * it. parts() does the work: a note with a spot goes to spotBlock, any other to lineBlock, and the
 * blocks are joined under a heading; text() and typed() are layers over it. Line blocks get the
 * file's text through the caller's `fileText` and let ReviewLocator work out where the lines are
 * now. Quoted code and HTML pass through fenced(), which shortens them before it chooses the
 * fence.
 */
#include "VeskCore/git/review_message.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "VeskCore/core/agent_input.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/user_characters.h"
#include "VeskCore/git/diff_quote.h"
#include "VeskCore/git/review_lines.h"
#include "VeskCore/git/review_notes.h"

namespace vesk {

namespace {

constexpr std::size_t kMostQuotedLines = 30;


// The part of the file name after its last dot; none for a name without one
// or whose only dot starts it (a hidden file).
std::string extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

// Counts in user characters, not bytes, so the cut does not fall inside a multibyte character. The
// start of character `count` is asked for only when the text has more characters than that.
std::string firstCharacters(std::string_view text, std::size_t count) {
  const UserCharacters characters(text);
  return std::string(characters.count() <= count ? text : text.substr(0, characters.start(count)));
}

// A coordinate or size rounded half away from zero; "?" when absent or not a number.
std::string whole(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return "?";
  const double rounded = std::round(*value);
  // The bounds lie just inside the 64-bit range, which ends near 9.22e18; converting a double
  // beyond that range to an integer is undefined behaviour.
  if (rounded >= -9.2e18 && rounded <= 9.2e18) return std::to_string(static_cast<std::int64_t>(rounded));
  return fmt::format("{:.0f}", rounded);  // past 64 bits: every digit of the double
}

std::string lineBlock(const ReviewComment& note, std::size_t number, std::string_view cwd,
                      const ReviewMessage::FileText& fileText) {
  std::vector<std::string> lines;
  std::string first = std::to_string(number) + ". " + AgentInput::shownPath(note.path, cwd);
  if (note.firstLine) {
    // An empty `fileText` or one that returns nothing leaves `current` empty, and the note is then
    // treated as gone. The path is passed as stored, not as shown from `cwd`.
    const std::optional<std::string> current = fileText ? fileText(note.path) : std::nullopt;
    const ReviewLocator::Place place =
        current ? ReviewLocator::place(note, *current) : ReviewLocator::Place::gone();
    // The note has a first line here, so place() does not answer wholeFile: the place is either
    // lines or gone.
    if (place.kind == ReviewLocator::Place::Kind::lines) {
      first += ":" + std::to_string(place.first.value());
      if (place.last != place.first) first += "-" + std::to_string(place.last.value());
    } else if (place.kind == ReviewLocator::Place::Kind::gone) {
      first += " (this code has changed since the note)";
    }
  }
  if (note.commit) first += " (in commit " + firstCharacters(*note.commit, 7) + ")";
  lines.push_back(std::move(first));

  if (note.quote) {
    // A quote wins over the excerpt. One that is not from a diff gets no language, while an
    // excerpt takes the file's extension, such as "ts" for "src/list.ts".
    lines.push_back(ReviewMessage::fenced(*note.quote, note.quoteIsDiff ? "diff" : ""));
  } else if (note.excerpt) {
    lines.push_back(ReviewMessage::fenced(*note.excerpt, note.quoteIsDiff ? "diff" : extension(note.path)));
  }
  lines.push_back(note.text);
  return TextRules::joined(lines, "\n");
}

std::string spotBlock(const ReviewComment& note, const ReviewSpot& spot, std::size_t number, std::string_view cwd) {
  using Kind = ReviewSpot::Kind;
  std::vector<std::string> lines;
  std::string first =
      std::to_string(number) + ". " + (spot.address ? *spot.address : AgentInput::shownPath(note.path, cwd));
  if (spot.page) first += ", page " + std::to_string(*spot.page);
  const auto ofWhole = [&] {
    // The width decides whether the whole size is named; a missing height then shows as "?", as in
    // "of 800×?".
    if (spot.fullWidth) first += " of " + whole(spot.fullWidth) + "\u00D7" + whole(spot.fullHeight);
  };
  switch (spot.kind) {
    case Kind::point:
      first += " at x " + whole(spot.x) + ", y " + whole(spot.y);
      ofWhole();
      break;
    case Kind::region:
      first += ", the region at x " + whole(spot.x) + ", y " + whole(spot.y) + ", " + whole(spot.width) + "\u00D7" +
               whole(spot.height);
      ofWhole();
      break;
    case Kind::element:
      if (spot.selector) first += ", the element `" + *spot.selector + "`";
      // Both sizes must be present, so a missing one drops the brackets instead of showing "?" as
      // the region line does.
      if (spot.width && spot.height) first += " (" + whole(spot.width) + "\u00D7" + whole(spot.height) + ")";
      break;
  }
  lines.push_back(std::move(first));

  const bool shows = spot.shows && !spot.shows->empty();
  switch (spot.kind) {
    case Kind::element:
      if (spot.html && !spot.html->empty()) lines.push_back(ReviewMessage::fenced(*spot.html, "html"));
      if (shows) lines.push_back("It shows: " + *spot.shows);
      break;
    case Kind::point:
      if (shows) lines.push_back("Near: " + *spot.shows);
      break;
    case Kind::region:
      if (shows) lines.push_back("It holds: " + *spot.shows);
      break;
  }
  if (spot.picture) {
    lines.push_back((spot.kind == Kind::point ? "Picture, with the spot ringed: " : "Picture: ") + *spot.picture);
  }
  if (!note.text.empty()) lines.push_back(note.text);
  return TextRules::joined(lines, "\n");
}

}  // namespace

std::string ReviewMessage::fenced(std::string_view text, std::string_view language) {
  std::vector<std::string_view> lines = ReviewLines::cut(text);
  std::string joined;
  // An empty text has no lines, so the loop does not run and the block holds one blank line
  // between its fences.
  const std::size_t shown = std::min(lines.size(), kMostQuotedLines);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  // 30 lines are shown whole; 31 give the first 30 and "… 1 more line", 32 give "… 2 more lines".
  if (lines.size() > kMostQuotedLines) {
    const std::size_t left = lines.size() - kMostQuotedLines;
    joined += "\n\u2026 " + std::to_string(left) + " more line" + (left == 1 ? "" : "s");
  }
  // The fence must be measured on the finished text, since a run of backquotes in it as long as
  // the fence could close the block early. Runs in the lines left out do not lengthen it.
  const std::string fence = DiffQuote::fence(joined);
  return fence + std::string(language) + "\n" + joined + "\n" + fence;
}

ReviewMessage::Parts ReviewMessage::parts(const std::vector<ReviewComment>& comments, std::string_view cwd,
                                          const FileText& fileText) {
  Parts parts;
  std::vector<std::string> blocks;
  blocks.reserve(comments.size());
  for (std::size_t i = 0; i < comments.size(); ++i) {
    const ReviewComment& note = comments[i];
    if (note.spot) {
      // Numbers follow the position in `comments` across both kinds of note, so given the pending
      // notes in order they agree with ReviewNotes::number.
      blocks.push_back(spotBlock(note, *note.spot, i + 1, cwd));
      if (note.spot->picture) parts.pictures.push_back(*note.spot->picture);
    } else {
      blocks.push_back(lineBlock(note, i + 1, cwd, fileText));
    }
  }
  const char* heading =
      comments.size() == 1 ? "A note on your work:" : "Notes on your work. Please go through each one:";
  parts.text = std::string(heading) + "\n\n" + TextRules::joined(blocks, "\n\n") + "\n";
  return parts;
}

std::string ReviewMessage::text(const std::vector<ReviewComment>& comments, std::string_view cwd,
                                const FileText& fileText) {
  return parts(comments, cwd, fileText).text;
}

std::string ReviewMessage::typed(const std::vector<ReviewComment>& comments, std::string_view cwd,
                                 const FileText& fileText) {
  // The message is converted once it is complete, so the heading, paths, quotes and note texts all
  // pass through AgentInput::pasted.
  return AgentInput::pasted(text(comments, cwd, fileText));
}

}  // namespace vesk
