// Checking and repairing UTF-8 from outside programs. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk::utf8 {

// True when the bytes are well-formed UTF-8.
bool isValid(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string repaired(std::string_view bytes);

}  // namespace vesk::utf8
