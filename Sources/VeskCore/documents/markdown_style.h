// The style sheets of document pages: the base sheet every page starts from,
// the rules added when a page shows formulas or diagrams, and the
// conversation page's own sheet. Constants; any thread.
#pragma once

#include <string_view>

namespace vesk::MarkdownRenderer {

std::string_view baseStyleSheet();
std::string_view mathStyleRules();
std::string_view diagramStyleRules();
// The rules a conversation page adds after the others.
std::string_view conversationStyleSheet();

}  // namespace vesk::MarkdownRenderer
