#include "VeskCore/copies/update_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "VeskCore/copies/stop_points.h"
#include "VeskCore/copies/bundle_info.h"
#include "VeskCore/copies/carry_changes.h"
#include "VeskCore/copies/change_draft.h"
#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/feed_check.h"
#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/ready_copy.h"
#include "VeskCore/copies/release_feed.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/source_worktrees.h"
#include "VeskCore/copies/update_current.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/platform/process_table.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/system_error.h"

namespace vesk::UpdateTools {
namespace {

namespace fs = std::filesystem;
using Done = tl::expected<void, ChangeFailure>;
using Phase = UpdateStatus::Phase;

constexpr const char* kPreviousRelease = "refs/vesk/previous-release";
constexpr const char* kNextRelease = "refs/vesk/next-release";
// A status file is read whole up to this; a larger one counts as damaged.
constexpr std::size_t kStatusBytes = 4 * 1024 * 1024;

ChangeFailure fileFailure(const char* call, const fs::path& path, int code) {
  return ChangeFailure(SystemError{call, path.string(), code}.description());
}

// Git's lock files in one folder of .git (regular files ending ".lock"),
// below it too when `deep`.
void locksIn(const fs::path& folder, bool deep, std::vector<fs::path>& out) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto type = it->symlink_status(error).type();
    if (type == fs::file_type::directory && deep) {
      locksIn(it->path(), true, out);
    } else if (type == fs::file_type::regular && it->path().extension() == ".lock") {
      out.push_back(it->path());
    }
  }
}

std::optional<std::string> tip(const SourceRepo& repo, const std::string& name) {
  auto ran = repo.asked({"rev-parse", "-q", "--verify", name + "^{commit}"}, false);
  if (!ran || !ran->ok()) return std::nullopt;
  return SourceGit::trimmed(ran->output);
}

// The branch checked out, as a full ref; "" when HEAD is detached.
std::string checkedOut(const SourceRepo& repo) {
  auto head = repo.asked({"symbolic-ref", "-q", "HEAD"}, false);
  return head && head->ok() ? SourceGit::trimmed(head->output) : std::string();
}

bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Done removeMarker() {
  if (auto removed = removeRecord(repairMarker()); !removed) {
    return tl::unexpected(ChangeFailure(removed.error().description()));
  }
  return {};
}

// The id in the repair marker; nothing when there is no readable one.
std::optional<std::string> markedRepair() {
  auto text = readSmallFile(repairMarker(), 4096);
  if (!text) return std::nullopt;
  std::string id = SourceGit::trimmed(*text);
  if (id.empty()) return std::nullopt;
  return id;
}

bool listed(const std::vector<UpdateStatus::Named>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const UpdateStatus::Named& entry) { return entry.id == id; });
}

// Traces of an update in the source that no resting state explains: its
// branch (checked out or not), the release it saved, its repair marker. An
// update moves HEAD off "personal" only while its branch is there, so HEAD
// elsewhere without one is the person's own doing and no trace of ours; so
// is a branch "update" of theirs.
bool updateTraces(const SourceRepo& repo) {
  if (!repo.exists()) return present(repairMarker());
  return ourUpdateBranch(repo) || tip(repo, kPreviousRelease) || present(repairMarker());
}

bool updateCopyPresent() {
  if (!present(YourVesk::ready())) return false;
  auto note = ReadyCopy::load(YourVesk::readyNote());
  return note && note->kind == ReadyCopy::Kind::update;
}

// Whether "release" was moved past the person's own branch: only carrying
// does that, while the copy is built (after an update was made current,
// "personal" is built on the new release, which stays).
tl::expected<bool, ChangeFailure> releaseMovedOn(const SourceRepo& repo) {
  if (!tip(repo, kPreviousRelease)) return false;
  auto within = repo.asked({"merge-base", "--is-ancestor", "release", "personal"}, false);
  if (!within) return tl::unexpected(within.error());
  if (within->ok()) return false;
  if (within->code != 1) {
    return tl::unexpected(ChangeFailure("git merge-base failed: " + SourceGit::trimmed(within->output)));
  }
  return true;
}

