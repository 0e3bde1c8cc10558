/*
 * Makes indentation styles and guesses one from a sample of a text. The guess is a single pass
 * that counts tab-led and space-led lines and tallies how far the indentation jumps between lines;
 * the counts choose the kind, the tally gives the number of spaces.
 */
#include "VeskCore/text/indent_style.h"

#include <cstdlib>
#include <map>

namespace vesk {

IndentStyle IndentStyle::tabs(std::int64_t width) { return IndentStyle(Kind::tabs, width); }

IndentStyle IndentStyle::spaces(std::int64_t count) { return IndentStyle(Kind::spaces, count); }

std::u16string IndentStyle::unit() const {
  if (kind_ == Kind::tabs) return u"\t";
  return std::u16string(static_cast<std::size_t>(width_), u' ');
}

IndentStyle IndentStyle::detect(const UTF16Text& text, std::int64_t sampleLines) {
  std::int64_t spaceLines = 0;
  std::int64_t tabLines = 0;
  std::map<std::int64_t, std::int64_t> steps;  // ordered, so the smaller step wins a tie
  std::int64_t previous = 0;
  std::int64_t read = 0;
  UTF16Offset offset = 0;
  while (offset < text.length() && read < sampleLines) {
    const TextRange line = text.lineRange(offset);
    ++read;
    offset = line.end();
    UTF16Offset p = line.location;
    while (p < text.length() && text.unit(p) == u' ') ++p;
    const std::int64_t leading = (p - line.location).value();
    if (p >= text.length()) continue;  // spaces up to the end of the text
    const char16_t first = text.unit(p);
    if (first == u'\n' || first == u'\r') continue;  // blank line
    if (leading == 0 && first == u'\t') {
      ++tabLines;
      // previous stays as it was, so a tab line between two space-indented ones adds no step.
      continue;
    }
    if (leading > 0) ++spaceLines;
    // Going in and coming back out both count: leading widths 0, 4, 8, 4 give three steps of 4.
    const std::int64_t step = std::llabs(leading - previous);
    if (step >= 2 && step <= 8) ++steps[step];
    previous = leading;
  }
  if (tabLines > spaceLines) return tabs(4);
  if (spaceLines == 0 || steps.empty()) return spaces(4);
  auto best = steps.begin();
  for (auto it = steps.begin(); it != steps.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  return spaces(best->first);
}

}  // namespace vesk
