#include "VeskCore/copies/update_prepare.h"

#include <system_error>

#include "VeskCore/copies/stop_points.h"
#include "VeskCore/copies/bundle_info.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/change_draft.h"
#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/install_place.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/release_feed.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/tool.h"
#include "VeskCore/copies/update_current.h"
#include "VeskCore/copies/update_recovery.h"
#include "VeskCore/copies/update_version.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/system_error.h"

namespace vesk::UpdateTools {

namespace {

namespace fs = std::filesystem;

ChangeFailure unavailable() { return ChangeFailure("vesk update prepare isn't available in this build."); }

// A failure after the status said the update was being got ready: the
// status says it failed and why, so the app never keeps showing it as under
// way. A message already set (by carrying) is kept.
void markFailed(UpdateStatus status, const ChangeFailure& failure, const UpdateSteps& steps) {
  status.phase = UpdateStatus::Phase::failed;
  if (!status.message) status.message = status.name() + " couldn't be got ready: " + failure.description();
  (void)status.save(UpdateStatus::file());
  steps.tellTheApp();
}

std::string printedLine(const UpdateStatus& status) { return status.line() + "\n"; }

}  // namespace

Answer<std::string> commitRelease(const fs::path& archive, const std::string& version, const SourceRepo& repo) {
  std::error_code error;
  if (!fs::is_regular_file(archive, error)) return tl::unexpected(ChangeFailure("That copy of Vesk doesn't carry its source."));

  // One name, under the update lock: what a stopped run left there is
  // removed first, so no stop leaves a tree behind for good. The release's
  // files go straight into the repository's object store, so nothing of the
  // person's is touched.
  auto tree = repo.archiveTree(archive, YourVesk::updates() / "source-tree");
  if (!tree) {
    using Kind = SourceRepo::ArchiveFailure::Kind;
    switch (tree.error().kind) {
      case Kind::unpack: return tl::unexpected(ChangeFailure("Couldn't unpack the new source."));
      case Kind::read: return tl::unexpected(ChangeFailure("Couldn't read the new source."));
      case Kind::fileSystem: return tl::unexpected(ChangeFailure(tree.error().text));
    }
  }

  auto commit = repo.changedText({"commit-tree", *tree, "-p", "release", "-m", "Vesk " + version});
  if (!commit) return tl::unexpected(commit.error());
  if (auto pointed = repo.changedText({"update-ref", "refs/vesk/next-release", *commit}); !pointed) {
    return tl::unexpected(pointed.error());
  }
  return *commit;
}

Answer<std::string> prepare(const fs::path& given, const std::optional<std::string>& givenNotes,
                            const SourceRepo& repo, const ChangeTools::Context& context, const UpdateSteps& steps,
                            const std::optional<std::string>& givenVersion) {
  // The update would be got ready on the branch that name: the person's own is never taken over.
  if (auto theirs = personsUpdateBranch(repo)) return tl::unexpected(ChangeFailure(*theirs));
  // No release named: the one the recorded update is for, as it waits.
  fs::path release = given;
  std::optional<std::string> notes = givenNotes;
  std::optional<std::string> expectedVersion = givenVersion;
  if (release.empty()) {
    auto recorded = UpdateStatus::load(UpdateStatus::file());
    std::error_code error;
    // Its app, or the download kept for it when the app has gone.
    if (auto waiting = recorded ? waitingRelease(*recorded) : std::nullopt) {
      release = *waiting;
      if (!notes) notes = recorded->notes;
      expectedVersion = recorded->version;
    } else if (const fs::path waitingApp = YourVesk::updates() / "waiting" / "Vesk.app"; !recorded && fs::exists(waitingApp, error)) {
      // The record is lost; the app it was for still waits, checked again as any release.
      release = waitingApp;
    } else {
      return tl::unexpected(ChangeFailure(
          "There's no update waiting to be got ready again. Name the new Vesk: vesk update prepare "
          "<Vesk.app|Vesk.zip>."));
    }
  }
  if (!steps.facts || !steps.tellTheApp || !steps.unpackRelease || !steps.notesInside) {
    return tl::unexpected(unavailable());
  }

  // The installed app decides where the update may go and what it must beat.
  auto facts = steps.facts();
  if (!facts) return tl::unexpected(facts.error());
  if (!facts->plainPath) return tl::unexpected(ChangeFailure("Vesk has to be open for this."));
  if (auto problem = InstallPlace::problem(*facts->plainPath)) return tl::unexpected(ChangeFailure(problem->english()));

  // A repair under way is the agent's work: it is finished or given up
  // first, never thrown away by a new update (nor is its waiting app replaced).
  if (auto repairing = repairUnderway(repo)) return tl::unexpected(repairing->second);

  auto waiting = steps.unpackRelease(release, *facts->plainPath, expectedVersion);
  if (!waiting) return tl::unexpected(waiting.error());

  // The version goes into the record, the commit and, for a feed, a folder name.
  const std::string version = BundleInfo::version(*waiting).value_or("");
  if (!isReleaseVersion(version)) return tl::unexpected(ChangeFailure("That isn't a copy of Vesk."));
  UpdateStatus status{.version = version,
                      .newRelease = BundleInfo::value(*waiting, YourVesk::commitKey).value_or("unknown"),
                      .phase = UpdateStatus::Phase::replaying,
                      .app = waiting->string()};
  if (facts->plainVersion && isSameVersion(*facts->plainVersion, version)) status.sameVersion = true;
  status.notes = notes ? notes : steps.notesInside(*waiting);

  auto saved = [&]() -> Answer<void> {
    if (auto written = status.save(UpdateStatus::file()); !written) {
      return tl::unexpected(ChangeFailure(written.error().description()));
    }
    return {};
  };

  // No personal change was ever made: nothing to carry.
  if (!repo.exists()) {
    status.phase = UpdateStatus::Phase::ready;
    if (auto done = saved(); !done) return tl::unexpected(done.error());
    steps.tellTheApp();
    return printedLine(status);
  }

  // A change being made, with no earlier update in the source: the update
  // waits for it, and nothing of the source is touched (its files are the
  // change's, wherever the person has them checked out).
  if (waitCause(repo) == WaitCause::changeBeingMade &&
      !repo.asked({"rev-parse", "-q", "--verify", "refs/heads/update"}, false)->ok()) {
    status.phase = UpdateStatus::Phase::waiting;
    status.message = waitingMessage(status, WaitCause::changeBeingMade, repo);
    if (auto done = saved(); !done) return tl::unexpected(done.error());
    return printedLine(status);
  }

  // An earlier update is given up for this one: the source goes back to the
  // person's own branch first, the new status saved before, so that a stop
  // or a failure in between leaves an update to roll back, not a lost one.
  if (auto done = saved(); !done) return tl::unexpected(done.error());
  StopPoints::reached("status saved");
  auto back = putBackOnPersonal(repo);
  if (!back) {
    markFailed(status, back.error(), steps);
    return tl::unexpected(back.error());
  }
  // What the earlier update left in the source was kept, and is named first.
  const std::string kept = *back ? KeptWork::sentence(repo, **back) + "\n" : std::string();

  // A change is under way: the update waits for it, saying what it waits for.
  if (auto cause = waitCause(repo)) {
    status.phase = UpdateStatus::Phase::waiting;
    status.message = waitingMessage(status, *cause, repo);
    if (auto done = saved(); !done) return tl::unexpected(done.error());
    return kept + printedLine(status);
  }

  if (!steps.replay || !steps.restoreWorkingFiles || !steps.carryOn) return tl::unexpected(unavailable());
  if (auto done = saved(); !done) return tl::unexpected(done.error());
  StopPoints::reached("replaying saved");
  auto commit = commitRelease(*waiting / "Contents" / "Resources" / YourVesk::sourceArchive, version, repo);
  if (!commit) {
    markFailed(status, commit.error(), steps);
    return tl::unexpected(commit.error());
  }

  StopPoints::reached("release committed");
  // From here the source may be on the update branch: a failure puts it back.
  auto failed = [&](const ChangeFailure& failure) -> Answer<std::string> {
    if (auto keptNow = steps.restoreWorkingFiles(repo)) {
      status.message = status.name() + " couldn't be got ready: " + failure.description() + " " +
                       KeptWork::sentence(repo, *keptNow);
    }
    markFailed(status, failure, steps);
    return tl::unexpected(failure);
  };
  if (auto replayed = steps.replay(*commit, status, repo); !replayed) return failed(replayed.error());
  auto changes = repo.changes();
  if (!changes) return failed(changes.error());
  for (const auto& change : *changes) {
    if (!change.isOn) continue;
    auto carried = steps.carryOn(status, repo, context);
    if (!carried) return tl::unexpected(ChangeFailure(kept + carried.error().description()));
    return kept + *carried;
  }

  status.phase = UpdateStatus::Phase::ready;
  if (auto done = saved(); !done) return failed(done.error());
  steps.tellTheApp();
  return kept + printedLine(status);
}

bool recoverIfInterrupted(const SourceRepo& repo, const UpdateSteps& steps, double gitWait) {
  if (!steps.holdLock || !steps.releaseLock) return false;
  // A command that holds either lock is still at work.
  auto changes = ChangeTools::ChangeLock::tryTake();
  if (!changes || !*changes) return false;
  if (!steps.holdLock()) return false;
  struct LetGo {
    const UpdateSteps& steps;
    ~LetGo() { steps.releaseLock(); }
  } letGo{steps};
  // A record of an install the source has moved past is set aside; one
  // that stands is the app's to finish first.
  auto aside = setAsideOutdatedRecord(repo);
  if (!aside) return false;
  if (makingCurrentUnderway(repo)) return false;
  if (auto cleared = clearStaleGitLocks(repo, (*changes)->stoppedRun(), gitWait); !cleared) return false;
  (*changes)->stoppedRunSettled();
  auto settled = settleStoppedUpdate(repo);
  if (!settled) return false;
  bool putRight = settled->changed || aside->has_value();
  // An install whose record was lost, recorded again from the source: finished now.
  if (makingCurrentUnderway(repo)) {
    CurrentSteps current;
    current.gitWait = gitWait;
    if (!finishSwitch(repo, **changes, current)) return false;
    if (steps.tellTheApp) steps.tellTheApp();
    return true;
  }

  // A waiting update whose cause has gone is got ready now; while the cause
  // holds, its sentence says which it is.
  if (auto status = UpdateStatus::load(UpdateStatus::file()); status && status->phase == UpdateStatus::Phase::waiting) {
    if (auto cause = waitCause(repo)) {
      const std::string message = waitingMessage(*status, *cause, repo);
      if (status->message != message) {
        status->message = message;
        putRight = status->save(UpdateStatus::file()).has_value() || putRight;
      }
    } else {
      putRight = prepare({}, std::nullopt, repo, {}, steps).has_value() || putRight;
    }
  }
  if (putRight && steps.tellTheApp) steps.tellTheApp();
  return putRight;
}

}  // namespace vesk::UpdateTools
