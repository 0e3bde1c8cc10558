// The update commands' dispatch: the lock every command but the status
// takes, the status lines, asking no feed, retiring and leaving out a change
// waiting for repair, and the texts and exit codes they end with. The steps
// of the other update layers are recording fakes.
#include "VeskCore/copies/update_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/your_vesk.h"
#include "case_name.h"
#include "support/temp_dir.h"

namespace vesk {
namespace update_commands_test {
namespace {

namespace fs = std::filesystem;
using Action = UpdateTools::Action;
using Phase = UpdateStatus::Phase;
using PluginTools::Outcome;
using UpdateTools::Answer;

// One change carried and three entries waiting for repair, two of them with the same id but
// different reasons. The repeated id shows what setting a change aside does with duplicates: both
// entries leave the list, and the first is the one kept.
UpdateStatus needingRepair() {
  UpdateStatus status{.version = "1.5.0", .newRelease = "abc", .phase = Phase::needsRepair, .app = (YourVesk::updates() / "waiting/Vesk.app").string()};
  status.carried = {{"c0000001", "Show the clock", std::nullopt}};
  status.needsRepair = {{"c1234567", "Make the dock wider", "it conflicts with the new version"},
                        {"c7654321", "Bigger tabs", std::nullopt},
                        {"c1234567", "Make the dock wider", "listed twice"}};
  return status;
}

// A support folder of its own and steps that record what they were asked.
struct Commands {
  // Has to stay above home, whose initialiser uses it: members are initialised in the order they
  // are declared.
  test::TempDir dir;
  test::ScopedEnv home{"VESK_HOME", (dir / "support").c_str()};
  // Unset, so that a feed in the environment of whoever runs the tests can't change the results.
  test::ScopedEnv feed{"VESK_UPDATE_FEED", nullptr};

  // What the lock step answers; false stands for another process holding it.
  bool lockFree = true;
  // The steps reached, in order. It isn't cleared between runs, so a test that runs two commands
  // sees the calls of both.
  std::vector<std::string> calls;
  // What was on disk when carrying began, which shows whether the status was saved before that and
  // not after.
  std::optional<UpdateStatus> statusAtCarry;
  // When set, clearing the repair fails with this.
  std::optional<ChangeFailure> clearFailure;

  // The steps capture this, so they must not outlive the Commands they came from. Those of
  // preparing a release are left unset: the one Prepare run on this struct is refused at the lock.
  UpdateTools::UpdateSteps steps() {
    UpdateTools::UpdateSteps s;
    s.holdLock = [this] {
      calls.push_back("lock");
      return lockFree;
    };
    // Reads the stored status from disk. A missing or unreadable status and one in another phase
    // get the same refusal, which the set-aside rows expect word for word.
    s.requireUpdate = [this](Phase phase) -> Answer<UpdateStatus> {
      calls.push_back("require");
      auto status = UpdateStatus::load(UpdateStatus::file());
      if (!status || status->phase != phase) return tl::unexpected(ChangeFailure("There's no update waiting for this."));
      return *status;
    };
    s.facts = [this]() -> Answer<CopyState> {
      calls.push_back("facts");
      return CopyState{};
    };
    // Calls the facts service it is handed, so a check that gets this far records "facts" after
    // "check", which proves that the command passes the facts step on.
    s.checkFeed = [this](const std::string& address, const UpdateTools::FeedCheckServices& services) {
      calls.push_back("check " + address);
      EXPECT_TRUE(services.facts().has_value());
      EXPECT_TRUE(services.prepare);
      return Answer<std::string>("Vesk 1.4.0 is the newest.\n");
    };
    s.beginRepair = [this](const std::string& change, const SourceRepo&) {
      calls.push_back("repair " + change);
      return Answer<std::string>("It's in your working files, with conflicts marked.\n");
    };
    // Always fails, so a Repaired command that got the lock still ends with an error and code 1.
    s.finishRepair = [this](const SourceRepo&, const ChangeTools::Context&) {
      calls.push_back("repaired");
      return Answer<std::string>(tl::unexpected(ChangeFailure("There are conflicts still marked.")));
    };
    s.clearRepair = [this](const SourceRepo&) -> Answer<void> {
      calls.push_back("clear");
      if (clearFailure) return tl::unexpected(*clearFailure);
      return {};
    };
    // Compares the status it is handed with the one on disk, so a change made only in memory, or
    // only in the file, fails the test.
    s.carryOn = [this](const UpdateStatus& status, const SourceRepo&, const ChangeTools::Context&) {
      calls.push_back("carry");
      statusAtCarry = UpdateStatus::load(UpdateStatus::file());
      EXPECT_EQ(statusAtCarry, status);
      return Answer<std::string>(status.line() + "\n");
    };
    return s;
  }

