#include "VeskCore/remote/mirror_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::MirrorFiles {

namespace {

timespec toTimespec(std::int64_t ms) {
  timespec out{};
  out.tv_sec = static_cast<time_t>(ms / 1000);
  out.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  return out;
}

}  // namespace

std::int64_t modifiedOf(const struct stat& status) {
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
}

bool sameMovedVersion(const struct stat& now, const struct stat& then) {
  return now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

void mkdirs(const std::string& path) {
  if (path.empty()) return;
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return;
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
}

bool privateFolder(const std::string& path) {
  std::error_code ignored;
  std::filesystem::path folder(path);
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    struct stat parent;
    if (::lstat(folder.parent_path().c_str(), &parent) != 0) privateFolder(folder.parent_path().string());
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return false;
  if ((status.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

void setModified(const std::string& path, std::int64_t ms) {
  if (ms < 1) return;
  const timespec times[2] = {toTimespec(ms), toTimespec(ms)};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool createPlaceholder(const std::string& path, std::int64_t ms) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == ENOENT) {
    mkdirs(std::filesystem::path(path).parent_path().string());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (fd < 0) return false;
  if (ms >= 1) {
    const timespec times[2] = {toTimespec(ms), toTimespec(ms)};
    ::futimens(fd, times);
  }
  ::close(fd);
  return true;
}

void removeAll(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::optional<std::string> digestOf(int fd) {
  auto digest = platform::sha256OfFile(fd);
  if (!digest) return std::nullopt;
  return platform::hexDigest(*digest);
}

std::optional<std::string> digest(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat status;
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return digestOf(fd.get());
}

}  // namespace vesk::MirrorFiles
