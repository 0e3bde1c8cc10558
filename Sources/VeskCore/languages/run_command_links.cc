// The private folders of runs: compiled programs, and the links that stand in
// a command for folders and files whose own paths aren't plain words. Both
// live only where this user alone (or the system) can write, at every level
// a program may climb from them. Links are made and cleared under the
// folder's lock, through a descriptor of the folder checked to be this
// user's alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "VeskCore/core/environment.h"
#include "VeskCore/core/lock_file.h"
#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/languages/run_commands.h"

namespace vesk::RunCommands {

namespace {

// What is wrong with one level of a folder's path; nothing when only this
// user or the system can write there.
std::optional<std::string> levelFault(const std::string& level) {
  struct stat st {};
  if (::stat(level.c_str(), &st) != 0) return lastSystemError("stat", level).description();
  if (!S_ISDIR(st.st_mode)) return level + " is not a folder";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "another user owns " + level;
  if ((st.st_mode & 022) != 0) return "others can write to " + level;
  return std::nullopt;
}

// Each level of an absolute path, from the root down: "/", "/a", "/a/b".
std::vector<std::string> levels(const std::string& path) {
  std::vector<std::string> found = {"/"};
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    if (at > 1 && path[at - 1] != '/') found.push_back(path.substr(0, at));
  if (path.size() > 1 && path.back() != '/') found.push_back(path);
  return found;
}

// What is wrong with the folders above and at `path`, as written (what a
// program that cuts the path climbs) and as resolved (what ".." reaches).
std::optional<std::string> pathFault(const std::string& path) {
  for (const std::string& level : levels(path))
    if (auto fault = levelFault(level)) return fault;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return lastSystemError("realpath", path).description();
  for (const std::string& level : levels(real))
    if (auto fault = levelFault(level)) return fault;
  return std::nullopt;
}

bool holdsZero(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A real folder of this user that only the user may enter, under levels only
// the user or the system can write, each missing level made with mode 0700.
// The levels already there are judged, as written and as resolved, before
// anything is made below them.
tl::expected<std::string, RunFolderError> privateFolder(const std::string& path) {
  auto fail = [&](std::string reason) { return tl::unexpected(RunFolderError{path, std::move(reason)}); };
  if (path.empty() || path.front() != '/' || holdsZero(path)) return fail("its path is not absolute");
  const std::vector<std::string> all = levels(path);
  std::size_t there = 0;  // the deepest level there now
  for (std::size_t k = 1; k < all.size(); ++k) {
    struct stat st {};
    if (::lstat(all[k].c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(lastSystemError("lstat", all[k]).description());
      break;
    }
    there = k;
  }
  // The folder itself, when there, is judged last, after it is closed to others.
  const std::size_t judged = there + 1 < all.size() || there == 0 ? there : there - 1;
  if (auto fault = pathFault(all[judged])) return fail(*fault);
  for (std::size_t k = there + 1; k < all.size(); ++k) {
    const std::string& level = all[k];
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return fail(lastSystemError("mkdir", level).description());
    if (k + 1 < all.size()) {
      if (auto fault = levelFault(level)) return fail(*fault);
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(lastSystemError("lstat", path).description());
  if (!S_ISDIR(st.st_mode)) return fail("it is not a folder");
  if (st.st_uid != ::geteuid()) return fail("another user owns it");
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return fail(lastSystemError("chmod", path).description());
  if (auto fault = pathFault(path)) return fail(*fault);
  return path;
}

// XDG_RUNTIME_DIR when it is an absolute folder of this user's alone.
std::optional<std::string> runtimeFolder() {
  auto runtime = environmentValue("XDG_RUNTIME_DIR");
  if (!runtime || !runtime->starts_with("/")) return std::nullopt;
  struct stat st {};
  if (::stat(runtime->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return *runtime;
}

std::string inside(const std::filesystem::path& folder, const char* name) { return (folder / name).string(); }

// The first candidate that is, or can be made, a private folder; the last one's fault otherwise.
tl::expected<std::string, RunFolderError> firstPrivate(const std::vector<std::string>& candidates,
                                                       bool (*usable)(const std::string&)) {
  RunFolderError last{"", "there is no runtime folder and no home folder"};
  for (const std::string& candidate : candidates) {
    if (!usable(candidate)) {
      last = RunFolderError{candidate, "its path is not a plain word of at most 128 bytes"};
      continue;
    }
    auto made = privateFolder(candidate);
    if (made) return made;
    last = made.error();
  }
  return tl::unexpected(last);
}

// How long a run waits for another that is making or clearing links.
constexpr std::chrono::milliseconds kLockWait{2000};
// The file in the link folder whose time says when it was last swept.
constexpr const char* kSweepMark = ".swept";
// The most entries one sweep reads.
constexpr std::size_t kSweepLimit = 100000;
// Links being made are named so, beside their place, until renamed into it.
constexpr std::string_view kNewPrefix = ".new-";

// A component that may name a link or a file's folder: plain bytes, not "." or "..".
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && !name.starts_with(kNewPrefix) &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '+' || c == '-';
         });
}

// The link at `name` in the folder, when it is a link pointing at `target`.
bool pointsAt(int folder, const std::string& name, const std::string& target) {
  std::string buffer(target.size() + 1, '\0');
  const ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
  return n >= 0 && static_cast<std::size_t>(n) == target.size() && buffer.compare(0, target.size(), target) == 0;
}

tl::expected<void, SystemError> makeLink(int folder, const std::string& folderPath, const std::string& name,
                                         const std::string& target) {
  const std::string at = folderPath + "/" + name;
  if (pointsAt(folder, name, target)) {
    // Already right: used now.
    if (::utimensat(folder, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0)
      return tl::unexpected(lastSystemError("utimensat", at));
    return {};
  }
  // A file a tool left in the link's place (an edit in place through it) is the person's: kept.
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
    return tl::unexpected(SystemError{"symlink", at, EEXIST});
  // Made beside it and renamed over it, so the name never points anywhere else.
  const std::string temporary = std::string(kNewPrefix) + name + "-" + newUUID();
  if (::symlinkat(target.c_str(), folder, temporary.c_str()) != 0)
    return tl::unexpected(lastSystemError("symlink", folderPath + "/" + temporary));
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    SystemError error = lastSystemError("rename", at);
    ::unlinkat(folder, temporary.c_str(), 0);
    return tl::unexpected(std::move(error));
  }
  return {};
}

// A file's own folder in the link folder, made when missing: a real folder of this user's.
tl::expected<UniqueFd, SystemError> ownFolder(int folder, const std::string& folderPath, const std::string& name) {
  const std::string at = folderPath + "/" + name;
  if (::mkdirat(folder, name.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(lastSystemError("mkdir", at));
  UniqueFd opened(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) return tl::unexpected(lastSystemError("open", at));
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return tl::unexpected(lastSystemError("fstat", at));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return tl::unexpected(SystemError{"open", at, EPERM});
  return opened;
}

// Where an alias goes in the folder: a link's name, and the file's own folder it stands in, if any.
struct Place {
  std::string folder;  // empty: directly in the link folder
  std::string name;
};

std::optional<Place> placeOf(const std::string& folder, const RunAlias& alias) {
  if (holdsZero(alias.alias) || holdsZero(alias.target) || !alias.target.starts_with("/")) return std::nullopt;
  if (!alias.alias.starts_with(folder + "/")) return std::nullopt;
  const std::string rest = alias.alias.substr(folder.size() + 1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return isPlainName(rest) ? std::optional<Place>(Place{"", rest}) : std::nullopt;
  Place place{rest.substr(0, slash), rest.substr(slash + 1)};
  if (!isPlainName(place.folder) || !isPlainName(place.name)) return std::nullopt;
  return place;
}

// Whether a link may go: a leftover of a run stopped while making it, or one
// whose file is gone and that no run used for kLinkLife.
bool spent(int folder, const char* name, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
  if (std::string_view(name).starts_with(kNewPrefix)) return true;
  // A time ahead of the clock counts as now: the clock may have been set back.
  const auto used = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  if (now - used <= kLinkLife) return false;
  struct stat reached {};
  return ::fstatat(folder, name, &reached, 0) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Removes the links none of `keep` names that are spent, and the files' own
// folders left empty.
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
    if (name == "." || name == ".." || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    if (spent(folder, name.c_str(), now)) {
      ::unlinkat(folder, name.c_str(), 0);
      continue;
    }
    // A file's own folder: its spent link, then the folder once empty.
    UniqueFd own(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!own.valid()) continue;
    const int ownReading = ::dup(own.get());
    DIR* inner = ownReading >= 0 ? ::fdopendir(ownReading) : nullptr;
    if (inner == nullptr) {
      if (ownReading >= 0) ::close(ownReading);
      continue;
    }
    bool empty = true;
    for (std::size_t count = 0; const dirent* link = ::readdir(inner);) {
      if (std::strcmp(link->d_name, ".") == 0 || std::strcmp(link->d_name, "..") == 0) continue;
      if (++count > 16 || !spent(own.get(), link->d_name, now) || ::unlinkat(own.get(), link->d_name, 0) != 0) {
        empty = false;
        break;
      }
    }
    ::closedir(inner);
    if (empty) ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(listing);
}

// Whether the folder's last sweep is a sweep's interval ago (or ahead of the
// clock by as much, which it may have been set back); the mark then says
// now. The mark is a link to the folder itself, so no sweep takes it for a
// spent one.
bool sweepDue(int folder, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::fstatat(folder, kSweepMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    const auto swept = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - swept < kSweepEvery && swept - now < kSweepEvery) return false;
    return ::utimensat(folder, kSweepMark, nullptr, AT_SYMLINK_NOFOLLOW) == 0;
  }
  return ::symlinkat(".", folder, kSweepMark) == 0;
}

bool plainAndShort(const std::string& path) { return isPlainWord(path) && path.size() <= 128; }
bool anyPath(const std::string&) { return true; }

}  // namespace

std::string RunFolderError::description() const { return folder + " (" + reason + ")"; }

tl::expected<std::string, RunFolderError> outputFolder() {
  std::vector<std::string> candidates;
  if (auto runtime = runtimeFolder()) candidates.push_back(inside(*runtime, "vesk-run"));
  candidates.push_back(inside(VeskPaths::supportDirectory(), "Run"));
  return firstPrivate(candidates, anyPath);
}

tl::expected<std::string, RunFolderError> linkFolder() {
  std::vector<std::string> candidates;
  if (auto runtime = runtimeFolder()) candidates.push_back(inside(*runtime, "vesk-links"));
  candidates.push_back(inside(VeskPaths::supportDirectory(), "Links"));
  auto cache = environmentValue("XDG_CACHE_HOME");
  const std::filesystem::path cacheFolder =
      cache && cache->starts_with("/") ? std::filesystem::path(*cache) : VeskPaths::homeDirectory() / ".cache";
  candidates.push_back(inside(cacheFolder, "vesk-links"));
  return firstPrivate(candidates, plainAndShort);
}

tl::expected<void, SystemError> makeLinks(const std::string& folder, const std::vector<RunAlias>& aliases) {
  std::vector<Place> places;
  for (const RunAlias& alias : aliases) {
    auto place = placeOf(folder, alias);
    if (!place) return tl::unexpected(SystemError{"symlink", alias.alias, EINVAL});
    places.push_back(*place);
  }
  if (holdsZero(folder)) return tl::unexpected(SystemError{"open", folder, EINVAL});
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
  for (std::size_t k = 0; k < aliases.size(); ++k) {
    const Place& place = places[k];
    if (place.folder.empty()) {
      if (auto made = makeLink(descriptor.get(), folder, place.name, aliases[k].target); !made) return made;
      keep.push_back(place.name);
      continue;
    }
    auto own = ownFolder(descriptor.get(), folder, place.folder);
    if (!own) return tl::unexpected(own.error());
    if (auto made = makeLink(own->get(), folder + "/" + place.folder, place.name, aliases[k].target); !made) return made;
    keep.push_back(place.folder);
  }
  // Only now and then: a plan reads only the links it names.
  keep.push_back(kSweepMark);
  if (ours && sweepDue(descriptor.get(), std::chrono::system_clock::now())) sweep(descriptor.get(), keep);
  return {};
}

}  // namespace vesk::RunCommands
