// Getting a checked release ready to install: the release is unpacked and
// checked, the update status recorded, the release's source committed into
// the person's source repository and their changes handed on to be carried
// onto it. And the recovery of an update a command left half-way, which the
// desktop app calls. Runs on the calling thread, under the update lock;
// blocks while tar and git run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "VeskCore/copies/update_steps.h"

namespace vesk::UpdateTools {

// Gets the release at `release` (an app or a zip) ready and answers the
// status's line and a line feed. Fails, changing nothing, when the facts
// can't be had ("Vesk has to be open for this." without the app's path),
// the app can't be updated where it lies, or the release fails its checks
// (with `version`, a feed's: its app must have that version), or while a
// repair is under way ("“<sentence>” is being repaired to fit <Vesk x>.
// Finish it with vesk update repaired, or give it up with vesk update
// leave-out <id>, then try again."). An earlier update is given up (the
// source put back on "personal") only after the new status is saved.
// Once the status is saved as replaying, any later failure marks it failed
// with a message naming the cause and puts the working files back; the
// failure is answered too.
Answer<std::string> prepare(const std::filesystem::path& release, const std::optional<std::string>& notes,
                            const SourceRepo& repo, const ChangeTools::Context& context, const UpdateSteps& steps,
                            const std::optional<std::string>& version = std::nullopt);

// Commits the source in `archive` (a .tar.gz) on top of release as
// "Vesk <version>" and points refs/vesk/next-release at it; answers the
// commit. The working files, index and branches are not touched. Fails with
// "That copy of Vesk doesn't carry its source.", "Couldn't unpack the new
// source." (tar failed, or a link in it leads outside the source), "Couldn't
// read the new source." or a git failure. Scratch folders are removed in
// every case.
Answer<std::string> commitRelease(const std::filesystem::path& archive, const std::string& version,
                                  const SourceRepo& repo);

// The app's start: when no update command holds the update lock or the
// change lock and no update is part-way through being made current, puts
// right what a stopped command left (settleStoppedUpdate: a half-done update
// rolled back and marked failed with a sentence saying how it starts again)
// and lets go of the lock; answers whether anything was put right. False
// also when a git run of that fails: nothing is said to be recovered that
// wasn't, and the next start, or the next update command, tries again.
bool recoverIfInterrupted(const SourceRepo& repo, const UpdateSteps& steps, double gitWait = 10.0);

}  // namespace vesk::UpdateTools
