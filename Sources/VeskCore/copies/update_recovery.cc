#include "VeskCore/copies/update_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "VeskCore/copies/carry_changes.h"
#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/ready_copy.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/system_error.h"

namespace vesk::UpdateTools {
namespace {

namespace fs = std::filesystem;
using Done = tl::expected<void, ChangeFailure>;
using Phase = UpdateStatus::Phase;

constexpr const char* kPreviousRelease = "refs/vesk/previous-release";
constexpr const char* kNextRelease = "refs/vesk/next-release";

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
  auto ran = repo.git({"rev-parse", "-q", "--verify", name + "^{commit}"}, false);
  if (!ran || !ran->ok()) return std::nullopt;
  return SourceGit::trimmed(ran->output);
}

// The branch checked out, as a full ref; "" when HEAD is detached.
std::string checkedOut(const SourceRepo& repo) {
  auto head = repo.git({"symbolic-ref", "-q", "HEAD"}, false);
  return head && head->ok() ? SourceGit::trimmed(head->output) : std::string();
}

bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Done removeMarker() {
  if (::unlink(repairMarker().c_str()) != 0 && errno != ENOENT) {
    return tl::unexpected(fileFailure("unlink", repairMarker(), errno));
  }
  return {};
}

// The id in the repair marker; nothing when there is no readable one.
std::optional<std::string> markedRepair() {
  auto text = readSmallFile(repairMarker(), 4096);
  if (!text) return std::nullopt;
  return SourceGit::trimmed(*text);
}

bool listed(const std::vector<UpdateStatus::Named>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const UpdateStatus::Named& entry) { return entry.id == id; });
}

// Traces of an update in the source that no resting state explains.
bool updateTraces(const SourceRepo& repo) {
  if (!repo.exists()) return present(repairMarker());
  return checkedOut(repo) != "refs/heads/personal" || tip(repo, "refs/heads/update") ||
         tip(repo, kPreviousRelease) || present(repairMarker());
}

bool updateCopyPresent() {
  if (!present(YourVesk::ready())) return false;
  auto note = ReadyCopy::load(YourVesk::readyNote());
  return note && note->kind == ReadyCopy::Kind::update;
}

// "release" back where carrying saved it, when it was moved past the
// person's own branch: only carrying does that (after an update was made
// current, "personal" is built on the new release, which stays).
tl::expected<bool, ChangeFailure> releaseBack(const SourceRepo& repo) {
  if (!tip(repo, kPreviousRelease)) return false;
  auto within = repo.git({"merge-base", "--is-ancestor", "release", "personal"}, false);
  if (!within) return tl::unexpected(within.error());
  if (within->ok()) return false;
  if (within->code != 1) {
    return tl::unexpected(ChangeFailure("git merge-base failed: " + SourceGit::trimmed(within->output)));
  }
  if (auto back = repo.text({"branch", "-f", "release", kPreviousRelease}); !back) return tl::unexpected(back.error());
  return true;
}

tl::expected<bool, ChangeFailure> givenUp(const SourceRepo& repo, UpdateStatus status, const std::string& message) {
  if (auto back = putBackOnPersonal(repo); !back) return tl::unexpected(back.error());
  status.phase = Phase::failed;
  status.message = message;
  if (auto saved = status.save(UpdateStatus::file()); !saved) {
    return tl::unexpected(ChangeFailure(saved.error().description()));
  }
  return true;
}

// Waiting for repair: a `vesk update repaired` stopped after its commit and
// before the status took the change off the list left a commit that the
// list says isn't there; it is undone, its edits kept for the next try.
tl::expected<bool, ChangeFailure> settleRepair(const SourceRepo& repo, const UpdateStatus& status) {
  bool changed = false;
  auto marked = markedRepair();
  if (marked && !listed(status.needsRepair, *marked)) {
    // The repair was finished and the status saved: only the marker was left.
    if (auto removed = removeMarker(); !removed) return tl::unexpected(removed.error());
    marked.reset();
    changed = true;
  }
  if (!repo.exists()) return changed;
  if (!marked) {
    // Edits with no repair under way are what a stopped `vesk update repair`
    // put there before its marker: the next one starts from the tip again.
    if (repo.isClean()) return changed;
    if (auto reset = repo.text({"reset", "--hard", "-q"}); !reset) return tl::unexpected(reset.error());
    if (auto cleaned = repo.text({"clean", "-fdq"}); !cleaned) return tl::unexpected(cleaned.error());
    return true;
  }
  auto commit = commitOfChange(*marked, std::string(kNextRelease) + "..HEAD", repo);
  if (!commit) return tl::unexpected(commit.error());
  if (*commit && tip(repo, "HEAD") == **commit) {
    if (auto undone = repo.text({"reset", "--soft", "-q", "HEAD^"}); !undone) return tl::unexpected(undone.error());
    if (auto unstaged = repo.text({"reset", "-q"}); !unstaged) return tl::unexpected(unstaged.error());
    changed = true;
  }
  return changed;
}

}  // namespace

