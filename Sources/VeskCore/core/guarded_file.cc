#include "VeskCore/core/guarded_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/lock_file.h"
#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/platform/process_table.h"
#include "VeskCore/core/uuid.h"

namespace vesk {

namespace fs = std::filesystem;

int FileCalls::open(const char* path, int flags, mode_t mode) const { return ::open(path, flags, mode); }

ssize_t FileCalls::write(int fd, const void* bytes, std::size_t count) const { return ::write(fd, bytes, count); }

int FileCalls::flush(int fd) const {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

int FileCalls::rename(const char* from, const char* to, unsigned flags) const {
  if (flags == 0) return ::rename(from, to);
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) == 0) return 0;
  if (flags != RENAME_NOREPLACE || (errno != EINVAL && errno != ENOSYS)) return -1;
  // A file system without it: a new link fails where a name stands, then the old name goes.
  if (::link(from, to) != 0) return -1;
  return ::unlink(from);
}

int FileCalls::unlink(const char* path) const { return ::unlink(path); }

int FileCalls::removeFolder(const char* path) const { return ::rmdir(path); }

int FileCalls::makeFolder(const char* path, mode_t mode) const { return ::mkdir(path, mode); }

int FileCalls::lease(int fd, int type) const {
  // Should a writer open the file while the lease is held, its break is told
  // by a signal that is ignored unless handled, never by SIGIO, which ends the process.
  if (type != F_UNLCK && ::fcntl(fd, F_SETSIG, SIGURG) != 0) return -1;
  return ::fcntl(fd, F_SETLEASE, type);
}

const FileCalls& systemFileCalls() {
  static const FileCalls calls;
  return calls;
}

