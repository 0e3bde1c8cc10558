// New random UUIDs in canonical upper-case text. Any thread.
#pragma once

#include <string>

namespace vesk {

// "0F8FAD5B-D9CB-469F-A165-70867728950E"
std::string newUUID();

}  // namespace vesk