// The status file: nothing when there is none; a damaged one is set aside
// first. A file that can't be read is no damage: its error is answered.
tl::expected<std::optional<UpdateStatus>, ChangeFailure> loadedStatus(bool& setAside) {
  using Found = GuardedFile::Found;
  const fs::path file = UpdateStatus::file();
  std::optional<UpdateStatus> status;
  std::optional<ChangeFailure> unreadable;
  GuardedFile::Options options = recordOptions();
  options.largest = kStatusBytes;
  const Found first = GuardedFile::read(file, options.largest);
  if (first.state == Found::State::missing) return std::nullopt;
  if (first.state == Found::State::read) {
    if (auto read = UpdateStatus::decode(first.bytes)) return read;
  }
  // Judged again under the lock: only the file judged damaged is set aside.
  auto changed = GuardedFile::change(file, options, [&](const Found& found) {
    status.reset();
    unreadable.reset();
    if (found.state == Found::State::missing) return GuardedFile::Decision::keep();
    if (found.state == Found::State::read) status = UpdateStatus::decode(found.bytes);
    if (status) return GuardedFile::Decision::keep();
    if (found.state == Found::State::unreadable) {
      unreadable = ChangeFailure(found.error.description());
      return GuardedFile::Decision::keep();
    }
    if (found.state == Found::State::notAFile && !S_ISDIR(found.mode)) {
      unreadable = ChangeFailure(SystemError{"read", file.string(), EINVAL}.description());
      return GuardedFile::Decision::keep();
    }
    // Kept aside for a look; what it said is worked out from the repository.
    return GuardedFile::Decision::movedAside();
  });
  if (!changed && !changed.error().committed) return tl::unexpected(ChangeFailure(changed.error().description()));
  if (unreadable) return tl::unexpected(*unreadable);
  if (!changed || changed->setAside) setAside = true;
  return status;
}

// A repair under way whose record is lost or says otherwise, worked out from
// the repository: the version from the new release's commit ("Vesk <v>"),
// the changes on "update" carried (their personal commit's message) or
// repaired (a new message), every other change that is on waiting for
// repair. Nothing when the repository doesn't say enough.
tl::expected<std::optional<UpdateStatus>, ChangeFailure> rebuiltRepair(const SourceRepo& repo,
                                                                       const std::string& marked) {
  if (!tip(repo, kNextRelease)) return std::nullopt;
  auto subject = repo.askedText({"log", "-1", "--format=%s", kNextRelease});
  if (!subject) return tl::unexpected(subject.error());
  const fs::path app = YourVesk::updates() / "waiting" / "Vesk.app";
  if (!subject->starts_with("Vesk ") || !isReleaseVersion(subject->substr(5)) || !present(app)) return std::nullopt;
  UpdateStatus status{.version = subject->substr(5),
                      .newRelease = BundleInfo::value(app, YourVesk::commitKey).value_or("unknown"),
                      .phase = Phase::needsRepair,
                      .app = app.string()};

  auto changes = repo.changes();
  if (!changes) return tl::unexpected(changes.error());
  for (const auto& change : *changes) {
    if (!change.isOn) continue;
    UpdateStatus::Named named{change.id, change.sentence, std::nullopt};
    auto onUpdate = commitOfChange(change.id, std::string(kNextRelease) + "..HEAD", repo);
    if (!onUpdate) return tl::unexpected(onUpdate.error());
    if (!*onUpdate || change.id == marked) {
      status.needsRepair.push_back(std::move(named));
      continue;
    }
    auto now = repo.askedText({"log", "-1", "--format=%B", **onUpdate});
    auto was = repo.askedText({"log", "-1", "--format=%B", change.commit});
    if (!now || !was) return tl::unexpected(!now ? now.error() : was.error());
    (*now == *was ? status.carried : status.repaired).push_back(std::move(named));
  }
  if (!listed(status.needsRepair, marked)) return std::nullopt;
  return status;
}

tl::expected<Settled, ChangeFailure> givenUp(const SourceRepo& repo, UpdateStatus status, const std::string& message) {
  auto back = putBackOnPersonal(repo);
  if (!back) return tl::unexpected(back.error());
  status.phase = Phase::failed;
  status.message = *back ? message + " " + KeptWork::sentence(repo, **back) : message;
  if (auto saved = status.save(UpdateStatus::file()); !saved) {
    return tl::unexpected(ChangeFailure(saved.error().description()));
  }
  return Settled{true, *back};
}

tl::expected<Settled, ChangeFailure> rolledBack(const SourceRepo& repo) {
  auto back = putBackOnPersonal(repo);
  if (!back) return tl::unexpected(back.error());
  return Settled{true, *back};
}

