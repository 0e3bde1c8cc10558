#include "VeskCore/copies/update_current.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "VeskCore/copies/stop_points.h"
#include "VeskCore/copies/carry_changes.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/copy_files.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/ready_copy.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/source_worktrees.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_recovery.h"
#include "VeskCore/copies/update_status.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/plugins/plugin_sentence.h"

namespace vesk::UpdateTools {
namespace {

namespace fs = std::filesystem;
using Done = tl::expected<void, ChangeFailure>;

// Written with "personal" as it becomes the update, removed with the status.
constexpr const char* kCurrentUpdate = "refs/vesk/current-update";

// The record's own format; another one is from another version of Vesk.
constexpr std::int64_t kRecordFormat = 1;

const char* const kUnderway = "An update is part-way through being installed. Open Vesk to finish installing it, then try again.";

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
  std::optional<std::string> update;  // its tip, which "personal" becomes (absent in older records)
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
        {"format", kRecordFormat},
        {"step", step},
        {"version", version},
        {"switch", switchRepository},
        {"promote", promote},
        {"copy", JSONValue::Object{{"device", copy.device}, {"inode", copy.inode}}},
        {"keep", std::move(kept)},
        {"drop", std::move(dropped)},
        {"news", std::move(shown)},
    };
    if (update) object.emplace("update", *update);
    return JSONValue(std::move(object)).encode().value_or("{}");
  }

  // The record, or why it can't be read (the end of a sentence naming the file).
  static tl::expected<Progress, std::string> decode(std::string_view text) {
    const std::string incomplete = "it isn't a whole record";
    auto value = JSONValue::decode(text);
    if (!value) return tl::unexpected(incomplete);
    // Records written before the format was are this format.
    if (const JSONValue* format = (*value)["format"]; format && format->intValue() != kRecordFormat) {
      return tl::unexpected(std::string("it was written by another version of Vesk"));
    }
    auto p = decodeFields(*value);
    if (!p) return tl::unexpected(incomplete);
    if (std::find(std::begin(kCurrentSteps), std::end(kCurrentSteps), p->step) == std::end(kCurrentSteps)) {
      return tl::unexpected(std::string("it names a step this version of Vesk doesn't take"));
    }
    return *p;
  }

  static std::optional<Progress> decodeFields(const JSONValue& value) {
    FieldReader r(value);
    Progress p;
    p.step = r.text("step");
    p.version = r.text("version");
    p.switchRepository = r.flag("switch");
    p.promote = r.flag("promote");
    p.update = r.optionalText("update");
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

// The record: nothing when there is none, or why it can't be read (a
// sentence's end naming the file).
tl::expected<std::optional<Progress>, std::string> readRecord() {
  const fs::path file = makingCurrentFile();
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return tl::unexpected(lastSystemError("lstat", file.string()).description());
  }
  if (S_ISDIR(info.st_mode)) return tl::unexpected(file.string() + " is a folder");
  if (!S_ISREG(info.st_mode)) return tl::unexpected(file.string() + " isn't a file");
  auto text = readSmallFile(file, kMaxRecordBytes);
  if (!text) return tl::unexpected(text.error().description());
  auto progress = Progress::decode(*text);
  if (!progress) return tl::unexpected(file.string() + ": " + progress.error());
  return std::optional<Progress>(std::move(*progress));
}

