// WrittenFiles: remembers what one store last wrote to each path through
// DurableFile and skips a rewrite that would change nothing. One instance per
// store; its calls may come from any thread.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/durable_file.h"

namespace vesk {

class WrittenFiles {
 public:
  WrittenFiles() = default;
  WrittenFiles(const WrittenFiles&) = delete;
  WrittenFiles& operator=(const WrittenFiles&) = delete;

  // Writes bytes to `to` with DurableFile::write (permissions kept), unless this
  // instance last wrote these very bytes there and the file on disk is still the
  // one it wrote (same file, size and modification time as after that write).
  // Answers DurableFile's failure; a failed write is not remembered.
  tl::expected<void, DurableFile::Failure> write(std::string_view bytes, const std::filesystem::path& to);

 private:
  // What the file looked like right after this instance wrote it.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
  };
  struct Entry {
    std::string bytes;
    std::optional<Stamp> stamp;
  };

  static std::optional<Stamp> stampOf(const std::string& path);
  static bool sameStamp(const Stamp& a, const Stamp& b);

  std::mutex lock_;
  std::map<std::string, Entry> last_;  // keyed by standardized path; only grows
};

}  // namespace vesk
