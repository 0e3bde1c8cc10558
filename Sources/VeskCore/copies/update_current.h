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
// so no command changes the source meanwhile; while the record exists the
// change commands refuse as during an update. Blocks the calling thread while
// git runs and bundles move; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include <tl/expected.hpp>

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
};

// Fails with "There's no update ready.", "The copy with your changes in it has
// gone. This update has to be got ready again.", "Can't find <id>." (a
// left-out change not on personal; all three before anything changes), "An
// update command is running. Try again once it has finished." or "A change
// command is running. Try again once it has finished." when a lock is held
// elsewhere, a git failure, the copy move's failure or a file failure. After
// a failure part-way the record stays, and running it again goes on from the
// step that failed.
tl::expected<void, ChangeFailure> commitToUpdate(const SourceRepo& repo, const CurrentSteps& steps = {});

}  // namespace vesk::UpdateTools