namespace GuardedFile {

namespace {

tl::unexpected<Failure> failed(std::string call, const fs::path& path, int code = errno) {
  return tl::unexpected(Failure{SystemError{std::move(call), path.string(), code}, false});
}

fs::path folderOf(const fs::path& file) {
  const std::string folder = platform::folderOf(file.string());
  return folder.empty() ? fs::path(".") : fs::path(folder);
}

// Every byte through the calls, after partial writes and EINTR again.
tl::expected<void, Failure> writeEvery(int fd, std::string_view bytes, const fs::path& path, const FileCalls& calls) {
  while (!bytes.empty()) {
    const ssize_t n = calls.write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write", path);
    if (n == 0) return failed("write", path, EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The mode a write gives the file at `target`.
mode_t modeFor(const fs::path& target, const Options& options) {
  if (options.mode) return *options.mode & 07777;
  if (struct stat st {}; ::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
  return options.newFileMode & 07777;
}

// A new temporary beside `target`, open for writing with `mode`.
tl::expected<std::pair<UniqueFd, fs::path>, Failure> newTemporary(const fs::path& target, mode_t mode,
                                                                  const FileCalls& calls) {
  const fs::path temporary = folderOf(target) / DurableFile::temporaryName(target.filename().string());
  UniqueFd fd(calls.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return failed("open", temporary);
  // Exactly the mode asked for: the umask does not reduce it.
  (void)::fchmod(fd.get(), mode);
  return std::pair{std::move(fd), temporary};
}

// Flushes and closes a written temporary (or, `keepOpen`, leaves it open);
// on failure removes it.
tl::expected<void, Failure> finished(UniqueFd& fd, const fs::path& temporary, const FileCalls& calls,
                                     bool keepOpen = false) {
  if (calls.flush(fd.get()) != 0) {
    auto failure = failed("fsync", temporary);
    fd.reset();
    (void)calls.unlink(temporary.c_str());
    return failure;
  }
  if (!keepOpen) fd.reset();
  return {};
}

bool isFolder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves `from` to the first of names(1) … names(most) where nothing stands,
// never over anything; answers where it went.
tl::expected<fs::path, Failure> movedAsideAs(const fs::path& from, const fs::path& target,
                                             const std::function<fs::path(int)>& names, int most,
                                             const FileCalls& calls) {
  for (int n = 1; n <= most; ++n) {
    const fs::path kept = names(n);
    if (calls.rename(from.c_str(), kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno != EEXIST) return failed("rename", kept);
  }
  return failed("rename", target, EEXIST);
}

// "<target>.damaged", then ".damaged-N" from 2.
fs::path damagedName(const fs::path& target, int n) {
  fs::path kept = target;
  kept += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
  return kept;
}

// Moves `from` to "<target>.damaged" (or ".damaged-N" when that is taken),
// never over anything; answers where it went.
tl::expected<fs::path, Failure> movedAside(const fs::path& from, const fs::path& target, const FileCalls& calls) {
  return movedAsideAs(from, target, [&](int n) { return damagedName(target, n); }, 100, calls);
}

}  // namespace

namespace {

// What the system tells of the other programs among `processes` (this one
// left out): "Another program (vim, process 4242)", its name when it can be
// read, or plainly "Another program" when nothing is known.
std::string otherProgram(const std::vector<pid_t>& processes) {
  constexpr std::size_t kMostNamed = 3;
  std::vector<std::string> named;
  for (const pid_t pid : processes) {
    if (pid == ::getpid()) continue;
    if (named.size() == kMostNamed) break;
    const std::string id = std::to_string(pid);
    const auto name = platform::commandName(pid);
    named.push_back(name ? L10n::display("%@, process %@", {*name, id}) : L10n::display("process %@", {id}));
  }
  if (named.empty()) return L10n::display("Another program");
  std::string joined;
  for (const std::string& one : named) joined += (joined.empty() ? "" : "; ") + one;
  return L10n::display("Another program (%@)", {joined});
}

// The processes holding the lock at `lockPath` that still hold it open.
std::vector<pid_t> lockHoldersOf(const fs::path& lockPath) {
  std::vector<pid_t> holders = platform::lockHolders(lockPath.string());
  const std::vector<pid_t> open = platform::processesWithOpen(lockPath.string());
  std::erase_if(holders, [&](pid_t pid) { return std::find(open.begin(), open.end(), pid) == open.end(); });
  return holders;
}

// A lock not had within the wait, said with who holds it; other failures as they are.
Failure lockFailure(SystemError error, const fs::path& named, const fs::path& lockPath) {
  Failure failure{std::move(error), false};
  if (failure.system.call == "flock" && failure.system.code == EWOULDBLOCK) {
    failure.sentence = L10n::display(
        "%@ is changing %@, so Vesk left the file as it is. Trying again will do once it is done.",
        {otherProgram(lockHoldersOf(lockPath)), named.string()});
  }
  return failure;
}

}  // namespace

tl::expected<Lock, Failure> Lock::beside(const fs::path& file, std::chrono::milliseconds wait) {
  const fs::path lockFile = LockFile::beside(file);
  auto held = LockFile::held(lockFile, wait);
  if (!held) return tl::unexpected(lockFailure(held.error(), file, lockFile));
  return Lock(std::move(*held));
}

tl::expected<Lock, Failure> Lock::at(const fs::path& lockFile, std::chrono::milliseconds wait) {
  auto held = LockFile::held(lockFile, wait);
  if (!held) return tl::unexpected(lockFailure(held.error(), lockFile, lockFile));
  return Lock(std::move(*held));
}

tl::expected<Lock, Failure> Lock::onFolder(const fs::path& folder, std::chrono::milliseconds wait) {
  auto held = LockFile::heldFolder(folder, wait);
  if (!held) return tl::unexpected(lockFailure(held.error(), folder, folder));
  return Lock(std::move(*held));
}

namespace {

// What a read found, and the file it read, still open.
struct Held {
  Found found;
  UniqueFd fd;
};

void noteIdentity(Found& found, const struct stat& st) {
  found.mode = st.st_mode;
  found.device = st.st_dev;
  found.inode = st.st_ino;
  found.size = st.st_size;
  found.links = st.st_nlink;
  found.modified = st.st_mtim;
  found.statusChanged = st.st_ctim;
}

// When this process first saw a file in the state it was read in (which
// file, its size and times), by the steady clock: a file's own times say
// nothing of how long it has stood so, as another machine's clock or a
// restore may have set them.
std::chrono::steady_clock::time_point firstSeen(const Found& found) {
  using Key = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;
  static std::mutex guard;
  static std::map<Key, std::chrono::steady_clock::time_point> seen;
  constexpr std::size_t kMostKept = 1024;
  const auto now = std::chrono::steady_clock::now();
  const Key key{found.device,           found.inode,          found.size, found.modified.tv_sec,
                found.modified.tv_nsec, found.statusChanged.tv_sec, found.statusChanged.tv_nsec};
  std::lock_guard held(guard);
  auto [at, added] = seen.try_emplace(key, now);
  if (added && seen.size() > kMostKept) {
    // The longest seen goes first; it is seen anew should it come back.
    auto oldest = std::min_element(seen.begin(), seen.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    if (oldest != at) seen.erase(oldest);
  }
  return at->second;
}

Held readHolding(const fs::path& file, std::size_t largest, const FileCalls& calls) {
  using State = Found::State;
  Held held;
  Found& found = held.found;
  // Not blocking, so that a pipe put where a file belongs cannot hold the reader.
  UniqueFd fd(calls.open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (!fd) {
    const int code = errno;
    if (code == ENOENT) {
      found.danglingLink = platform::isSymbolicLink(file.string());
      return held;
    }
    found.state = State::unreadable;
    found.error = SystemError{"open", file.string(), code};
    // What stands there, so that a change can tell whether it was replaced.
    if (struct stat st {}; ::stat(file.c_str(), &st) == 0) noteIdentity(found, st);
    return held;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    found.state = State::unreadable;
    found.error = lastSystemError("fstat", file.string());
    return held;
  }
  noteIdentity(found, st);
  held.fd = std::move(fd);
  (void)firstSeen(found);
  if (!S_ISREG(st.st_mode)) {
    found.state = State::notAFile;
    return held;
  }
  if (static_cast<std::uint64_t>(st.st_size) > largest) {
    found.state = State::tooLarge;
    return held;
  }
  // To one byte past the limit at most: the file may have grown since fstat.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<char> buffer(64 * 1024);
  while (bytes.size() <= largest) {
    const ssize_t n = ::read(held.fd.get(), buffer.data(), std::min(buffer.size(), largest + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      found.state = State::unreadable;
      found.error = lastSystemError("read", file.string());
      return held;
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (bytes.size() > largest) {
    found.state = State::tooLarge;
    return held;
  }
  found.state = State::read;
  found.bytes = std::move(bytes);
  return held;
}

}  // namespace

Found read(const fs::path& file, std::size_t largest, const FileCalls& calls) {
  return readHolding(file, largest, calls).found;
}

Staged::Staged(Staged&& other) noexcept
    : temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)),
      calls_(other.calls_),
      fd_(std::move(other.fd_)),
      owned_(std::exchange(other.owned_, false)) {}

Staged::~Staged() {
  if (owned_ && !temporary_.empty()) (void)calls_->unlink(temporary_.c_str());
}

tl::expected<Staged, Failure> stage(const Lock&, const fs::path& file, std::string_view bytes,
                                    const Options& options) {
  const FileCalls& calls = options.system();
  const fs::path target = DurableFile::resolved(file);
  // No rename replaces a folder: refused before anything is written.
  if (isFolder(target)) return failed("rename", target, EISDIR);
  auto temporary = newTemporary(target, modeFor(target, options), calls);
  if (!temporary) return tl::unexpected(temporary.error());
  auto& [fd, path] = *temporary;
  if (auto written = writeEvery(fd.get(), bytes, path, calls); !written) {
    fd.reset();
    (void)calls.unlink(path.c_str());
    return tl::unexpected(written.error());
  }
  if (auto done = finished(fd, path, calls, true); !done) return tl::unexpected(done.error());
  return Staged(path, target, calls, std::move(fd));
}

tl::expected<Staged, Failure> stageCopy(const Lock&, const fs::path& from, const fs::path& file, bool keepTimes,
                                        const Options& options) {
  const FileCalls& calls = options.system();
  const fs::path target = DurableFile::resolved(file);
  if (isFolder(target)) return failed("rename", target, EISDIR);
  UniqueFd source(calls.open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (!source) return failed("open", from);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return failed("fstat", from);
  if (!S_ISREG(st.st_mode)) return failed("read", from, EINVAL);
  auto temporary = newTemporary(target, modeFor(target, options), calls);
  if (!temporary) return tl::unexpected(temporary.error());
  auto& [fd, path] = *temporary;
  auto fail = [&](Failure failure) -> tl::expected<Staged, Failure> {
    fd.reset();
    (void)calls.unlink(path.c_str());
    return tl::unexpected(std::move(failure));
  };
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Failure{lastSystemError("read", from.string()), false});
    if (n == 0) break;
    if (auto written = writeEvery(fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), path, calls);
        !written) {
      return fail(written.error());
    }
  }
  if (keepTimes) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd.get(), times) != 0) return fail(Failure{lastSystemError("futimens", path.string()), false});
  }
  if (auto done = finished(fd, path, calls, true); !done) return tl::unexpected(done.error());
  return Staged(path, target, calls, std::move(fd));
}

tl::expected<void, Failure> place(const Lock&, Staged& staged, const Options& options) {
  const FileCalls& calls = options.system();
  if (!staged.owned_) return failed("rename", staged.target_, ENOENT);
  if (calls.rename(staged.temporary_.c_str(), staged.target_.c_str(), 0) != 0) return failed("rename", staged.target_);
  staged.owned_ = false;
  if (auto flushed = flushFolder(folderOf(staged.target_), calls); !flushed) {
    return tl::unexpected(Failure{flushed.error().system, true});
  }
  return {};
}

tl::expected<void, Failure> rename(const Lock&, const fs::path& from, const fs::path& to, const FileCalls& calls) {
  if (calls.rename(from.c_str(), to.c_str(), 0) != 0) return failed("rename", to);
  return {};
}

tl::expected<void, Failure> renameNew(const Lock&, const fs::path& from, const fs::path& to, const FileCalls& calls) {
  if (calls.rename(from.c_str(), to.c_str(), RENAME_NOREPLACE) != 0) return failed("rename", to);
  return {};
}

tl::expected<void, Failure> exchange(const Lock&, const fs::path& first, const fs::path& second,
                                     const FileCalls& calls) {
  if (calls.rename(second.c_str(), first.c_str(), RENAME_EXCHANGE) != 0) return failed("rename", first);
  return {};
}

tl::expected<bool, Failure> remove(const Lock&, const fs::path& file, const FileCalls& calls) {
  if (calls.unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return failed("unlink", file);
}

tl::expected<bool, Failure> removeFolder(const Lock&, const fs::path& folder, const FileCalls& calls) {
  if (calls.removeFolder(folder.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return failed("rmdir", folder);
}

tl::expected<void, Failure> removeTree(const Lock& lock, const fs::path& folder, const FileCalls& calls) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failed("lstat", folder);
  }
  if (!S_ISDIR(st.st_mode)) {
    auto removed = remove(lock, folder, calls);
    if (!removed) return tl::unexpected(removed.error());
    return {};
  }
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  } else {
    return failed("opendir", folder);
  }
  for (const std::string& name : names) {
    if (auto removed = removeTree(lock, folder / name, calls); !removed) return removed;
  }
  auto removed = removeFolder(lock, folder, calls);
  if (!removed) return tl::unexpected(removed.error());
  return {};
}

tl::expected<void, Failure> writeNew(const Lock&, const fs::path& file, std::string_view bytes, mode_t mode,
                                     const FileCalls& calls) {
  UniqueFd fd(calls.open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!fd) return failed("open", file);
  (void)::fchmod(fd.get(), mode & 07777);
  if (auto written = writeEvery(fd.get(), bytes, file, calls); !written) {
    fd.reset();
    (void)calls.unlink(file.c_str());
    return written;
  }
  return finished(fd, file, calls);
}

tl::expected<fs::path, Failure> setAside(const Lock& lock, const fs::path& file, const Found& found,
                                         const FileCalls& calls) {
  const fs::path target = DurableFile::resolved(file);
  return setAside(lock, file, found, [&](int n) { return damagedName(target, n); }, 100, calls);
}

tl::expected<fs::path, Failure> setAside(const Lock&, const fs::path& file, const Found& found,
                                         const std::function<fs::path(int)>& names, int most,
                                         const FileCalls& calls) {
  const fs::path target = DurableFile::resolved(file);
  // Only the file that was read: whatever stands there now is someone else's.
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return failed("rename", target);
  if (found.state == Found::State::missing || st.st_dev != found.device || st.st_ino != found.inode) {
    return failed("rename", target, ESTALE);
  }
  return movedAsideAs(target, target, names, most, calls);
}

tl::expected<void, Failure> flushFolder(const fs::path& folder, const FileCalls& calls) {
  UniqueFd fd(calls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd) return failed("open", folder);
  if (calls.flush(fd.get()) != 0) return failed("fsync", folder);
  return {};
}

tl::expected<void, Failure> makeFolders(const fs::path& folder, mode_t mode, const FileCalls& calls) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return failed("mkdir", at, ENOTDIR);
      break;
    }
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (calls.makeFolder(it->c_str(), mode) == 0) {
      made.push_back(*it);
      continue;
    }
    if (errno == EEXIST && isFolder(*it)) continue;
    auto failure = failed("mkdir", *it);
    for (auto back = made.rbegin(); back != made.rend(); ++back) (void)calls.removeFolder(back->c_str());
    return failure;
  }
  return {};
}

namespace {

enum class Writers { none, some, unknown };

// Whether any process holds the file read open for writing: told by a read
// lease, taken and let go at once, which the system refuses while one does.
Writers writersOf(const UniqueFd& fd, const FileCalls& calls) {
  if (!fd) return Writers::unknown;
  if (calls.lease(fd.get(), F_RDLCK) == 0) {
    (void)calls.lease(fd.get(), F_UNLCK);
    return Writers::none;
  }
  return errno == EAGAIN ? Writers::some : Writers::unknown;
}

}  // namespace

std::size_t sweep(const Lock&, const fs::path& file, const FileCalls& calls) {
  const fs::path target = DurableFile::resolved(file);
  const fs::path folder = folderOf(target);
  const std::string name = target.filename().string();
  std::vector<fs::path> doomed;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (DurableFile::isTemporaryName(entry->d_name, name)) doomed.push_back(folder / entry->d_name);
    }
    ::closedir(dir);
  }
  std::size_t swept = 0;
  for (const fs::path& path : doomed) {
    // Only files: a temporary is never anything else.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // One held open for writing is a live change's, under another lock on the file.
    if (writersOf(fd, calls) == Writers::some) continue;
    if (calls.unlink(path.c_str()) == 0) ++swept;
  }
  return swept;
}

