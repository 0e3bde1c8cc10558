/*
 * Replays the changes that are on as cherry-picks on "update", then builds and checks that branch
 * in passes until a copy is made, changes wait for repair or something fails. replay() sorts the
 * changes into the lists of an UpdateStatus; each pass of carry() may then call moveToRepair(),
 * directly or through findBreakingChange(), to drop a commit and shift its entry to needsRepair.
 * Lists and branch have to change together, because an entry is tied to its commit only by the
 * Vesk-Change trailer. carry() reads HEAD and refs/vesk/next-release, so replay() must have left
 * "update" checked out before it.
 */
#include "VeskCore/copies/carry_changes.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "VeskCore/copies/stop_points.h"
#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/update_recovery.h"
#include "VeskCore/copies/your_vesk.h"

namespace vesk::UpdateTools {
namespace {

namespace fs = std::filesystem;

// The base of the replayed commits: findBreakingChange() lists what lies between this ref and
// HEAD, and carryPass() points "release" here while the copy is made.
constexpr const char* kNextRelease = "refs/vesk/next-release";
// Holds the old tip of "release" while carryPass() has that branch moved, and is where the branch
// is put back from.
constexpr const char* kPreviousRelease = "refs/vesk/previous-release";
// Prints just the trailer's values, one per line, so a commit without the trailer gives blank
// output and not an error.
constexpr const char* kTrailerOnly = "--format=%(trailers:key=Vesk-Change,valueonly)";

// Lines of git's output, trimmed, empty ones dropped.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : SourceGit::pieces(text, '\n')) {
    std::string line = SourceGit::trimmed(piece);
    // Git ends its output with a line feed and prints a blank line for an absent trailer; neither
    // may count as a value.
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

// The first value of a commit's "Vesk-Change" trailers.
tl::expected<std::string, ChangeFailure> changeIdOf(const std::string& commit, const SourceRepo& repo) {
  auto values = repo.askedText({"log", "-1", kTrailerOnly, "--end-of-options", commit});
  if (!values) return tl::unexpected(values.error());
  auto found = lines(*values);
  // A commit without the trailer answers an empty string, so callers have to be ready for an id
  // that matches no entry.
  return found.empty() ? std::string() : found.front();
}

// The repair of a change kept for this release and this very commit: its
// "Vesk-Repaired" value is the version and its "Vesk-Repair-Of" the
// personal commit being replayed; nothing when there is none.
tl::expected<std::optional<std::string>, ChangeFailure> finishedRepair(const PersonalChange& change,
                                                                       const std::string& version,
                                                                       const SourceRepo& repo) {
  // The suffix ^{commit} makes the ref resolve to a commit, and a ref that doesn't exist gives a
  // failed exit code, which here simply means that no repair is kept.
  auto found = repo.asked({"rev-parse", "-q", "--verify", "--end-of-options", repairedRef(change.id) + "^{commit}"}, false);
  if (!found || !found->ok()) return std::nullopt;
  const std::string commit = SourceGit::trimmed(found->output);
  // Either trailer may have several values on lines of their own, so a NUL marks where the
  // versions end and the personal commits begin.
  auto values = repo.askedText({"log", "-1", "--format=%(trailers:key=Vesk-Repaired,valueonly)%x00%(trailers:key=Vesk-Repair-Of,valueonly)", commit});
  if (!values) return tl::unexpected(values.error());
  auto fields = SourceGit::pieces(*values, '\0');
  if (fields.size() != 2) return std::nullopt;
  const auto versions = lines(fields[0]);
  const auto of = lines(fields[1]);
  // One matching value in each field is enough, but both fields must match. With 2.1 being got
  // ready, a repair marked 2.0 is passed over, and so is one for 2.1 made from a commit the change
  // has since replaced.
  if (std::find(versions.begin(), versions.end(), version) == versions.end()) return std::nullopt;
  if (std::find(of.begin(), of.end(), change.commit) == of.end()) return std::nullopt;
  return commit;
}

// Repairs no replay took (made for another version, or for a commit the
// change no longer is): each is the agent's work, so it moves from its
// repaired ref to a kept ref of its own, named from then on, in one step.
tl::expected<void, ChangeFailure> keepUntakenRepairs(const std::set<std::string>& taken, const SourceRepo& repo) {
  auto refs = repo.asked({"for-each-ref", "--format=%(refname)%00%(objectname)", "refs/vesk/repaired/"}, true);
  if (!refs) return tl::unexpected(refs.error());
  for (std::string_view line : SourceGit::pieces(refs->output, '\n')) {
    auto fields = SourceGit::pieces(line, '\0');
    // The set is compared with %(refname), so it must hold full ref names, as replay() inserts
    // them from repairedRef(). A blank line of the listing has no second field and is skipped too.
    if (fields.size() != 2 || taken.contains(std::string(fields[0]))) continue;
    // The kept name comes before the old ref is removed: a failure between the two leaves the
    // commit with two names, where the other order could leave it with none.
    auto kept = KeptWork::name(repo, std::string(fields[1]));
    if (!kept) return tl::unexpected(kept.error());
    if (auto gone = SourceGit::transaction({{std::string(fields[0]), std::nullopt, std::string(fields[1])}},
                                           repo.folder().string());
        !gone) {
      return gone;
    }
  }
  return {};
}

// Turns a failed save into a ChangeFailure that callers can pass on. carryPass() calls it right
// after setting a phase and before that phase's work, so the file shows how far a stopped run had
// come.
tl::expected<void, ChangeFailure> saved(const UpdateStatus& status) {
  if (auto written = status.save(UpdateStatus::file()); !written) {
    return tl::unexpected(ChangeFailure(written.error().description()));
  }
  return {};
}

// Does nothing when the id isn't in the list, so moveToRepair() can call it on carried and
// repaired without asking which of them holds the change.
void removeEvery(std::vector<UpdateStatus::Named>& list, const std::string& id) {
  std::erase_if(list, [&](const UpdateStatus::Named& entry) { return entry.id == id; });
}

// The first entry of carried, then of repaired, with the id.
std::optional<UpdateStatus::Named> candidateNamed(const UpdateStatus& status, const std::string& id) {
  // The answer is a copy, so it stays usable after the entry is erased from the list it came from;
  // moveToRepair() counts on that.
  for (const auto* list : {&status.carried, &status.repaired}) {
    for (const auto& entry : *list) {
      if (entry.id == id) return entry;
    }
  }
  return std::nullopt;
}

// Used when a check failed but no commit on "update" has the change's trailer. Another pass would
// run the same check on the same branch, so carryPass() fails with this text instead.
std::string unmovableCheck(const UpdateStatus::Named& change) {
  return "The check of “" + change.sentence +
         "” fails on the new version, and the change can't be set aside for repair: no commit of the update "
         "carries it.";
}

// One pass of carrying: the line to answer, or nothing when a change was set
// aside and carrying has to start again.
tl::expected<std::optional<std::string>, ChangeFailure> carryPass(UpdateStatus& status, const SourceRepo& repo,
                                                                  const ChangeTools::Context& context,
                                                                  const BuildSteps& steps) {
  // The build runs also while changes wait for repair, so that a change that
  // breaks it waits with them: otherwise every repair's own build would fail
  // on a change the agent was never told about.
  status.phase = UpdateStatus::Phase::building;
  if (auto done = saved(status); !done) return tl::unexpected(done.error());
  Tool::Result built = steps.fastBuild(repo);
  if (!built.ok()) {
    // True means the branch lost the change that broke the build, and the empty answer makes
    // carry() build what is left. False means the bare release fails as well, or the failing
    // commit belongs to no carried or repaired entry.
    auto found = findBreakingChange(status, repo, steps);
    if (!found) return tl::unexpected(found.error());
    if (*found) return std::nullopt;
    status.phase = UpdateStatus::Phase::failed;
    status.message = status.name() + " didn't build, and none of your changes is why.";
    if (auto done = saved(status); !done) return tl::unexpected(done.error());
    // The status holds the plain sentence while the caller gets the trimmed build output;
    // carryOn() leaves a message that is already set alone.
    return tl::unexpected(ChangeFailure(steps.trimmedBuildOutput(built.output)));
  }
  // Changes can be waiting here from replay() or from an earlier pass. Checks and the copy are put
  // off until none is, so a build that succeeds is not enough to go on.
  if (!status.needsRepair.empty()) {
    status.phase = UpdateStatus::Phase::needsRepair;
    if (auto done = saved(status); !done) return tl::unexpected(done.error());
    steps.tellTheApp();
    return status.line() + "\n";
  }

  status.phase = UpdateStatus::Phase::checking;
  if (auto done = saved(status); !done) return tl::unexpected(done.error());
  // A copy, because moveToRepair() erases from both status lists while the loop below still holds
  // an iterator to the entry it passes in.
  std::vector<UpdateStatus::Named> candidates = status.carried;
  candidates.insert(candidates.end(), status.repaired.begin(), status.repaired.end());
  std::vector<fs::path> scripts;
  for (const auto& candidate : candidates) {
    fs::path script = repo.folder() / "checks" / (candidate.id + ".sh");
    // With an error code exists() doesn't throw; a path that can't be examined counts as having no
    // script, and that change goes unchecked.
    std::error_code error;
    if (fs::exists(script, error)) scripts.push_back(std::move(script));
  }
  if (!scripts.empty()) {
    auto failed = steps.runChecks(scripts, repo, context.echo);
    if (!failed) return tl::unexpected(failed.error());
    for (const fs::path& script : *failed) {
      // Undoes the naming above: checks/wide-tabs.sh gives "wide-tabs". Only the last extension is
      // cut, so an id with a dot in it survives.
      const std::string id = script.stem().string();
      auto candidate = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const UpdateStatus::Named& entry) { return entry.id == id; });
      if (candidate == candidates.end()) continue;
      // Say A and B both fail and B can't be replayed without A. Moving A takes B along, so B's
      // own turn answers false, but candidateNamed() no longer finds B and the loop goes on.
      auto moved = moveToRepair(*candidate, "its check fails on the new version", status, repo);
      if (!moved) return tl::unexpected(moved.error());
      // A change already taken out with an earlier one has left the update too.
      if (!*moved && candidateNamed(status, id)) return tl::unexpected(ChangeFailure(unmovableCheck(*candidate)));
    }
    // The branch no longer holds what was built and checked in this pass, so nothing may be copied
    // from it before another pass.
    if (!failed->empty()) return std::nullopt;
  }