  // Builds the steps anew for each run; what they record stays in this struct.
  Outcome run(const Action& action) {
    return UpdateTools::run(action, ChangeTools::Context{.item = "item-1", .echo = true}, steps());
  }
};

TEST(UpdateCommands, StatusPrintsEveryChangeThatDidNotComeAlong) {
  Commands area;
  EXPECT_EQ(area.run(Action{Action::Status{}}), (Outcome{"No update waiting.\n", "", 0}));
  fs::create_directories(UpdateStatus::file().parent_path());
  // A file that is there but lacks the rest of a status counts as no update, not as an error. The
  // temporary stream closes at the end of this statement, so the text is on disk before the next
  // run.
  std::ofstream(UpdateStatus::file()) << "{\"version\": \"1.5.0\"}";
  EXPECT_EQ(area.run(Action{Action::Status{}}), (Outcome{"No update waiting.\n", "", 0}));

  UpdateStatus status = needingRepair();
  // Takes off the repeated entry, so the sentence names each change once.
  status.needsRepair.pop_back();
  status.leftOut = {{"c2222222", "Louder bell", "couldn't be repaired"}};
  status.retired = {{"c3333333", "Round corners", std::nullopt}, {"c4444444", "Dark menus", std::nullopt}};
  ASSERT_TRUE(status.save(UpdateStatus::file()));
  // A change waiting without a reason still gets its parentheses, here empty, and a retired one is
  // listed by its title alone, without an id.
  EXPECT_EQ(area.run(Action{Action::Status{}}),
            (Outcome{"Vesk 1.5.0 is almost ready. “Make the dock wider” and “Bigger tabs” have to be redone to fit it.\n"
                     "needs repair: c1234567  Make the dock wider  (it conflicts with the new version)\n"
                     "needs repair: c7654321  Bigger tabs  ()\n"
                     "left out: c2222222  Louder bell  (couldn't be repaired)\n"
                     "retired: Round corners\n"
                     "retired: Dark menus\n",
                     "", 0}));
  // The status is read without the lock, so it works while another command runs.
  area.lockFree = false;
  EXPECT_EQ(area.run(Action{Action::Status{}}).code, 0);
  // None of the four runs above reached a step, not even the lock.
  EXPECT_TRUE(area.calls.empty());
}

// Every command but the status fails at once while another process holds the lock.
struct LockedCase {
  std::string name;
  Action action;
};

class UpdateCommandsLocked : public testing::TestWithParam<LockedCase> {};

// A status waiting for repair is stored, so the commands would have something to act on if they
// went past the lock. The list of calls and the unchanged file show that they didn't.
TEST_P(UpdateCommandsLocked, FailAtOnceWithoutDoingAnything) {
  Commands area;
  ASSERT_TRUE(needingRepair().save(UpdateStatus::file()));
  const std::string before = test::readFile(UpdateStatus::file());
  area.lockFree = false;
  EXPECT_EQ(area.run(GetParam().action), (Outcome{"", "An update is being got ready already.\n", 1}));
  EXPECT_EQ(area.calls, std::vector<std::string>{"lock"});
  EXPECT_EQ(test::readFile(UpdateStatus::file()), before);
}

// One row for each action but Status; a new action that takes the lock needs its row here. The zip
// need not exist, since the refusal comes before it would be opened.
INSTANTIATE_TEST_SUITE_P(UpdateCommands, UpdateCommandsLocked,
                         testing::Values(LockedCase{"Check", Action{Action::Check{"https://example.com/feed"}}},
                                         LockedCase{"Prepare", Action{Action::Prepare{"/tmp/Vesk.zip", std::nullopt}}},
                                         LockedCase{"Repair", Action{Action::Repair{"c1234567"}}},
                                         LockedCase{"Retire", Action{Action::Retire{"c1234567"}}},
                                         LockedCase{"LeaveOut", Action{Action::LeaveOut{"c1234567"}}},
                                         LockedCase{"Repaired", Action{Action::Repaired{}}}),
                         test::caseName<LockedCase>);

// The lock file is opened with no link followed. A link at its place (even
// one to nowhere, which would be made elsewhere) or an empty folder is never
// the lock: it is taken away, and the lock made in its place, so it can't
// keep every update out for good; what it named is left alone. A folder with
// things in it is named, with the way out.
TEST(UpdateCommands, ALockFileThatIsNoFileIsNamedOrReplaced) {
  struct Case {
    const char* name;
    // Puts something at the lock's place before the command runs; elsewhere is a path outside the
    // support folder for a link to name.
    std::function<void(const fs::path& lock, const fs::path& elsewhere)> arrange;
    std::optional<std::string> why;  // nothing: the command runs
  };
  const Case cases[] = {
      {"DanglingLink", [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); },
       std::nullopt},
      {"LinkToAFile",
       [](const fs::path& lock, const fs::path& elsewhere) {
         // Opening the stream creates the file, so this link has a real target, unlike the
         // dangling one.
         std::ofstream(elsewhere) << "";
         fs::create_symlink(elsewhere, lock);
       },
       std::nullopt},
      {"EmptyFolder", [](const fs::path& lock, const fs::path&) { fs::create_directories(lock); }, std::nullopt},
      {"Folder", [](const fs::path& lock, const fs::path&) { fs::create_directories(lock / "inside"); },
       " is a folder with things in it; move it away and try again."},
  };
  for (const auto& c : cases) {
    Commands area;
    const fs::path elsewhere = area.dir / "elsewhere";
    // A link can't be made in a folder that doesn't exist, and the support folder starts out
    // empty.
    fs::create_directories(UpdateTools::lockFile().parent_path());
    c.arrange(UpdateTools::lockFile(), elsewhere);
    UpdateTools::UpdateSteps steps = area.steps();
    // Takes the real lock instead of the recorded answer, as the file at its place is what is
    // tested. Only a yes or no comes out of this step, so the reason in the message can't come
    // from here.
    steps.holdLock = [] { return UpdateTools::holdLock().has_value(); };
    auto outcome = UpdateTools::run(Action{Action::Repaired{}}, {}, steps);
    if (c.why) {
      EXPECT_EQ(outcome, (Outcome{"", "Can't use the update lock: " + UpdateTools::lockFile().string() + *c.why + "\n", 1}))
          << c.name;
    } else {
      // The Repaired step always fails here, so a run that got the lock has an error too. What
      // counts is that the error doesn't speak of the lock.
      EXPECT_THAT(outcome.errors, testing::Not(testing::HasSubstr("lock"))) << c.name;
      // symlink_status doesn't follow links, so a link left in place fails this even when it leads
      // to a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(UpdateTools::lockFile()))) << c.name;
    }
    // For the dangling link this shows that no lock was made through it; for the link to a file,
    // that its target wasn't removed along with it.
    EXPECT_EQ(fs::exists(elsewhere), std::string(c.name) == "LinkToAFile") << c.name;
    // Lets the real lock go before the next round, which has a support folder and a lock file of
    // its own.
    UpdateTools::letGoOfLock();
  }
}

// Which feed the check asks: the option, else the environment; none at all asks nothing.
struct FeedCase {
  std::string name;
  // Not given and given empty are different: without the option the environment is asked, while an
  // empty option wins over the environment and means no feed.
  std::optional<std::string> option;
  const char* environment;  // nullptr: not set
  Outcome outcome;
  std::vector<std::string> calls;
};

class UpdateCheckFeed : public testing::TestWithParam<FeedCase> {};

TEST_P(UpdateCheckFeed, AsksTheFeedItIsGiven) {
  const auto& c = GetParam();
  Commands area;
  // Laid over the unset variable of area. It is declared after area and so is undone first, which
  // keeps the two in step.
  test::ScopedEnv feed("VESK_UPDATE_FEED", c.environment);
  EXPECT_EQ(area.run(Action{Action::Check{c.option}}), c.outcome);
  EXPECT_EQ(area.calls, c.calls);
}

// Having no feed is no failure, so the code is 0. The lock is still taken first, as the rows that
// expect this show.
const Outcome kNoFeed{"No feed is set, so there's nothing to ask.\n", "", 0};
const Outcome kNewest{"Vesk 1.4.0 is the newest.\n", "", 0};

INSTANTIATE_TEST_SUITE_P(
    UpdateCommands, UpdateCheckFeed,
    testing::Values(FeedCase{"NoneSet", std::nullopt, nullptr, kNoFeed, {"lock"}},
                    FeedCase{"EnvironmentEmpty", std::nullopt, "", kNoFeed, {"lock"}},
                    FeedCase{"OptionEmpty", "", "https://example.com/env", kNoFeed, {"lock"}},
                    FeedCase{"FromTheEnvironment", std::nullopt, "https://example.com/env", kNewest,
                             {"lock", "check https://example.com/env", "facts"}},
                    FeedCase{"OptionWins", "https://example.com/opt", "https://example.com/env", kNewest,
                             {"lock", "check https://example.com/opt", "facts"}}),
    test::caseName<FeedCase>);

// Retiring and leaving out a change that waits for repair.
struct SetAsideCase {
  std::string name;
  Action action;
  std::optional<Phase> phase;  // the stored status's; nothing: none stored
  std::string errors;          // empty: it succeeds
  // The lists expected on disk when carrying begins. Rows that expect an error leave them empty,
  // and they aren't looked at.
  std::vector<UpdateStatus::Named> needsRepair, retired, leftOut;
};

class UpdateSetAside : public testing::TestWithParam<SetAsideCase> {};

TEST_P(UpdateSetAside, MovesTheChangeThenCarriesOn) {
  const auto& c = GetParam();
  Commands area;
  // Built even when it isn't stored, since the expected status further down starts from it.
  UpdateStatus stored = needingRepair();
  if (c.phase) {
    stored.phase = *c.phase;
    ASSERT_TRUE(stored.save(UpdateStatus::file()));
  }
  const std::string before = test::readFile(UpdateStatus::file());

  auto outcome = area.run(c.action);
  if (!c.errors.empty()) {
    EXPECT_EQ(outcome, (Outcome{"", c.errors, 1}));
    EXPECT_EQ(test::readFile(UpdateStatus::file()), before);
    // An unknown id is refused before "clear", so a mistyped command doesn't throw away a repair
    // under way.
    EXPECT_EQ(area.calls, (std::vector<std::string>{"lock", "require"}));
    return;
  }
  // The repair under way is thrown away and the status saved before carrying goes on.
  EXPECT_EQ(area.calls, (std::vector<std::string>{"lock", "require", "clear", "carry"}));
  ASSERT_TRUE(area.statusAtCarry);
  // Saved as carrying at work, so that a stop from here on is rolled back.
  UpdateStatus expected = stored;
  // Starting from a copy of the stored status means that the fields not set here, such as the
  // version, the carried changes and the app's path, have to come through unchanged.
  expected.phase = Phase::building;
  expected.needsRepair = c.needsRepair;
  expected.retired = c.retired;
  expected.leftOut = c.leftOut;
  EXPECT_EQ(*area.statusAtCarry, expected);
  // The text is what the carrying step answers: the line of the status it was handed, already in
  // its new phase.
  EXPECT_EQ(outcome, (Outcome{expected.line() + "\n", "", 0}));
}

// These two repeat the first two entries of needingRepair() word for word; a change there has to
// be made here too.
const UpdateStatus::Named kDock{"c1234567", "Make the dock wider", "it conflicts with the new version"};
const UpdateStatus::Named kTabs{"c7654321", "Bigger tabs", std::nullopt};

// Setting c1234567 aside takes the list from dock, tabs, dock to tabs alone, and the first dock
// entry is kept with its own reason. Setting c7654321 aside leaves both dock entries and, as it
// has no reason, records "couldn't be repaired". c0000001 is refused although the status knows it,
// because it is among the carried changes and not among those waiting.
INSTANTIATE_TEST_SUITE_P(
    UpdateCommands, UpdateSetAside,
    testing::Values(
        SetAsideCase{"RetireKeepsTheChangeAsItWas", Action{Action::Retire{"c1234567"}}, Phase::needsRepair, "", {kTabs},
                     {kDock}, {}},
        SetAsideCase{"LeaveOutKeepsTheReason", Action{Action::LeaveOut{"c1234567"}}, Phase::needsRepair, "", {kTabs},
                     {}, {kDock}},
        SetAsideCase{"LeaveOutWithoutReason", Action{Action::LeaveOut{"c7654321"}}, Phase::needsRepair, "",
                     {kDock, {"c1234567", "Make the dock wider", "listed twice"}}, {},
                     {{"c7654321", "Bigger tabs", "couldn't be repaired"}}},
        SetAsideCase{"RetireOfAChangeNotListed", Action{Action::Retire{"c0000001"}}, Phase::needsRepair,
                     "c0000001 isn't waiting for repair.\n", {}, {}, {}},
        SetAsideCase{"LeaveOutOfAChangeNotListed", Action{Action::LeaveOut{"c9999999"}}, Phase::needsRepair,
                     "c9999999 isn't waiting for repair.\n", {}, {}, {}},
        SetAsideCase{"RetireWhenReady", Action{Action::Retire{"c1234567"}}, Phase::ready,
                     "There's no update waiting for this.\n", {}, {}, {}},
        SetAsideCase{"LeaveOutWithNoUpdate", Action{Action::LeaveOut{"c1234567"}}, std::nullopt,
                     "There's no update waiting for this.\n", {}, {}, {}}),
    test::caseName<SetAsideCase>);

// The repair is cleared before the status is saved. When clearing fails, the change is therefore
// still listed as waiting, nothing is carried, and the same command can be given again.
TEST(UpdateCommands, SetAsideStopsWhenTheRepairCannotBeCleared) {
  Commands area;
  ASSERT_TRUE(needingRepair().save(UpdateStatus::file()));
  const std::string before = test::readFile(UpdateStatus::file());
  area.clearFailure = ChangeFailure("git reset failed: index.lock exists");
  EXPECT_EQ(area.run(Action{Action::Retire{"c1234567"}}), (Outcome{"", "git reset failed: index.lock exists\n", 1}));
  EXPECT_EQ(test::readFile(UpdateStatus::file()), before);
  EXPECT_EQ(area.calls, (std::vector<std::string>{"lock", "require", "clear"}));
}

TEST(UpdateCommands, RepairCommandsPrintWhatTheRepairAnswers) {
  Commands area;
  EXPECT_EQ(area.run(Action{Action::Repair{"c1234567"}}),
            (Outcome{"It's in your working files, with conflicts marked.\n", "", 0}));
  EXPECT_EQ(area.run(Action{Action::Repaired{}}), (Outcome{"", "There are conflicts still marked.\n", 1}));
  // Each command takes the lock for itself. Neither asks for "require", and no status is stored
  // here, so judging whether a repair fits is left to the repair steps.
  EXPECT_EQ(area.calls, (std::vector<std::string>{"lock", "repair c1234567", "lock", "repaired"}));
}

// A build without a layer says so for the commands that need it, and the status still works.
struct MissingCase {
  std::string name;
  Action action;
  std::string errors;
};

class UpdateCommandsMissing : public testing::TestWithParam<MissingCase> {};

TEST_P(UpdateCommandsMissing, SayTheyAreNotAvailable) {
  test::TempDir dir;
  test::ScopedEnv home("VESK_HOME", (dir / "support").c_str());
  // The Check row gives no option. With a feed in the environment there is something to ask, so
  // the answer has to be about the layer and not about a feed that isn't set.
  test::ScopedEnv feed("VESK_UPDATE_FEED", "https://example.com/feed");
  UpdateTools::UpdateSteps steps;
  // The one step that is set: without the lock the commands would be refused for that instead.
  steps.holdLock = [] { return true; };
  EXPECT_EQ(UpdateTools::run(GetParam().action, ChangeTools::Context{}, steps), (Outcome{"", GetParam().errors, 1}));
  // The status gets by with no steps at all, not even one for the lock.
  EXPECT_EQ(UpdateTools::run(Action{Action::Status{}}, ChangeTools::Context{}, UpdateTools::UpdateSteps{}),
            (Outcome{"No update waiting.\n", "", 0}));
}

// The messages name each command as it is typed, so LeaveOut becomes "leave-out". No status is
// stored either, yet Retire and LeaveOut speak of the build and not of a missing update.
INSTANTIATE_TEST_SUITE_P(
    UpdateCommands, UpdateCommandsMissing,
    testing::Values(
        MissingCase{"Check", Action{Action::Check{}}, "vesk update check isn't available in this build.\n"},
        MissingCase{"Prepare", Action{Action::Prepare{"/tmp/Vesk.zip", std::nullopt}},
                    "vesk update prepare isn't available in this build.\n"},
        MissingCase{"Repair", Action{Action::Repair{"c1"}}, "vesk update repair isn't available in this build.\n"},
        MissingCase{"Retire", Action{Action::Retire{"c1"}}, "vesk update retire isn't available in this build.\n"},
        MissingCase{"LeaveOut", Action{Action::LeaveOut{"c1"}}, "vesk update leave-out isn't available in this build.\n"},
        MissingCase{"Repaired", Action{Action::Repaired{}}, "vesk update repaired isn't available in this build.\n"}),
    test::caseName<MissingCase>);

}  // namespace
}  // namespace update_commands_test
}  // namespace vesk
