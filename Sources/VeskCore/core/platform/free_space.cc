/*
 * Works out a volume's free space from its block counts.
 */
#include "VeskCore/core/platform/free_space.h"

#include <sys/statvfs.h>

namespace vesk::platform {

std::optional<std::uint64_t> availableBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4,096,000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace vesk::platform