// Waiting for repair: a `vesk update repaired` stopped after its commit and
// before the status took the change off the list left a commit that the
// list says isn't there; it is undone, its edits kept for the next try.
// Edits with no repair under way are left as they are: `vesk update repair`
// keeps them before it starts.
tl::expected<Settled, ChangeFailure> settleRepair(const SourceRepo& repo, const UpdateStatus& status) {
  Settled settled;
  auto marked = markedRepair();
  if (present(repairMarker()) && (!marked || !listed(status.needsRepair, *marked))) {
    // The repair was finished and the status saved: only the marker was left.
    if (auto removed = removeMarker(); !removed) return tl::unexpected(removed.error());
    marked.reset();
    settled.changed = true;
  }
  if (!repo.exists() || !marked) return settled;
  auto commit = commitOfChange(*marked, std::string(kNextRelease) + "..HEAD", repo);
  if (!commit) return tl::unexpected(commit.error());
  if (*commit && tip(repo, "HEAD") == **commit) {
    if (auto undone = repo.changedText({"reset", "--soft", "-q", "HEAD^"}); !undone) return tl::unexpected(undone.error());
    if (auto unstaged = repo.changedText({"reset", "-q"}); !unstaged) return tl::unexpected(unstaged.error());
    settled.changed = true;
  }
  return settled;
}

// The source, checked out elsewhere by hand while changes wait for repair,
// back on "update": what the files or a detached HEAD alone hold is kept
// first. Answers the kept ref, if anything was kept.
tl::expected<std::optional<std::string>, ChangeFailure> backOnUpdate(const SourceRepo& repo) {
  auto kept = KeptWork::keep(repo, "the source went back on the update waiting for repair");
  if (!kept) return tl::unexpected(kept.error());
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"checkout", "-q", "-f", "update", "--"}, {"clean", "-fdq"}}) {
    if (auto ran = repo.changedText(step); !ran) return tl::unexpected(ran.error());
  }
  return *kept;
}

}  // namespace

bool ourUpdateBranch(const SourceRepo& repo) {
  if (!repo.exists()) return false;
  const auto update = tip(repo, "refs/heads/update");
  if (!update) return false;
  // Every update writes its status before it makes the branch, and keeps it
  // until the branch has gone.
  if (present(UpdateStatus::file()) || present(makingCurrentFile()) || present(repairMarker())) return true;
  // A record lost or damaged: the branch is still built on the release the update committed.
  const auto next = tip(repo, kNextRelease);
  if (!next) return false;
  auto grows = repo.asked({"merge-base", "--is-ancestor", *next, *update}, false);
  return grows && grows->ok();
}

std::optional<std::string> personsUpdateBranch(const SourceRepo& repo) {
  if (!repo.exists() || !tip(repo, "refs/heads/update") || ourUpdateBranch(repo)) return std::nullopt;
  return "The source has a branch named update that is yours, so Vesk leaves it as it is. Vesk gets its updates "
         "ready on a branch of that name: to get one ready, give yours another name first with git -C " +
         ShellQuote::quote(repo.folder().string()) + " branch -m update my-update (or a name of your own).";
}

std::string personsUpdateBranchReminder(const SourceRepo& repo, std::string_view said) {
  auto sentence = personsUpdateBranch(repo);
  if (!sentence || said.find(*sentence) != std::string_view::npos) return {};
  return *sentence + "\n";
}

std::string stoppedMessage(const UpdateStatus& status) {
  return "Getting " + status.inSentence() + " ready was stopped part-way. It starts again with vesk update prepare.";
}

std::optional<WaitCause> waitCause(const SourceRepo& repo) {
  if (ChangeDraft::load(YourVesk::draftFile())) return WaitCause::changeBeingMade;
  if (repo.exists() && !repo.isClean()) return WaitCause::looseEdits;
  return std::nullopt;
}

std::string waitingMessage(const UpdateStatus& status, WaitCause cause, const SourceRepo& repo) {
  if (cause == WaitCause::changeBeingMade) {
    return status.name() +
           " will start when the change being made is finished. Finish it with vesk change ready, or give it up "
           "with vesk change drop; then vesk update prepare gets it ready.";
  }
  return status.name() +
         " will start once the source has no edits that aren't part of any change. git -C " +
         ShellQuote::quote(repo.folder().string()) +
         " stash --include-untracked puts them aside; then vesk update prepare gets it ready.";
}

