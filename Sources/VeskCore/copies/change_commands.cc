#include "VeskCore/copies/change_commands.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "VeskCore/copies/arrived_changes.h"
#include "VeskCore/copies/change_build.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/ready_copy.h"
#include "VeskCore/copies/shared_change_adding.h"
#include "VeskCore/copies/shown_text.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/update_current.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_status.h"
#include "VeskCore/copies/update_recovery.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/uuid.h"

namespace vesk::ChangeTools {
namespace {

namespace fs = std::filesystem;
using Text = tl::expected<std::string, ChangeFailure>;

constexpr const char* kNothingBeingMade = "Nothing is being made. Start with vesk change start \"…\".";

Text failed(const ChangeFailure& failure) { return tl::unexpected(failure); }

// "c" and the first 7 hexadecimal digits of a new UUID, lowercased.
std::string newChangeID() {
  std::string hex;
  for (char c : newUUID()) {
    if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "c" + hex.substr(0, 7);
}

// The source on "personal" for a change to be made there: edits no change
// holds refuse it (they would go into the change), and a source left on
// another branch or a detached HEAD is put back, what only it holds kept
// first. Answers the kept commit's sentence, if one was made.
Text onPersonal(const SourceRepo& repo, const std::string& why) {
  if (!repo.isClean()) return failed(looseEdits(repo));
  auto head = repo.asked({"symbolic-ref", "-q", "HEAD"}, false);
  if (head->ok() && SourceGit::trimmed(head->output) == "refs/heads/personal") return std::string();
  auto kept = KeptWork::keep(repo, why);
  if (!kept) return failed(kept.error());
  if (auto back = repo.changedText({"checkout", "-q", "personal", "--"}); !back) return failed(back.error());
  return *kept ? KeptWork::sentence(repo, **kept) + "\n" : std::string();
}

Text start(const SourceRepo& repo, const Action::Start& start, const Context& context) {
  auto facts = ChangeTools::facts();
  if (!facts) return failed(facts.error());
  if (auto quiet = requireNoUpdateUnderway(repo); !quiet) return failed(quiet.error());
  const fs::path archive = fs::path(facts->plainPath.value_or("")) / "Contents" / "Resources" / YourVesk::sourceArchive;
  if (auto prepared = repo.prepare(archive, facts->plainVersion.value_or(""), loadDraft().has_value()); !prepared) {
    return failed(prepared.error());
  }
  if (auto existing = loadDraft()) {
    if (existing->sentence == start.sentence) return startText(*existing, repo);
    return failed(ChangeFailure("Another change is being made: “" + existing->sentence +
                                "”. Finish it with vesk change ready, or give it up with vesk change drop."));
  }
  auto placed = onPersonal(repo, "vesk change start put the source back on personal");
  if (!placed) return placed;
  ChangeDraft draft{newChangeID(), start.sentence, start.surface, context.item, std::chrono::system_clock::now(),
                    std::nullopt};
  if (auto saved = save(draft); !saved) return failed(saved.error());
  return *placed + startText(draft, repo);
}

Text list(const SourceRepo& repo, bool json) {
  auto all = repo.changes();
  if (!all) return failed(all.error());
  if (json) {
    JSONValue::Array array;
    for (const auto& change : *all) array.push_back(change.json());
    return JSONValue(std::move(array)).encode(JSONWriteOptions{true, false}).value_or("[]") + "\n";
  }
  if (all->empty()) return std::string("No changes yet.\n");
  std::string out;
  for (const auto& change : *all) {
    out += change.id + "  " + (change.isOn ? "on " : "off") + "  " + change.sentence + "  (" + change.size() +
           (change.hasCheck ? ", check" : ", no check");
    if (change.repairedFor) out += ", repaired for " + *change.repairedFor;
    out += ")\n";
  }
  return out;
}

Text show(const SourceRepo& repo, const std::string& name) {
  auto change = repo.change(name);
  if (!change) return failed(change.error());
  auto shown = repo.asked({"show", "--format=%B", "--end-of-options", change->commit}, true);
  if (!shown) return failed(shown.error());
  // A message from a shared change is someone else's text on this terminal.
  return ShownText::visible(shown->output, true);
}

// Turning off or on, with the copy built after it. The branch tip and the off
// ref are kept first, so that a failed build puts both back exactly, the
// change in its old place in the order.
Text toggle(const SourceRepo& repo, const std::string& name, bool on, bool build, const Context& context) {
  if (auto quiet = requireQuiet(repo); !quiet) return failed(quiet.error());
  auto change = repo.change(name);
  if (!change) return failed(change.error());
  auto tip = repo.askedText({"rev-parse", "personal"});
  if (!tip) return failed(tip.error());
  const std::string offRef = "refs/vesk/off/" + change->id;
  auto kept = SourceGit::asked({"rev-parse", "--verify", "-q", "--end-of-options", offRef}, repo.folder().string());
  const std::optional<std::string> keptOff =
      kept.ok() ? std::optional(SourceGit::trimmed(kept.output)) : std::nullopt;

  auto toggled = on ? repo.turnOn(*change) : repo.turnOff(*change);
  if (!toggled) return failed(toggled.error());
  if (!on && !build) return std::string("Turned off.\n");

  auto built = buildToggled(repo, (on ? "Turn on: " : "Turn off: ") + change->sentence, *change, context);
  if (built) return built;
  // Put back as it was, the branch and the off ref together; what can't be
  // put back leaves the build's error as the one shown.
  auto now = repo.askedText({"rev-parse", "personal"});
  if (now) (void)repo.movePersonal(*now, *tip, {{offRef, keptOff, std::nullopt}});
  return built;
}

Text revise(const SourceRepo& repo, const std::optional<std::string>& name, const Context& context) {
  if (auto present = requireRepo(repo); !present) return failed(present.error());
  if (auto quiet = requireNoUpdateUnderway(repo); !quiet) return failed(quiet.error());
  if (loadDraft()) return failed(ChangeFailure("Another change is being made. Finish it first."));
  auto all = repo.changes();
  if (!all) return failed(all.error());
  std::optional<PersonalChange> target;
  if (name) {
    auto named = repo.change(*name);
    if (!named) return failed(named.error());
    target = std::move(*named);
  } else {
    auto newest = std::find_if(all->rbegin(), all->rend(), [](const PersonalChange& c) { return c.isOn; });
    if (newest != all->rend()) target = *newest;
  }
  if (!target) return failed(ChangeFailure("There's no change to reopen."));
  if (!repo.isClean()) return failed(looseEdits(repo));

  std::string note;
  if (target->needsRedo) {
    auto begun = repo.beginRedo(*target);
    if (!begun) return failed(begun.error());
    note = std::move(*begun);
  } else if (target->isOn) {
    auto tip = repo.askedText({"rev-parse", "personal"});
    if (!tip) return failed(tip.error());
    if (*tip != target->commit) {
      return failed(ChangeFailure("Only the newest change can be reopened. Make this a new change on top of it."));
    }
  } else {
    // Readying it would turn it on: a change from someone else needs the person's approval first.
    if (auto allowed = ArrivedChanges::requireApproved(repo, *target); !allowed) return failed(allowed.error());
    auto picked = SourceGit::changed({"cherry-pick", "-n", "--end-of-options", target->commit}, repo.folder().string());
    if (!picked.ok()) {
      (void)SourceGit::changed({"reset", "--hard", "-q"}, repo.folder().string());
      return failed(ChangeFailure("That change no longer fits. Make it again as a new change."));
    }
  }
  ChangeDraft draft{target->id,   target->sentence, target->surface, context.item, std::chrono::system_clock::now(),
                    target->isOn ? std::optional(target->commit) : std::nullopt};
  if (auto saved = save(draft); !saved) return failed(saved.error());
  std::string text = "Reopened “" + target->sentence + "”. Edit, then vesk change build, check and ready.\n";
  if (!note.empty()) text += "\n" + note;
  return text;
}

Text importShared(const SourceRepo& repo, const std::string& path) {
  auto facts = ChangeTools::facts();
  if (!facts) return failed(facts.error());
  const fs::path archive = fs::path(facts->plainPath.value_or("")) / "Contents" / "Resources" / YourVesk::sourceArchive;
  if (auto prepared = repo.prepare(archive, facts->plainVersion.value_or(""), loadDraft().has_value()); !prepared) {
    return failed(prepared.error());
  }
  std::set<std::string> taken;
  if (auto draft = loadDraft()) taken.insert(draft->id);
  auto imported = importInto(repo, path, taken);
  if (!imported) return failed(imported.error());
  if (imported->added) tellTheApp();
  return imported->text;
}

Text build(const SourceRepo& repo) {
  if (auto present = requireRepo(repo); !present) return failed(present.error());
  const auto began = std::chrono::steady_clock::now();
  auto built = fastBuild(repo);
  if (!built.ok()) return failed(ChangeFailure(trimmedBuildOutput(built.output)));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  char text[64];
  std::snprintf(text, sizeof text, "Built in %.0f s.\n", seconds);
  return std::string(text);
}

Text check(const SourceRepo& repo, const Context& context) {
  auto draft = loadDraft();
  if (!draft) return failed(ChangeFailure(kNothingBeingMade));
  auto checked = runCheck(draft->id, repo, context.echo);
  if (!checked) return failed(checked.error());
  if (!*checked) return "No check yet. Write checks/" + draft->id + ".sh. See CHANGING.md.\n";
  if (**checked) return std::string("Check passed.\n");
  return failed(ChangeFailure("Check failed."));
}

std::string status(const SourceRepo& repo) {
  std::vector<std::string> lines;
  if (auto draft = loadDraft()) lines.push_back("Being made: " + draft->id + " “" + draft->sentence + "”");
  if (auto note = ReadyCopy::load(YourVesk::readyNote())) {
    lines.push_back("Ready to try: “" + note->sentence + "”. It's waiting for the person to press Try It.");
  }
  if (auto state = CopyState::load(YourVesk::stateFile())) {
    lines.push_back(std::string("Running: ") +
                    (state->active == CopyState::Active::personal ? "their own copy" : "Plain Vesk"));
    if (state->trial) lines.push_back("Being tried: “" + state->trial->sentence + "”");
  }
  auto all = repo.changes();
  lines.push_back("Changes: " + std::to_string(all ? all->size() : 0));
  // Work kept from the source, until the person lets it go.
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  out += "\n";
  if (repo.exists()) out += KeptWork::listing(repo, KeptWork::all(repo));
  return out;
}

// The change being made was committed by a `ready` that stopped before its
// copy was built: the tip of "personal" carries its id and isn't the commit
// it reopened.
bool committedAlready(const SourceRepo& repo, const ChangeDraft& draft) {
  auto tip = repo.askedText({"rev-parse", "-q", "--verify", "refs/heads/personal"});
  if (!tip || (draft.replacing && *tip == *draft.replacing)) return false;
  auto id = repo.askedText({"log", "-1", "--format=%(trailers:key=Vesk-Change,valueonly)", *tip});
  return id && SourceGit::trimmed(SourceGit::pieces(*id, '\n').front()) == draft.id;
}

// Gives up a change that was committed already: a new one is turned off,
// kept at its off ref; a reopened one goes back to what it was, the new
// form kept. Answers what it says of that.
Text giveUpCommitted(const SourceRepo& repo, const ChangeDraft& draft) {
  auto tip = repo.head();
  if (!tip) return failed(tip.error());
  if (draft.replacing) {
    auto was = repo.asked({"rev-parse", "-q", "--verify", "--end-of-options", *draft.replacing + "^{commit}"}, false);
    auto under = repo.askedText({"rev-parse", *tip + "^"});
    auto wasUnder = repo.asked({"rev-parse", "-q", "--verify", "--end-of-options", *draft.replacing + "^"}, false);
    if (was->ok() && under && wasUnder->ok() && SourceGit::trimmed(wasUnder->output) == *under) {
      auto kept = KeptWork::name(repo, *tip);
      if (!kept) return failed(kept.error());
      if (auto back = repo.movePersonal(*tip, SourceGit::trimmed(was->output)); !back) return failed(back.error());
      return " It had been made ready already; it's back as it was before, and what was made is kept. " +
             KeptWork::sentence(repo, *kept);
    }
  }
  auto change = repo.change(draft.id);
  if (!change) return failed(change.error());
  if (auto off = repo.turnOff(*change); !off) return failed(off.error());
  return " It had been made ready already, so it's off now and kept: vesk change on " + draft.id +
         " puts it back.";
}

Text drop(const SourceRepo& repo) {
  auto draft = loadDraft();
  if (!draft) return std::string("Nothing is being made.\n");
  if (auto quiet = requireNoUpdateUnderway(repo); !quiet) return failed(quiet.error());
  std::string note;
  if (repo.exists()) {
    // Only the change's own work goes, and it is made on "personal": a source
    // on anything else holds someone else's, kept first.
    auto head = repo.asked({"symbolic-ref", "-q", "HEAD"}, false);
    if (!head->ok() || SourceGit::trimmed(head->output) != "refs/heads/personal") {
      auto kept = KeptWork::keep(repo, "vesk change drop put the source back on personal");
      if (!kept) return failed(kept.error());
      if (*kept) note = KeptWork::sentence(repo, **kept) + "\n";
      if (auto back = repo.changedText({"checkout", "-q", "-f", "personal", "--"}); !back) return failed(back.error());
    }
    for (const auto& step : std::vector<std::vector<std::string>>{{"reset", "--hard", "-q"}, {"clean", "-fdq"}}) {
      if (auto ran = repo.changed(step, true); !ran) return failed(ran.error());
    }
  }
  std::string committed;
  if (repo.exists() && committedAlready(repo, *draft)) {
    auto given = giveUpCommitted(repo, *draft);
    if (!given) return given;
    committed = *given;
  }
  removeDraft();
  return note + "Gave up “" + draft->sentence + "”." + committed + "\n";
}

// What stopped runs left is put right before a command changes anything, as
// the update commands and the app's start do: git's locks of a stopped run
// of ours, a branch moved without its files, a record of an install the
// source has moved past, and an update stopped while it was being got
// ready, when no update command works (UpdateTools::settleStoppedUpdate).
// Answers the sentences of what was kept or set aside.
Text putRightFirst(const SourceRepo& repo, ChangeLock& lock) {
  if (repo.exists()) {
    if (auto cleared = UpdateTools::clearStaleGitLocks(repo, lock.stoppedRun(), 10.0); !cleared) {
      return failed(cleared.error());
    }
  }
  lock.stoppedRunSettled();
  if (repo.exists()) {
    if (auto finished = repo.finishMove(); !finished) return failed(finished.error());
  }
  auto aside = UpdateTools::setAsideOutdatedRecord(repo);
  if (!aside) return failed(aside.error());
  std::string note = *aside ? **aside + "\n" : std::string();
  // Only an update stopped while it worked is put right here (as the update
  // commands and the app's start would); anything else about an update is
  // for the guards to refuse. An install part-way is the app's to finish.
  auto status = UpdateStatus::load(UpdateStatus::file());
  using Phase = UpdateStatus::Phase;
  if (!status || (status->phase != Phase::replaying && status->phase != Phase::building &&
                  status->phase != Phase::checking)) {
    return note;
  }
  if (UpdateTools::makingCurrentUnderway(repo) || !UpdateTools::holdLock()) return note;
  struct LetGo {
    ~LetGo() { UpdateTools::letGoOfLock(); }
  } letGo;
  auto settled = UpdateTools::settleStoppedUpdate(repo);
  if (!settled) return failed(ChangeFailure(note + settled.error().description()));
  if (settled->kept) note += KeptWork::sentence(repo, *settled->kept) + "\n";
  return note;
}

// Whether the action changes the repository, the draft or the ready copy.
bool mutates(const Action& action) {
  return std::holds_alternative<Action::Start>(action.value) || std::holds_alternative<Action::Off>(action.value) ||
         std::holds_alternative<Action::On>(action.value) || std::holds_alternative<Action::Revise>(action.value) ||
         std::holds_alternative<Action::Ready>(action.value) || std::holds_alternative<Action::Drop>(action.value) ||
         std::holds_alternative<Action::ImportShared>(action.value);
}

template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}  // namespace

std::string startText(const ChangeDraft& draft, const SourceRepo& repo) {
  return "Making " + draft.id + ": “" + draft.sentence + "”\nThe source is at " + repo.folder().string() +
         ". cd there. CHANGING.md says how it's laid out.\n"
         "Then: vesk change build   (after each edit, about 5 s)\n"
         "      checks/" +
         draft.id +
         ".sh   (write it: how to tell this keeps working)\n"
         "      vesk change check\n"
         "      vesk change ready   (builds the copy the person will try. Takes a minute or two)\n";
}

tl::expected<std::string, ChangeFailure> perform(const Action& action, const Context& context) {
  const SourceRepo repo = SourceRepo::personal();
  std::optional<ChangeLock> lock;
  std::string note;  // what putting right kept or set aside
  if (mutates(action)) {
    // An update holds the lock for its whole run, and the change would only be refused after it.
    auto taken = ChangeLock::take(updatingFailure);
    if (!taken) return failed(taken.error());
    lock.emplace(std::move(*taken));
    auto putRight = putRightFirst(repo, *lock);
    if (!putRight) return putRight;
    note = std::move(*putRight);
  }
  auto text = std::visit(
      Overloaded{
          [&](const Action::Start& a) { return start(repo, a, context); },
          [&](const Action::Look& a) -> Text {
            if (auto present = requireRepo(repo); !present) return failed(present.error());
            return look(a.commands, repo, context.echo);
          },
          [&](const Action::List& a) { return list(repo, a.json); },
          [&](const Action::Show& a) { return show(repo, a.change); },
          [&](const Action::Off& a) { return toggle(repo, a.change, false, a.build, context); },
          [&](const Action::On& a) { return toggle(repo, a.change, true, true, context); },
          [&](const Action::Revise& a) { return revise(repo, a.change, context); },
          [&](const Action::Share& a) { return share(a.change, a.to); },
          [&](const Action::ImportShared& a) { return importShared(repo, a.path); },
          [&](const Action::Build&) { return build(repo); },
          [&](const Action::Check&) { return check(repo, context); },
          [&](const Action::Ready&) { return ready(repo, context); },
          [&](const Action::Status&) -> Text { return status(repo); },
          [&](const Action::Drop&) { return drop(repo); },
      },
      action.value);
  if (note.empty()) return text;
  if (!text) return failed(ChangeFailure(note + text.error().description()));
  return note + *text;
}

PluginTools::Outcome run(const Action& action, const Context& context) {
  auto text = perform(action, context);
  PluginTools::Outcome outcome = text ? PluginTools::Outcome{*text, "", 0}
                                      : PluginTools::Outcome{"", text.error().description() + "\n", 1};
  // Kept work is named by every command until the person lets it go.
  const SourceRepo repo = SourceRepo::personal();
  outcome.errors += KeptWork::reminder(repo, outcome.output + outcome.errors);
  // A branch of the person's with the update's name, until they rename it.
  outcome.errors += UpdateTools::personsUpdateBranchReminder(repo, outcome.output + outcome.errors);
  return outcome;
}

}  // namespace vesk::ChangeTools