  status.phase = UpdateStatus::Phase::building;
  if (auto done = saved(status); !done) return tl::unexpected(done.error());
  auto commit = repo.askedText({"rev-parse", "HEAD"});
  if (!commit) return tl::unexpected(commit.error());
  // Read as a hash before anything moves, since it serves twice: as the value saved in
  // kPreviousRelease and as the old value given for the move of "release".
  auto release = repo.askedText({"rev-parse", "release"});
  if (!release) return tl::unexpected(release.error());
  auto next = repo.askedText({"rev-parse", kNextRelease});
  if (!next) return tl::unexpected(next.error());
  // Saved and moved together: "release" is never moved with its old tip unsaved.
  if (auto moved = SourceGit::transaction(
          {{kPreviousRelease, *release, std::nullopt}, {"refs/heads/release", *next, *release}},
          repo.folder().string());
      !moved) {
    return tl::unexpected(moved.error());
  }
  StopPoints::reached("release moved");
  // "release" names the new release only while the copy is built from it.
  auto putBack = [&] { (void)repo.changed({"branch", "-f", "release", kPreviousRelease}, false); };

  ReadyCopy note;
  note.kind = ReadyCopy::Kind::update;
  note.sentence = status.line();
  note.size = "";
  note.checkPassed = true;
  note.builtAt = std::chrono::system_clock::now();
  note.commit = *commit;
  // From here on each way out calls putBack, on success too. Git refuses to force a branch that is
  // checked out, so putBack relies on "update", not "release", being the current one.
  if (auto made = steps.makeCopy(repo, note, context.echo); !made) {
    putBack();
    return tl::unexpected(made.error());
  }
  status.phase = UpdateStatus::Phase::ready;
  if (auto done = saved(status); !done) {
    putBack();
    return tl::unexpected(done.error());
  }
  steps.tellTheApp();
  std::string result = status.line() + "\n";
  putBack();
  return result;
}

}  // namespace

