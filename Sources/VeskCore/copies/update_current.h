// Making a ready update the app in use, for the desktop app when the person
// installs it: "personal" becomes the replayed "update" and "release" the new
// release, changes left out are kept as off changes, the update copy (when
// there is one) becomes the current personal copy, the copy state gets its
// news, and the ready update is cleared so it can't be made current twice.
// Holds the update lock while it works. Blocks the calling thread while git
// runs and bundles move; any thread.
#pragma once

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/source_repo.h"

namespace vesk::UpdateTools {

// Fails with "There's no update ready.", "The copy with your changes in it has
// gone. This update has to be got ready again." (both before anything
// changes), "An update command is running. Try again once it has finished."
// when the lock is held elsewhere, "Can't find <id>.", a git failure, the
// copy move's failure or a file failure. A failure part-way leaves the steps
// already done in place and the update still ready.
tl::expected<void, ChangeFailure> commitToUpdate(const SourceRepo& repo);

}  // namespace vesk::UpdateTools
