/*
 * Looks the sentence up once, then copies the translation from left to right, putting the next
 * value where each placeholder stands.
 */
#include "VeskCore/plugins/plugin_sentence.h"

#include "VeskCore/core/l10n.h"

namespace vesk::PluginSentence {

std::string shown(std::string_view english, const std::vector<std::string>& values) {
  const std::string format = L10n::display(english);
  std::string out;
  out.reserve(format.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const std::string_view rest = std::string_view(format).substr(i);
    std::size_t token = 0;
    if (rest.starts_with("%@")) {
      token = 2;
    } else if (rest.starts_with("%lld")) {
      token = 4;
    }
    if (token == 0) {
      out += format[i];
      continue;
    }
    // A placeholder past the last value leaves nothing: "%@ of %lld" with only "3" gives "3 of ".
    if (next < values.size()) out += values[next];
    ++next;
    i += token - 1;
  }
  return out;
}

}  // namespace vesk::PluginSentence