Done record(const Progress& progress) {
  if (auto written = saveRecord(makingCurrentFile(), progress.encoded()); !written) {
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
  progress.switchRepository = repo.exists() && repo.asked({"rev-parse", "-q", "--verify", "update"}, false)->ok();
  if (progress.switchRepository) {
    auto update = repo.askedText({"rev-parse", "--verify", "refs/heads/update^{commit}"});
    if (!update) return tl::unexpected(update.error());
    progress.update = *update;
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

// A record that can't be read: how far the switch got is read from what
// each step leaves behind, so that the rest is done as the record would have.
tl::expected<Progress, ChangeFailure> workedOut(const SourceRepo& repo) {
  Progress progress;
  auto status = UpdateStatus::load(UpdateStatus::file());
  // "finish" removed the status: only the record is left. A status of another
  // update (or another phase) is no longer this switch's to finish.
  if (!status || status->phase != UpdateStatus::Phase::ready) {
    progress.step = "forget";
    return progress;
  }
  progress.version = status->version;
  progress.news = news(*status);
  progress.step = "promote";
  // "personal" moves only in "branches"; until then every step before it is
  // taken again from the start, and after it "branches" again finishes it.
  auto tip = [&](const std::string& name) -> std::optional<std::string> {
    auto ran = repo.asked({"rev-parse", "-q", "--verify", name + "^{commit}"}, false);
    if (!ran || !ran->ok()) return std::nullopt;
    return SourceGit::trimmed(ran->output);
  };
  if (auto update = repo.exists() ? tip("refs/heads/update") : std::nullopt) {
    progress.switchRepository = true;
    progress.update = *update;
    if (tip("refs/heads/personal") != update) {
      progress.step = "refs";
      for (const auto& change : status->leftOut) {
        auto old = personalCommitOf(change.id, repo);
        if (!old) return tl::unexpected(old.error());
        progress.keep.emplace_back(change.id, *old);
      }
      for (const auto& change : status->retired) progress.drop.push_back(change.id);
    } else {
      progress.step = "branches";
    }
  }
  // The note goes before the copy moves: a copy still noted as the update is
  // still to be made current. A copy at the ready place with no note is the
  // one the update replaced, so the update copy is current already.
  auto note = ReadyCopy::load(YourVesk::readyNote());
  if (CopyFiles::existsAt(YourVesk::ready()) && note) {
    progress.promote = note->kind == ReadyCopy::Kind::update;
    if (progress.promote) progress.copy = identityOf(YourVesk::ready()).value_or(Identity{});
    return progress;
  }
  if (CopyFiles::existsAt(YourVesk::ready())) {
    progress.promote = true;
  } else if (auto state = CopyState::load(YourVesk::stateFile()); state && state->news == progress.news) {
    progress.promote = state->active == CopyState::Active::personal;  // the state was written already
  } else {
    progress.promote = !status->carried.empty() || !status->repaired.empty();
  }
  if (progress.promote) progress.copy = identityOf(YourVesk::current()).value_or(Identity{});
  return progress;
}

std::optional<std::string> tipOf(const SourceRepo& repo, const std::string& name) {
  auto ran = repo.asked({"rev-parse", "-q", "--verify", name + "^{commit}"}, false);
  if (!ran || !ran->ok()) return std::nullopt;
  return SourceGit::trimmed(ran->output);
}

// Each step, run again from its start after a stop anywhere in it, finishes it.
Done take(std::string_view step, const Progress& progress, const SourceRepo& repo) {
  if (step == "refs") {
    if (!progress.switchRepository) return {};
    // Every left-out change kept and every retired one forgotten together.
    std::vector<SourceGit::RefChange> changes;
    for (const auto& [id, commit] : progress.keep) changes.push_back({"refs/vesk/off/" + id, commit, std::nullopt});
    for (const auto& id : progress.drop) {
      if (tipOf(repo, "refs/vesk/off/" + id)) changes.push_back({"refs/vesk/off/" + id, std::nullopt, std::nullopt});
    }
    return SourceGit::transaction(changes, repo.folder().string());
  }
  if (step == "branches") {
    if (!progress.switchRepository) return {};
    auto update = tipOf(repo, "refs/heads/update");
    auto next = tipOf(repo, "refs/vesk/next-release");
    if (!update || !next) return tl::unexpected(ChangeFailure("git rev-parse failed: the update's branches have gone."));
    if (auto alone = SourceWorktrees::requireCheckedOutHereOnly(repo, "personal"); !alone) return alone;
    // The files the person has in the source are the update's plus their
    // edits only while "update" is checked out; from anything else (personal
    // checked out by hand, a detached HEAD, a branch of theirs) what isn't
    // the update's is kept, and the update's files put in their place.
    auto head = repo.asked({"symbolic-ref", "-q", "HEAD"}, false);
    const std::string on = head && head->ok() ? SourceGit::trimmed(head->output) : std::string();
    const bool switched = on == "refs/heads/personal" && tipOf(repo, "refs/heads/personal") == update;
    if (on != "refs/heads/update" && !switched) {
      auto kept = KeptWork::keep(repo, "an update was made current");
      if (!kept) return tl::unexpected(kept.error());
      StopPoints::reached("source kept");
      for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
               {"checkout", "-q", "-f", "update", "--"}, {"clean", "-fdq"}}) {
        if (auto ran = repo.changedText(run); !ran) return tl::unexpected(ran.error());
      }
    }
    // "personal" becomes the update and "release" the new release in one
    // transaction; HEAD then names "personal", which holds what "update"
    // held, so the working files stay as they are, hand edits included.
    // With them goes the word that this update is being made current, which
    // the source keeps even when the record is lost.
    if (auto moved = SourceGit::transaction({{"refs/heads/personal", *update, std::nullopt},
                                             {"refs/heads/release", *next, std::nullopt},
                                             {kCurrentUpdate, *update, std::nullopt}},
                                            repo.folder().string());
        !moved) {
      return moved;
    }
    StopPoints::reached("branches moved");
    if (auto named = repo.changedText({"symbolic-ref", "HEAD", "refs/heads/personal"}); !named) {
      return tl::unexpected(named.error());
    }
    return {};
  }
  if (step == "tidy") {
    if (!progress.switchRepository) return {};
    // Checked: a ref left over would read later as an update half-way.
    std::vector<SourceGit::RefChange> gone;
    for (const char* ref : {"refs/heads/update", "refs/vesk/next-release", "refs/vesk/previous-release"}) {
      if (tipOf(repo, ref)) gone.push_back({ref, std::nullopt, std::nullopt});
    }
    auto repaired = repo.asked({"for-each-ref", "--format=%(refname)", "refs/vesk/repaired/"}, true);
    if (!repaired) return tl::unexpected(repaired.error());
    for (std::string_view ref : SourceGit::pieces(repaired->output, '\n')) {
      if (!ref.empty()) gone.push_back({std::string(ref), std::nullopt, std::nullopt});
    }
    return SourceGit::transaction(gone, repo.folder().string());
  }
  if (step == "promote") {
    if (!progress.promote) return {};
    // Made current already when the current copy is the update copy.
    if (identityOf(YourVesk::current()) != progress.copy) {
      if (identityOf(YourVesk::ready()) != progress.copy) {
        return tl::unexpected(ChangeFailure(PluginSentence::shown(
            "The copy with your changes in it has gone. This update has to be got ready again.")));
      }
      // The note goes first: a noted copy is one still to be made current.
      (void)removeRecord(YourVesk::readyNote());
      // In one step when there is a current copy: it then waits at the ready place.
      auto moved = CopyFiles::existsAt(YourVesk::current()) ? CopyFiles::swap(YourVesk::ready(), YourVesk::current())
                                                            : CopyFiles::move(YourVesk::ready(), YourVesk::current());
      if (!moved) return tl::unexpected(ChangeFailure(moved.error().description()));
    }
    (void)removeRecord(YourVesk::readyNote());
    return {};
  }
  // The copy that was current, now at the ready place, becomes the previous one.
  if (step == "clear-previous" || step == "keep-previous") {
    if (!progress.promote || !CopyFiles::existsAt(YourVesk::ready())) return {};
    if (step == "clear-previous") {
      if (auto removed = CopyFiles::remove(YourVesk::previous()); !removed) {
        return tl::unexpected(ChangeFailure(removed.error().description()));
      }
      return {};
    }
    if (auto moved = CopyFiles::move(YourVesk::ready(), YourVesk::previous()); !moved) {
      return tl::unexpected(ChangeFailure(moved.error().description()));
    }
    return {};
  }
  if (step == "state") {
    auto saved = CopyState::change(YourVesk::stateFile(), [&](const std::optional<CopyState>& read) {
      CopyState state = read.value_or(CopyState{});
      state.active = progress.promote ? CopyState::Active::personal : CopyState::Active::plain;
      state.trial.reset();
      state.attempts = 0;
      state.news = progress.news;
      state.notice.reset();
      return std::optional<CopyState>(std::move(state));
    });
    if (!saved) return tl::unexpected(fileFailure(saved.error()));
    return {};
  }
  if (step == "finish") {
    // The update is done: left ready, it would be offered and made current again.
    if (repo.exists() && tipOf(repo, kCurrentUpdate)) {
      if (auto gone = SourceGit::transaction({{kCurrentUpdate, std::nullopt, std::nullopt}}, repo.folder().string());
          !gone) {
        return gone;
      }
    }
    // Only while it is still this update's status, judged under its lock.
    auto status = UpdateStatus::load(UpdateStatus::file());
    if (!status || status->version != progress.version) return {};
    auto removed = GuardedFile::change(UpdateStatus::file(), recordOptions(), [&](const GuardedFile::Found& found) {
      auto now = found.state == GuardedFile::Found::State::read ? UpdateStatus::decode(found.bytes) : std::nullopt;
      return now && now->version == progress.version ? GuardedFile::Decision::remove() : GuardedFile::Decision::keep();
    });
    if (auto done = recordChanged(removed); !done) return tl::unexpected(fileFailure(done.error()));
    return {};
  }
  // "forget": the record itself, last of all.
  if (auto removed = removeRecord(makingCurrentFile()); !removed) return tl::unexpected(fileFailure(removed.error()));
  return {};
}

}  // namespace

