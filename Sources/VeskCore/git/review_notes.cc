/*
 * Turns an anchor into a note, finds a note's lines again in changed text, and picks notes out of
 * a list. ReviewLocator::place cuts the excerpt and the text alike, numbers the distinct excerpt
 * lines and has occurrences() search those numbers instead of strings, keeping the hit nearest the
 * stored first line. The list functions scan in order and return copies or a position, leaving the
 * caller's list as it was.
 */
#include "VeskCore/git/review_notes.h"

#include <functional>
#include <string>
#include <unordered_map>

#include "VeskCore/core/unicode.h"
#include "VeskCore/git/review_lines.h"
#include "VeskCore/git/shown_text.h"

namespace vesk {

namespace {

std::string lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A line's text as compared: canonically equal lines compare equal.
std::string_view comparable(std::string_view line, std::string& store) {
  // ASCII text is already in normal form and needs no copy. Otherwise the view points into `store`
  // and holds only until the next call that uses the same `store`.
  if (unicode::isASCII(line)) return line;
  store = unicode::nfc(line);
  return store;
}

// Looks lines up by view, without a copy of each.
struct LineHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view line) const { return std::hash<std::string_view>{}(line); }
};

// How far a line number is from another, without overflow.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  // Subtracting after the conversion wraps to the true distance, where a signed subtraction could
  // overflow: 5 and -3 give 8.
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// Every start in `text` where `pattern` occurs whole (Knuth, Morris and
// Pratt), so a file of many repeated lines is searched in linear time.
template <typename Found>
void occurrences(const std::vector<int>& pattern, const std::vector<int>& text, Found found) {
  // The pattern must not be empty, or pattern[k] would read past its end. place() ensures this: it
  // handles an empty excerpt earlier, and cut() makes at least one line of any other text.
  const std::size_t m = pattern.size();
  std::vector<std::size_t> border(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    // The length of the longest proper prefix of the pattern that also ends at i; the pattern 0,
    // 1, 0 gives 0, 0, 1.
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != pattern[k]) k = border[k - 1];
    if (text[i] == pattern[k]) ++k;
    if (k == m) {
      found(i + 1 - m);
      // Falling back to the border brings k below m again and keeps overlapping hits: the pattern
      // 0, 0 in 0, 0, 0 is found at 0 and at 1.
      k = border[k - 1];
    }
  }
}

}  // namespace

ReviewAnchor ReviewAnchor::made(ReviewAnchor fields) {
  if (!fields.lastLine) fields.lastLine = fields.firstLine;
  return fields;
}

std::optional<ReviewComment> ReviewAnchor::comment(std::string text, std::string id,
                                                   SecondsSince2001 created) const {
  if (spot && !spot->hasFiniteCoordinates()) return std::nullopt;
  ReviewComment note;
  note.id = std::move(id);
  note.path = path;
  note.firstLine = firstLine;
  note.lastLine = lastLine ? lastLine : firstLine;
  note.excerpt = excerpt;
  note.quote = quote;
  note.quoteIsDiff = quoteIsDiff;
  note.commit = commit;
  note.spot = spot;
  note.text = std::move(text);
  note.created = created;
  return note;
}

std::string ReviewAnchor::description() const {
  const std::string name = lastComponent(path);
  // A spot is described before any lines are looked at, so an anchor with both is named by its
  // spot.
  if (spot) return ShownText{"%@, %@", {name, spot->label()}}.display();
  if (!firstLine) {
    if (quote) return ShownText{"the selection in %@", {name}}.display();
    return name;
  }
  if (!lastLine || *lastLine == *firstLine) {
    return ShownText{"%@, line %@", {name, std::to_string(*firstLine)}}.display();
  }
  return ShownText{"%@, lines %@\u2013%@", {name, std::to_string(*firstLine), std::to_string(*lastLine)}}.display();
}

ReviewLocator::Place ReviewLocator::place(const ReviewComment& note, std::string_view text) {
  if (!note.firstLine) return Place::wholeFile();
  const std::int64_t first = *note.firstLine;
  if (!note.excerpt || note.excerpt->empty()) {
    // The text is not consulted here, so the lines may lie past its end. A stored last line before
    // the first is raised to it: 12 and 5 give 12 to 12.
    return Place::lines(first, std::max(first, note.lastLine.value_or(first)));
  }

  const std::vector<std::string_view> excerpt = ReviewLines::cut(*note.excerpt);
  const std::vector<std::string_view> lines = ReviewLines::cut(text);
  if (lines.size() < excerpt.size()) return Place::gone();

  // Lines as numbers: the excerpt's by their text, the file's by the same
  // numbering or -1 for a line the excerpt does not have.
  std::unordered_map<std::string, int, LineHash, std::equal_to<>> ids;
  std::vector<int> pattern;
  pattern.reserve(excerpt.size());
  std::string store;
  for (std::string_view line : excerpt) {
    // The map's size serves as the next number, and a repeated line keeps the one it has: the
    // lines a, b, a become 0, 1, 0.
    const auto [at, added] = ids.try_emplace(std::string(comparable(line, store)), static_cast<int>(ids.size()));
    pattern.push_back(at->second);
  }
  std::vector<int> numbered;
  numbered.reserve(lines.size());
  for (std::string_view line : lines) {
    const auto found = ids.find(comparable(line, store));
    // Pattern numbers start at 0, so -1 matches none of them and a foreign line breaks any run.
    numbered.push_back(found == ids.end() ? -1 : found->second);
  }

  std::optional<std::int64_t> best;
  occurrences(pattern, numbered, [&](std::size_t start) {
    const auto number = static_cast<std::int64_t>(start) + 1;
    if (!best || distance(number, first) < distance(*best, first)) best = number;
  });
  if (!best) return Place::gone();
  // The last line is included: three excerpt lines found at 8 give 8 to 10.
  return Place::lines(*best, *best + static_cast<std::int64_t>(excerpt.size()) - 1);
}

std::vector<ReviewComment> ReviewNotes::on(const std::vector<ReviewComment>& notes, std::string_view path) {
  std::vector<ReviewComment> out;
  for (const ReviewComment& note : notes) {
    if (unicode::canonicallyEqual(note.path, path)) out.push_back(note);
  }
  return out;
}

std::vector<ReviewComment> ReviewNotes::pending(const std::vector<ReviewComment>& notes) {
  std::vector<ReviewComment> out;
  for (const ReviewComment& note : notes) {
    if (!note.sent) out.push_back(note);
  }
  return out;
}

std::optional<std::int64_t> ReviewNotes::number(const std::vector<ReviewComment>& notes, std::string_view id) {
  std::int64_t position = 0;
  for (const ReviewComment& note : notes) {
    // Sent notes are skipped before the id is compared, so they neither match nor use up a number.
    if (note.sent) continue;
    ++position;
    if (note.id == id) return position;
  }
  return std::nullopt;
}

}  // namespace vesk
