/*
 * File helpers for the mirror: folders, placeholders, modification times and content digests. A
 * digest is text in one of two forms, a plain SHA-256 in hex or a keyed tag that carries its own
 * key. New digests are made in the keyed form, by DigestStream for bytes passing through and by
 * digestOf for a whole file; holds checks a file against either form. Most failures come back as
 * false or nothing, while mkdirs, setModified and removeAll drop theirs silently.
 */
#include "VeskCore/remote/mirror_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::MirrorFiles {

namespace {

// 1500 ms becomes 1 s and 500000000 ns. A negative value would give a negative tv_nsec, so callers
// pass only values from 1 up.
timespec toTimespec(std::int64_t ms) {
  timespec out{};
  out.tv_sec = static_cast<time_t>(ms / 1000);
  out.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  return out;
}

// The keyed form's prefix; the key's hex and the tag's follow, split by ":".
constexpr std::string_view kKeyed = "gmac:";

// A keyed digest's text.
std::string keyedText(const platform::DigestKey& key, const platform::KeyedTag& tag) {
  return std::string(kKeyed) + platform::hexBytes(key) + ":" + platform::hexBytes(tag);
}

// Lower-case hex of exactly N bytes, or nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fromHex(std::string_view text) {
  auto bytes = platform::bytesOfHex(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

// Key and tag must each be exactly 16 bytes, that is 32 hex digits; a second ":" ends up in the
// tag's part and makes it fail.
std::optional<std::pair<platform::DigestKey, platform::KeyedTag>> keyedParts(std::string_view text) {
  if (!text.starts_with(kKeyed)) return std::nullopt;
  text.remove_prefix(kKeyed.size());
  const std::size_t split = text.find(':');
  if (split == std::string_view::npos) return std::nullopt;
  auto key = fromHex<16>(text.substr(0, split));
  auto tag = fromHex<16>(text.substr(split + 1));
  if (!key || !tag) return std::nullopt;
  return std::pair{*key, *tag};
}

}  // namespace

// Whole milliseconds, the rest cut off: 1 s and 999999999 ns gives 1999.
std::int64_t modifiedOf(const struct stat& status) {
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
}

// The change time is left out on purpose, as a rename may alter it while the content stays the
// same.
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
    // Only missing parents are made, private as well; existing ones keep their mode and owner. A
    // failure up there needs no check, because the mkdir below then fails too.
    if (::lstat(folder.parent_path().c_str(), &parent) != 0) privateFolder(folder.parent_path().string());
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat status;
  // lstat makes a symbolic link fail here even when it points to a folder of this user.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return false;
  // Needed for a folder that existed with wider rights, and for a umask that took bits from the
  // new one.
  if ((status.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

void setModified(const std::string& path, std::int64_t ms) {
  if (ms < 1) return;
  const timespec times[2] = {toTimespec(ms), toTimespec(ms)};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool createPlaceholder(const std::string& path, std::int64_t ms) {
  // O_EXCL means an existing entry is never opened or changed: it yields false. Only a missing
  // parent folder earns a second try.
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

// Without a key stream_ stays empty: update then does nothing and finish returns nothing, so
// callers see the failure only at the end.
DigestStream::DigestStream() : key_(platform::newDigestKey()) {
  if (key_) stream_.emplace(*key_);
}

void DigestStream::update(std::string_view bytes) {
  if (stream_) stream_->update(bytes);
}

// Dropping the stream makes this a one-time call; a second one returns nothing.
std::optional<std::string> DigestStream::finish() {
  if (!stream_) return std::nullopt;
  auto tag = stream_->finish();
  stream_.reset();
  if (!tag) return std::nullopt;
  return keyedText(*key_, *tag);
}

// Each call asks for a new key, so two digests of equal bytes need not be equal as text. Compare
// through holds, not by string.
std::optional<std::string> digestOf(int fd) {
  auto key = platform::newDigestKey();
  if (!key) return std::nullopt;
  auto tag = platform::keyedDigestOfFile(fd, *key);
  if (!tag) return std::nullopt;
  return keyedText(*key, *tag);
}

bool isDigest(std::string_view text) {
  // Length tells the forms apart: a keyed text has 5 + 32 + 1 + 32 = 70 characters, never 64.
  if (text.size() == 64) return fromHex<32>(text).has_value();
  return keyedParts(text).has_value();
}

bool holds(int fd, std::string_view digest) {
  if (digest.size() == 64) {
    auto expected = fromHex<32>(digest);
    auto actual = platform::sha256OfFile(fd);
    return expected && actual && *expected == *actual;
  }
  auto parts = keyedParts(digest);
  if (!parts) return false;
  // The tag can only match when computed with the key stored in the digest itself.
  auto actual = platform::keyedDigestOfFile(fd, parts->first);
  return actual && *actual == parts->second;
}

std::optional<std::string> digest(const std::string& path) {
  // O_NONBLOCK keeps a FIFO at this path from blocking the open; the fstat after it then refuses
  // anything but a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat status;
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return digestOf(fd.get());
}

}  // namespace vesk::MirrorFiles
