#include "VeskCore/copies/update_prepare.h"

#include <sys/stat.h>

#include <cctype>
#include <system_error>

#include "VeskCore/copies/bundle_info.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/change_draft.h"
#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/install_place.h"
#include "VeskCore/copies/release_feed.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/tool.h"
#include "VeskCore/copies/update_current.h"
#include "VeskCore/copies/update_recovery.h"
#include "VeskCore/copies/update_version.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/plugins/plugin_archive.h"

namespace vesk::UpdateTools {

namespace {

namespace fs = std::filesystem;

ChangeFailure unavailable() { return ChangeFailure("vesk update prepare isn't available in this build."); }

ChangeFailure fileSystemFailure(const char* call, const fs::path& path, int code) {
  return ChangeFailure(SystemError{call, path.string(), code}.description());
}

// Removes the scratch tree and its index however committing ends.
struct ScratchSource {
  fs::path tree;
  fs::path index;
  ~ScratchSource() {
    std::error_code ignored;
    fs::remove(index, ignored);
    fs::remove(fs::path(index.string() + ".lock"), ignored);
    PluginArchive::removeTree(tree);
  }
};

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

// The refusal while a repair is under way on an update waiting for it.
std::optional<ChangeFailure> repairUnderway(const SourceRepo& repo) {
  auto status = UpdateStatus::load(UpdateStatus::file());
  if (!repo.exists() || !status || status->phase != UpdateStatus::Phase::needsRepair) return std::nullopt;
  auto marked = readSmallFile(repairMarker(), 4096);
  if (!marked) return std::nullopt;
  const std::string id = SourceGit::trimmed(*marked);
  for (const auto& change : status->needsRepair) {
    if (change.id != id) continue;
    return ChangeFailure("“" + change.sentence + "” is being repaired to fit " + status->inSentence() +
                         ". Finish it with vesk update repaired, or give it up with vesk update leave-out " + id +
                         ", then try again.");
  }
  return std::nullopt;
}

}  // namespace

Answer<std::string> commitRelease(const fs::path& archive, const std::string& version, const SourceRepo& repo) {
  std::error_code error;
  if (!fs::is_regular_file(archive, error)) return tl::unexpected(ChangeFailure("That copy of Vesk doesn't carry its source."));

  const fs::path updates = YourVesk::updates();
  fs::create_directories(updates, error);
  if (error) return tl::unexpected(fileSystemFailure("mkdir", updates, error.value()));
  const std::string name = "tree-" + newUUID().substr(0, 8);
  const fs::path tree = updates / name;
  if (::mkdir(tree.c_str(), 0700) != 0) return tl::unexpected(fileSystemFailure("mkdir", tree, errno));
  ScratchSource scratch{tree, updates / (name + ".index")};

  auto unpacked = Tool::run("/usr/bin/tar", {"-xzf", archive.string(), "-C", tree.string()});
  // The source becomes the person's working files: a link in it must not lead out of them.
  if (!unpacked.ok() || PluginArchive::firstLinkLeadingOutside(tree)) {
    return tl::unexpected(ChangeFailure("Couldn't unpack the new source."));
  }

  // The release's files go straight into the repository's object store,
  // through an index of their own, so nothing of the person's is touched.
  Tool::Options options;
  options.directory = tree.string();
  options.environment = {{"GIT_DIR", (repo.folder() / ".git").string()},
                         {"GIT_WORK_TREE", tree.string()},
                         {"GIT_INDEX_FILE", scratch.index.string()},
                         {"GIT_TERMINAL_PROMPT", "0"},
                         {"LC_ALL", "C"}};
  SourceGit::AtWork atWork;
  options.inputDescriptor = atWork.descriptor();
  auto added = Tool::run("/usr/bin/git", {"add", "-A"}, options);
  if (!added.ok()) return tl::unexpected(ChangeFailure("Couldn't read the new source."));
  auto written = Tool::run("/usr/bin/git", {"write-tree"}, options);
  std::string treeObject = written.output;
  while (!treeObject.empty() && std::isspace(static_cast<unsigned char>(treeObject.back()))) treeObject.pop_back();
  if (!written.ok() || treeObject.empty()) return tl::unexpected(ChangeFailure("Couldn't read the new source."));

  auto commit = repo.text({"commit-tree", treeObject, "-p", "release", "-m", "Vesk " + version});
  if (!commit) return tl::unexpected(commit.error());
  if (auto pointed = repo.text({"update-ref", "refs/vesk/next-release", *commit}); !pointed) {
    return tl::unexpected(pointed.error());
  }
  return *commit;
}

Answer<std::string> prepare(const fs::path& release, const std::optional<std::string>& notes, const SourceRepo& repo,
                            const ChangeTools::Context& context, const UpdateSteps& steps,
                            const std::optional<std::string>& expectedVersion) {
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
  if (auto repairing = repairUnderway(repo)) return tl::unexpected(*repairing);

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

  // An earlier update is given up for this one: the source goes back to the
  // person's own branch first, the new status saved before, so that a stop
  // or a failure in between leaves an update to roll back, not a lost one.
  if (auto done = saved(); !done) return tl::unexpected(done.error());
  if (auto back = putBackOnPersonal(repo); !back) {
    markFailed(status, back.error(), steps);
    return tl::unexpected(back.error());
  }

  // A change is under way: the update waits for it.
  if (ChangeDraft::load(YourVesk::draftFile()) || !repo.isClean()) {
    status.phase = UpdateStatus::Phase::waiting;
    if (auto done = saved(); !done) return tl::unexpected(done.error());
    return printedLine(status);
  }

  if (!steps.replay || !steps.restoreWorkingFiles || !steps.carryOn) return tl::unexpected(unavailable());
  if (auto done = saved(); !done) return tl::unexpected(done.error());
  auto commit = commitRelease(*waiting / "Contents" / "Resources" / YourVesk::sourceArchive, version, repo);
  if (!commit) {
    markFailed(status, commit.error(), steps);
    return tl::unexpected(commit.error());
  }

  // From here the source may be on the update branch: a failure puts it back.
  auto failed = [&](const ChangeFailure& failure) -> Answer<std::string> {
    steps.restoreWorkingFiles(repo);
    markFailed(status, failure, steps);
    return tl::unexpected(failure);
  };
  if (auto replayed = steps.replay(*commit, status, repo); !replayed) return failed(replayed.error());
  auto changes = repo.changes();
  if (!changes) return failed(changes.error());
  for (const auto& change : *changes) {
    if (change.isOn) return steps.carryOn(status, repo, context);
  }

  status.phase = UpdateStatus::Phase::ready;
  if (auto done = saved(); !done) return failed(done.error());
  steps.tellTheApp();
  return printedLine(status);
}

bool recoverIfInterrupted(const SourceRepo& repo, const UpdateSteps& steps, double gitWait) {
  if (!steps.holdLock || !steps.releaseLock) return false;
  // A command that holds either lock is still at work.
  if (!steps.holdLock()) return false;
  auto changes = ChangeTools::ChangeLock::tryTake();
  if (!changes || !*changes) {
    steps.releaseLock();
    return false;
  }
  // An update part-way through being installed is the app's to finish first.
  if (makingCurrentUnderway()) {
    steps.releaseLock();
    return false;
  }
  auto settled = settleStoppedUpdate(repo, gitWait);
  steps.releaseLock();
  const bool putRight = settled && *settled;
  if (putRight && steps.tellTheApp) steps.tellTheApp();
  return putRight;
}

}  // namespace vesk::UpdateTools
