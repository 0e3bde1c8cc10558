// The `vesk update` commands, run inside the command-line process: where an
// update stands, asking the release feed, getting a release ready from a
// file, and repairing, retiring or leaving out a change that no longer fits.
// Every command but the status holds the change lock for its run (waiting
// for a change command at work) and then the update lock until the process
// ends, so only one of them works at a time on a machine and never beside a
// change command. Runs on the calling thread; blocks while outside programs
// run and while a change command holds the change lock.
#pragma once

#include <optional>
#include <string>

#include "VeskCore/copies/update_steps.h"
#include "VeskCore/copies/update_tools.h"
#include "VeskCore/plugins/plugin_tools.h"

namespace vesk::UpdateTools {

// Runs one command: its text as output with exit code 0, or its failure's
// text and a line feed as errors with exit code 1. Fails with "An update is
// being got ready already." when another process holds the update lock.
// `steps` carries what the update work trusts (UpdateSteps::standard).
PluginTools::Outcome run(const Action& action, const ChangeTools::Context& context,
                         const UpdateSteps& steps = UpdateSteps::standard());

// What the status command prints: the status's line, then one line per
// change that needs repair, was left out or was retired.
std::string statusLines(const UpdateStatus& status);

}  // namespace vesk::UpdateTools
