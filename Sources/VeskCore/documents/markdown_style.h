// The style sheets of document pages: the base sheet every page starts from,
// and the rules added when a page shows formulas or diagrams. Constants; any thread.
#pragma once

#include <string_view>

namespace vesk::MarkdownRenderer {

std::string_view baseStyleSheet();
std::string_view mathStyleRules();
std::string_view diagramStyleRules();

}  // namespace vesk::MarkdownRenderer
