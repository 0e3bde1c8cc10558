// The `vesk change` commands: an agent starts a change from the person's one
// sentence, edits the source repository, builds, checks and readies it; the
// same commands list, show, reopen, turn off and on, drop, share and import
// changes. Runs in the vesk process on the calling thread, blocking on git,
// the source tree's scripts, the change lock and short requests to the app.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_draft.h"
#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/change_tools.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/plugins/plugin_tools.h"

namespace vesk::ChangeTools {

// Runs the action: its text on standard output with code 0, or its failure
// and a line feed on standard error with code 1. Never fails itself.
PluginTools::Outcome run(const Action& action, const Context& context);

// The dispatch: the text the action prints, or the failure it ends with.
// Commands that change the repository, the draft or the ready copy (start,
// off, on, revise, ready, drop, import) hold the change lock throughout.
tl::expected<std::string, ChangeFailure> perform(const Action& action, const Context& context);

// The instructions `start` prints for the draft.
std::string startText(const ChangeDraft& draft, const SourceRepo& repo);

}  // namespace vesk::ChangeTools