fs::path makingCurrentFile() { return YourVesk::updates() / "making-current.json"; }

namespace {

std::size_t stepIndex(std::string_view step) {
  return static_cast<std::size_t>(std::find(std::begin(kCurrentSteps), std::end(kCurrentSteps), step) -
                                  std::begin(kCurrentSteps));
}

// How a readable record stands against the source and the status, which
// decide over it: a record put back from an older backup must neither lock
// every command out nor switch anything again.
enum class Standing {
  underway,      // the switch stopped where the record says
  pastBranches,  // the branches moved already: the later steps are left
  outdated,      // the source or the status has moved on: nothing of it is left to do
};

Standing standing(const Progress& progress, const SourceRepo& repo) {
  const std::size_t at = stepIndex(progress.step);
  // Only the status and the record itself are left to remove.
  if (at >= stepIndex("finish")) return Standing::underway;
  auto status = UpdateStatus::load(UpdateStatus::file());
  const bool statusOfIt =
      status && status->phase == UpdateStatus::Phase::ready && status->version == progress.version;
  if (!progress.switchRepository || !repo.exists()) return statusOfIt ? Standing::underway : Standing::outdated;

  const auto update = tipOf(repo, "refs/heads/update");
  if (update) {
    // Another update's branch is no part of this switch.
    if (progress.update && *update != *progress.update) return Standing::outdated;
    return Standing::underway;
  }
  // "update" goes only once "personal" has become it: "personal" must be at
  // it or past it, and the update still the ready one.
  const auto personal = tipOf(repo, "refs/heads/personal");
  if (!progress.update || !personal || !statusOfIt) return Standing::outdated;
  if (*personal != *progress.update) {
    auto past = repo.asked({"merge-base", "--is-ancestor", *progress.update, *personal}, false);
    if (!past || !past->ok()) return Standing::outdated;
  }
  return at <= stepIndex("branches") ? Standing::pastBranches : Standing::underway;
}

// A record that names a switch nothing is left of, moved aside (never
// written over) with the sentence saying so; nothing when there is none.
tl::expected<std::optional<std::string>, ChangeFailure> outdatedSetAside(const Progress& progress) {
  const fs::path file = makingCurrentFile();
  auto lock = GuardedFile::Lock::beside(file, recordOptions().lockWait);
  if (!lock) return tl::unexpected(fileFailure(lock.error().system));
  // Never over an earlier record set aside: ".old", else a name with a new
  // UUID in it, which can't run out; the move itself takes a free one.
  fs::path aside;
  for (int n = 1;; ++n) {
    aside = file.string() + (n == 1 ? ".old" : ".old-" + newUUID());
    auto moved = GuardedFile::renameNew(*lock, file, aside);
    if (moved) break;
    if (moved.error().system.code != EEXIST || n >= 16) {
      return tl::unexpected(fileFailure(SystemError{"rename", file.string(), moved.error().system.code}));
    }
  }
  (void)GuardedFile::flushFolder(file.parent_path());
  return "A record of installing Vesk " + progress.version + " was older than the source and the update, so it was set aside as " +
         aside.string() + "; there was nothing of it left to do.";
}

// The steps from where the progress stands, both locks held.
tl::expected<void, ChangeFailure> switchFrom(Progress progress, const SourceRepo& repo,
                                             ChangeTools::ChangeLock& changes, const CurrentSteps& steps) {
  if (repo.exists()) {
    if (auto cleared = clearStaleGitLocks(repo, changes.stoppedRun(), steps.gitWait); !cleared) return cleared;
  }
  changes.stoppedRunSettled();

  auto from = std::find(std::begin(kCurrentSteps), std::end(kCurrentSteps), progress.step);
  for (auto step = from; step != std::end(kCurrentSteps); ++step) {
    // Recorded before it is taken, so that a stop inside it takes it again.
    progress.step = std::string(*step);
    // The source is switched by now: with the update copy gone (restored
    // from a backup, removed), the switch ends with the plain app rather
    // than never, and says so.
    if (*step == std::string_view("promote") && progress.promote && identityOf(YourVesk::current()) != progress.copy &&
        identityOf(YourVesk::ready()) != progress.copy) {
      progress.promote = false;
      const std::string gone =
          PluginSentence::shown("The copy with your changes in it had gone, so Vesk starts without them for now.");
      progress.news.detail = progress.news.detail ? *progress.news.detail + " " + gone : gone;
    }
    if (auto written = record(progress); !written) return written;
    if (steps.before) steps.before(*step);
    if (auto taken = take(*step, progress, repo); !taken) return taken;
  }
  return {};
}

}  // namespace

