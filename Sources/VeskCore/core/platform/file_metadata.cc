/*
 * Copies owner, mode, extended attributes and times from a path to an open descriptor, in that
 * order. The source is read with calls that do not follow links, and a failed step does not stop
 * the later ones.
 */
#include "VeskCore/core/platform/file_metadata.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace vesk::platform {
namespace {

std::vector<std::string> attributeNames(const std::string& path) {
  ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(size));
  // If the list has grown since it was measured, this call fails and no names are returned.
  size = ::llistxattr(path.c_str(), buffer.data(), buffer.size());
  if (size <= 0) return {};
  std::vector<std::string> names;
  std::string_view all(buffer.data(), static_cast<std::size_t>(size));
  // The list is names that each end in a zero byte: "user.a\0user.b\0" gives "user.a" and
  // "user.b".
  while (!all.empty()) {
    auto end = all.find('\0');
    if (end == std::string_view::npos) end = all.size();
    if (end > 0) names.emplace_back(all.substr(0, end));
    all.remove_prefix(std::min(all.size(), end + 1));
  }
  return names;
}

void copyAttribute(const std::string& from, int toFd, const std::string& name) {
  ssize_t size = ::lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) return;
  std::vector<char> value(static_cast<std::size_t>(size));
  if (size > 0) {
    size = ::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (size < 0) return;
  }
  (void)::fsetxattr(toFd, name.c_str(), value.data(), static_cast<std::size_t>(size), 0);
}

}  // namespace

void copyMetadata(const std::string& from, int toFd, unsigned parts) {
  struct stat st {};
  bool haveStat = ::lstat(from.c_str(), &st) == 0;
  // Owner goes before mode, because changing the owner can clear the set-user-ID and set-group-ID
  // bits that fchmod then restores.
  if (haveStat && (parts & kMetadataOwner)) (void)::fchown(toFd, st.st_uid, st.st_gid);
  if (haveStat && (parts & kMetadataStat)) (void)::fchmod(toFd, st.st_mode & 07777);
  for (const auto& name : attributeNames(from)) {
    bool isACL = std::string_view(name).starts_with("system.posix_acl_");
    if (isACL ? (parts & kMetadataACL) : (parts & kMetadataXattr)) copyAttribute(from, toFd, name);
  }
  if (haveStat && (parts & kMetadataStat)) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(toFd, times);
  }
}

}  // namespace vesk::platform
