#include "VeskCore/copies/update_current.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "VeskCore/copies/carry_changes.h"
#include "VeskCore/copies/copy_files.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/ready_copy.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_status.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/plugins/plugin_sentence.h"

namespace vesk::UpdateTools {
namespace {

namespace fs = std::filesystem;

// The update lock for this one operation, let go when the value ends (the
// app lives on, so it can't keep the lock as a command does); nothing when
// anyone else holds it.
std::optional<UniqueFd> heldUpdateLock() {
  std::error_code ignored;
  fs::create_directories(YourVesk::updates(), ignored);
  UniqueFd fd(::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

bool updateCopyPresent() {
  std::error_code error;
  if (!fs::exists(YourVesk::ready(), error)) return false;
  auto note = ReadyCopy::load(YourVesk::readyNote());
  return note && note->kind == ReadyCopy::Kind::update;
}

CopyState::News news(const UpdateStatus& status) {
  std::vector<std::string> detail;
  const std::size_t came = status.carried.size() + status.repaired.size();
  if (came == 1) detail.push_back(PluginSentence::shown("Your change came along."));
  if (came > 1) detail.push_back(PluginSentence::shown("%lld changes came along.", {std::to_string(came)}));
  if (status.retired.size() == 1) {
    detail.push_back(PluginSentence::shown("Your change is retired, since Vesk does it itself now: %@.",
                                           {UpdateStatus::names(status.retired)}));
  } else if (status.retired.size() > 1) {
    detail.push_back(PluginSentence::shown("Those changes are retired, since Vesk does them itself now: %@.",
                                           {UpdateStatus::names(status.retired)}));
  }
  if (!status.leftOut.empty()) {
    detail.push_back(PluginSentence::shown("%@ stays off for now, and is kept.", {UpdateStatus::names(status.leftOut)}));
  }
  CopyState::News out;
  out.title = status.sameVersion == true ? PluginSentence::shown("Vesk is up to date")
                                         : PluginSentence::shown("Updated to Vesk %@", {status.version});
  if (!detail.empty()) {
    std::string joined;
    for (const auto& line : detail) joined += (joined.empty() ? "" : " ") + line;
    out.detail = joined;
  }
  out.retired = !status.retired.empty();
  return out;
}

// "personal" becomes the replayed update and "release" the new release; left-out
// changes are kept as off changes, retired ones lose theirs.
tl::expected<void, ChangeFailure> switchRepository(const UpdateStatus& status, const SourceRepo& repo) {
  for (const auto& change : status.leftOut) {
    auto old = personalCommitOf(change.id, repo);
    if (!old) return tl::unexpected(old.error());
    auto kept = repo.git({"update-ref", "refs/vesk/off/" + change.id, *old}, false);
    if (!kept->ok()) return tl::unexpected(ChangeFailure("git update-ref failed: " + SourceGit::trimmed(kept->output)));
  }
  for (const auto& change : status.retired) (void)repo.git({"update-ref", "-d", "refs/vesk/off/" + change.id}, false);
  for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
           {"checkout", "-q", "personal"}, {"reset", "--hard", "-q", "update"},
           {"branch", "-f", "release", "refs/vesk/next-release"}}) {
    if (auto ran = repo.text(run); !ran) return tl::unexpected(ran.error());
  }
  (void)repo.git({"branch", "-D", "update"}, false);
  (void)repo.git({"update-ref", "-d", "refs/vesk/next-release"}, false);
  (void)repo.git({"update-ref", "-d", "refs/vesk/previous-release"}, false);
  return {};
}

}  // namespace

tl::expected<void, ChangeFailure> commitToUpdate(const SourceRepo& repo) {
  auto lock = heldUpdateLock();
  if (!lock) return tl::unexpected(ChangeFailure("An update command is running. Try again once it has finished."));

  auto status = UpdateStatus::load(UpdateStatus::file());
  if (!status || status->phase != UpdateStatus::Phase::ready) {
    return tl::unexpected(ChangeFailure(PluginSentence::shown("There's no update ready.")));
  }
  CopyState state = CopyState::load(YourVesk::stateFile()).value_or(CopyState{});
  const bool present = updateCopyPresent();
  if (!status->carried.empty() || !status->repaired.empty()) {
    if (!present) {
      return tl::unexpected(ChangeFailure(
          PluginSentence::shown("The copy with your changes in it has gone. This update has to be got ready again.")));
    }
  }

  if (repo.exists() && repo.git({"rev-parse", "-q", "--verify", "update"}, false)->ok()) {
    if (auto switched = switchRepository(*status, repo); !switched) return switched;
  }

  if (present) {
    if (auto promoted = CopyFiles::promoteReady(YourVesk::ready(), YourVesk::current(), YourVesk::previous());
        !promoted) {
      return tl::unexpected(ChangeFailure(promoted.error().description()));
    }
    std::error_code ignored;
    fs::remove(YourVesk::readyNote(), ignored);
    state.active = CopyState::Active::personal;
  } else {
    state.active = CopyState::Active::plain;
  }
  state.trial.reset();
  state.attempts = 0;
  state.news = news(*status);
  state.notice.reset();
  if (auto saved = state.save(YourVesk::stateFile()); !saved) {
    return tl::unexpected(ChangeFailure(saved.error().description()));
  }

  // The update is done: left ready, it would be offered and made current again.
  std::error_code removed;
  fs::remove(UpdateStatus::file(), removed);
  if (removed) return tl::unexpected(ChangeFailure(SystemError{"unlink", UpdateStatus::file().string(), removed.value()}.description()));
  return {};
}

}  // namespace vesk::UpdateTools