tl::expected<void, ChangeFailure> clearStaleGitLocks(const SourceRepo& repo,
                                                     std::optional<ChangeTools::ChangeLock::StoppedRun> stopped,
                                                     double wait) {
  const fs::path git = repo.folder() / ".git";
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(git, error))) return {};
  // A git of ours that outlived its command is still changing the source: waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  while (SourceGit::gitAtWork()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return tl::unexpected(ChangeFailure("Git is still at work in the source. Try again once it has finished."));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only a run of ours that was stopped leaves locks that are ours to clear.
  if (!stopped) return {};
  std::vector<fs::path> locks;
  locksIn(git, false, locks);
  locksIn(git / "refs", true, locks);
  std::optional<bool> othersAtWork;  // looked at once, when a lock is in question
  for (const auto& lock : locks) {
    // Made before that run began, or after a command found it stopped: someone else's.
    struct stat info {};
    if (::lstat(lock.c_str(), &info) != 0) continue;
    const std::int64_t made = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    if (made < stopped->began || made >= stopped->found) continue;
    if (!othersAtWork) othersAtWork = SourceGit::othersAtWorkIn(repo.folder());
    if (*othersAtWork || !platform::processesWithOpen(lock.string()).empty()) {
      return tl::unexpected(ChangeFailure("Git is at work in the source and holds " + lock.string() +
                                          ". Try again once it has finished."));
    }
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) return tl::unexpected(fileFailure("unlink", lock, errno));
  }
  return {};
}

tl::expected<std::optional<std::string>, ChangeFailure> putBackOnPersonal(const SourceRepo& repo) {
  if (!repo.exists()) {
    if (auto removed = removeMarker(); !removed) return tl::unexpected(removed.error());
    return std::nullopt;
  }
  auto run = [&](const std::vector<std::string>& arguments) -> Done {
    if (auto ran = repo.changedText(arguments); !ran) return tl::unexpected(ran.error());
    return {};
  };
  const bool onPersonal = checkedOut(repo) == "refs/heads/personal";
  // A branch "update" of the person's stays where it is, theirs.
  const auto update = ourUpdateBranch(repo) ? tip(repo, "refs/heads/update") : std::nullopt;
  if (update) {
    if (auto alone = SourceWorktrees::requireCheckedOutHereOnly(repo, "update"); !alone) return tl::unexpected(alone.error());
  }
  const auto previous = tip(repo, kPreviousRelease);
  std::optional<std::string> kept;
  if (!onPersonal || update) {
    // Nothing is thrown away unkept: the files and the branches go first into a commit of their own.
    auto keeping = KeptWork::keep(repo, onPersonal ? "an update was given up" : "an update was given up, its files with it",
                                  {"refs/heads/update"});
    if (!keeping) return tl::unexpected(keeping.error());
    kept = *keeping;
    StopPoints::reached("work kept");
  }
  if (!onPersonal) {
    const fs::path git = repo.folder() / ".git";
    if (present(git / "rebase-merge") || present(git / "rebase-apply")) {
      if (auto quit = run({"rebase", "--quit"}); !quit) return tl::unexpected(quit.error());
    }
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"cherry-pick", "--quit"}, {"reset", "--hard", "-q"}, {"clean", "-fdq"}, {"checkout", "-q", "-f", "personal"}}) {
      if (auto done = run(step); !done) return tl::unexpected(done.error());
    }
    StopPoints::reached("files put back");
  }
  // The refs of the update go together: "update", and "release" back where
  // carrying saved it with the saved ref gone.
  std::vector<SourceGit::RefChange> changes;
  if (update) changes.push_back({"refs/heads/update", std::nullopt, *update});
  if (previous) {
    auto moved = releaseMovedOn(repo);
    if (!moved) return tl::unexpected(moved.error());
    if (*moved) changes.push_back({"refs/heads/release", *previous, std::nullopt});
    changes.push_back({kPreviousRelease, std::nullopt, *previous});
  }
  if (auto done = SourceGit::transaction(changes, repo.folder().string()); !done) return tl::unexpected(done.error());
  StopPoints::reached("refs put back");
  if (auto removed = removeMarker(); !removed) return tl::unexpected(removed.error());
  return kept;
}

