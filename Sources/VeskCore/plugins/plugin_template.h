// The texts that plugin command templates fill in. Pure functions; any thread.
#pragma once

#include <string>

#include "VeskCore/core/json_value.h"

namespace vesk::PluginTemplate {

// A value as plain text: true/false, whole numbers in decimal (a whole double
// too), other numbers in their shortest form, a string as itself, null as "",
// a list or an object as compact JSON with sorted keys and "/" not escaped.
std::string text(const JSONValue& value);

}  // namespace vesk::PluginTemplate
