/*
 * Parses both texts before comparing them. If either fails to parse, both functions answer false,
 * so "not newer" doesn't imply "same or older".
 */
#include "VeskCore/copies/update_version.h"

#include "VeskCore/plugins/plugin_version.h"

namespace vesk::UpdateTools {

bool isNewer(std::string_view a, std::string_view b) {
  auto first = PluginVersion::parse(a), second = PluginVersion::parse(b);
  return first && second && *first > *second;
}

bool isSameVersion(std::string_view a, std::string_view b) {
  auto first = PluginVersion::parse(a), second = PluginVersion::parse(b);
  return first && second && *first == *second;
}

}  // namespace vesk::UpdateTools
