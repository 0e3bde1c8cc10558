// Comparing app versions and build numbers for updates and rollbacks. They
// follow the one rule of plugin versions (PluginVersion): dotted whole
// numbers, a missing position counting as 0, so "1.4" and "1.4.0" name the
// same release and "1.10" is newer than "1.9". A text that isn't such a
// version is never newer, so nothing is offered or tidied away on a text
// that can't be read. Pure; any thread.
#pragma once

#include <string_view>

namespace vesk::UpdateTools {

// Whether `a` names a later version than `b`; false when either isn't a version.
bool isNewer(std::string_view a, std::string_view b);

// Whether both are versions and neither is newer ("1.4" and "1.4.0").
bool isSameVersion(std::string_view a, std::string_view b);

}  // namespace vesk::UpdateTools
