// Making a ready update the app in use, for the desktop app when the person
// installs it: "personal" becomes the replayed "update" and "release" the new
// release, changes left out are kept as off changes, the update copy (when
// there is one) becomes the current personal copy, the copy state gets its
// news, and the ready update is cleared so it can't be made current twice.
//
// It can be stopped anywhere (the app killed, the machine off) and run again:
// what it decided and the step it is taking are recorded first in
// updates/making-current.json, and each step, run again from its start,
// finishes the job. Holds the update lock and the change lock while it works,
// so no command changes the source meanwhile; while the record exists every
// change and update command but the status refuses (makingCurrentUnderway),
// and the app calls this again to finish. A record that can't be read is set
// aside and how far the switch got is read from the source, the copies and
// the status. Git locks left in the source by a stopped run are cleared once
// no git that Vesk started is at work any more (clearStaleGitLocks). Once the
// source is switched, an update copy that has gone meanwhile no longer stops
// the switch: it ends with the plain app, and the news says why. Blocks the calling thread while git runs
// and bundles move; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/source_repo.h"

namespace vesk::UpdateTools {

// your-vesk/updates/making-current.json: the record of a switch part-way.
std::filesystem::path makingCurrentFile();

// The steps in the order they are taken.
inline constexpr std::string_view kCurrentSteps[] = {"refs",           "branches",      "tidy",  "promote",
                                                     "clear-previous", "keep-previous", "state", "finish",
                                                     "forget"};

struct CurrentSteps {
  // Called with each step's name once the record names it and before it is
  // taken; tests end the process there.
  std::function<void(std::string_view step)> before;
  // Seconds to wait for a git a stopped run left at work in the source.
  double gitWait = 10.0;
};

// What every other command answers while the record exists, nothing when it
// doesn't: "An update is part-way through being installed. Open Vesk to
// finish installing it, then try again.", or for a record that can't be read
// "An update was part-way through being installed, and its record can't be
// read: <why>. Open Vesk to finish installing it, then try again.". A record
// the source and the status have moved past (put back from an older backup:
// "update" at another commit, or gone while "personal" isn't at or past the
// update, or the update no longer the ready one) is nothing underway.
std::optional<ChangeFailure> makingCurrentUnderway(const SourceRepo& repo = SourceRepo::personal());

// Sets such an outdated record aside ("making-current.json.old", never
// written over) and answers the sentence saying so; nothing when the
// record isn't outdated. The caller holds the change lock. Fails with the
// file system's error.
tl::expected<std::optional<std::string>, ChangeFailure> setAsideOutdatedRecord(const SourceRepo& repo);

// An update made current part-way whose record is gone (the status still
// ready, "personal" already the update, or the update's refs gone after
// it): the record is written again from what the source and the copies
// tell, so that every command refuses and the app finishes it. Answers
// whether it did. The caller holds both locks.
tl::expected<bool, ChangeFailure> recordLostSwitch(const SourceRepo& repo);

// Goes on with a recorded switch from where the source says it stands
// (nothing for no record or an outdated one), for a caller that holds the
// update lock and `changes` (the app's recovery at its start).
tl::expected<void, ChangeFailure> finishSwitch(const SourceRepo& repo, ChangeTools::ChangeLock& changes,
                                               const CurrentSteps& steps = {});

// Fails with "There's no update ready.", "The copy with your changes in it has
// gone. This update has to be got ready again.", "Can't find <id>." (a
// left-out change not on personal; all three before anything changes), "An
// update command is running. Try again once it has finished." or "A change
// command is running. Try again once it has finished." when a lock is held
// elsewhere, "Git is still at work in the source. Try again once it has
// finished.", "Can't use the update lock: <why>.", a git failure, the copy move's failure or a file failure. After
// a failure part-way the record stays, and running it again goes on from the
// step that failed. A record the branches have moved past goes on with the
// later steps; an outdated one is set aside and its sentence answered as
// the failure, nothing switched. A switch whose record was lost after the
// branches moved is recorded again from the source (recordLostSwitch) and
// finished.
tl::expected<void, ChangeFailure> commitToUpdate(const SourceRepo& repo, const CurrentSteps& steps = {});

}  // namespace vesk::UpdateTools