tl::expected<std::optional<std::string>, ChangeFailure> commitOfChange(const std::string& id,
                                                                       const std::string& revision,
                                                                       const SourceRepo& repo) {
  // lines() drops empty values, so an empty id could match no commit; answering now spares reading
  // the whole log.
  if (id.empty()) return std::nullopt;
  // Records end in NUL because trailer values can span lines, and \x1f parts the hash from them. A
  // commit with the values "a" and "b" is found under either id, whereas changeIdOf() would name
  // it "a" only.
  auto log = repo.asked({"log", "-z", "--format=%H%x1f%(trailers:key=Vesk-Change,valueonly)", "--end-of-options",
                       revision},
                      true);
  if (!log) return tl::unexpected(log.error());
  for (std::string_view record : SourceGit::pieces(log->output, '\0')) {
    std::size_t split = record.find('\x1f');
    if (split == std::string_view::npos) continue;
    for (const std::string& value : lines(record.substr(split + 1))) {
      if (value == id) return SourceGit::trimmed(record.substr(0, split));
    }
  }
  return std::nullopt;
}

// For callers that can't go on without the commit: a search that finds nothing becomes an error
// here, while a failed git run keeps its own.
tl::expected<std::string, ChangeFailure> personalCommitOf(const std::string& id, const SourceRepo& repo) {
  auto commit = commitOfChange(id, "personal", repo);
  if (!commit) return tl::unexpected(commit.error());
  if (!*commit) return tl::unexpected(ChangeFailure("Can't find " + id + "."));
  return **commit;
}

