// Small lookups the update steps share: the stored update status when it is
// in the phase a step expects, and the commit of a personal change. Blocks
// the calling thread while git runs; any thread.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/copies/update_status.h"

namespace vesk::UpdateTools {

// The status in UpdateStatus::file() when it loads and is in `phase`; else
// fails with "There's no update waiting for this.".
tl::expected<UpdateStatus, ChangeFailure> requireUpdate(UpdateStatus::Phase phase);

// The newest commit on "personal" with the line "Vesk-Change: <id>" (the id
// matched as it is, whole).
// Fails with "Can't find <id>." when none does, or with the repository's
// failure when git fails.
tl::expected<std::string, ChangeFailure> oldCommit(const std::string& change, const SourceRepo& repo);

}  // namespace vesk::UpdateTools
