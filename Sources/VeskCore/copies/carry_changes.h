// Carrying the person's changes onto a new release: the changes that are on
// are replayed one cherry-pick at a time onto the branch "update" (carried,
// retired or waiting for repair), the result is built and checked, a change
// that breaks the build or fails its check is taken out for repair, and the
// update copy is built. Runs inside one update command under the update lock;
// blocks the calling thread while git, builds and checks run. Any thread.
//
// Repository shape while an update is got ready: "update" is checked out,
// made at refs/vesk/next-release with one commit per carried or repaired
// change on top; "release" and "personal" stay where they were (release
// moves to the new release only while the copy is built).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/change_tools.h"
#include "VeskCore/copies/ready_copy.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/copies/tool.h"
#include "VeskCore/copies/update_status.h"

namespace vesk::UpdateTools {

// How the source is built, checked and made into a copy. Handed in by the
// caller so that builds can be counted and faked in tests; the entries
// without steps use standardSteps().
struct BuildSteps {
  // The quick build; the caller reads the exit code and output.
  std::function<Tool::Result(const SourceRepo&)> fastBuild;
  // The short message made from a failed build's output.
  std::function<std::string(const std::string&)> trimmedBuildOutput;
  // Runs the check scripts in one test copy; answers those that failed, in order.
  std::function<tl::expected<std::vector<std::filesystem::path>, ChangeFailure>(
      const std::vector<std::filesystem::path>&, const SourceRepo&, bool echo)>
      runChecks;
  // One change's check: nothing when it has none, else whether it passed.
  std::function<tl::expected<std::optional<bool>, ChangeFailure>(const std::string& id, const SourceRepo&,
                                                                 bool echo)>
      runCheck;
  // Builds the personal copy and puts it with the note in the ready place.
  std::function<tl::expected<void, ChangeFailure>(const SourceRepo&, const ReadyCopy&, bool echo)> makeCopy;
  // Tells a running app that the personal-copy files changed; never fails.
  std::function<void()> tellTheApp;
};

// The change tools' quick build, failed-build message, checks, personal copy
// and app notification.
BuildSteps standardSteps();

// Replays every change that is on onto `onto` (the new release's commit) on a
// fresh branch "update", sorting each into carried, retired or needsRepair
// ("it conflicts with the new version"); a change whose repair for this
// version and this very personal commit was finished
// (refs/vesk/repaired/<id>) is replayed as repaired; repaired is kept
// otherwise; a finished repair no change took is moved to a kept ref
// (KeptWork::name), so it is named and never thrown away; the status is saved. A failed checked git run is answered with the lists so far in
// `status` and nothing saved.
tl::expected<void, ChangeFailure> replay(const std::string& onto, UpdateStatus& status, const SourceRepo& repo);

// Builds and checks the replayed changes, setting aside the ones that break,
// until the update copy is built (phase ready) or changes wait for repair
// (phase needsRepair). The build runs also while changes wait, so that one
// that breaks it waits with them instead of failing every repair's build. Answers the status line and a line feed. Carrying
// again happens only after a change was set aside, so it ends; a failing
// check whose change can't be set aside fails.
tl::expected<std::string, ChangeFailure> carry(UpdateStatus status, const SourceRepo& repo,
                                               const ChangeTools::Context& context, const BuildSteps& steps);
tl::expected<std::string, ChangeFailure> carry(UpdateStatus status, const SourceRepo& repo,
                                               const ChangeTools::Context& context);

// carry(), and on failure: the status marked failed (its message kept, else
// "<version part> couldn't be got ready: <error>"), the working files put
// back on "personal", the app told, and the same error answered.
tl::expected<std::string, ChangeFailure> carryOn(const UpdateStatus& status, const SourceRepo& repo,
                                                 const ChangeTools::Context& context, const BuildSteps& steps);
tl::expected<std::string, ChangeFailure> carryOn(const UpdateStatus& status, const SourceRepo& repo,
                                                 const ChangeTools::Context& context);

// Takes the change's commit out of "update" and lists it under needsRepair
// with `why`; when later commits can't be replayed without it, they leave too
// ("it builds on “<sentence>”"). Answers whether anything was taken out:
// false (nothing changed) when no commit on "update" carries the change.
tl::expected<bool, ChangeFailure> moveToRepair(const UpdateStatus::Named& change, const std::string& why,
                                               UpdateStatus& status, const SourceRepo& repo);

// After a failed build: builds the bare new release once, then bisects the
// replayed commits for the first that fails, and sets its change aside ("it
// doesn't build on the new version"). At most 1 + ceil(log2 n) builds for n
// replayed commits. Answers whether a change was taken out; otherwise
// "update" is back at its tip and checked out, also after a failure.
tl::expected<bool, ChangeFailure> findBreakingChange(UpdateStatus& status, const SourceRepo& repo,
                                                     const BuildSteps& steps);

// Ends an update being got ready: putBackOnPersonal; answers the ref its
// work was kept in, if any. A failure leaves traces that the next update
// command or the app's start put right, so it isn't answered here.
std::optional<std::string> restoreWorkingFiles(const SourceRepo& repo);

// The commit whose "Vesk-Change" trailer is exactly `id`, newest first in the
// history of `revision`; nothing when none is. The trailer's value is
// compared whole, so neither a longer id nor a pattern matches.
tl::expected<std::optional<std::string>, ChangeFailure> commitOfChange(const std::string& id,
                                                                       const std::string& revision,
                                                                       const SourceRepo& repo);

// The change's commit on "personal"; fails with "Can't find <id>.".
tl::expected<std::string, ChangeFailure> personalCommitOf(const std::string& id, const SourceRepo& repo);

}  // namespace vesk::UpdateTools
