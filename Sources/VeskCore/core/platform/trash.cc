/*
 * Puts an item in the home trash as a pair of entries under one shared name. moveToTrash makes the
 * folders, then for each candidate name writes the info file first and renames the item second.
 * Creating the info file exclusively reserves the name against other callers, and a name already
 * taken in either folder leads to the next number. A failed write or rename unlinks the info file
 * before the function goes on or returns.
 */
#include "VeskCore/core/platform/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "VeskCore/core/environment.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::platform {

namespace {

namespace fs = std::filesystem;

// Names tried before giving up: far more than a person's trash holds of one name.
constexpr int kMaxNameTries = 10'000;

tl::expected<void, SystemError> makeFolder(const fs::path& path) {
  // EEXIST counts as success, so a folder made earlier or by a concurrent caller is accepted.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return tl::unexpected(lastSystemError("mkdir", path.string()));
}

// The path as a URL path: every byte but the unreserved ones and "/" as %XX.
std::string escaped(const std::string& path) {
  std::string out;
  // Unsigned, so bytes above 127 format as two hex digits: a space gives %20, and é in UTF-8 gives
  // %C3%A9.
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string deletionDate() {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

std::string absoluteText(const fs::path& path) {
  std::error_code ec;
  fs::path full = fs::absolute(path, ec);
  // Normalised as text only, so links are not resolved: /a/x/../b becomes /a/b.
  return (ec ? path : full).lexically_normal().string();
}

}  // namespace

fs::path trashFolder() {
  auto data = environmentValue("XDG_DATA_HOME");
  // A relative value is not a place, by the base-directory rules.
  fs::path base = data && data->front() == '/' ? fs::path(*data) : VeskPaths::homeDirectory() / ".local" / "share";
  return base / "Trash";
}

tl::expected<fs::path, SystemError> moveToTrash(const fs::path& path, const fs::path& shownPath) {
  const fs::path trash = trashFolder();
  std::error_code ec;
  fs::create_directories(trash.parent_path(), ec);
  for (const fs::path& folder : {trash, trash / "files", trash / "info"}) {
    if (auto made = makeFolder(folder); !made) return tl::unexpected(made.error());
  }
  const fs::path shown = shownPath.empty() ? path : shownPath;
  std::string name = shown.lexically_normal().filename().string();
  // A path such as /a/b/ keeps its trailing slash when normalised and so has an empty filename.
  if (name.empty() || name == "." || name == "..") name = "item";
  const std::string info = "[Trash Info]\nPath=" + escaped(absoluteText(shown)) + "\nDeletionDate=" + deletionDate() + "\n";

  for (int n = 1; n <= kMaxNameTries; ++n) {
    // For report.txt the second try is report.txt.2.
    const std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
    const fs::path infoFile = trash / "info" / (candidate + ".trashinfo");
    // The info file claims the name: made exclusively before the item moves.
    UniqueFd fd(::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return tl::unexpected(lastSystemError("open", infoFile.string()));
    }
    const auto dropInfo = [&] { ::unlink(infoFile.c_str()); };
    if (auto written = writeAll(fd.get(), info, infoFile.string()); !written) {
      dropInfo();
      return tl::unexpected(written.error());
    }
    const fs::path target = trash / "files" / candidate;
    // RENAME_NOREPLACE keeps an item already in files from being overwritten when its info file is
    // absent.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      // Taken before dropInfo, whose unlink may change errno.
      const SystemError failure = lastSystemError("rename", path.string());
      dropInfo();
      if (failure.code == EEXIST) continue;
      return tl::unexpected(failure);
    }
    return target;
  }
  return tl::unexpected(SystemError{"rename", path.string(), EEXIST});
}

}  // namespace vesk::platform
