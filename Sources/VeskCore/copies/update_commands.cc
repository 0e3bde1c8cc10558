#include "VeskCore/copies/update_commands.h"

#include <algorithm>
#include <set>
#include <type_traits>

#include "VeskCore/copies/stop_points.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/update_current.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_prepare.h"
#include "VeskCore/copies/update_recovery.h"

namespace vesk::UpdateTools {

namespace {

namespace fs = std::filesystem;

ChangeFailure unavailable(const std::string& command) {
  return ChangeFailure("vesk update " + command + " isn't available in this build.");
}

std::string wordOf(const Action& action) {
  static constexpr const char* kWords[] = {"check", "prepare", "repair", "retire", "leave-out", "status", "repaired"};
  return kWords[action.value.index()];
}

// Work kept from the source, one sentence a line, until the person lets it go.
std::string keptLines(const SourceRepo& repo) {
  if (!repo.exists()) return {};
  return KeptWork::listing(repo, KeptWork::all(repo));
}

std::string changeLine(const char* label, const UpdateStatus::Named& change) {
  return std::string(label) + change.id + "  " + change.sentence + "  (" + change.why.value_or("") + ")\n";
}

// The sentences of kept commits made since `before` was listed.
std::string keptSince(const std::vector<std::string>& before, const SourceRepo& repo) {
  const std::set<std::string> was(before.begin(), before.end());
  std::vector<std::string> made;
  for (auto& ref : KeptWork::all(repo)) {
    if (!was.contains(ref)) made.push_back(std::move(ref));
  }
  return KeptWork::listing(repo, made);
}

// Retiring or leaving out a change waiting for repair, then carrying on.
Answer<std::string> setAside(const std::string& id, bool retire, const SourceRepo& repo,
                             const ChangeTools::Context& context, const UpdateSteps& steps) {
  if (!steps.requireUpdate || !steps.clearRepair || !steps.carryOn) {
    return tl::unexpected(unavailable(retire ? "retire" : "leave-out"));
  }
  auto status = steps.requireUpdate(UpdateStatus::Phase::needsRepair);
  if (!status) return tl::unexpected(status.error());

  auto& waiting = status->needsRepair;
  auto found = std::find_if(waiting.begin(), waiting.end(), [&](const auto& c) { return c.id == id; });
  if (found == waiting.end()) return tl::unexpected(ChangeFailure(id + " isn't waiting for repair."));
  // Another change's repair under way is the agent's work: it is finished
  // or given up first, never thrown away by this one.
  if (auto repairing = repairUnderway(repo); repairing && repairing->first != id) return tl::unexpected(repairing->second);
  UpdateStatus::Named change = *found;
  std::erase_if(waiting, [&](const auto& c) { return c.id == id; });
  if (retire) {
    status->retired.push_back(change);
  } else {
    status->leftOut.push_back({change.id, change.sentence, change.why.value_or("couldn't be repaired")});
  }

  // An unfinished repair of this change is put aside first, kept.
  const auto keptBefore = KeptWork::all(repo);
  if (auto cleared = steps.clearRepair(repo); !cleared) return tl::unexpected(cleared.error());
  StopPoints::reached("repair cleared");
  const std::string kept = keptSince(keptBefore, repo);
  // Saved as carrying at work: a stop from here on rolls the update back.
  status->phase = UpdateStatus::Phase::building;
  if (auto saved = status->save(UpdateStatus::file()); !saved) {
    return tl::unexpected(ChangeFailure(saved.error().description()));
  }
  StopPoints::reached("set aside");
  auto carried = steps.carryOn(*status, repo, context);
  if (!carried) return tl::unexpected(ChangeFailure(kept + carried.error().description()));
  return kept + *carried;
}

Answer<std::string> perform(const Action& action, const ChangeTools::Context& context, const UpdateSteps& steps) {
  const SourceRepo repo = SourceRepo::personal();
  return std::visit(
      [&](const auto& command) -> Answer<std::string> {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, Action::Check>) {
          // A waiting update is looked at again first: got ready once what it
          // waited for has gone, else its sentence says what it waits for now.
          if (auto status = UpdateStatus::load(UpdateStatus::file());
              status && status->phase == UpdateStatus::Phase::waiting) {
            if (auto cause = waitCause(repo)) {
              status->message = waitingMessage(*status, *cause, repo);
              if (auto saved = status->save(UpdateStatus::file()); !saved) {
                return tl::unexpected(ChangeFailure(saved.error().description()));
              }
              return status->line() + "\n";
            }
            return prepare({}, std::nullopt, repo, context, steps);
          }
          std::optional<std::string> feed = command.feed ? command.feed : configuredFeed();
          if (!feed || feed->empty()) return "No feed is set, so there's nothing to ask.\n";
          // Asked for nothing: what it would download couldn't be got ready.
          if (auto theirs = personsUpdateBranch(repo)) return tl::unexpected(ChangeFailure(*theirs));
          if (!steps.checkFeed || !steps.facts) return tl::unexpected(unavailable("check"));
          // The check ends by getting the downloaded release ready like a prepared one.
          FeedCheckServices services;
          services.facts = steps.facts;
          services.prepare = [&](const fs::path& archive, const std::string& version) {
            return prepare(archive, std::nullopt, repo, context, steps, version);
          };
          return steps.checkFeed(*feed, services);
        } else if constexpr (std::is_same_v<Command, Action::Prepare>) {
          return prepare(fs::path(command.app), command.notes, repo, context, steps);
        } else if constexpr (std::is_same_v<Command, Action::Repair>) {
          if (!steps.beginRepair) return tl::unexpected(unavailable("repair"));
          return steps.beginRepair(command.change, repo);
        } else if constexpr (std::is_same_v<Command, Action::Retire>) {
          return setAside(command.change, true, repo, context, steps);
        } else if constexpr (std::is_same_v<Command, Action::LeaveOut>) {
          return setAside(command.change, false, repo, context, steps);
        } else if constexpr (std::is_same_v<Command, Action::Status>) {
          auto status = UpdateStatus::load(UpdateStatus::file());
          // Part-way through being installed, the source is already switched
          // or about to be: the stored status ("ready") no longer says where it stands.
          if (auto switching = makingCurrentUnderway(repo)) {
            return switching->description() + "\n" + (status ? "" : "No update waiting.\n") + keptLines(repo);
          }
          if (!status) return "No update waiting.\n" + keptLines(repo);
          // A waiting update says what it waits for as things are now.
          if (status->phase == UpdateStatus::Phase::waiting) {
            UpdateStatus now = *status;
            auto cause = waitCause(repo);
            auto release = waitingRelease(now);
            if (!release) {
              now.message = now.name() +
                            " has gone from the update folder. vesk update check gets it again from the feed; or "
                            "name the new Vesk: vesk update prepare <Vesk.app|Vesk.zip>.";
            } else if (cause) {
              now.message = waitingMessage(now, *cause, repo);
            } else if (*release != fs::path(now.app)) {
              now.message = now.name() + " can be got ready now from the download kept for it: vesk update prepare "
                                         "gets it ready.";
            } else {
              now.message = now.name() + " can be got ready now: vesk update prepare gets it ready.";
            }
            return statusLines(now) + keptLines(repo);
          }
          // Only a command holding the lock writes these phases: with the lock
          // free, it was stopped, and the next command or the app's start
          // will say so too.
          using Phase = UpdateStatus::Phase;
          if ((status->phase == Phase::replaying || status->phase == Phase::building ||
               status->phase == Phase::checking) &&
              !ChangeTools::updateLockHeldElsewhere()) {
            UpdateStatus stopped = *status;
            stopped.phase = Phase::failed;
            stopped.message = stoppedMessage(*status);
            return statusLines(stopped) + keptLines(repo);
          }
          return statusLines(*status) + keptLines(repo);
        } else {
          static_assert(std::is_same_v<Command, Action::Repaired>);
          if (!steps.finishRepair) return tl::unexpected(unavailable("repaired"));
          return steps.finishRepair(repo, context);
        }
      },
      action.value);
}

}  // namespace

