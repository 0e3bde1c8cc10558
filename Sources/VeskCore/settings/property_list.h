// PropertyList: XML and binary property lists (iTerm2 presets, TextMate
// themes) read into JSON values: dictionaries become objects, arrays arrays,
// strings strings, integers and reals numbers, booleans booleans; dates,
// data and anything nested deeper than 64 levels become null. Stateless; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "VeskCore/core/json_value.h"

namespace vesk::PropertyList {

// The property list in the bytes: binary when they begin with "bplist",
// else XML (never JSON or the old text form); nothing when they do not parse.
std::optional<JSONValue> read(std::string_view bytes);

}  // namespace vesk::PropertyList
