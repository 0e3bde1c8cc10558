// Texts with caret markers for the text-model tests: "|" is a caret, "«" and
// "»" bound a selection (anchor at «, head at »).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/text/text_change.h"
#include "VeskCore/text/utf16_text.h"

namespace vesk::test {

struct Marked {
  UTF16Text text;
  std::vector<TextRange> selections;  // in the order they appear
  // The first selection in the markup, or a default TextRange when it held no marker.
  TextRange selection() const { return selections.empty() ? TextRange{} : selections.front(); }
};

inline Marked parseMarked(std::string_view markup) {
  const std::u16string units = utf16(markup);
  Marked out;
  std::u16string text;
  UTF16Offset open = -1;
  for (char16_t c : units) {
    // Markers are never copied into text, so its size is the offset in the unmarked text: in "a|b"
    // the caret lands at 1.
    const auto here = static_cast<UTF16Offset>(text.size());
    if (c == u'|') {
      out.selections.push_back({here, 0});
    } else if (c == u'\u00AB') {
      open = here;
    } else if (c == u'\u00BB') {
      // The selection runs from the last « to here, so a » needs a « before it.
      out.selections.push_back(TextRange::between(open, here));
    } else {
      text.push_back(c);
    }
  }
  out.text = UTF16Text(std::move(text));
  return out;
}

inline std::string renderMarked(const UTF16Text& text, std::vector<TextRange> selections) {
  std::u16string units = text.units();
  // Working from the highest location down keeps the offsets of the selections still to be marked
  // valid, as each insertion shifts only what follows it.
  std::sort(selections.begin(), selections.end(),
            [](const TextRange& a, const TextRange& b) { return a.location > b.location; });
  for (const TextRange& r : selections) {
    const auto at = static_cast<std::size_t>(std::clamp<UTF16Offset>(r.location, 0, text.length()));
    if (r.length == 0) {
      units.insert(at, u"|");
    } else {
      // The closing marker goes in first because it doesn't move at: {1, 2} in "abc" gives "abc»",
      // then "a«bc»".
      units.insert(static_cast<std::size_t>(std::min(r.end(), text.length())), u"\u00BB");
      units.insert(at, u"\u00AB");
    }
  }
  return utf8(units);
}

// The text after edit, with its selection marked.
inline std::string renderEdit(const UTF16Text& text, const TextEdit& edit) {
  return renderMarked(applyingChanges(text, edit.changes), {edit.selection});
}

}  // namespace vesk::test
