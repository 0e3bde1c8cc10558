// Putting right what a stopped update command left behind: the one recovery
// of the update work, run first by every update command that changes
// anything (under the change lock and the update lock) and by the desktop
// app at its start. Every state a command can be stopped in is either a
// resting state with its own way out (an update waiting for repair, a ready
// one, a failed one, a repair under way) or a half-done one that is rolled
// back here; docs/formats/updates.md lists them. No git failure here is
// passed over: it ends the recovery, and the next one tries again. Blocks the
// calling thread while git runs; any thread.
#pragma once

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/copies/update_status.h"

namespace vesk::UpdateTools {

// Git's own lock files left in the source by a run that was stopped: removed
// once no git that Vesk started is at work any more (SourceGit::gitAtWork,
// which holds for exactly as long as such a git runs). Waits up to `wait`
// seconds for one, then fails with "Git is still at work in the source. Try
// again once it has finished.". Callers hold both locks, so no command of
// theirs runs git meanwhile.
tl::expected<void, ChangeFailure> clearStaleGitLocks(const SourceRepo& repo, double wait);

// The source back on the person's own branch after an update that is given
// up: whatever git was doing there aborted, the update's working files
// thrown away, "personal" checked out, "update" deleted, "release" back at
// refs/vesk/previous-release (where carrying saved it) and that ref gone,
// the repair marker removed. Touches the working files only when "personal"
// isn't checked out, so the person's own edits there stay. The first git
// failure is answered; running it again goes on from there.
tl::expected<void, ChangeFailure> putBackOnPersonal(const SourceRepo& repo);

// What a stopped update command left, put right; answers whether anything
// was. Replaying, building or checking with no command at work: rolled back,
// the status failed with stoppedMessage(). Waiting for repair: a repair
// commit left by a stopped `vesk update repaired` is undone (its edits kept),
// a marker of a finished repair removed. Ready with changes but the update
// copy gone: rolled back and failed, so a check gets it ready again. Waiting,
// failed or no update, with the source still on an update: rolled back.
// The caller holds both locks and has made sure no update is part-way
// through being made current.
tl::expected<bool, ChangeFailure> settleStoppedUpdate(const SourceRepo& repo, double gitWait = 10.0);

// "Getting <in-sentence name> ready was stopped part-way. It starts again
// with the next vesk update check, or with vesk update prepare."
std::string stoppedMessage(const UpdateStatus& status);

}  // namespace vesk::UpdateTools