namespace {

// How long before a change began this process must have seen a blank file
// stand so for it to count as blank at once, and how long one read must
// stand unchanged to count as settled.
constexpr std::chrono::milliseconds kSettle{500};
// How long a blank file must be seen to stand so to count as blank, where
// whether another program is writing it cannot be told.
constexpr std::chrono::milliseconds kBlankWait{1000};
// How long a change waits at most, from its start, for a blank file that
// another program holds open for writing, or that keeps changing.
constexpr std::chrono::milliseconds kBusyWait{1000};
constexpr std::chrono::milliseconds kChangingWait{2000};

bool isBlank(const Found& found) {
  return found.state == Found::State::read && found.bytes.find_first_not_of(" \t\r\n") == std::string::npos;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// How long this process has seen the file stand as read.
std::chrono::steady_clock::duration stoodFor(const Found& found) {
  return std::chrono::steady_clock::now() - firstSeen(found);
}

// Whether the file read was changed within the last moment, as far as this process saw.
bool changedLately(const Found& found) { return stoodFor(found) < kSettle; }

// A read, or why the change is refused.
struct Judged {
  Held held;
  bool busy = false;  // still being written by another program, or still changing: refused
};

// The file as a change reads it. One read as empty or blank, or changed
// within the last moment, may be a save in place half done (an editor
// empties the file, then writes it, and may pause between): it counts as
// read at once when no process holds it open for writing. While one does,
// it is read again until it is let go, up to kBusyWait from the change's
// start, and the change is refused after, unless it holds something and
// this process saw it stand so since kSettle before the change began (a
// program that keeps the file open for writing). Where that cannot be told,
// it counts as read once this process has seen it stand so for kSettle
// (kBlankWait when blank), or since kSettle before the change began; one
// that has not after kChangingWait is refused.
Judged settledRead(const fs::path& file, std::size_t largest, const FileCalls& calls,
                   std::chrono::steady_clock::time_point changeBegun) {
  for (;;) {
    Judged judged{readHolding(file, largest, calls)};
    const Found& found = judged.held.found;
    if (found.state != Found::State::read) return judged;
    const bool blank = isBlank(found);
    const auto seen = firstSeen(found);
    const auto now = std::chrono::steady_clock::now();
    const bool stoodBefore = seen + kSettle <= changeBegun;
    if (!blank && stoodBefore) return judged;
    const Writers writers = writersOf(judged.held.fd, calls);
    if (writers == Writers::none) return judged;
    if (writers == Writers::unknown && (stoodBefore || now - seen >= (blank ? kBlankWait : kSettle))) return judged;
    if (now - changeBegun >= (writers == Writers::some ? kBusyWait : kChangingWait)) {
      judged.busy = true;
      return judged;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The refusal of a change to a file another program is writing.
tl::unexpected<Failure> beingWritten(const fs::path& file) {
  return tl::unexpected(Failure{SystemError{"write", file.string(), EBUSY}, false,
                                L10n::display("%@ is writing %@ now, so Vesk left the file as it is. "
                                              "Try again once that program has saved it.",
                                              {otherProgram(platform::processesWriting(file.string())),
                                               file.string()})});
}

// The refusal of a write that would part the file from its second name.
tl::unexpected<Failure> secondName(const fs::path& file) {
  return tl::unexpected(Failure{SystemError{"rename", file.string(), EMLINK}, false,
                                L10n::display("%@ has a second name (a hard link), which saving would part from "
                                              "it, so Vesk left the file as it is.",
                                              {file.string()})});
}

// Whether the file at `target` is still the one read, as it was read (its
// size and time): for a file that was missing, still nothing.
bool standsAsRead(const fs::path& target, const Found& found) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (found.state == Found::State::missing) return errno == ENOENT;
    return found.state == Found::State::unreadable && found.inode == 0;
  }
  return found.state != Found::State::missing && st.st_dev == found.device && st.st_ino == found.inode &&
         st.st_size == found.size && st.st_nlink == found.links && sameTime(st.st_mtim, found.modified);
}

// Whether the file at `path` is the one read and still holds what was read:
// its bytes are read again through the descriptor that read them, since a
// writer in place may keep the size and, within a clock tick, the time.
bool stillHolds(const fs::path& path, const Found& found, const UniqueFd& fd) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != found.device || st.st_ino != found.inode) return false;
  // A name given to it meanwhile would be parted from it.
  if (st.st_size != found.size || st.st_nlink != found.links) return false;
  if (found.state != Found::State::read || !fd) return sameTime(st.st_mtim, found.modified);
  std::vector<char> buffer(64 * 1024);
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == found.bytes.size();
    const auto count = static_cast<std::size_t>(n);
    if (at + count > found.bytes.size() || found.bytes.compare(at, count, buffer.data(), count) != 0) return false;
    at += count;
  }
}

