// The private folders of runs: compiled programs, and the links that stand in
// a command for files whose own paths aren't plain words. Links are made and
// cleared under the folder's lock, through a descriptor of the folder checked
// to be this user's alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "VeskCore/core/environment.h"
#include "VeskCore/core/lock_file.h"
#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/private_temp_file.h"
#include "VeskCore/core/safe_file.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/languages/run_commands.h"

namespace vesk::RunCommands {

namespace {

// A real folder of this user that only the user may enter, made when missing.
bool privateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

// A folder of this user's alone, as XDG_RUNTIME_DIR must be.
bool ownFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// How long a run waits for another that is making or clearing links.
constexpr std::chrono::milliseconds kLockWait{2000};
// The most entries one sweep reads.
constexpr std::size_t kSweepLimit = 100000;

bool isOurLinkName(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// The link at `name` in the folder, when it is a link pointing at `target`.
bool pointsAt(int folder, const std::string& name, const std::string& target) {
  std::string buffer(target.size() + 1, '\0');
  const ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
  return n >= 0 && static_cast<std::size_t>(n) == target.size() && buffer.compare(0, target.size(), target) == 0;
}

tl::expected<void, SystemError> makeLink(int folder, const std::string& folderPath, const RunAlias& alias) {
  const std::string name = platform::lastComponentOf(alias.alias);
  if (pointsAt(folder, name, alias.target)) {
    // Already right: used now, so the sweep keeps it another day.
    if (::utimensat(folder, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0)
      return tl::unexpected(lastSystemError("utimensat", alias.alias));
    return {};
  }
  // Made beside it and renamed over it, so the name never points anywhere else.
  const std::string temporary = ".new-" + name + "-" + newUUID();
  if (::symlinkat(alias.target.c_str(), folder, temporary.c_str()) != 0)
    return tl::unexpected(lastSystemError("symlink", folderPath + "/" + temporary));
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    SystemError error = lastSystemError("rename", alias.alias);
    ::unlinkat(folder, temporary.c_str(), 0);
    return tl::unexpected(std::move(error));
  }
  return {};
}

// Removes the links none of `keep` names that no run used for a day (or whose
// times are far ahead of the clock), or whose file or folder is gone.
void sweep(int folder, const std::vector<std::string>& keep) {
  const int reading = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (reading < 0) return;
  DIR* listing = ::fdopendir(reading);
  if (listing == nullptr) {
    ::close(reading);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  std::size_t read = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (++read > kSweepLimit) break;
    const std::string name = entry->d_name;
    if (!isOurLinkName(name) || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    const auto used = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    const bool old = now - used > kLinkLife || used - now > std::chrono::hours(1);
    struct stat reached {};
    const bool gone = ::fstatat(folder, name.c_str(), &reached, 0) != 0 && (errno == ENOENT || errno == ENOTDIR);
    if (old || gone) ::unlinkat(folder, name.c_str(), 0);
  }
  ::closedir(listing);
}

}  // namespace

tl::expected<std::string, SystemError> outputFolder() {
  std::string shared = (temporaryFolder() / ("vesk-run-" + std::to_string(::geteuid()))).string();
  if (privateFolder(shared)) return shared;
  // Someone else holds that name: the support folder is the user's own.
  std::filesystem::path support = VeskPaths::supportDirectory();
  auto parent = SafeFile::makePrivateDirectory(support);
  std::string own = (support / "Run").string();
  if (parent && privateFolder(own)) return own;
  return tl::unexpected(SystemError{"mkdir", own, errno != 0 ? errno : EACCES});
}

tl::expected<std::string, SystemError> linkFolder() {
  const std::string user = std::to_string(::geteuid());
  std::vector<std::string> candidates;
  if (auto runtime = environmentValue("XDG_RUNTIME_DIR"); runtime && runtime->starts_with("/") && ownFolder(*runtime))
    candidates.push_back((std::filesystem::path(*runtime) / "vesk-links").string());
  candidates.push_back((temporaryFolder() / ("vesk-links-" + user)).string());
  candidates.push_back("/tmp/vesk-links-" + user);
  SystemError last{"mkdir", candidates.back(), EACCES};
  for (const std::string& candidate : candidates) {
    // The folder's path is typed in commands: it must be a plain word, with room for a link's name.
    if (!isPlainWord(candidate) || candidate.size() > 128) continue;
    errno = 0;
    if (privateFolder(candidate)) return candidate;
    last = SystemError{"mkdir", candidate, errno != 0 ? errno : EACCES};
  }
  return tl::unexpected(last);
}

tl::expected<void, SystemError> makeLinks(const std::string& folder, const std::vector<RunAlias>& aliases) {
  UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!descriptor.valid()) return tl::unexpected(lastSystemError("open", folder));
  struct stat st {};
  if (::fstat(descriptor.get(), &st) != 0) return tl::unexpected(lastSystemError("fstat", folder));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return tl::unexpected(SystemError{"open", folder, EPERM});
  // Another run's sweep must not clear a link this one is making; a holder
  // that never lets go stops only the sweep.
  auto lock = LockFile::heldFolder(folder, kLockWait);
  struct stat locked {};
  const bool ours = lock && ::fstat(lock->get(), &locked) == 0 && locked.st_ino == st.st_ino && locked.st_dev == st.st_dev;
  std::vector<std::string> keep;
  for (const RunAlias& alias : aliases) {
    if (platform::folderOf(alias.alias) != folder) return tl::unexpected(SystemError{"symlink", alias.alias, EINVAL});
    if (auto made = makeLink(descriptor.get(), folder, alias); !made) return made;
    keep.push_back(platform::lastComponentOf(alias.alias));
  }
  if (ours) sweep(descriptor.get(), keep);
  return {};
}

}  // namespace vesk::RunCommands
