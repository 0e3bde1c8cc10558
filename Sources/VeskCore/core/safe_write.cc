/*
 * Writes new contents by one of three routes, chosen after links are followed and the target is
 * examined. A missing file is created, an ordinary one is replaced by renaming a finished
 * temporary file over it, and one that must keep its identity is overwritten in place. Only the
 * rename route leaves the old contents whole when writing fails midway, so the in-place route
 * first checks for room and reserves blocks. Errors name the resolved target, not the temporary
 * file.
 */
#include "VeskCore/core/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "VeskCore/core/platform/file_metadata.h"
#include "VeskCore/core/platform/full_sync.h"
#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::SafeWrite {
namespace {

constexpr int kMaxLinks = 32;
constexpr std::uint64_t kSpaceMargin = 65536;

tl::unexpected<FileWriteError> failure(int code, const std::string& path) {
  return tl::unexpected(FileWriteError::fromErrno(code, path));
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.ends_with('/')) return folder + name;
  return folder + "/" + name;
}

// Every byte, from where the last call stopped; answers 0 or the errno.
int writeEvery(int fd, std::string_view bytes) {
  auto written = writeAll(fd, bytes);
  return written ? 0 : written.error().code;
}

tl::expected<Mode, FileWriteError> create(std::string_view bytes, const std::string& path) {
  // The umask applies here, as there is no old mode to keep. O_EXCL makes a file that appeared
  // since the caller's stat fail with EEXIST instead of being overwritten.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return failure(errno, path);
  if (int code = writeEvery(fd.get(), bytes); code != 0) {
    fd.reset();
    ::unlink(path.c_str());
    return failure(code, path);
  }
  (void)platform::fullSync(fd.get());
  fd.reset();
  platform::flushFolderOf(path);
  return Mode::created;
}

tl::expected<Mode, FileWriteError> writeInPlace(std::string_view bytes, const std::string& path, off_t oldSize,
                                                const platform::FreeSpaceQuery& freeSpace) {
  const auto newSize = static_cast<std::uint64_t>(bytes.size());
  const auto old = static_cast<std::uint64_t>(oldSize < 0 ? 0 : oldSize);
  if (newSize > old) {
    // Only growth needs room: going from 100 to 1000 bytes asks for 900 + 65536 = 66436 free
    // bytes. When the query has no answer, the write goes ahead.
    if (auto available = freeSpace(path); available && newSize - old + kSpaceMargin > *available) {
      return failure(ENOSPC, path);
    }
  }
  // Opened without O_TRUNC, so the old bytes are still there if reserving space fails.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return failure(errno, path);
  struct stat st {};
  bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  // Reserve the blocks first, so that a full disk refuses the write before any
  // old byte is overwritten rather than halfway through it.
  if (regular && newSize > old) {
    // Other errors are ignored because some file systems cannot reserve blocks. KEEP_SIZE leaves
    // the visible length alone until the bytes are written.
    if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(newSize)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT)) {
      return failure(errno, path);
    }
  }
  if (int code = writeEvery(fd.get(), bytes); code != 0) return failure(code, path);
  // Cuts off what remains of a longer old file: 10 bytes written over 25 leave 15 to drop. Pipes
  // and devices have no length to cut.
  if (regular && ::ftruncate(fd.get(), static_cast<off_t>(newSize)) != 0) return failure(errno, path);
  (void)platform::fullSync(fd.get());
  return Mode::inPlace;
}

tl::expected<Mode, FileWriteError> writeAtomically(std::string_view bytes, const std::string& path,
                                                   const std::string& folder, const struct stat& old) {
  std::string pattern = joined(folder, "." + platform::lastComponentOf(path) + ".vesk-XXXXXX");
  // mkostemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return failure(errno, path);
  const std::string temporary(name.data());
  // Closes and removes the temporary file, then reports the error against the real path.
  auto fail = [&](int code) {
    fd.reset();
    ::unlink(temporary.c_str());
    return failure(code, path);
  };

  platform::copyMetadata(path, fd.get(), platform::kMetadataACL | platform::kMetadataStat | platform::kMetadataXattr | platform::kMetadataOwner);
  (void)::fchown(fd.get(), old.st_uid, old.st_gid);
  // Must follow the fchown, which can clear the setuid and setgid bits that this restores.
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno);
  if (int code = writeEvery(fd.get(), bytes); code != 0) return fail(code);
  (void)::futimens(fd.get(), nullptr);
  (void)platform::fullSync(fd.get());
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, as the unlink may change errno.
    int code = errno;
    ::unlink(temporary.c_str());
    return failure(code, path);
  }
  platform::flushFolderOf(path);
  return Mode::atomic;
}

}  // namespace

tl::expected<std::string, FileWriteError> resolvingSymlinks(const std::string& path) {
  std::string current = path;
  for (int replaced = 0;;) {
    if (!platform::isSymbolicLink(current)) return current;
    auto destination = platform::readLinkTarget(current);
    if (!destination) return failure(destination.error(), current);
    if (destination->starts_with('/')) {
      current = *destination;
    } else {
      // The ".." parts stay for the kernel to resolve, since collapsing them by text goes wrong
      // when a folder on the way is a link. "/a/l" pointing to "../b" becomes "/a/../b".
      current = joined(platform::folderOf(current), *destination);
    }
    // The count also ends link cycles.
    if (++replaced == kMaxLinks) return failure(ELOOP, path);
  }
}

tl::expected<Mode, FileWriteError> write(std::string_view bytes, const std::string& path) {
  return write(bytes, path, platform::availableBytes);
}

tl::expected<Mode, FileWriteError> write(std::string_view bytes, const std::string& path,
                                         const platform::FreeSpaceQuery& freeSpace) {
  auto target = resolvingSymlinks(path);
  if (!target) return tl::unexpected(target.error());
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) {
    // After links are followed this includes a dangling link, whose destination is then created.
    if (errno == ENOENT) return create(bytes, *target);
    return failure(errno, *target);
  }
  std::string folder = platform::folderOf(*target);
  // A bare file name has no folder part, and access needs a path to test.
  if (folder.empty()) folder = ".";
  bool folderWritable = ::access(folder.c_str(), W_OK) == 0;
  // A rename would split a hard-linked file from its other names and turn a device or pipe into a
  // regular file, and a folder without write permission cannot take the temporary file. When
  // neither folder nor file is writable, the atomic route is taken and its error is reported.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || (!folderWritable && ::access(target->c_str(), W_OK) == 0)) {
    return writeInPlace(bytes, *target, st.st_size, freeSpace);
  }
  return writeAtomically(bytes, *target, folder, st);
}

}  // namespace vesk::SafeWrite
