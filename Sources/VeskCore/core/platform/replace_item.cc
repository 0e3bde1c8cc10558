/*
 * Swaps two paths through renameat2; relative paths resolve against the working folder, and errno
 * is read straight after failure.
 */
#include "VeskCore/core/platform/replace_item.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace vesk::platform {

int exchangeItems(const std::string& target, const std::string& replacement) {
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) return errno;
  return 0;
}

}  // namespace vesk::platform
