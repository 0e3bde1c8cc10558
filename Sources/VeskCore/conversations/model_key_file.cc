/*
 * Keeps one key in one file, with writers and readers taking different paths. save makes the
 * folders, then hands the trimmed key to GuardedFile::change; remove goes through the same call
 * with the same options, so the two take turns. load opens the file itself, without that lock, and
 * does its checks on the open descriptor before it reads. An empty file and a missing one both
 * mean that there is no key.
 */
#include "VeskCore/conversations/model_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::ModelKeyFile {

namespace {

// Far above any provider's key; a longer file is not a key.
constexpr off_t kMaximumBytes = 16 * 1024;

tl::expected<void, SystemError> makeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // The umask can take bits from the mode given to mkdir, so chmod sets 0700 on a folder just
    // made. One that was there already answers EEXIST and keeps its mode.
    if (::mkdir(partial.c_str(), 0700) == 0) {
      (void)::chmod(partial.c_str(), 0700);
    } else if (errno != EEXIST) {
      return tl::unexpected(lastSystemError("mkdir", partial.string()));
    }
  }
  return {};
}

// Saves and removals of one key file take turns under the lock file beside it.
GuardedFile::Options keyFile() {
  GuardedFile::Options options;
  options.largest = 0;  // the key is replaced whole, whatever stood there
  options.mode = 0600;
  return options;
}

}  // namespace

tl::expected<void, SystemError> save(const std::filesystem::path& file, std::string_view key) {
  if (auto folders = makeFolders(file.parent_path()); !folders) return folders;
  const std::string trimmed(TextRules::trimmed(key));
  auto saved = GuardedFile::change(file, keyFile(), [&](const GuardedFile::Found&) {
    return GuardedFile::Decision::write(trimmed);
  });
  // Only the flush of the folder failed: the key is in place.
  if (!saved && !saved.error().committed) return tl::unexpected(saved.error().system);
  return {};
}

tl::expected<std::optional<std::string>, SystemError> load(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_NONBLOCK
  // keeps a FIFO at this path from blocking the call until a writer comes.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return tl::unexpected(lastSystemError("open", file.string()));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tl::unexpected(lastSystemError("fstat", file.string()));
  if (!S_ISREG(info.st_mode)) return tl::unexpected(SystemError{"open", file.string(), EINVAL});
  if (info.st_size > kMaximumBytes) return tl::unexpected(SystemError{"read", file.string(), EFBIG});
  // Mode 0644 & 077 is 044, so the file becomes 0600; 0400 gives 0 and stays.
  if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid() && ::fchmod(fd.get(), 0600) != 0) {
    return tl::unexpected(lastSystemError("fchmod", file.string()));
  }
  auto bytes = readAll(fd.get(), file.string());
  if (!bytes) return tl::unexpected(bytes.error());
  // The file can grow after fstat, so the limit is checked again on the bytes read.
  if (bytes->size() > static_cast<std::size_t>(kMaximumBytes)) return tl::unexpected(SystemError{"read", file.string(), EFBIG});
  std::string key(TextRules::trimmed(*bytes));
  if (key.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(key));
}

tl::expected<void, SystemError> remove(const std::filesystem::path& file) {
  // No folder: no key, and nothing to lock beside it.
  if (struct stat folder {}; ::stat((file.has_parent_path() ? file.parent_path() : ".").c_str(), &folder) != 0) return {};
  auto removed = GuardedFile::change(file, keyFile(), [](const GuardedFile::Found& found) {
    return found.state == GuardedFile::Found::State::missing ? GuardedFile::Decision::keep()
                                                            : GuardedFile::Decision::remove();
  });
  if (!removed && !removed.error().committed) return tl::unexpected(removed.error().system);
  return {};
}

}  // namespace vesk::ModelKeyFile
