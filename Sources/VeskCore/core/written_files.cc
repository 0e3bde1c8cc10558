/*
 * Keeps the bytes and file stamp of the last write for each path, and goes to DurableFile only
 * when either no longer matches.
 */
#include "VeskCore/core/written_files.h"

#include <sys/stat.h>

namespace vesk {

std::optional<WrittenFiles::Stamp> WrittenFiles::stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool WrittenFiles::sameStamp(const Stamp& a, const Stamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

tl::expected<void, DurableFile::Failure> WrittenFiles::write(std::string_view bytes, const std::filesystem::path& to) {
  // Spellings such as "a/./b" and "a/b" share one entry.
  const std::string key = to.lexically_normal().string();
  {
    std::lock_guard guard(lock_);
    auto found = last_.find(key);
    // The bytes are compared first, so stat runs only for a possible skip.
    if (found != last_.end() && found->second.bytes == bytes && found->second.stamp) {
      auto now = stampOf(key);
      if (now && sameStamp(*now, *found->second.stamp)) return {};
    }
  }
  if (auto written = DurableFile::write(bytes, to); !written) return written;
  // When stat fails here the entry has no stamp, and the next write isn't skipped.
  auto stamp = stampOf(key);
  std::lock_guard guard(lock_);
  last_[key] = Entry{std::string(bytes), stamp};
  return {};
}

}  // namespace vesk
