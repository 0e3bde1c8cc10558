#include "VeskCore/copies/shown_text.h"

#include "VeskCore/core/visible_text.h"

namespace vesk::ShownText {

std::string visible(std::string_view text, bool lines) {
  if (!lines) return VisibleText::marked(text);
  // Line feeds and tabs kept; each piece between them marked on its own.
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("\n\t", start);
    out += VisibleText::marked(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    out += text[end];
    start = end + 1;
  }
  return out;
}

}  // namespace vesk::ShownText
