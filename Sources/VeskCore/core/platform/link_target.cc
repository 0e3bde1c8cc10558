/*
 * Reads and recognizes symbolic links, and splits paths at their last slash purely as text,
 * without asking the file system.
 */
#include "VeskCore/core/platform/link_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace vesk::platform {

tl::expected<std::string, int> readLinkTarget(const std::string& path) {
  std::vector<char> buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return tl::unexpected(errno);
  // readlink cuts a long target without an error, so a full buffer cannot be told from a cut one.
  if (static_cast<std::size_t>(n) >= buffer.size()) return tl::unexpected(ENAMETOOLONG);
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool isSymbolicLink(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is gone still counts.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace vesk::platform
