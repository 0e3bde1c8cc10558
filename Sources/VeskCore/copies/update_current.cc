#include "VeskCore/copies/update_current.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "VeskCore/copies/carry_changes.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/copy_files.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/ready_copy.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_status.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/plugins/plugin_sentence.h"

namespace vesk::UpdateTools {
namespace {

namespace fs = std::filesystem;
using Done = tl::expected<void, ChangeFailure>;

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

// What a folder is on disk, kept across renames: the update copy is known by
// it wherever a stopped switch left it.
struct Identity {
  std::int64_t device = 0;
  std::int64_t inode = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino)};
}

// What was decided before anything changed, and the step being taken: all
// that running again needs, since the status, the refs and the copies it was
// decided from change on the way.
struct Progress {
  std::string step;
  std::string version;           // the update's; its status goes at the end only while it names it
  bool switchRepository = false;  // the branch "update" was there
  bool promote = false;           // the update copy becomes current
  Identity copy;                  // the update copy's folder
  std::vector<std::pair<std::string, std::string>> keep;  // left-out change and its commit on personal
  std::vector<std::string> drop;                           // retired changes
  CopyState::News news;

  std::string encoded() const {
    JSONValue::Array kept;
    for (const auto& [id, commit] : keep) kept.emplace_back(JSONValue::Object{{"id", id}, {"commit", commit}});
    JSONValue::Array dropped;
    for (const auto& id : drop) dropped.emplace_back(id);
    JSONValue::Object shown{{"title", news.title}, {"retired", news.retired}};
    putOptional(shown, "detail", news.detail);
    JSONValue::Object object{
        {"step", step},
        {"version", version},
        {"switch", switchRepository},
        {"promote", promote},
        {"copy", JSONValue::Object{{"device", copy.device}, {"inode", copy.inode}}},
        {"keep", std::move(kept)},
        {"drop", std::move(dropped)},
        {"news", std::move(shown)},
    };
    return JSONValue(std::move(object)).encode().value_or("{}");
  }

  static std::optional<Progress> decode(std::string_view text) {
    auto value = JSONValue::decode(text);
    if (!value) return std::nullopt;
    FieldReader r(*value);
    Progress p;
    p.step = r.text("step");
    p.version = r.text("version");
    p.switchRepository = r.flag("switch");
    p.promote = r.flag("promote");
    const JSONValue* copy = r.optionalObject("copy");
    const JSONValue::Array* kept = r.optionalArray("keep");
    const JSONValue::Array* dropped = r.optionalArray("drop");
    const JSONValue* shown = r.optionalObject("news");
    if (!r.ok() || !copy || !kept || !dropped || !shown) return std::nullopt;
    FieldReader c(*copy);
    p.copy = Identity{c.integer("device"), c.integer("inode")};
    FieldReader n(*shown);
    p.news.title = n.text("title");
    p.news.detail = n.optionalText("detail");
    p.news.retired = n.flag("retired");
    if (!c.ok() || !n.ok()) return std::nullopt;
    for (const auto& one : *kept) {
      FieldReader k(one);
      std::string id = k.text("id");
      std::string commit = k.text("commit");
      if (!k.ok()) return std::nullopt;
      p.keep.emplace_back(std::move(id), std::move(commit));
    }
    for (const auto& one : *dropped) {
      if (!one.stringValue()) return std::nullopt;
      p.drop.push_back(*one.stringValue());
    }
    return p;
  }
};

ChangeFailure fileFailure(const SystemError& error) { return ChangeFailure(error.description()); }

