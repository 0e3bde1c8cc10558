// Private files in the user's temporary folder for the output of child
// processes. The folder is shared with other users, so the file is made anew
// (O_EXCL, not following a link) with mode 0600. Any thread.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk {

// An open, close-on-exec file; removed (and closed) when dropped.
class PrivateTempFile {
 public:
  // A new empty file `prefix` + a fresh UUID + `suffix` in TMPDIR (else /tmp).
  static tl::expected<PrivateTempFile, SystemError> create(const std::string& prefix, const std::string& suffix = {});

  PrivateTempFile(PrivateTempFile&&) noexcept = default;
  PrivateTempFile& operator=(PrivateTempFile&&) noexcept;
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;
  ~PrivateTempFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Everything in the file, read from its start; empty when it cannot be read.
  std::string contents() const;

  // Closes and deletes the file now (failures ignored).
  void remove();

 private:
  PrivateTempFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
};

// The user's temporary folder: TMPDIR when set, else /tmp.
std::filesystem::path temporaryFolder();

}  // namespace vesk
