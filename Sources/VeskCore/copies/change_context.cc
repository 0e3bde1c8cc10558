#include "VeskCore/copies/change_context.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VeskCore/copies/desktop_app.h"
#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/update_current.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_status.h"
#include "VeskCore/copies/your_vesk.h"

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

void removeDraft() {
  std::error_code ignored;
  std::filesystem::remove(YourVesk::draftFile(), ignored);
}

tl::expected<void, ChangeFailure> requireRepo(const SourceRepo& repo) {
  if (repo.exists()) return {};
  return tl::unexpected(ChangeFailure("There's no source yet. Start with vesk change start \"…\"."));
}

tl::expected<void, ChangeFailure> requireNoUpdateUnderway(const SourceRepo& repo) {
  // A switch to the update stopped part-way: the repository is between the two.
  if (auto switching = UpdateTools::makingCurrentUnderway()) return tl::unexpected(*switching);
  if (repo.exists()) {
    auto branch = repo.git({"symbolic-ref", "--short", "HEAD"}, true);
    if (branch && SourceGit::trimmed(branch->output) == "update") return updateUnderway();
  }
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
  if (!repo.isClean()) return tl::unexpected(ChangeFailure("The source has edits that aren't part of any change."));
  return {};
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

ChangeLock::ChangeLock(int fd) : fd_(fd) {
  const auto marker = runFile();
  struct stat info {};
  if (::lstat(marker.c_str(), &info) == 0) {
    // Left by a holder that never ended: a run of ours was stopped.
    stoppedRun_ = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return;
  }
  int made = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (made >= 0) ::close(made);
}

ChangeLock::~ChangeLock() {
  if (fd_ < 0) return;
  if (!stoppedRun_ || settled_) (void)::unlink(runFile().c_str());
  ::close(fd_);
}

}  // namespace vesk::ChangeTools
