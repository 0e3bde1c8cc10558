/*
 * Fills an UpdateSteps with lambdas that forward to the functions of the update and change tools.
 * standard() is with() given the standard build steps. The closures copy what they need from the
 * trust and the build steps, so the result outlives both arguments. carryOn and finishRepair may
 * stay empty, so test them before calling: an empty std::function throws.
 */
#include "VeskCore/copies/update_steps.h"

#include "VeskCore/copies/carry_changes.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/release_checks.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_lookups.h"

namespace vesk::UpdateTools {

UpdateSteps UpdateSteps::standard(const UpdateTrust& trust) { return with(standardSteps(), trust); }

// The steps live beside the members of the same names, so they are named in full.
UpdateSteps UpdateSteps::with(const BuildSteps& build, const UpdateTrust& trust) {
  UpdateSteps steps;
  steps.facts = [] { return ChangeTools::facts(); };
  steps.tellTheApp = [] { ChangeTools::tellTheApp(); };
  // Reduced to yes or no; whatever else holdLock() answers is dropped here.
  steps.holdLock = [] { return UpdateTools::holdLock().has_value(); };
  steps.releaseLock = [] { letGoOfLock(); };
  // Copied, not referenced: `trust` may be the default argument, a temporary gone once the
  // caller's statement ends.
  steps.unpackRelease = [signers = trust.signers](const std::filesystem::path& release,
                                                  const std::filesystem::path& installed,
                                                  const std::optional<std::string>& version) {
    return UpdateTools::unpackRelease(release, installed, {.trust = signers, .version = version});
  };
  steps.notesInside = [](const std::filesystem::path& app) { return UpdateTools::notesInside(app); };
  steps.requireUpdate = [](UpdateStatus::Phase phase) { return UpdateTools::requireUpdate(phase); };
  // `status` is passed on by reference, so the caller's own record receives the changes.
  steps.replay = [](const std::string& onto, UpdateStatus& status, const SourceRepo& repo) {
    return UpdateTools::replay(onto, status, repo);
  };
  steps.restoreWorkingFiles = [](const SourceRepo& repo) { return UpdateTools::restoreWorkingFiles(repo); };
  steps.beginRepair = [](const std::string& change, const SourceRepo& repo) {
    return UpdateTools::beginRepair(change, repo);
  };
  steps.clearRepair = [](const SourceRepo& repo) { return UpdateTools::clearRepair(repo); };
  // One missing build step, say runCheck, leaves both steps below unset, so the gap shows before
  // any work starts and not halfway through a build.
  if (build.fastBuild && build.trimmedBuildOutput && build.runChecks && build.runCheck && build.makeCopy &&
      build.tellTheApp) {
    steps.carryOn = [build](const UpdateStatus& status, const SourceRepo& repo, const ChangeTools::Context& context) {
      return UpdateTools::carryOn(status, repo, context, build);
    };
    steps.finishRepair = [build](const SourceRepo& repo, const ChangeTools::Context& context) {
      return UpdateTools::finishRepair(repo, context, build);
    };
  }
  // The download takes the certificate file and the loopback permission from the trust; the
  // signers went to unpackRelease above.
  ReleaseDownload::Options download;
  download.caFile = trust.caFile;
  download.loopbackAllowed = trust.loopbackFeeds;
  steps.checkFeed = [download](const std::string& feed, const FeedCheckServices& services) {
    return UpdateTools::checkFeed(feed, services, download);
  };
  return steps;
}

}  // namespace vesk::UpdateTools
