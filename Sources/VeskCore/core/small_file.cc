/*
 * Reads a file whole under a size limit, and renames a damaged file to the first free name beside
 * it. Both report failure through their result, and the reader never returns part of a file.
 */
#include "VeskCore/core/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "VeskCore/core/unique_fd.h"

namespace vesk {

tl::expected<std::string, SystemError> readSmallFile(const std::filesystem::path& path, std::size_t maxBytes) {
  // Not blocking, so that a pipe put where a file belongs cannot hang the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return tl::unexpected(lastSystemError("open", path.string()));
  struct stat info {};
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read.
  if (::fstat(fd.get(), &info) != 0) return tl::unexpected(lastSystemError("fstat", path.string()));
  if (S_ISDIR(info.st_mode)) return tl::unexpected(SystemError{"read", path.string(), EISDIR});
  if (!S_ISREG(info.st_mode)) return tl::unexpected(SystemError{"read", path.string(), EINVAL});
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    return tl::unexpected(SystemError{"read", path.string(), EFBIG});
  }
  // Read to one byte past the limit at most: the file may have grown since fstat.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (bytes.size() <= maxBytes) {
    // With a limit of 10 and 8 bytes read, this asks for at most 3; if all 3 come, the size is 11
    // and the read fails with EFBIG.
    ssize_t count = ::read(fd.get(), buffer, std::min(sizeof buffer, maxBytes + 1 - bytes.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return tl::unexpected(lastSystemError("read", path.string()));
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  if (bytes.size() > maxBytes) return tl::unexpected(SystemError{"read", path.string(), EFBIG});
  return bytes;
}

std::optional<std::filesystem::path> setAsideDamaged(const std::filesystem::path& file) {
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path kept = file;
    kept += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
    struct stat st {};
    // rename would replace an existing file, so a taken name is skipped; lstat counts a dangling
    // link as taken too.
    if (::lstat(kept.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return std::nullopt;
    if (::rename(file.c_str(), kept.c_str()) == 0) return kept;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vesk
