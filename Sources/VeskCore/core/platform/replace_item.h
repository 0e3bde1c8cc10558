// Replacing one folder or file by another in a single step of the file
// system, so that the name never stands empty: the stand-in for the
// file manager's replace-item operation. Stateless; any thread.
#pragma once

#include <string>

namespace vesk::platform {

// Swaps the items at `target` and `replacement` in one step (both must
// exist): the new item takes the target's name and the old one is left at
// `replacement` for the caller to remove. 0 on success, else the errno.
int exchangeItems(const std::string& target, const std::string& replacement);

}  // namespace vesk::platform