// Whether the file at `path` is the one `identity` names and holds exactly `bytes`.
bool holdsExactly(const fs::path& path, const struct stat& identity, std::string_view bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != identity.st_dev || st.st_ino != identity.st_ino) return false;
  Found ours;
  ours.state = Found::State::read;
  ours.bytes = std::string(bytes);
  noteIdentity(ours, st);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  return fd && stillHolds(path, ours, fd);
}

enum class Step { done, again };

// Puts the staged file (holding `bytes`) where the file read stands (or,
// when nothing stood there, where nothing may stand now). `again` when
// another writer changed the file meanwhile: nothing of theirs is replaced.
tl::expected<Step, Failure> putInPlace(Staged& staged, std::string_view bytes, const fs::path& target,
                                       const Found& found, const UniqueFd& fd, bool nameFree, const FileCalls& calls) {
  const char* temporary = staged.temporary().c_str();
  if (nameFree) {
    if (calls.rename(temporary, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return Step::again;
      return failed("rename", target);
    }
    staged.keep();
    return Step::done;
  }
  if (!standsAsRead(target, found)) return Step::again;
  struct stat ours {};
  if (::lstat(temporary, &ours) != 0) return failed("lstat", staged.temporary());
  if (calls.rename(temporary, target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return failed("rename", target);
    // A file system without the exchange: the look above was the last one.
    if (calls.rename(temporary, target.c_str(), 0) != 0) return failed("rename", target);
    staged.keep();
    return Step::done;
  }
  // The old file now stands under the temporary's name.
  if (stillHolds(staged.temporary(), found, fd)) {
    // Left behind, it is swept by the next change.
    (void)calls.unlink(temporary);
    staged.keep();
    return Step::done;
  }
  // Written meanwhile by someone who does not take the lock. A save of
  // theirs put in place of ours since is the latest, and stays.
  struct stat there {};
  if (::lstat(target.c_str(), &there) != 0 || there.st_dev != ours.st_dev || there.st_ino != ours.st_ino) {
    (void)calls.unlink(temporary);
    staged.keep();
    return Step::again;
  }
  // Otherwise theirs goes back.
  if (calls.rename(temporary, target.c_str(), RENAME_EXCHANGE) != 0) {
    auto failure = failed("rename", target);
    // Never left under a name a sweep removes.
    if (movedAside(staged.temporary(), target, calls)) staged.keep();
    return failure;
  }
  // A save made into ours while it stood there is the latest of theirs.
  if (!holdsExactly(staged.temporary(), ours, bytes) && calls.rename(temporary, target.c_str(), 0) == 0) {
    staged.keep();
  }
  return Step::again;
}

// Removes the file read: it is renamed aside under a temporary's name, and
// deleted only when it is still the one read holding what was read; else it
// goes back (`again`).
tl::expected<Step, Failure> takenAway(const fs::path& file, const fs::path& target, const Found& found,
                                      const UniqueFd& fd, const FileCalls& calls) {
  const fs::path aside = folderOf(target) / DurableFile::temporaryName(target.filename().string());
  if (calls.rename(file.c_str(), aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == ENOENT) return Step::again;
    return failed("rename", target);
  }
  if (stillHolds(aside, found, fd)) {
    // Left behind, it is swept by the next change.
    (void)calls.unlink(aside.c_str());
    return Step::done;
  }
  // Written meanwhile by someone who does not take the lock: it goes back,
  // or, where a file of theirs took the name since, aside under a kept name.
  if (calls.rename(aside.c_str(), file.c_str(), RENAME_NOREPLACE) != 0) {
    auto failure = failed("rename", target);
    (void)movedAside(aside, target, calls);
    return failure;
  }
  return Step::again;
}

tl::expected<Changed, Failure> changing(const Lock& lock, const fs::path& file, const Options& options,
                                        const Change& decide, bool readsBytes) {
  const FileCalls& calls = options.system();
  // Every change writes only under the lock: a temporary found under it was left by one that was killed.
  (void)sweep(lock, file, calls);
  const fs::path target = DurableFile::resolved(file);
  std::optional<fs::path> setAsideTo;
  const auto done = [&](Changed changed) -> tl::expected<Changed, Failure> {
    calls.committed();
    changed.setAside = setAsideTo;
    if (auto flushed = flushFolder(folderOf(changed.removed ? file : target), calls); !flushed) {
      return tl::unexpected(Failure{flushed.error().system, true});
    }
    return changed;
  };
  const auto begun = std::chrono::steady_clock::now();
  const auto settled = begun + 2 * kSettle;
  for (int attempt = 0; attempt < std::max(1, options.attempts); ++attempt) {
    const Judged judged = readsBytes ? settledRead(file, options.largest, calls, begun)
                                     : Judged{readHolding(file, options.largest, calls)};
    if (judged.busy) return beingWritten(file);
    const Held& held = judged.held;
    const Found& found = held.found;
    const Decision decision = decide(found);

    // A refusal of a damaged file stands only once the file has stood so:
    // one changed within the last moment may be a save in place half done.
    if (decision.damaged && found.state == Found::State::read) {
      if (changedLately(found)) {
        if (std::chrono::steady_clock::now() >= settled) return beingWritten(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --attempt;
        continue;
      }
      if (!standsAsRead(target, found) || !stillHolds(target, found, held.fd)) continue;
    }
    // A new file in its place would part the file from its other name. A
    // file rebuilt whole by the lock's holder is its own, parted from a
    // backup's link as a backup would have it.
    if (readsBytes && decision.kind == Decision::Kind::write && !decision.setAside &&
        found.state != Found::State::missing && found.links > 1) {
      return secondName(target);
    }

    // A damaged file goes aside first: whatever it is (a folder too), it is kept whole.
    bool nameFree = found.state == Found::State::missing;
    if (decision.setAside && !nameFree) {
      // One changed within the last moment may be a save in place half done: read again.
      if (changedLately(found) && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --attempt;
        continue;
      }
      // Its bytes too: a read made while a save in place went on may hold part of it.
      if (!standsAsRead(target, found) || (found.state == Found::State::read && !stillHolds(target, found, held.fd))) {
        continue;
      }
      auto kept = options.asideNames
                      ? setAside(lock, file, found, options.asideNames, options.asideMost, calls)
                      : setAside(lock, file, found, calls);
      if (!kept) {
        if (kept.error().system.code == ESTALE || kept.error().system.code == ENOENT) continue;
        return tl::unexpected(kept.error());
      }
      setAsideTo = std::move(*kept);
      nameFree = true;
    }
    std::optional<Staged> staged;
    if (decision.kind == Decision::Kind::write || decision.kind == Decision::Kind::create) {
      auto made = stage(lock, file, decision.bytes, options);
      if (!made) return tl::unexpected(made.error());
      staged.emplace(std::move(*made));
    }
    switch (decision.kind) {
      case Decision::Kind::keep:
        if (!setAsideTo) return Changed{};
        return done(Changed{});
      case Decision::Kind::create:
        if (calls.rename(staged->temporary().c_str(), target.c_str(), RENAME_NOREPLACE) != 0) {
          return failed("rename", target);
        }
        staged->keep();
        return done(Changed{.written = true});
      case Decision::Kind::write: {
        auto put = putInPlace(*staged, decision.bytes, target, found, held.fd, nameFree, calls);
        if (!put) return tl::unexpected(put.error());
        if (*put == Step::again) continue;
        return done(Changed{.written = true});
      }
      case Decision::Kind::remove: {
        if (nameFree) return Changed{};
        if (!standsAsRead(target, found)) continue;
        // The name goes, not what a link there points to.
        if (platform::isSymbolicLink(file.string())) {
          auto removed = remove(lock, file, calls);
          if (!removed) return tl::unexpected(removed.error());
          if (!*removed) return Changed{};
          return done(Changed{.removed = true});
        }
        // Taken away in one step, then removed only when it is what was read.
        auto taken = takenAway(file, target, found, held.fd, calls);
        if (!taken) return tl::unexpected(taken.error());
        if (*taken == Step::again) continue;
        return done(Changed{.removed = true});
      }
    }
  }
  // Another program kept changing the file: nothing of its is written over.
  auto gaveUp = failed("rename", target, EAGAIN);
  gaveUp.value().sentence = L10n::display(
      "%@ kept changing %@ while Vesk saved it, so Vesk left the file as it is. Trying again will do.",
      {otherProgram(platform::processesWriting(target.string())), target.string()});
  return gaveUp;
}

}  // namespace

tl::expected<Changed, Failure> change(const fs::path& file, const Options& options, const Change& decide) {
  const FileCalls& calls = options.system();
  if (options.makeFolders && file.has_parent_path()) {
    if (auto made = makeFolders(file.parent_path(), *options.makeFolders, calls); !made) {
      return tl::unexpected(made.error());
    }
  }
  auto lock = options.lock == Options::LockPlace::folder
                  ? Lock::onFolder(file.has_parent_path() ? file.parent_path() : fs::path("."), options.lockWait)
                  : Lock::beside(file, options.lockWait);
  if (!lock) return tl::unexpected(lock.error());
  return change(*lock, file, options, decide);
}

tl::expected<Changed, Failure> change(const Lock& lock, const fs::path& file, const Options& options,
                                      const Change& decide) {
  return changing(lock, file, options, decide, true);
}

tl::expected<Changed, Failure> replace(const Lock& lock, const fs::path& file, std::string_view bytes,
                                       const Options& options) {
  Options replacing = options;
  replacing.largest = 0;  // what stands there is not read: it is rebuilt whole
  return changing(lock, file, replacing, [&](const Found&) { return Decision::write(std::string(bytes)); }, false);
}

namespace Journal {

namespace {

// Waits up to `deadline` for the descriptor's lock of `kind`; false when the
// wait ran out. Storage without locks counts as held.
bool held(int fd, int kind, std::chrono::steady_clock::time_point deadline) {
  while (::flock(fd, kind | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

constexpr std::string_view kMadeMark = ".new-";

// Makes the journal with its first bytes, whole, unless one is there already.
bool make(const std::filesystem::path& path, const std::string& header, const FileCalls& calls) {
  const std::string made = path.string() + std::string(kMadeMark) + newUUID();
  // Held open for writing until put in place: a sweep leaves it meanwhile.
  UniqueFd fd(calls.open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  if (!writeEvery(fd.get(), header, made, calls) || calls.flush(fd.get()) != 0) {
    fd.reset();
    (void)calls.unlink(made.c_str());
    return false;
  }
  // Put in place only where nothing stands: one made meanwhile is taken as it is.
  if (calls.rename(made.c_str(), path.c_str(), RENAME_NOREPLACE) == 0) return true;
  const bool there = errno == EEXIST;
  (void)calls.unlink(made.c_str());
  return there;
}

}  // namespace

namespace {

// Removes the journals that killed adds made and never put in place:
// "<journal>.new-<UUID>" that no process holds open for writing.
void sweepMade(const std::filesystem::path& path, const FileCalls& calls) {
  const std::string prefix = path.filename().string() + std::string(kMadeMark);
  const fs::path folder = folderOf(path);
  std::vector<fs::path> doomed;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (!name.starts_with(prefix) || name.size() != prefix.size() + 36) continue;
      if (name.substr(prefix.size()).find_first_not_of("0123456789ABCDEFabcdef-") != std::string_view::npos) continue;
      doomed.push_back(folder / std::string(name));
    }
    ::closedir(dir);
  }
  for (const fs::path& made : doomed) {
    UniqueFd fd(::open(made.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (writersOf(fd, calls) != Writers::some) (void)calls.unlink(made.c_str());
  }
}

}  // namespace

Read read(const std::filesystem::path& path, std::size_t largest, bool alone, std::chrono::milliseconds wait,
          const FileCalls& calls) {
  // Only the file's lock holder reads it alone: it sweeps what killed adds left.
  if (alone) sweepMade(path, calls);
  Read read;
  read.fd = UniqueFd(calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
  if (!read.fd) {
    struct stat there;
    read.foreign = errno == ELOOP && ::lstat(path.c_str(), &there) == 0 && S_ISLNK(there.st_mode);
    read.unreadable = errno != ENOENT && !read.foreign;
    return read;
  }
  struct stat status;
  if (::fstat(read.fd.get(), &status) != 0) {
    read.unreadable = true;
    return read;
  }
  if (!S_ISREG(status.st_mode)) {
    read.foreign = true;
    read.fd.reset();
    return read;
  }
  read.present = true;
  // Adders hold it only while they add their lines.
  if (alone && !held(read.fd.get(), LOCK_EX, std::chrono::steady_clock::now() + wait)) {
    read.unreadable = true;
    return read;
  }
  char buffer[65536];
  while (read.bytes.size() <= largest) {
    ssize_t count = ::pread(read.fd.get(), buffer, sizeof buffer, static_cast<off_t>(read.bytes.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      read.unreadable = true;
      return read;
    }
    if (count == 0) break;
    read.bytes.append(buffer, static_cast<std::size_t>(count));
  }
  read.cut = read.bytes.size() > largest;
  if (read.cut) read.bytes.resize(largest);
  return read;
}

bool add(const std::filesystem::path& path, std::string_view lines, const std::function<std::string()>& header,
         std::chrono::milliseconds wait, const FileCalls& calls) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(calls.open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
    if (!fd) {
      if (errno != ENOENT || !make(path, header(), calls)) return false;
      continue;
    }
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    // Shared with other adders; a reader taking it in holds it alone.
    if (!held(fd.get(), LOCK_SH, deadline)) return false;
    // Taken in and gone meanwhile: the lines go into the next one.
    struct stat now;
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) continue;
    // One write: lines of adders holding it at once never interleave.
    if (calls.write(fd.get(), lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return false;
    return calls.flush(fd.get()) == 0;
  }
  return false;
}

void setAsideForeign(const Lock&, const std::filesystem::path& path, const FileCalls& calls) {
  (void)movedAside(path, path, calls);
}

bool mark(const std::filesystem::path& path, const FileCalls& calls) {
  UniqueFd made(calls.open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  return made && calls.flush(made.get()) == 0;
}

}  // namespace Journal

}  // namespace GuardedFile
}  // namespace vesk