Done record(const Progress& progress) {
  if (auto written = DurableFile::write(progress.encoded(), makingCurrentFile()); !written) {
    return tl::unexpected(fileFailure(written.error()));
  }
  return {};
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

// Everything is decided before the first change: a left-out change is found
// on personal only while personal is still the old one.
tl::expected<Progress, ChangeFailure> decide(const SourceRepo& repo) {
  auto status = UpdateStatus::load(UpdateStatus::file());
  if (!status || status->phase != UpdateStatus::Phase::ready) {
    return tl::unexpected(ChangeFailure(PluginSentence::shown("There's no update ready.")));
  }
  Progress progress;
  progress.step = kCurrentSteps[0];
  progress.version = status->version;
  progress.promote = updateCopyPresent();
  if ((!status->carried.empty() || !status->repaired.empty()) && !progress.promote) {
    return tl::unexpected(ChangeFailure(
        PluginSentence::shown("The copy with your changes in it has gone. This update has to be got ready again.")));
  }
  if (progress.promote) progress.copy = identityOf(YourVesk::ready()).value_or(Identity{});
  progress.switchRepository = repo.exists() && repo.git({"rev-parse", "-q", "--verify", "update"}, false)->ok();
  if (progress.switchRepository) {
    for (const auto& change : status->leftOut) {
      auto old = personalCommitOf(change.id, repo);
      if (!old) return tl::unexpected(old.error());
      progress.keep.emplace_back(change.id, *old);
    }
    for (const auto& change : status->retired) progress.drop.push_back(change.id);
  }
  progress.news = news(*status);
  return progress;
}

// Each step, run again from its start after a stop anywhere in it, finishes it.
Done take(std::string_view step, const Progress& progress, const SourceRepo& repo) {
  if (step == "refs") {
    if (!progress.switchRepository) return {};
    for (const auto& [id, commit] : progress.keep) {
      auto kept = repo.git({"update-ref", "refs/vesk/off/" + id, commit}, false);
      if (!kept->ok()) return tl::unexpected(ChangeFailure("git update-ref failed: " + SourceGit::trimmed(kept->output)));
    }
    for (const auto& id : progress.drop) (void)repo.git({"update-ref", "-d", "refs/vesk/off/" + id}, false);
    return {};
  }
  if (step == "branches") {
    if (!progress.switchRepository) return {};
    for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
             {"checkout", "-q", "personal"}, {"reset", "--hard", "-q", "update"},
             {"branch", "-f", "release", "refs/vesk/next-release"}}) {
      if (auto ran = repo.text(run); !ran) return tl::unexpected(ran.error());
    }
    return {};
  }
  if (step == "tidy") {
    if (!progress.switchRepository) return {};
    (void)repo.git({"branch", "-D", "update"}, false);
    (void)repo.git({"update-ref", "-d", "refs/vesk/next-release"}, false);
    (void)repo.git({"update-ref", "-d", "refs/vesk/previous-release"}, false);
    return {};
  }
  if (step == "promote") {
    if (!progress.promote) return {};
    // Made current already when the current copy is the update copy.
    if (identityOf(YourVesk::current()) != progress.copy) {
      if (identityOf(YourVesk::ready()) != progress.copy) {
        return tl::unexpected(ChangeFailure(PluginSentence::shown(
            "The copy with your changes in it has gone. This update has to be got ready again.")));
      }
      // In one step when there is a current copy: it then waits at the ready place.
      auto moved = CopyFiles::existsAt(YourVesk::current()) ? CopyFiles::swap(YourVesk::ready(), YourVesk::current())
                                                            : CopyFiles::move(YourVesk::ready(), YourVesk::current());
      if (!moved) return tl::unexpected(ChangeFailure(moved.error().description()));
    }
    std::error_code ignored;
    fs::remove(YourVesk::readyNote(), ignored);
    return {};
  }
  // The copy that was current, now at the ready place, becomes the previous one.
  if (step == "clear-previous" || step == "keep-previous") {
    if (!progress.promote || !CopyFiles::existsAt(YourVesk::ready())) return {};
    std::error_code error;
    if (step == "clear-previous") {
      fs::remove_all(YourVesk::previous(), error);
      if (error) return tl::unexpected(fileFailure(SystemError{"remove", YourVesk::previous().string(), error.value()}));
      return {};
    }
    if (auto moved = CopyFiles::move(YourVesk::ready(), YourVesk::previous()); !moved) {
      return tl::unexpected(ChangeFailure(moved.error().description()));
    }
    return {};
  }
  if (step == "state") {
    CopyState state = CopyState::load(YourVesk::stateFile()).value_or(CopyState{});
    state.active = progress.promote ? CopyState::Active::personal : CopyState::Active::plain;
    state.trial.reset();
    state.attempts = 0;
    state.news = progress.news;
    state.notice.reset();
    if (auto saved = state.save(YourVesk::stateFile()); !saved) return tl::unexpected(fileFailure(saved.error()));
    return {};
  }
  if (step == "finish") {
    // The update is done: left ready, it would be offered and made current again.
    auto status = UpdateStatus::load(UpdateStatus::file());
    if (!status || status->version != progress.version) return {};
    std::error_code error;
    fs::remove(UpdateStatus::file(), error);
    if (error) return tl::unexpected(fileFailure(SystemError{"unlink", UpdateStatus::file().string(), error.value()}));
    return {};
  }
  // "forget": the record itself, last of all.
  std::error_code error;
  fs::remove(makingCurrentFile(), error);
  if (error) return tl::unexpected(fileFailure(SystemError{"unlink", makingCurrentFile().string(), error.value()}));
  return {};
}

}  // namespace

fs::path makingCurrentFile() { return YourVesk::updates() / "making-current.json"; }

tl::expected<void, ChangeFailure> commitToUpdate(const SourceRepo& repo, const CurrentSteps& steps) {
  auto lock = heldUpdateLock();
  if (!lock) return tl::unexpected(ChangeFailure("An update command is running. Try again once it has finished."));
  auto changes = ChangeTools::ChangeLock::tryTake();
  if (!changes) return tl::unexpected(changes.error());
  if (!*changes) return tl::unexpected(ChangeFailure("A change command is running. Try again once it has finished."));

  // A switch stopped part-way goes on where it stopped; otherwise it starts.
  Progress progress;
  auto recorded = readSmallFile(makingCurrentFile(), kMaxRecordBytes);
  if (recorded) {
    auto read = Progress::decode(*recorded);
    if (!read) return tl::unexpected(ChangeFailure("Can't read " + makingCurrentFile().string() + "."));
    progress = std::move(*read);
  } else if (recorded.error().code != ENOENT) {
    return tl::unexpected(fileFailure(recorded.error()));
  } else {
    auto decided = decide(repo);
    if (!decided) return tl::unexpected(decided.error());
    progress = std::move(*decided);
  }

  auto from = std::find(std::begin(kCurrentSteps), std::end(kCurrentSteps), progress.step);
  if (from == std::end(kCurrentSteps)) {
    return tl::unexpected(ChangeFailure("Can't read " + makingCurrentFile().string() + "."));
  }
  for (auto step = from; step != std::end(kCurrentSteps); ++step) {
    // Recorded before it is taken, so that a stop inside it takes it again.
    progress.step = std::string(*step);
    if (auto written = record(progress); !written) return written;
    if (steps.before) steps.before(*step);
    if (auto taken = take(*step, progress, repo); !taken) return taken;
  }
  return {};
}

}  // namespace vesk::UpdateTools
