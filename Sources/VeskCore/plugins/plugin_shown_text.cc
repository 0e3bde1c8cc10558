/*
 * Holds no rule of its own: each function passes its argument to VisibleText, and isHiding negates
 * the answer.
 */
#include "VeskCore/plugins/plugin_shown_text.h"

#include "VeskCore/core/visible_text.h"

namespace vesk::PluginShownText {

bool isHiding(char32_t c) { return !VisibleText::isVisible(c); }

std::optional<std::string> firstHiding(std::string_view text) { return VisibleText::firstHidden(text); }

std::string visible(std::string_view text) { return VisibleText::marked(text); }

}  // namespace vesk::PluginShownText