tl::expected<void, ChangeFailure> replay(const std::string& onto, UpdateStatus& status, const SourceRepo& repo) {
  auto all = repo.changes();
  if (!all) return tl::unexpected(all.error());
  std::vector<PersonalChange> on;
  for (auto& change : *all) {
    if (change.isOn) on.push_back(std::move(change));
  }
  // Cherry-picks merge, so the driver has to be installed before the first one runs.
  if (auto driver = repo.installMergeDriver(); !driver) return driver;
  // The checkout below takes `onto` without --end-of-options, so its form is checked first.
  if (auto checked = SourceRepo::checkRevision(onto); !checked) return checked;
  // -B points an existing "update" at `onto`, which drops the commits of an earlier replay from
  // the branch.
  if (auto made = repo.changedText({"checkout", "-q", "-B", "update", onto}); !made) return tl::unexpected(made.error());
  StopPoints::reached("replay begun");

  // Built aside and put into the status also when a git run fails part-way.
  std::vector<UpdateStatus::Named> carried, retired, needsRepair, repaired;
  // Carried, retired and needsRepair are replaced, but repaired is merged: with A and B listed
  // before and A replayed again, A is removed and added once and B stays. Clearing the local list
  // afterwards keeps moved-from entries out of a second call.
  auto settle = [&] {
    status.carried = carried;
    status.retired = retired;
    status.needsRepair = needsRepair;
    status.leftOut.clear();
    for (auto& entry : repaired) {
      removeEvery(status.repaired, entry.id);
      status.repaired.push_back(std::move(entry));
    }
    repaired.clear();
  };
  auto failed = [&](const ChangeFailure& failure) {
    settle();
    return tl::unexpected(failure);
  };

  std::set<std::string> taken;
  for (const auto& change : on) {
    UpdateStatus::Named named{change.id, change.sentence, std::nullopt};
    // A repair finished for this release comes back as it was finished.
    auto kept = finishedRepair(change, status.version, repo);
    if (!kept) return failed(kept.error());
    auto picked = repo.changed({"cherry-pick", "--allow-empty-message", kept->value_or(change.commit)}, false);
    // A kept repair that doesn't apply falls through to the handling of failed picks below. Its
    // ref then isn't in `taken`, so keepUntakenRepairs() moves it to a kept ref.
    if (picked->ok() && *kept) {
      taken.insert(repairedRef(change.id));
      repaired.push_back(std::move(named));
      continue;
    }
    if (picked->ok()) {
      // A change that only adds checks brings nothing the new release lacks.
      auto touched = repo.askedText({"diff", "--name-only", "HEAD^", "HEAD", "--", ".", ":(exclude)checks"});
      if (!touched) return failed(touched.error());
      // HEAD^ to HEAD is just the commit picked now. If the release already has a change's edit to
      // a source file and only its script under checks/ is new, the list is empty, the commit is
      // dropped and the change is retired.
      if (!touched->empty()) {
        carried.push_back(std::move(named));
      } else {
        if (auto reset = repo.changedText({"reset", "--hard", "-q", "HEAD^"}); !reset) return failed(reset.error());
        retired.push_back(std::move(named));
      }
      continue;
    }
    auto unmerged = repo.askedText({"diff", "--name-only", "--diff-filter=U"});
    if (!unmerged) return failed(unmerged.error());
    bool conflicts = !unmerged->empty();
    if (!conflicts) {
      // Git also stops at a pick that comes out empty, which leaves no unmerged paths and a clean
      // tree. If the status itself can't be read, the change counts as conflicting, so it isn't
      // retired on a guess.
      auto state = repo.askedText({"status", "--porcelain"});
      conflicts = !state || !state->empty();
    }
    if (!conflicts) {
      // Nothing to apply: the new release already holds the change exactly.
      (void)repo.changed({"cherry-pick", "--skip"}, false);
      retired.push_back(std::move(named));
      continue;
    }
    (void)repo.changed({"cherry-pick", "--abort"}, false);
    named.why = "it conflicts with the new version";
    needsRepair.push_back(std::move(named));
  }
  // Has to follow the loop, when `taken` is complete; any earlier it would move away repairs that
  // are still to be replayed.
  if (auto untaken = keepUntakenRepairs(taken, repo); !untaken) return failed(untaken.error());
  settle();
  return saved(status);
}