std::optional<ChangeFailure> makingCurrentUnderway(const SourceRepo& repo) {
  auto recorded = readRecord();
  if (recorded && !*recorded) return std::nullopt;
  if (recorded) {
    if (standing(**recorded, repo) == Standing::outdated) return std::nullopt;
    return ChangeFailure(kUnderway);
  }
  return ChangeFailure("An update was part-way through being installed, and its record can't be read: " +
                       recorded.error() + ". Open Vesk to finish installing it, then try again.");
}

tl::expected<std::optional<std::string>, ChangeFailure> setAsideOutdatedRecord(const SourceRepo& repo) {
  auto recorded = readRecord();
  if (!recorded || !*recorded || standing(**recorded, repo) != Standing::outdated) return std::nullopt;
  return outdatedSetAside(**recorded);
}

tl::expected<bool, ChangeFailure> recordLostSwitch(const SourceRepo& repo) {
  auto recorded = readRecord();
  if (!recorded || *recorded || !repo.exists()) return false;
  auto status = UpdateStatus::load(UpdateStatus::file());
  if (!status || status->phase != UpdateStatus::Phase::ready) return false;
  // Moving "personal" to the update left the word of it in the source,
  // until the status goes: only making current does that.
  const auto made = tipOf(repo, kCurrentUpdate);
  const auto personal = tipOf(repo, "refs/heads/personal");
  if (!made || !personal) return false;
  if (*personal != *made) {
    auto past = repo.asked({"merge-base", "--is-ancestor", *made, *personal}, false);
    if (!past || !past->ok()) return false;
  }
  auto worked = workedOut(repo);
  if (!worked) return tl::unexpected(worked.error());
  if (auto written = record(*worked); !written) return tl::unexpected(written.error());
  return true;
}

