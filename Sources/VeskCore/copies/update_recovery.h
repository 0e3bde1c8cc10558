// Putting right what a stopped update command left behind: the one recovery
// of the update work, run first by every update command that changes
// anything (under the change lock and the update lock) and by the desktop
// app at its start. Every state a command can be stopped in is either a
// resting state with its own way out (an update waiting for repair, a ready
// one, a failed one, a repair under way) or a half-done one that is rolled
// back here; docs/formats/updates.md lists them. The state is read from the
// source repository as well as from the record: a missing or damaged
// status.json is set aside and rebuilt, and before anything is thrown away
// the source's files and branches are kept (KeptWork). No git failure here
// is passed over: it ends the recovery, and the next one tries again.
// Blocks the calling thread while git runs; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/copies/update_status.h"

namespace vesk::UpdateTools {

// Waits for a git that Vesk started and that is still at work
// (SourceGit::gitAtWork); then git's own lock files left in the source by a
// run of ours that was stopped (`stopped`, ChangeLock::stoppedRun) are
// removed: only those made after that run began and before a command first
// found it stopped, and only while no process has the lock open and no git
// works in the source (a person's `git commit` waiting for its editor
// holds index.lock with no descriptor open, but works there). A lock of
// that window that such a git may hold fails with "Git is at work in the
// source and holds <lock>. Try again once it has finished.". Nothing is
// removed when no run of ours was stopped, so a person's git at work keeps
// its locks. Waits up to `wait` seconds for Vesk's git, then fails with
// "Git is still at work in the source. Try again once it has finished.".
// Callers hold the change lock, so no command of theirs runs git meanwhile.
tl::expected<void, ChangeFailure> clearStaleGitLocks(const SourceRepo& repo,
                                                     std::optional<ChangeTools::ChangeLock::StoppedRun> stopped,
                                                     double wait);

// The source back on the person's own branch after an update that is given
// up: first whatever would be lost is kept (KeptWork::keep), then whatever
// git was doing there aborted, "personal" checked out, "update" deleted,
// "release" back at refs/vesk/previous-release (where carrying saved it) and
// that ref gone in one transaction, the repair marker removed. A branch
// "update" of the person's (not ourUpdateBranch) is left as it is. Touches the
// working files only when "personal" isn't checked out. Answers the kept
// ref, if anything was kept. The first git failure is answered; running it
// again goes on from there.
tl::expected<std::optional<std::string>, ChangeFailure> putBackOnPersonal(const SourceRepo& repo);

// Whether the source has a branch "update" that is an update's of Vesk's:
// a record of ours stands beside it (the update's status, a record of an
// install, a repair marker), or it grows from the release an update
// committed (refs/vesk/next-release). A branch of that name with neither is
// the person's: no command moves, deletes or keeps it, and none takes it for
// an update under way. A branch git can't tell counts as none.
bool ourUpdateBranch(const SourceRepo& repo);

// When the source has a branch "update" of the person's: "The source has a
// branch named update that is yours, so Vesk leaves it as it is. Vesk gets
// its updates ready on a branch of that name: to get one ready, give yours
// another name first with git -C <source> branch -m update my-update (or a
// name of your own).", the source shell-quoted. Nothing otherwise.
std::optional<std::string> personsUpdateBranch(const SourceRepo& repo);

// That sentence and a line end, for a command to add to what it says while
// the branch is there; empty when there is none or `said` names it already.
std::string personsUpdateBranchReminder(const SourceRepo& repo, std::string_view said);

// What settling did.
struct Settled {
  bool changed = false;              // anything was put right
  std::optional<std::string> kept;   // the ref work was kept in first
};

// What a stopped update command left, put right. A status.json that is
// there but doesn't decode is set aside ("status.json.damaged"). With no
// status: the source on "update" with a repair marker is a repair under way,
// and its status is rebuilt from the repository; any other trace of an
// update is rolled back. Replaying, building or checking with no command at
// work: rolled back, the status failed with stoppedMessage(). Waiting for
// repair: the source checked out elsewhere by hand goes back on "update"
// (what only its files or a detached HEAD hold kept first), a repair commit
// left by a stopped `vesk update repaired` is undone (its edits kept), a
// marker of a finished repair removed. Ready, but the
// source switched already with no record of making it current: the record
// is written again (recordLostSwitch) for the app to finish. Ready with
// changes but the update copy gone: rolled back and failed, so a prepare
// gets it ready again. Waiting with its app and its download gone: failed
// with goneMessage(). Waiting, failed or no update, with the source still
// on an update: rolled back. Work is kept before anything is thrown away. The
// caller holds both locks and has made sure no update is part-way through
// being made current. A status file that can't be read (other than missing
// or too large) fails with the system's error, and nothing is set aside.
tl::expected<Settled, ChangeFailure> settleStoppedUpdate(const SourceRepo& repo);

// The release a waiting update is got ready from: its app
// (updates/waiting/Vesk.app) or, when that has gone, the download kept for
// its version (updates/<version>/Vesk.zip); nothing when both have gone.
std::optional<std::filesystem::path> waitingRelease(const UpdateStatus& status);

// What a waiting update whose release has gone is set aside with: "<Name>
// had gone from the update folder, so it was set aside. vesk update check
// gets it again from the feed; or name the new Vesk: vesk update prepare
// <Vesk.app|Vesk.zip>."
std::string goneMessage(const UpdateStatus& status);

// "Getting <in-sentence name> ready was stopped part-way. It starts again
// with vesk update prepare."
std::string stoppedMessage(const UpdateStatus& status);

// Why an update has to wait, as the next step to take; nothing when it
// needn't: a change being made (a draft that loads), or edits in the source
// that aren't part of any change.
enum class WaitCause { changeBeingMade, looseEdits };
std::optional<WaitCause> waitCause(const SourceRepo& repo);

// The waiting sentence for the cause: "<Name> will start when the change
// being made is finished. Finish it with vesk change ready, or give it up
// with vesk change drop; then vesk update prepare gets it ready." or
// "<Name> will start once the source has no edits that aren't part of any
// change. git -C <source> stash --include-untracked puts them aside; then
// vesk update prepare gets it ready."
std::string waitingMessage(const UpdateStatus& status, WaitCause cause, const SourceRepo& repo);

}  // namespace vesk::UpdateTools
