#include "VeskCore/copies/change_context.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "VeskCore/copies/desktop_app.h"
#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/update_current.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_recovery.h"
#include "VeskCore/copies/update_status.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/shell_quote.h"

namespace vesk::ChangeTools {
namespace {

constexpr const char* kNoApp = "Vesk has to be open for this.";

std::optional<CopyState> stateWithPath() {
  auto state = CopyState::load(YourVesk::stateFile());
  if (state && state->plainPath) return state;
  return std::nullopt;
}

tl::expected<void, ChangeFailure> updateUnderway() { return tl::unexpected(updatingFailure()); }

// The phases in which an update command is working on the source repository.
bool isWorking(UpdateStatus::Phase phase) {
  using Phase = UpdateStatus::Phase;
  return phase == Phase::replaying || phase == Phase::building || phase == Phase::checking ||
         phase == Phase::needsRepair;
}

}  // namespace

ChangeFailure updatingFailure() {
  if (auto status = UpdateStatus::load(UpdateStatus::file())) {
    // Only a command at work holds the lock in these phases: without it, it was stopped.
    using Phase = UpdateStatus::Phase;
    if ((status->phase == Phase::replaying || status->phase == Phase::building || status->phase == Phase::checking) &&
        !updateLockHeldElsewhere()) {
      return ChangeFailure(UpdateTools::stoppedMessage(*status));
    }
    return ChangeFailure("An update is being got ready. Change this after it's been applied: " + status->line());
  }
  return ChangeFailure("An update is being got ready. Change this after it's been applied.");
}

tl::expected<CopyState, ChangeFailure> facts() {
  if (auto known = stateWithPath()) return *known;
  if (DesktopApp::askForFacts(DesktopApp::factsLimit)) {
    if (auto recorded = stateWithPath()) return *recorded;
  }
  return tl::unexpected(ChangeFailure(kNoApp));
}

void tellTheApp() { (void)DesktopApp::tellRefresh(DesktopApp::refreshLimit); }

std::optional<ChangeDraft> loadDraft() { return ChangeDraft::load(YourVesk::draftFile()); }

tl::expected<void, ChangeFailure> save(const ChangeDraft& draft) {
  const auto file = YourVesk::draftFile();
  if (auto made = makeParentFolder(file); !made) return tl::unexpected(ChangeFailure(made.error().description()));
  if (auto written = draft.save(file); !written) return tl::unexpected(ChangeFailure(written.error().description()));
  return {};
}

void removeDraft() { (void)removeRecord(YourVesk::draftFile()); }

tl::expected<void, ChangeFailure> requireRepo(const SourceRepo& repo) {
  if (repo.exists()) return {};
  return tl::unexpected(ChangeFailure("There's no source yet. Start with vesk change start \"…\"."));
}

tl::expected<void, ChangeFailure> requireNoUpdateUnderway(const SourceRepo& repo) {
  // A switch to the update stopped part-way: the repository is between the two.
  if (auto switching = UpdateTools::makingCurrentUnderway()) return tl::unexpected(*switching);
  // The update's branch, checked out or not: "personal" checked out by hand
  // beside it is no end of the update. A branch of that name of the
  // person's is no update.
  if (UpdateTools::ourUpdateBranch(repo)) return updateUnderway();
  // The branch moves only part-way through an update; the lock and the
  // stored phase say so for the whole of it.
  if (updateLockHeldElsewhere()) return updateUnderway();
  if (auto status = UpdateStatus::load(UpdateStatus::file()); status && isWorking(status->phase)) {
    return updateUnderway();
  }
  return {};
}

tl::expected<void, ChangeFailure> requireQuiet(const SourceRepo& repo) {
  if (auto present = requireRepo(repo); !present) return present;
  if (auto quiet = requireNoUpdateUnderway(repo); !quiet) return quiet;
  // A change stopped between moving the branch and its files is finished first.
  if (auto finished = repo.finishMove(); !finished) return finished;
  if (auto draft = loadDraft()) {
    return tl::unexpected(ChangeFailure("“" + draft->sentence + "” is being made. Finish it first."));
  }
  if (!repo.isClean()) return tl::unexpected(looseEdits(repo));
  return {};
}

ChangeFailure looseEdits(const SourceRepo& repo) {
  return ChangeFailure("The source has edits that aren't part of any change. git -C " +
                       ShellQuote::quote(repo.folder().string()) +
                       " stash --include-untracked puts them aside; then try again.");
}

bool updateLockHeldElsewhere() {
  const auto file = UpdateTools::lockFile();
  // Opened without creating it: no lock file, no update command.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // A shared probe fails only against an exclusive holder, and is let go at once.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::filesystem::path ChangeLock::file() { return YourVesk::root() / "change.lock"; }

namespace {

// The lock file, opened (made when missing).
tl::expected<int, ChangeFailure> openLockFile() {
  const auto at = ChangeLock::file();
  if (auto made = makeParentFolder(at); !made) return tl::unexpected(ChangeFailure(made.error().description()));
  int fd = ::open(at.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(ChangeFailure(lastSystemError("open", at.string()).description()));
  return fd;
}

// An exclusive flock: true when had, false when another holds it (only
// without waiting); a failure otherwise, the descriptor closed.
tl::expected<bool, ChangeFailure> lockExclusively(int fd, bool wait) {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return false;
    auto failure = ChangeFailure(lastSystemError("flock", ChangeLock::file().string()).description());
    ::close(fd);
    return tl::unexpected(failure);
  }
  return true;
}

}  // namespace

tl::expected<ChangeLock, ChangeFailure> ChangeLock::take(const std::function<ChangeFailure()>& whileUpdating) {
  auto fd = openLockFile();
  if (!fd) return tl::unexpected(fd.error());
  auto had = lockExclusively(*fd, false);
  if (!had) return tl::unexpected(had.error());
  if (!*had) {
    if (whileUpdating && updateLockHeldElsewhere()) {
      ::close(*fd);
      return tl::unexpected(whileUpdating());
    }
    had = lockExclusively(*fd, true);
    if (!had) return tl::unexpected(had.error());
  }
  return ChangeLock(*fd);
}

tl::expected<std::optional<ChangeLock>, ChangeFailure> ChangeLock::tryTake() {
  auto fd = openLockFile();
  if (!fd) return tl::unexpected(fd.error());
  auto had = lockExclusively(*fd, false);
  if (!had) return tl::unexpected(had.error());
  if (!*had) {
    ::close(*fd);
    return std::optional<ChangeLock>();
  }
  return std::optional<ChangeLock>(ChangeLock(*fd));
}

std::filesystem::path ChangeLock::runFile() { return YourVesk::root() / "change-run"; }

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// When the marker was first found, as its first holder after the stop wrote
// it; written now, the marker's time kept, when no one has yet.
std::int64_t firstFound(const std::filesystem::path& marker, const struct timespec& began) {
  int fd = ::open(marker.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nanoseconds(began);
  char text[32] = {};
  ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  char* end = nullptr;
  const long long recorded = got > 0 ? std::strtoll(text, &end, 10) : 0;
  if (got > 0 && end != text && recorded >= nanoseconds(began)) {
    ::close(fd);
    return recorded;
  }
  // Now as the file system stamps files (its clock is coarser than the
  // system's): a lock made from here on is never stamped before it.
  const struct timespec times[2] = {began, began};
  struct stat info {};
  struct timespec now {};
  if (::futimens(fd, times) == 0 && ::fstat(fd, &info) == 0) {
    now = info.st_ctim;
  } else {
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  }
  const std::string written = std::to_string(nanoseconds(now));
  if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, written.data(), written.size(), 0) == static_cast<ssize_t>(written.size())) {
    (void)::fsync(fd);
  }
  // The marker's own time stays when that run began.
  (void)::futimens(fd, times);
  ::close(fd);
  return nanoseconds(now);
}

}  // namespace

ChangeLock::ChangeLock(int fd) : fd_(fd) {
  const auto marker = runFile();
  struct stat info {};
  if (::lstat(marker.c_str(), &info) == 0) {
    // Left by a holder that never ended: a run of ours was stopped.
    stoppedRun_ = StoppedRun{nanoseconds(info.st_mtim), firstFound(marker, info.st_mtim)};
    return;
  }
  int made = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (made >= 0) ::close(made);
}

void ChangeLock::stoppedRunSettled() {
  settled_ = true;
  if (!stoppedRun_) return;
  int fd = ::open(runFile().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  (void)::ftruncate(fd, 0);
  (void)::futimens(fd, nullptr);
  ::close(fd);
}

ChangeLock::~ChangeLock() {
  if (fd_ < 0) return;
  if (!stoppedRun_ || settled_) (void)::unlink(runFile().c_str());
  ::close(fd_);
}

}  // namespace vesk::ChangeTools