tl::expected<std::string, ChangeFailure> carry(UpdateStatus status, const SourceRepo& repo,
                                               const ChangeTools::Context& context, const BuildSteps& steps) {
  // Every pass but the last sets at least one change aside, so there are at
  // most as many passes as changes, and the one that answers.
  const std::size_t passes = status.carried.size() + status.repaired.size() + 1;
  for (std::size_t pass = 0; pass < passes; ++pass) {
    auto answered = carryPass(status, repo, context, steps);
    if (!answered) return tl::unexpected(answered.error());
    if (*answered) return **answered;
  }
  return tl::unexpected(ChangeFailure("Carrying your changes onto " + status.inSentence() +
                                      " didn't come to an end, so it was stopped."));
}

tl::expected<std::string, ChangeFailure> carryOn(const UpdateStatus& status, const SourceRepo& repo,
                                                 const ChangeTools::Context& context, const BuildSteps& steps) {
  auto carried = carry(status, repo, context, steps);
  if (carried) return carried;
  // carry() changed its own copy of the status, so the lists and message it reached are read back
  // from the file; the caller's status serves only if that can't be loaded.
  UpdateStatus failed = UpdateStatus::load(UpdateStatus::file()).value_or(status);
  failed.phase = UpdateStatus::Phase::failed;
  if (!failed.message) failed.message = failed.name() + " couldn't be got ready: " + carried.error().text;
  (void)failed.save(UpdateStatus::file());
  // The failed phase is on disk before the working files are touched. If work was kept, the
  // sentence naming it is added to the message, which is certainly set by now, and saved again.
  if (auto kept = restoreWorkingFiles(repo)) {
    failed.message = *failed.message + " " + KeptWork::sentence(repo, *kept);
    (void)failed.save(UpdateStatus::file());
  }
  steps.tellTheApp();
  return carried;
}

tl::expected<bool, ChangeFailure> moveToRepair(const UpdateStatus::Named& change, const std::string& why,
                                               UpdateStatus& status, const SourceRepo& repo) {
  // Searches HEAD, so "update" must be checked out; the rebase and reset below act on the current
  // branch as well.
  auto found = commitOfChange(change.id, "HEAD", repo);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return false;
  const std::string commit = **found;

  // Replays everything after the commit onto its parent. With A, B, C on the branch and B to go, C
  // is put on top of A.
  auto rebased = repo.changed({"rebase", "-q", "--onto", commit + "^", commit}, false);
  if (!rebased->ok()) {
    // Later commits that need this one leave with it.
    (void)repo.changed({"rebase", "--abort"}, false);
    // The abort has brought the old tip back, so this lists all later commits, oldest first. Their
    // ids must be read before the reset, after which HEAD no longer reaches them.
    auto later = repo.askedText({"rev-list", "--reverse", commit + "..HEAD"});
    if (!later) return tl::unexpected(later.error());
    std::vector<std::string> laterIds;
    for (const std::string& each : lines(*later)) {
      auto id = changeIdOf(each, repo);
      if (!id) return tl::unexpected(id.error());
      laterIds.push_back(*id);
    }
    // Cuts the branch just below the commit. With A, B, C, D and B to go, only A stays: C and D
    // both leave, even if just one of them conflicted.
    if (auto reset = repo.changedText({"reset", "--hard", "-q", commit + "^"}); !reset) return tl::unexpected(reset.error());
    for (const std::string& id : laterIds) {
      auto entry = candidateNamed(status, id);
      if (!entry) continue;
      removeEvery(status.carried, id);
      removeEvery(status.repaired, id);
      status.needsRepair.push_back({entry->id, entry->sentence, "it builds on “" + change.sentence + "”"});
    }
  }
  // `change` must not refer into either of these lists, since its sentence is still read after the
  // erasing; both callers pass an entry from a copy.
  removeEvery(status.carried, change.id);
  removeEvery(status.repaired, change.id);
  status.needsRepair.push_back({change.id, change.sentence, why});
  if (auto done = saved(status); !done) return tl::unexpected(done.error());
  return true;
}