std::string statusLines(const UpdateStatus& status) {
  std::string out = status.line() + "\n";
  for (const auto& change : status.needsRepair) out += changeLine("needs repair: ", change);
  for (const auto& change : status.leftOut) out += changeLine("left out: ", change);
  for (const auto& change : status.retired) out += "retired: " + change.sentence + "\n";
  return out;
}

namespace {

PluginTools::Outcome outcomeOf(const Action& action, const ChangeTools::Context& context, const UpdateSteps& steps) {
  auto failed = [](const ChangeFailure& failure) { return PluginTools::Outcome{"", failure.description() + "\n", 1}; };
  const ChangeFailure busy("An update is being got ready already.");
  // Every command that changes the source repository holds the change lock
  // for its whole run, and an update command then the update lock too, in
  // that order: a change command at work is waited for, another update
  // command fails this one at once. The update lock lasts until the process ends.
  std::optional<ChangeTools::ChangeLock> changes;
  std::string note;  // the kept commit's sentence, when recovery kept work
  if (!std::holds_alternative<Action::Status>(action.value)) {
    if (!steps.holdLock) return failed(unavailable(wordOf(action)));
    auto waited = ChangeTools::ChangeLock::take([&] { return busy; });
    if (!waited) return failed(waited.error());
    changes.emplace(std::move(*waited));
    if (!steps.holdLock()) {
      if (auto fault = lockFault()) return failed(ChangeFailure("Can't use the update lock: " + *fault + "."));
      return failed(busy);
    }
    const SourceRepo repo = SourceRepo::personal();
    // A record of an install that the source has moved past is set aside, said.
    auto aside = setAsideOutdatedRecord(repo);
    if (!aside) return failed(aside.error());
    if (*aside) note = **aside + "\n";
    // An update part-way through being installed is the app's to finish:
    // anything else moving the source now would lose the person's changes.
    if (auto switching = makingCurrentUnderway(repo)) return failed(ChangeFailure(note + switching->text));
    // Git's locks left by a stopped run of ours, and only those, go first.
    if (auto cleared = clearStaleGitLocks(repo, changes->stoppedRun(), 10.0); !cleared) {
      return failed(ChangeFailure(note + cleared.error().text));
    }
    changes->stoppedRunSettled();
    // What a stopped command left is put right before this one starts.
    auto settled = settleStoppedUpdate(repo);
    if (!settled) return failed(ChangeFailure(note + settled.error().text));
    if (settled->kept) note += KeptWork::sentence(repo, *settled->kept) + "\n";
    // An install whose record was lost is recorded again: the app finishes it.
    if (auto switching = makingCurrentUnderway(repo)) return failed(ChangeFailure(note + switching->text));
  }
  auto text = perform(action, context, steps);
  if (!text) return PluginTools::Outcome{"", note + text.error().description() + "\n", 1};
  return PluginTools::Outcome{note + *text, "", 0};
}

}  // namespace

PluginTools::Outcome run(const Action& action, const ChangeTools::Context& context, const UpdateSteps& steps) {
  PluginTools::Outcome outcome = outcomeOf(action, context, steps);
  // Kept work is named by every command until the person lets it go.
  const SourceRepo repo = SourceRepo::personal();
  outcome.errors += KeptWork::reminder(repo, outcome.output + outcome.errors);
  // A branch of the person's with the update's name, until they rename it.
  outcome.errors += personsUpdateBranchReminder(repo, outcome.output + outcome.errors);
  return outcome;
}

}  // namespace vesk::UpdateTools
