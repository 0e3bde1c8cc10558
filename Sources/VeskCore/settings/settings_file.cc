#include "VeskCore/settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "VeskCore/core/l10n.h"
#include "VeskCore/core/lock_file.h"
#include "VeskCore/core/safe_file.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/settings/app_language.h"

namespace vesk {

std::string SettingsFileFailure::description() const {
  switch (kind) {
    case Kind::unreadable:
      return L10n::display("Vesk couldn't read the settings file %@ (%@), so it left the file as it is.", {path, reason});
    case Kind::notSettings:
      return L10n::display("The settings file %@ couldn't be read: %@. Vesk left the file as it is.", {path, reason});
    case Kind::notCreated:
      return L10n::display("Vesk couldn't make the settings file %@ (%@).", {path, reason});
    case Kind::notEdited:
      return L10n::display("Vesk didn't change the settings file %@: %@", {path, reason});
    case Kind::notWritten:
      return L10n::display("Vesk couldn't save the settings file %@ (%@). The file is as it was.", {path, reason});
  }
  return {};
}

namespace SettingsFile {

namespace {

Failure unreadable(const std::filesystem::path& path, std::string reason) {
  return Failure{Failure::Kind::unreadable, path.string(), std::move(reason)};
}

}  // namespace

tl::expected<std::optional<std::string>, Failure> readText(const std::filesystem::path& path) {
  // Non-blocking, so that a pipe put in the file's place cannot hold the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    const int error = errno;
    struct stat link {};
    if (error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      // Nothing is made where a link points to nothing: it may point anywhere.
      return tl::unexpected(unreadable(path, L10n::display("it is a link to a file that isn't there")));
    }
    if (error == ENOENT) return std::optional<std::string>();
    return tl::unexpected(unreadable(path, std::strerror(error)));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(unreadable(path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(unreadable(path, L10n::display("it isn't a regular file")));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(unreadable(path, std::strerror(errno)));
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxBytes) {
      return tl::unexpected(unreadable(path, L10n::display("it is larger than 4 MB")));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!utf8::isValid(text)) return tl::unexpected(unreadable(path, L10n::display("it isn't UTF-8 text")));
  return std::optional<std::string>(std::move(text));
}

tl::expected<Loaded, Failure> load(const std::filesystem::path& path) {
  auto text = readText(path);
  if (!text) return tl::unexpected(text.error());
  if (!*text) {
    // A first launch: the commented defaults, made only where nothing is.
    if (path.has_parent_path()) {
      std::error_code error;
      std::filesystem::create_directories(path.parent_path(), error);
      if (error) return tl::unexpected(Failure{Failure::Kind::notCreated, path.string(), error.message()});
    }
    // Two first launches make it one at a time; the later one reads what
    // the first made.
    const UniqueFd lock = LockFile::taken(LockFile::beside(path), std::chrono::milliseconds(kLockWaitMilliseconds));
    text = readText(path);
    if (!text) return tl::unexpected(text.error());
    if (!*text) {
      auto written = SafeFile::writeNew(VeskSettings::defaultFileContents(), path, 0644);
      if (written) return Loaded{VeskSettings(), {}, true};
      if (written.error().code != EEXIST) {
        return tl::unexpected(Failure{Failure::Kind::notCreated, path.string(), written.error().description()});
      }
      text = readText(path);
      if (!text) return tl::unexpected(text.error());
      if (!*text) return tl::unexpected(Failure{Failure::Kind::notCreated, path.string(), std::strerror(EEXIST)});
    }
  }
  auto read = VeskSettings::parseReporting(**text);
  if (!read) return tl::unexpected(Failure{Failure::Kind::notSettings, path.string(), read.error().description()});
  return Loaded{std::move(read->first), std::move(read->second), false};
}

}  // namespace SettingsFile

AppLanguage AppLanguage::fromSettingsFile(const std::filesystem::path& path) {
  auto text = SettingsFile::readText(path);
  if (!text || !*text) return system;
  auto read = VeskSettings::parseReporting(**text);
  if (!read) return system;
  return read->first.language;
}

}  // namespace vesk