tl::expected<void, ChangeFailure> finishSwitch(const SourceRepo& repo, ChangeTools::ChangeLock& changes,
                                               const CurrentSteps& steps) {
  auto recorded = readRecord();
  if (!recorded || !*recorded) return {};
  Progress progress = std::move(**recorded);
  switch (standing(progress, repo)) {
    case Standing::outdated: return {};
    case Standing::pastBranches: progress.step = "tidy"; break;
    case Standing::underway: break;
  }
  return switchFrom(std::move(progress), repo, changes, steps);
}

tl::expected<void, ChangeFailure> commitToUpdate(const SourceRepo& repo, const CurrentSteps& steps) {
  auto lock = lockForOneOperation();
  if (!lock) return tl::unexpected(ChangeFailure(lock.error()));
  if (!*lock) return tl::unexpected(ChangeFailure("An update command is running. Try again once it has finished."));
  auto changes = ChangeTools::ChangeLock::tryTake();
  if (!changes) return tl::unexpected(changes.error());
  if (!*changes) return tl::unexpected(ChangeFailure("A change command is running. Try again once it has finished."));

  // A switch stopped part-way goes on where it stopped; otherwise it starts.
  Progress progress;
  auto recorded = readRecord();
  if (recorded && !*recorded) {
    // Its record lost after the branches moved: the source still says how
    // far it got, where the status alone would say the copy had gone.
    auto lost = recordLostSwitch(repo);
    if (!lost) return tl::unexpected(lost.error());
    if (*lost) recorded = readRecord();
  }
  if (recorded && *recorded) {
    progress = std::move(**recorded);
    switch (standing(progress, repo)) {
      case Standing::outdated: {
        // Nothing is switched on the word of an old record: it is set aside
        // and named, and making an update current is asked for again.
        auto aside = outdatedSetAside(progress);
        if (!aside) return tl::unexpected(aside.error());
        return tl::unexpected(ChangeFailure(**aside + " Nothing was installed now: install the update again."));
      }
      case Standing::pastBranches: progress.step = "tidy"; break;
      case Standing::underway: break;
    }
  } else if (recorded) {
    auto decided = decide(repo);
    if (!decided) return tl::unexpected(decided.error());
    progress = std::move(*decided);
  } else {
    // Kept aside for a look, and replaced by what the source and the copies tell.
    auto worked = workedOut(repo);
    if (!worked) return tl::unexpected(worked.error());
    progress = std::move(*worked);
    // Only while what stands there is still no record, judged under its lock.
    auto aside = GuardedFile::change(makingCurrentFile(), recordOptions(), [](const GuardedFile::Found& found) {
      using State = GuardedFile::Found::State;
      if (found.state == State::missing) return GuardedFile::Decision::keep();
      if (found.state == State::read && Progress::decode(found.bytes)) return GuardedFile::Decision::keep();
      return GuardedFile::Decision::movedAside();
    });
    if (auto done = recordChanged(aside); !done) return tl::unexpected(fileFailure(done.error()));
  }
  return switchFrom(std::move(progress), repo, **changes, steps);
}

}  // namespace vesk::UpdateTools