tl::expected<Settled, ChangeFailure> settleStoppedUpdate(const SourceRepo& repo) {
  // A change command stopped between moving the branch and its files is finished first.
  if (repo.exists()) {
    if (auto finished = repo.finishMove(); !finished) return tl::unexpected(finished.error());
  }
  bool setAside = false;
  auto loaded = loadedStatus(setAside);
  if (!loaded) return tl::unexpected(loaded.error());
  std::optional<UpdateStatus> status = std::move(*loaded);
  const bool onUpdate = repo.exists() && checkedOut(repo) == "refs/heads/update";
  const auto marked = markedRepair();

  // The source on "update" with a repair marker is a repair under way,
  // whatever the record says: the agent's work stays in its files.
  bool rebuilt = false;
  if (onUpdate && marked && (!status || status->phase == Phase::waiting || status->phase == Phase::failed)) {
    auto worked = rebuiltRepair(repo, *marked);
    if (!worked) return tl::unexpected(worked.error());
    if (*worked) {
      if (status && status->version == (*worked)->version) {
        // What the record still says of this release is kept.
        (*worked)->notes = status->notes;
        (*worked)->sameVersion = status->sameVersion;
      }
      if (auto saved = (*worked)->save(UpdateStatus::file()); !saved) {
        return tl::unexpected(ChangeFailure(saved.error().description()));
      }
      status = std::move(*worked);
      rebuilt = true;
    }
  }

  if (!status) {
    // No record: every trace of an update goes, its work kept first.
    if (!updateTraces(repo)) return Settled{setAside, std::nullopt};
    return rolledBack(repo);
  }
  const Phase phase = status->phase;
  if (phase == Phase::replaying || phase == Phase::building || phase == Phase::checking) {
    // The command that wrote it holds the lock while it lives: it was stopped.
    return givenUp(repo, *status, stoppedMessage(*status));
  }
  if (phase == Phase::needsRepair) {
    // Repairs are made on "update": the source checked out elsewhere by hand
    // goes back on it, what only the files or a detached HEAD hold kept
    // first. Without the branch, nothing can be repaired on.
    std::optional<std::string> kept;
    if (repo.exists() && !onUpdate && !status->needsRepair.empty() && tip(repo, "refs/heads/update")) {
      auto back = backOnUpdate(repo);
      if (!back) return tl::unexpected(back.error());
      kept = *back;
      rebuilt = true;
    } else if (repo.exists() && !onUpdate) {
      return givenUp(repo, *status, stoppedMessage(*status));
    }
    if (!repo.exists() || !status->needsRepair.empty()) {
      auto settled = settleRepair(repo, *status);
      if (settled) {
        settled->changed = settled->changed || rebuilt;
        if (kept) settled->kept = kept;
      }
      return settled;
    }
    return givenUp(repo, *status, stoppedMessage(*status));
  }
  if (phase == Phase::ready) {
    // Made current part-way with its record lost: the source says so, and
    // the record is written again for the app to finish, never rolled back.
    auto lost = recordLostSwitch(repo);
    if (!lost) return tl::unexpected(lost.error());
    if (*lost) return Settled{true, std::nullopt};
    if (repo.exists() && (!status->carried.empty() || !status->repaired.empty()) && !updateCopyPresent()) {
      return givenUp(repo, *status,
                     "The copy with your changes in it has gone. This update has to be got ready again with vesk "
                     "update prepare.");
    }
    // Stopped after the copy was built and before "release" went back.
    if (!repo.exists()) return Settled{};
    auto moved = releaseMovedOn(repo);
    if (!moved) return tl::unexpected(moved.error());
    if (!*moved) return Settled{};
    auto previous = tip(repo, kPreviousRelease);
    if (auto back = SourceGit::transaction({{"refs/heads/release", *previous, std::nullopt}}, repo.folder().string());
        !back) {
      return tl::unexpected(back.error());
    }
    return Settled{true, std::nullopt};
  }
  // A waiting update whose app and download have both gone can't be got
  // ready from here: set aside as failed, saying how to get it again.
  Settled settled;
  if (phase == Phase::waiting && !waitingRelease(*status)) {
    status->phase = Phase::failed;
    status->message = goneMessage(*status);
    if (auto saved = status->save(UpdateStatus::file()); !saved) {
      return tl::unexpected(ChangeFailure(saved.error().description()));
    }
    settled.changed = true;
  }
  // Waiting, failed: the source belongs on "personal".
  if (!updateTraces(repo)) return settled;
  return rolledBack(repo);
}

std::optional<std::filesystem::path> waitingRelease(const UpdateStatus& status) {
  if (!status.app.empty() && present(status.app)) return fs::path(status.app);
  if (isReleaseVersion(status.version)) {
    if (fs::path kept = releaseArchive(status.version); present(kept)) return kept;
  }
  return std::nullopt;
}

std::string goneMessage(const UpdateStatus& status) {
  return status.name() +
         " had gone from the update folder, so it was set aside. vesk update check gets it again from the feed; "
         "or name the new Vesk: vesk update prepare <Vesk.app|Vesk.zip>.";
}

}  // namespace vesk::UpdateTools
