// What the change commands share: the draft file of the change being made,
// the guards that refuse work while something else is under way, the plain
// app's facts asked of the running app, the note that the personal-copy files
// changed, and the lock that keeps two commands from changing the source
// repository at once. Runs in the vesk process; blocks the calling thread on git, on the
// socket (at most 5 s for the facts, 2 s for the note) and on the lock; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_draft.h"
#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/change_tools.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/source_repo.h"

namespace vesk::ChangeTools {

// The plain app's facts: the copy state when it names the plain app's path;
// else the running app is asked ("change.facts") to record them and the state
// is read again. Fails with "Vesk has to be open for this." when neither gives
// a state with the path.
tl::expected<CopyState, ChangeFailure> facts();

// Tells a running app that the personal-copy files changed ("change.refresh");
// an app that isn't there is not an error.
void tellTheApp();

// The draft of the change being made; nothing when the file is missing,
// unreadable or not a draft.
std::optional<ChangeDraft> loadDraft();
// Writes the draft durably (the your-vesk folder made first).
tl::expected<void, ChangeFailure> save(const ChangeDraft& draft);
// Removes the draft file; a failure is ignored.
void removeDraft();

// Fails with "There's no source yet. Start with vesk change start \"…\"."
// when the folder holds no ".git".
tl::expected<void, ChangeFailure> requireRepo(const SourceRepo& repo);

// Fails with updatingFailure() while an update is under way: the repository
// has the branch "update" of an update (UpdateTools::ourUpdateBranch; checked
// out or not), an update command holds the update lock, the
// stored update is replaying, building, checking or waiting for repair; or
// with UpdateTools::makingCurrentUnderway() while an update is part-way
// through being made current. A branch git can't tell counts as no update.
tl::expected<void, ChangeFailure> requireNoUpdateUnderway(const SourceRepo& repo);

// "An update is being got ready. Change this after it's been applied: " and
// the update's line; when its status can't be read, the sentence ends at
// "applied.". An update left replaying, building or checking with no update
// command at work was stopped: then UpdateTools::stoppedMessage.
ChangeFailure updatingFailure();

// requireRepo, requireNoUpdateUnderway, then no draft ("“<sentence>” is being
// made. Finish it first.") and no edits outside a change (looseEdits).
tl::expected<void, ChangeFailure> requireQuiet(const SourceRepo& repo);

// Edits in the source that no change holds, and the way on: "The source has
// edits that aren't part of any change. git -C <source> stash
// --include-untracked puts them aside; then try again."
ChangeFailure looseEdits(const SourceRepo& repo);

// Whether another process holds the update lock (your-vesk/updates/lock),
// probed without waiting; false when there is no lock file.
bool updateLockHeldElsewhere();

// An exclusive flock on your-vesk/change.lock, held for the object's life.
// Every command that changes the source repository holds it for its whole
// run, and always before the update lock: the change commands that change
// the repository, the draft or the ready copy, and every update command but
// the status. They wait here for one another. The lock ends with the object
// or the process.
class ChangeLock {
 public:
  // Waits for the lock. When `whileUpdating` is given and the holder is an
  // update command at work (it holds the update lock too), fails at once
  // with what it answers instead of waiting out the whole update. Fails with
  // the file system's error when the lock file can't be made or locked.
  static tl::expected<ChangeLock, ChangeFailure> take(const std::function<ChangeFailure()>& whileUpdating = {});
  // The lock when no one holds it; nothing when someone does (it never
  // waits). Fails with the file system's error.
  static tl::expected<std::optional<ChangeLock>, ChangeFailure> tryTake();
  static std::filesystem::path file();

  // your-vesk/change-run: there while a holder of the lock works, removed
  // when it ends; found by the next holder, it says a run of ours was
  // stopped, and its time when that run began (nanoseconds since 1970, from
  // the file's modification time). The first holder that finds it writes
  // into it when that was, so that every later holder knows what came after
  // the stopped run. A marker left by a stopped run is kept, with those
  // times, until its traces have been put right.
  static std::filesystem::path runFile();
  // A run of ours that held the lock and was stopped: when it began, and
  // when a holder of the lock first found it stopped.
  struct StoppedRun {
    std::int64_t began = 0;
    std::int64_t found = 0;
  };
  // When a run of ours that held the lock was stopped; nothing when the
  // last holder ended.
  std::optional<StoppedRun> stoppedRun() const { return stoppedRun_; }
  // The stopped run's git locks are dealt with: the marker now stands for
  // this run (its time now, no finding written), so that if this one is
  // stopped too, what it leaves is cleared next time; and it goes with the
  // lock.
  void stoppedRunSettled();

  ChangeLock(ChangeLock&& other) noexcept
      : fd_(other.fd_), stoppedRun_(other.stoppedRun_), settled_(other.settled_) {
    other.fd_ = -1;
  }
  ChangeLock& operator=(ChangeLock&&) = delete;
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;
  ~ChangeLock();

 private:
  explicit ChangeLock(int fd);
  int fd_ = -1;
  std::optional<StoppedRun> stoppedRun_;
  bool settled_ = false;
};

}  // namespace vesk::ChangeTools