std::string stoppedMessage(const UpdateStatus& status) {
  return "Getting " + status.inSentence() +
         " ready was stopped part-way. It starts again with the next vesk update check, or with vesk update prepare.";
}

tl::expected<void, ChangeFailure> clearStaleGitLocks(const SourceRepo& repo, double wait) {
  const fs::path git = repo.folder() / ".git";
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(git, error))) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  while (SourceGit::gitAtWork()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return tl::unexpected(ChangeFailure("Git is still at work in the source. Try again once it has finished."));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<fs::path> locks;
  locksIn(git, false, locks);
  locksIn(git / "refs", true, locks);
  for (const auto& lock : locks) {
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) return tl::unexpected(fileFailure("unlink", lock, errno));
  }
  return {};
}

tl::expected<void, ChangeFailure> putBackOnPersonal(const SourceRepo& repo) {
  if (!repo.exists()) return removeMarker();
  auto run = [&](const std::vector<std::string>& arguments) -> Done {
    if (auto ran = repo.text(arguments); !ran) return tl::unexpected(ran.error());
    return {};
  };
  if (checkedOut(repo) != "refs/heads/personal") {
    // What git was in the middle of is dropped; the files go with the reset.
    const fs::path git = repo.folder() / ".git";
    if (present(git / "rebase-merge") || present(git / "rebase-apply")) {
      if (auto quit = run({"rebase", "--quit"}); !quit) return quit;
    }
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"cherry-pick", "--quit"}, {"reset", "--hard", "-q"}, {"clean", "-fdq"}, {"checkout", "-q", "-f", "personal"}}) {
      if (auto done = run(step); !done) return done;
    }
  }
  if (tip(repo, "refs/heads/update")) {
    if (auto deleted = run({"branch", "-D", "update"}); !deleted) return deleted;
  }
  // Carrying moves "release" only while the copy is built, its old tip saved first.
  if (tip(repo, kPreviousRelease)) {
    if (auto back = releaseBack(repo); !back) return tl::unexpected(back.error());
    if (auto gone = run({"update-ref", "-d", kPreviousRelease}); !gone) return gone;
  }
  return removeMarker();
}

tl::expected<bool, ChangeFailure> settleStoppedUpdate(const SourceRepo& repo, double gitWait) {
  if (repo.exists()) {
    if (auto cleared = clearStaleGitLocks(repo, gitWait); !cleared) return tl::unexpected(cleared.error());
  }
  auto status = UpdateStatus::load(UpdateStatus::file());
  const Phase phase = status ? status->phase : Phase::failed;
  if (status && (phase == Phase::replaying || phase == Phase::building || phase == Phase::checking)) {
    // The command that wrote it holds the lock while it lives: it was stopped.
    return givenUp(repo, *status, stoppedMessage(*status));
  }
  if (status && phase == Phase::needsRepair) {
    // Repairs are made on "update"; anything else can't be repaired on.
    if (!repo.exists() || (checkedOut(repo) == "refs/heads/update" && !status->needsRepair.empty())) {
      return settleRepair(repo, *status);
    }
    return givenUp(repo, *status, stoppedMessage(*status));
  }
  if (status && phase == Phase::ready) {
    if (repo.exists() && (!status->carried.empty() || !status->repaired.empty()) && !updateCopyPresent()) {
      return givenUp(repo, *status,
                     "The copy with your changes in it has gone. This update has to be got ready again.");
    }
    // Stopped after the copy was built and before "release" went back.
    return repo.exists() ? releaseBack(repo) : false;
  }
  // Waiting, failed, or no update at all: the source belongs on "personal".
  if (!updateTraces(repo)) return false;
  if (auto back = putBackOnPersonal(repo); !back) return tl::unexpected(back.error());
  return true;
}

}  // namespace vesk::UpdateTools
