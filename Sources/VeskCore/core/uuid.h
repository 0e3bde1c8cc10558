// New random UUIDs in canonical upper-case text. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// "0F8FAD5B-D9CB-469F-A165-70867728950E"
std::string newUUID();

// Whether the text is a UUID in its canonical form (hex digits of either case).
bool isUUIDText(std::string_view text);

}  // namespace vesk
