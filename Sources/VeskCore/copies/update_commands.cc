#include "VeskCore/copies/update_commands.h"

#include <algorithm>
#include <type_traits>

#include "VeskCore/copies/change_context.h"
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

std::string changeLine(const char* label, const UpdateStatus::Named& change) {
  return std::string(label) + change.id + "  " + change.sentence + "  (" + change.why.value_or("") + ")\n";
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
  UpdateStatus::Named change = *found;
  std::erase_if(waiting, [&](const auto& c) { return c.id == id; });
  if (retire) {
    status->retired.push_back(change);
  } else {
    status->leftOut.push_back({change.id, change.sentence, change.why.value_or("couldn't be repaired")});
  }

  // An unfinished repair of it (or of another change) is thrown away first.
  if (auto cleared = steps.clearRepair(repo); !cleared) return tl::unexpected(cleared.error());
  // Saved as carrying at work: a stop from here on rolls the update back.
  status->phase = UpdateStatus::Phase::building;
  if (auto saved = status->save(UpdateStatus::file()); !saved) {
    return tl::unexpected(ChangeFailure(saved.error().description()));
  }
  return steps.carryOn(*status, repo, context);
}

Answer<std::string> perform(const Action& action, const ChangeTools::Context& context, const UpdateSteps& steps) {
  const SourceRepo repo = SourceRepo::personal();
  return std::visit(
      [&](const auto& command) -> Answer<std::string> {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, Action::Check>) {
          std::optional<std::string> feed = command.feed ? command.feed : configuredFeed();
          if (!feed || feed->empty()) return "No feed is set, so there's nothing to ask.\n";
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
          if (auto switching = makingCurrentUnderway()) {
            return switching->description() + "\n" + (status ? "" : "No update waiting.\n");
          }
          if (!status) return std::string("No update waiting.\n");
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
            return statusLines(stopped);
          }
          return statusLines(*status);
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

PluginTools::Outcome run(const Action& action, const ChangeTools::Context& context, const UpdateSteps& steps) {
  auto failed = [](const ChangeFailure& failure) { return PluginTools::Outcome{"", failure.description() + "\n", 1}; };
  const ChangeFailure busy("An update is being got ready already.");
  // Every command that changes the source repository holds the change lock
  // for its whole run, and an update command then the update lock too, in
  // that order: a change command at work is waited for, another update
  // command fails this one at once. The update lock lasts until the process ends.
  std::optional<ChangeTools::ChangeLock> changes;
  if (!std::holds_alternative<Action::Status>(action.value)) {
    if (!steps.holdLock) return failed(unavailable(wordOf(action)));
    auto waited = ChangeTools::ChangeLock::take([&] { return busy; });
    if (!waited) return failed(waited.error());
    changes.emplace(std::move(*waited));
    if (!steps.holdLock()) {
      if (auto fault = lockFault()) return failed(ChangeFailure("Can't use the update lock: " + *fault + "."));
      return failed(busy);
    }
    // An update part-way through being installed is the app's to finish:
    // anything else moving the source now would lose the person's changes.
    if (auto switching = makingCurrentUnderway()) return failed(*switching);
    // What a stopped command left is put right before this one starts.
    if (auto settled = settleStoppedUpdate(SourceRepo::personal()); !settled) return failed(settled.error());
  }
  auto text = perform(action, context, steps);
  if (!text) return failed(text.error());
  return PluginTools::Outcome{*text, "", 0};
}

}  // namespace vesk::UpdateTools