tl::expected<bool, ChangeFailure> findBreakingChange(UpdateStatus& status, const SourceRepo& repo,
                                                     const BuildSteps& steps) {
  // Oldest first, so that a commit's index is its height on the branch; the bisection depends on
  // this order.
  auto listed = repo.askedText({"rev-list", "--reverse", std::string(kNextRelease) + "..HEAD"});
  if (!listed) return tl::unexpected(listed.error());
  const std::vector<std::string> commits = lines(*listed);
  if (commits.empty()) return false;
  // The checkouts below detach HEAD, so the tip is remembered by its hash.
  auto tip = repo.askedText({"rev-parse", "HEAD"});
  if (!tip) return tl::unexpected(tip.error());

  // Whatever happens from here, "update" ends at its tip and checked out,
  // unless a change was taken out of it.
  bool moved = false;
  // Holds references, so the destructor sees the final value of `moved`. Once a change is out,
  // going back to the old tip would bring its commit back, hence the test.
  struct BackOnUpdate {
    const SourceRepo& repo;
    const std::string& tip;
    const bool& moved;
    ~BackOnUpdate() {
      if (!moved) (void)repo.changed({"checkout", "-q", "-B", "update", tip}, false);
    }
  } backOnUpdate{repo, *tip, moved};

  if (auto bare = repo.changedText({"checkout", "-q", kNextRelease}); !bare) return tl::unexpected(bare.error());
  if (!steps.fastBuild(repo).ok()) return false;  // the release itself is broken

  // The first failing commit lies from low to high; the tip is known to fail from the build before
  // this call. With 5 commits and index 3 breaking, 2 builds and low becomes 3, then 3 fails and
  // high becomes 3: two builds. Whatever happens further up, the commit found fails and the one
  // below it builds.
  std::size_t low = 0, high = commits.size() - 1;
  while (low < high) {
    const std::size_t middle = (low + high) / 2;
    auto out = repo.changed({"checkout", "-q", commits[middle]}, false);
    if (!out->ok()) return tl::unexpected(ChangeFailure("git checkout failed: " + SourceGit::trimmed(out->output)));
    if (steps.fastBuild(repo).ok()) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  auto id = changeIdOf(commits[low], repo);
  if (!id) return tl::unexpected(id.error());
  // moveToRepair() works on the checked-out branch, so "update" has to be back at its full tip
  // before the call.
  if (auto back = repo.changedText({"checkout", "-q", "-B", "update", *tip}); !back) return tl::unexpected(back.error());
  auto entry = candidateNamed(status, *id);
  if (!entry) return false;
  auto taken = moveToRepair(*entry, "it doesn't build on the new version", status, repo);
  // An error leaves `moved` false, so the guard returns "update" to the old tip even if the commit
  // had already been taken out.
  if (!taken) return tl::unexpected(taken.error());
  moved = *taken;
  return moved;
}

std::optional<std::string> restoreWorkingFiles(const SourceRepo& repo) {
  // What fails here stays as a trace that the next update command, or the
  // app's start, finishes (settleStoppedUpdate).
  auto back = putBackOnPersonal(repo);
  // A failure and an end with nothing kept both answer nothing, so a caller can't tell them apart
  // from the result.
  return back ? *back : std::nullopt;
}

}  // namespace vesk::UpdateTools
