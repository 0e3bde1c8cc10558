#include "VeskCore/plugins/plugin_quoted_values.h"

namespace vesk::PluginTemplate {

bool hasQuotedValue(std::string_view text) {
  // The quote and marker characters are ASCII, which never occurs inside a
  // multi-byte UTF-8 character: walking bytes walks the characters that matter.
  char quote = 0;
  char previous = 0;
  for (char c : text) {
    if (quote == 0) {
      if (c == '\'' || c == '"') quote = c;
    } else if (c == quote && previous != '\\') {
      quote = 0;
    } else if (c == '{' && previous == '$') {
      return true;
    }
    previous = c;
  }
  return false;
}

}  // namespace vesk::PluginTemplate
