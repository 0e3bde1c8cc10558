// Repairing a change that no longer fits a new release: the prompt that hands
// it to an agent, putting the old change into the working files, committing
// the mended change with its repair trailers, and throwing an unfinished
// repair away. One repair at a time, recorded by the marker file
// your-vesk/updates/repairing (the change's id and a line feed). Runs inside
// one update command under the update lock, except the prompt (any caller).
// Blocks the calling thread while git, the build and the check run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/copies/carry_changes.h"

namespace vesk::UpdateTools {

// <support>/your-vesk/updates/repairing.
std::filesystem::path repairMarker();

// The text an agent gets to mend the change. Text that came from elsewhere
// (the change's sentence, the reason, the release notes) stands in fenced
// blocks at the end, each said to be quoted data and where it came from,
// with control characters removed; the id in the commands likewise.
std::string repairPrompt(const UpdateStatus::Named& change, const UpdateStatus& status);

// `vesk update repair <id>`: keeps edits already in the files and starts
// from the tip, writes the marker, puts the change as it was into the
// working files (conflicts marked) and answers the text with the old message
// and diff (after the kept commit's sentence, when one was made). A marker
// naming this change with clean files (a repair stopped before it reached
// them) starts it again. Fails with "There's no update waiting for this.",
// "<id> isn't waiting for repair.", the "being repaired already" text,
// "Can't find <id>." or a git or file failure.
tl::expected<std::string, ChangeFailure> beginRepair(const std::string& id, const SourceRepo& repo);

// `vesk update repaired`: refuses while conflict markers remain in a changed
// or new file (on any line, the first included), builds, commits the mended
// change with its trailers (and the personal commit it mends),
// runs its check, moves it to repaired and carries on. A failing check, or a
// check that can't be run, undoes the commit and keeps the edits and marker,
// so a later run never commits the change twice.
tl::expected<std::string, ChangeFailure> finishRepair(const SourceRepo& repo, const ChangeTools::Context& context,
                                                      const BuildSteps& steps);
tl::expected<std::string, ChangeFailure> finishRepair(const SourceRepo& repo, const ChangeTools::Context& context);

// The paths, sorted, whose added and removed lines differ between the old
// change (its commit) and the staged repair.
tl::expected<std::vector<std::string>, ChangeFailure> filesRepairChanged(const std::string& oldCommit,
                                                                         const SourceRepo& repo);

// The old message without earlier "Vesk-Repair" lines, trimmed, then
// "\nVesk-Repaired: <version>\n" and one "Vesk-Repair-Touched: <path>\n" per path.
std::string repairMessage(const std::string& old, const std::string& version,
                          const std::vector<std::string>& touched);

// refs/vesk/repaired/<id>: a finished repair, kept until the update is made
// current; the replay takes it in place of the change's personal commit
// when its message names that very commit ("Vesk-Repair-Of: <commit>",
// the last line `vesk update repaired` writes after repairMessage's).
std::string repairedRef(const std::string& id);
inline constexpr const char* kRepairOf = "Vesk-Repair-Of: ";

// Puts an unfinished repair aside: the files kept (KeptWork::keep) when they
// aren't clean, then back at the tip of "update", untracked files removed,
// the marker gone.
tl::expected<void, ChangeFailure> clearRepair(const SourceRepo& repo);

// A repair under way on an update waiting for it: the id the marker names
// (listed under needsRepair) and the refusal of anything that would throw
// it away: "“<sentence>” is being repaired to fit <Vesk x>. Finish it with
// vesk update repaired, or give it up with vesk update leave-out <id>, then
// try again."; nothing when there is none.
std::optional<std::pair<std::string, ChangeFailure>> repairUnderway(const SourceRepo& repo);

// Whether the text holds a line that begins "<<<<<<< " or ">>>>>>> ".
bool hasConflictMarkers(std::string_view text);

}  // namespace vesk::UpdateTools
