// A mirror copy a fetch replaced, kept in the downloads folder for the next
// large download to write over: its pages are in memory, where each page of
// a new file is taken afresh (on some virtual machines a fault at the host
// each). Only a copy that is the mirror's alone is kept: a regular file of
// this user's with no other name, no extended attributes, and no other open
// description of it anywhere (a write lease is granted, then given up). It
// lies at a spare's name, "spare-" and a UUID, held locked from before it
// has that name until it goes, so a sweep of downloads takes only a spare
// whose keeper ended. A connection keeps at most one. Any thread; one
// thread at a time per spare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VeskCore/core/unique_fd.h"

namespace vesk {

class MirrorSpare {
 public:
  // Copies smaller than this are not kept: their pages cost little.
  static constexpr std::int64_t kSmallest = 8 << 20;

  // Keeps the file at `path` (a copy just taken out of the mirror, judged
  // the mirror's own) as a spare in `downloads`. Nothing when it is not the
  // mirror's alone, is smaller than kSmallest, or any step fails: then the
  // file is still at `path`, as it was.
  static std::optional<MirrorSpare> keep(const std::string& path, const std::string& downloads);

  // Whether a name in the downloads folder is a spare's.
  static bool isSpareName(std::string_view name);

  MirrorSpare(MirrorSpare&& other) noexcept;
  MirrorSpare& operator=(MirrorSpare&& other) noexcept;
  MirrorSpare(const MirrorSpare&) = delete;
  MirrorSpare& operator=(const MirrorSpare&) = delete;
  // Removes the spare: its name here, its storage given back off this thread.
  ~MirrorSpare();

  // Moves the spare to `path` (a new download's name, none there) and
  // answers its descriptor, open for writing at offset 0, still locked,
  // mode 0600, its bytes to be written over from the start and cut to
  // size. Empty when it can't (then the spare is removed). Once.
  UniqueFd takeAs(const std::string& path);

  std::int64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  MirrorSpare() = default;
  void drop();

  std::string path_;
  UniqueFd fd_;
  std::int64_t size_ = 0;
};

}  // namespace vesk
