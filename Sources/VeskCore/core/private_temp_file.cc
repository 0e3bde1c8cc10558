/*
 * Makes temporary files that live as long as the object owning them. create opens the file under a
 * fresh name; the destructor and move assignment both go through remove, which gives up path and
 * descriptor together.
 */
#include "VeskCore/core/private_temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "VeskCore/core/environment.h"
#include "VeskCore/core/uuid.h"

namespace vesk {

std::filesystem::path temporaryFolder() {
  if (auto folder = environmentValue("TMPDIR")) return *folder;
  return "/tmp";
}

tl::expected<PrivateTempFile, SystemError> PrivateTempFile::create(const std::string& prefix,
                                                                   const std::string& suffix) {
  std::filesystem::path path = temporaryFolder() / (prefix + newUUID() + suffix);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(lastSystemError("open", path.string()));
  return PrivateTempFile(UniqueFd(fd), std::move(path));
}

PrivateTempFile& PrivateTempFile::operator=(PrivateTempFile&& other) noexcept {
  // Without this check, self-assignment would delete the object's own file.
  if (this != &other) {
    remove();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

PrivateTempFile::~PrivateTempFile() { remove(); }

void PrivateTempFile::remove() {
  // Needs both a path and an open descriptor, so a second call unlinks nothing.
  if (!path_.empty() && fd_) ::unlink(path_.c_str());
  fd_.reset();
  path_.clear();
}

std::string PrivateTempFile::contents() const {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    // pread leaves the descriptor's own offset alone; a read error discards what was collected so
    // far.
    ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

}  // namespace vesk
