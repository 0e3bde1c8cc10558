// The change tools' own build, checks, copy and app notification as the
// build steps of carrying and repairing, and the entries that use them.
#include "VeskCore/copies/carry_changes.h"
#include "VeskCore/copies/change_build.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/change_repair.h"

namespace vesk::UpdateTools {

// Wraps the ChangeTools functions as values, so that the longer overloads of carry, carryOn and
// finishRepair take their build work as an argument and can be run with other steps. The lambdas
// capture nothing: a repo, note or echo flag reaches a step when it is called, so the returned
// BuildSteps refers to no repo and may outlive the caller's.
BuildSteps standardSteps() {
  BuildSteps steps;
  steps.fastBuild = [](const SourceRepo& repo) { return ChangeTools::fastBuild(repo); };
  steps.trimmedBuildOutput = [](const std::string& output) { return ChangeTools::trimmedBuildOutput(output); };
  steps.runChecks = [](const std::vector<std::filesystem::path>& scripts, const SourceRepo& repo, bool echo) {
    return ChangeTools::runChecks(scripts, repo, echo);
  };
  steps.runCheck = [](const std::string& id, const SourceRepo& repo, bool echo) {
    return ChangeTools::runCheck(id, repo, echo);
  };
  steps.makeCopy = [](const SourceRepo& repo, const ReadyCopy& note, bool echo) {
    return ChangeTools::makeCopy(repo, note, echo);
  };
  steps.tellTheApp = [] { ChangeTools::tellTheApp(); };
  return steps;
}

// Takes the status by value and moves it on, so the longer overload gets its own copy to work with
// and the caller's stays as it was.
tl::expected<std::string, ChangeFailure> carry(UpdateStatus status, const SourceRepo& repo,
                                               const ChangeTools::Context& context) {
  return carry(std::move(status), repo, context, standardSteps());
}

tl::expected<std::string, ChangeFailure> carryOn(const UpdateStatus& status, const SourceRepo& repo,
                                                 const ChangeTools::Context& context) {
  // The temporary steps live until this call returns, which covers the whole run.
  return carryOn(status, repo, context, standardSteps());
}

tl::expected<std::string, ChangeFailure> finishRepair(const SourceRepo& repo, const ChangeTools::Context& context) {
  return finishRepair(repo, context, standardSteps());
}

}  // namespace vesk::UpdateTools
