/*
 * Lists folders and reads files up to a size limit, reporting every failure as an empty list or an
 * absent value, so that callers can simply skip what they cannot read.
 */
#include "VeskCore/workspace/folder_reading.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "VeskCore/core/unique_fd.h"

namespace vesk::folder_reading {

std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    out.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return out;
}

std::optional<std::string> read(const std::string& path, std::size_t limit, bool whole) {
  // Not blocking: a pipe in the place of a file must not hang the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (whole && static_cast<std::size_t>(st.st_size) > limit) return std::nullopt;
  std::string bytes;
  // One byte more than the reported size leaves room to see the end: a 100-byte file under a limit
  // of 1000 gets 101 bytes, and the second read returns 0 without growing the buffer.
  bytes.resize(std::min(limit, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t filled = 0;
  while (filled < limit) {
    if (filled == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2 + 4096));
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // It grew past the limit while being read.
  if (whole && filled == limit) {
    // The loop stops at the limit without having seen the end, so one more byte is asked for: a
    // file of exactly `limit` bytes is kept, a longer one refused.
    char extra;
    ssize_t n;
    do {
      n = ::read(fd.get(), &extra, 1);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return std::nullopt;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace vesk::folder_reading
