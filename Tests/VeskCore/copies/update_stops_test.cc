// An update command stopped part-way (as a killed process leaves it), then
// the next command of any kind: each either goes on or refuses naming a way
// out, and following that way out ends where an unstopped run ends. The
// releases are signed zips served over a real feed; git, the release checks
// and carrying are real, only the builds are the test's own (UpdateFixture).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "VeskCore/copies/change_commands.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/change_draft.h"
#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/feed_check.h"
#include "VeskCore/copies/stop_points.h"
#include "VeskCore/copies/release_checks.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/update_commands.h"
#include "VeskCore/copies/update_current.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_prepare.h"
#include "VeskCore/copies/update_recovery.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/unique_fd.h"
#include "case_name.h"
#include "release_fixture.h"
#include "release_server.h"
#include "support/expected_error.h"
#include "support/temp_dir.h"
#include "stops_fixture.h"
#include "update_fixture.h"

namespace vesk {
namespace update_stops_test {
namespace {

namespace fs = std::filesystem;
using Action = UpdateTools::Action;
using Outcome = PluginTools::Outcome;
using Phase = UpdateStatus::Phase;
using test::UpdateFixture;

using test::idsOf;
using test::kReleaseApp;
using test::leftByAKill;
using test::leftByTheKilledRun;
using test::replaced;
using test::StopAt;
using test::Stopped;
using test::Stops;
using test::write;

const std::string kConflicting = UpdateFixture::kConflicting;
const std::string kBreaking = UpdateFixture::kBreaking;

// A state an update can be left in, made by running commands and stopping one.
struct Row {
  std::string name;
  std::function<void(Stops&)> arrange;
  bool switching = false;  // left part-way through being made current
};

void prepared(Stops& s) { s.ran(s.prepareSame()); }

const Row kRows[] = {
    {"RepairUnderway",
     [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::Repair{kConflicting}});
       ASSERT_TRUE(fs::exists(UpdateTools::repairMarker()));
       ASSERT_NE(s.fixture.git({"status", "--porcelain"}), "");
     }},
    {"ReplayStoppedGitLockLeft",
     [](Stops& s) {
       s.stopAt = "replayed";
       s.stopped(s.prepareSame());
       leftByAKill();
       leftByTheKilledRun(s.fixture.repo().folder() / ".git/index.lock", "");
       ASSERT_EQ(s.status()->phase, Phase::replaying);
     }},
    {"StoppedBuilding",
     [](Stops& s) {
       s.stopAtBuild(0);
       s.stopped(s.prepareSame());
       ASSERT_EQ(s.status()->phase, Phase::building);
       // With no command at work, where it stands is said as it is.
       EXPECT_THAT(s.run(Action{Action::Status{}}).output,
                   testing::StartsWith("Getting Vesk 1.5.0 ready was stopped part-way. It starts again with vesk "
                                       "update prepare.\n"));
       // While a command holds the lock, it is at work.
       UniqueFd command(::open(UpdateTools::lockFile().c_str(), O_RDWR | O_CLOEXEC));
       ASSERT_TRUE(command);
       ASSERT_EQ(::flock(command.get(), LOCK_EX | LOCK_NB), 0);
       EXPECT_THAT(s.run(Action{Action::Status{}}).output,
                   testing::StartsWith("Getting Vesk 1.5.0 ready, with your changes.\n"));
     }},
    {"StoppedBisecting",
     [](Stops& s) {
       s.stopAtBuild(1);
       s.stopped(s.prepareSame());
       // A kill leaves the bisection's checkout where it was.
       s.fixture.git({"checkout", "-q", "--detach", "refs/vesk/next-release"});
       ASSERT_EQ(s.fixture.branch(), "");
     }},
    {"StoppedMakingTheCopy",
     [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::LeaveOut{kConflicting}});
       s.stopAt = "copy";
       s.stopped(Action{Action::LeaveOut{kBreaking}});
       // "release" names the new release while the copy is built.
       ASSERT_EQ(s.fixture.rev("release"), s.fixture.rev("refs/vesk/next-release"));
       ASSERT_TRUE(s.fixture.hasRef("refs/vesk/previous-release"));
     }},
    {"RepairedStoppedAfterItsCommit",
     [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::Repair{kConflicting}});
       write(s.fixture.repo().folder() / "Sources/App/App.swift",
             replaced(kReleaseApp, "fontSize = 14", "fontSize = 15"));
       s.stopAt = "check";
       s.stopped(Action{Action::Repaired{}});
       ASSERT_EQ(s.fixture.updateSentences().back(), "Make the title bigger");
     }},
    {"RetireStoppedWhileCarrying",
     [](Stops& s) {
       prepared(s);
       s.stopAtBuild(0);
       s.stopped(Action{Action::Retire{kBreaking}});
       ASSERT_EQ(s.status()->phase, Phase::building);
     }},
    {"CopyRestoredWhileMadeCurrent",
     [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::LeaveOut{kConflicting}});
       s.ran(Action{Action::LeaveOut{kBreaking}});
       ASSERT_EQ(s.status()->phase, Phase::ready);
       s.switchedPersonal = s.fixture.rev("update");
       s.switchedRelease = s.fixture.rev("refs/vesk/next-release");
       UpdateTools::CurrentSteps steps;
       steps.before = [](std::string_view step) {
         if (step == "promote") throw Stopped{};
       };
       EXPECT_THROW((void)UpdateTools::commitToUpdate(s.fixture.repo(), steps), Stopped);
       // Put back from a backup: the same files, another folder (made while
       // the first one still stood, so the two never share an inode).
       const fs::path backup = s.dir / "backup";
       const fs::path restoring = s.dir / "restoring";
       fs::copy(YourVesk::ready().parent_path(), backup, fs::copy_options::recursive);
       fs::copy(backup, restoring, fs::copy_options::recursive);
       fs::remove_all(YourVesk::ready().parent_path());
       fs::rename(restoring, YourVesk::ready().parent_path());
       // The source is switched already: the status no longer says "ready".
       auto shown = s.run(Action{Action::Status{}});
       EXPECT_THAT(shown.output, testing::Not(testing::HasSubstr("is ready")));
       EXPECT_THAT(shown.output, testing::HasSubstr("Open Vesk to finish"));
     },
     true},
};

enum class Next { check, prepareSame, prepareNewer, appStart };

struct Cell {
  std::string name;
  const Row* row;
  Next next;
};

void PrintTo(const Cell& c, std::ostream* out) { *out << c.name; }

std::vector<Cell> cells() {
  std::vector<Cell> out;
  const std::pair<Next, const char*> columns[] = {{Next::check, "ThenCheck"},
                                                  {Next::prepareSame, "ThenPrepareSame"},
                                                  {Next::prepareNewer, "ThenPrepareNewer"},
                                                  {Next::appStart, "ThenTheAppStarts"}};
  for (const Row& row : kRows) {
    for (const auto& [next, name] : columns) out.push_back({row.name + name, &row, next});
  }
  return out;
}

Outcome runNext(Stops& s, Next next) {
  switch (next) {
    case Next::check: return s.run(s.check());
    case Next::prepareSame: return s.run(s.prepareSame());
    case Next::prepareNewer: return s.run(s.prepareNewer());
    case Next::appStart: (void)s.appStart(); return Outcome{"", "", 0};
  }
  return {};
}

// Follows the way out a refusal names; fails the test when it names none.
void followWayOut(Stops& s, const std::string& errors) {
  const std::string leaveOut = "vesk update leave-out ";
  if (const std::size_t at = errors.find(leaveOut); at != std::string::npos) {
    const std::size_t from = at + leaveOut.size();
    s.ran(Action{Action::LeaveOut{errors.substr(from, errors.find_first_of(", \n", from) - from)}});
  } else if (errors.find("vesk update prepare.") != std::string::npos) {
    s.ran(Action{Action::Prepare{"", std::nullopt}});
  } else if (errors.find("Open Vesk to finish") != std::string::npos) {
    (void)s.appStart();
  } else {
    ADD_FAILURE() << "no way out named: " << errors;
  }
}

class StoppedUpdate : public testing::TestWithParam<Cell> {};

TEST_P(StoppedUpdate, TheNextCommandEndsWhereAnUnstoppedRunEnds) {
  const Cell& c = GetParam();
  Stops s;
  c.row->arrange(s);
  if (testing::Test::HasFatalFailure()) return;
  const std::string updateTip = s.switchedPersonal;
  const std::string nextRelease = s.switchedRelease;

  Outcome first = runNext(s, c.next);
  if (first.code != 0) {
    followWayOut(s, first.errors);
    if (c.row->switching) {
      // The install was finished, without the copy that had gone.
      EXPECT_EQ(s.fixture.rev("personal"), updateTip);
      EXPECT_EQ(s.fixture.rev("release"), nextRelease);
      EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
      auto state = CopyState::load(YourVesk::stateFile());
      ASSERT_TRUE(state && state->news);
      EXPECT_EQ(state->active, CopyState::Active::plain);
      EXPECT_THAT(state->news->detail.value_or(""), testing::HasSubstr("had gone"));
    }
    Outcome second = runNext(s, c.next);
    ASSERT_EQ(second.code, 0) << second.errors;
  }
  if (c.row->switching) {
    if (c.next == Next::appStart) {
      EXPECT_EQ(s.fixture.rev("personal"), updateTip);
      EXPECT_EQ(s.fixture.rev("release"), nextRelease);
      EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
    }
    return;
  }

  // Whatever was left (a failed update saying how it starts again, or a
  // repair under way), getting the release ready again ends as it always does.
  if (c.next == Next::appStart) {
    auto left = s.status();
    ASSERT_TRUE(left);
    if (left->phase == Phase::failed) {
      EXPECT_THAT(left->message.value_or(""), testing::HasSubstr("vesk update prepare"));
    }
    EXPECT_NE(left->phase, Phase::waiting) << "nothing is being made";
    // The way out the status names, exactly as it is written.
    Outcome again = s.run(Action{Action::Prepare{"", std::nullopt}});
    if (again.code != 0) {
      followWayOut(s, again.errors);
      again = s.run(s.prepareSame());
    }
    ASSERT_EQ(again.code, 0) << again.errors;
  }

  auto status = s.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->version, c.next == Next::prepareNewer ? "1.6.0" : "1.5.0");
  EXPECT_EQ(status->phase, Phase::needsRepair);
  EXPECT_EQ(idsOf(status->carried), std::vector<std::string>{"c1000001"});
  EXPECT_EQ(idsOf(status->retired), std::vector<std::string>{"c1000003"});
  EXPECT_EQ(idsOf(status->needsRepair), (std::vector<std::string>{"c1000002", "c1000004"}));
  EXPECT_EQ(idsOf(status->leftOut), std::vector<std::string>{});
  EXPECT_EQ(idsOf(status->repaired), std::vector<std::string>{});
  EXPECT_EQ(s.fixture.rev("release"), s.fixture.oldRelease);
  EXPECT_EQ(s.fixture.rev("personal"), s.personal);
  EXPECT_EQ(s.fixture.rev("refs/vesk/next-release^"), s.fixture.oldRelease);
  EXPECT_EQ(s.fixture.branch(), "update");
  EXPECT_FALSE(s.fixture.hasRef("refs/vesk/previous-release"));
  EXPECT_FALSE(fs::exists(s.fixture.repo().folder() / ".git/index.lock"));
  EXPECT_EQ(s.fixture.updateSentences(), std::vector<std::string>{"Put the close button on the left"});
}

INSTANTIATE_TEST_SUITE_P(UpdateStops, StoppedUpdate, testing::ValuesIn(cells()), test::caseName<Cell>);

// A git that Vesk started and that outlived its command still holds its
// locks in the source: the app's start leaves everything as it is and says
// nothing was recovered; once that git has ended, the next start rolls the
// stopped update back.
TEST(UpdateStops, TheAppsStartWaitsForAGitStillAtWork) {
  Stops s;
  s.stopAt = "replayed";
  s.stopped(s.prepareSame());
  leftByAKill();
  const fs::path indexLock = s.fixture.repo().folder() / ".git/index.lock";
  leftByTheKilledRun(indexLock, "");
  const UpdateStatus before = s.status().value();

  auto git = std::make_optional<SourceGit::AtWork>();
  ASSERT_TRUE(git->descriptor());
  EXPECT_FALSE(UpdateTools::recoverIfInterrupted(s.fixture.repo(), s.steps(), 0.1));
  UpdateTools::letGoOfLock();
  EXPECT_EQ(s.status(), before);
  EXPECT_TRUE(fs::exists(indexLock));
  EXPECT_EQ(s.fixture.branch(), "update");

  git.reset();
  EXPECT_TRUE(UpdateTools::recoverIfInterrupted(s.fixture.repo(), s.steps(), 0.1));
  UpdateTools::letGoOfLock();
  EXPECT_EQ(s.status()->phase, Phase::failed);
  EXPECT_FALSE(fs::exists(indexLock));
  EXPECT_EQ(s.fixture.branch(), "personal");
  EXPECT_FALSE(s.fixture.hasRef("refs/heads/update"));
}

// A git failure inside the recovery is never taken for success: with the
// source's index locked by something that isn't a lock file git left (a
// folder in its place), nothing is said to be recovered and the status stays.
TEST(UpdateStops, AGitFailureInTheRecoveryIsNoRecovery) {
  Stops s;
  s.stopAtBuild(0);
  s.stopped(s.prepareSame());
  const fs::path indexLock = s.fixture.repo().folder() / ".git/index.lock";
  fs::create_directories(indexLock / "in");
  const UpdateStatus before = s.status().value();
  EXPECT_FALSE(UpdateTools::recoverIfInterrupted(s.fixture.repo(), s.steps(), 0.1));
  UpdateTools::letGoOfLock();
  EXPECT_EQ(s.status(), before);
  // The next command says what is wrong.
  auto refused = s.run(s.prepareSame());
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.errors, testing::HasSubstr("index.lock"));
  fs::remove_all(indexLock);
  EXPECT_TRUE(UpdateTools::recoverIfInterrupted(s.fixture.repo(), s.steps(), 0.1));
  UpdateTools::letGoOfLock();
  EXPECT_EQ(s.status()->phase, Phase::failed);
}

// `vesk update repaired` stopped after its commit, then run again: the
// mended change is committed once, not twice.
TEST(UpdateStops, ARepairStoppedAfterItsCommitIsCommittedOnce) {
  Stops s;
  kRows[5].arrange(s);
  ASSERT_EQ(kRows[5].name, "RepairedStoppedAfterItsCommit");
  s.ran(Action{Action::Repaired{}});
  EXPECT_EQ(s.fixture.updateSentences(),
            (std::vector<std::string>{"Put the close button on the left", "Make the title bigger"}));
  EXPECT_EQ(idsOf(s.status()->repaired), std::vector<std::string>{"c1000002"});
  EXPECT_EQ(idsOf(s.status()->needsRepair), std::vector<std::string>{"c1000004"});
  EXPECT_FALSE(fs::exists(UpdateTools::repairMarker()));
}

// The end of an unstopped `prepare` of 1.5.0: two changes wait for repair.
void expectPrepared(Stops& s) {
  auto status = s.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, Phase::needsRepair);
  EXPECT_EQ(idsOf(status->carried), std::vector<std::string>{"c1000001"});
  EXPECT_EQ(idsOf(status->retired), std::vector<std::string>{"c1000003"});
  EXPECT_EQ(idsOf(status->needsRepair), (std::vector<std::string>{"c1000002", "c1000004"}));
  EXPECT_EQ(idsOf(status->repaired), std::vector<std::string>{});
  EXPECT_EQ(s.fixture.rev("release"), s.fixture.oldRelease);
  EXPECT_EQ(s.fixture.rev("personal"), s.personal);
  EXPECT_EQ(s.fixture.branch(), "update");
  EXPECT_FALSE(s.fixture.hasRef("refs/vesk/previous-release"));
}

// An agent's repair of the conflicting change, in the files.
void repairing(Stops& s) {
  prepared(s);
  s.ran(Action{Action::Repair{kConflicting}});
  write(s.fixture.repo().folder() / "Sources/App/App.swift", replaced(kReleaseApp, "fontSize = 14", "fontSize = 15"));
}

// The end of an unstopped `repaired` after repairing().
void expectRepaired(Stops& s) {
  auto status = s.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, Phase::needsRepair);
  EXPECT_EQ(idsOf(status->repaired), std::vector<std::string>{"c1000002"});
  EXPECT_EQ(idsOf(status->needsRepair), std::vector<std::string>{"c1000004"});
  EXPECT_EQ(idsOf(status->carried), std::vector<std::string>{"c1000001"});
  EXPECT_EQ(s.fixture.rev("release"), s.fixture.oldRelease);
  EXPECT_EQ(s.fixture.branch(), "update");
  EXPECT_EQ(s.fixture.updateSentences(),
            (std::vector<std::string>{"Put the close button on the left", "Make the title bigger"}));
  // The agent's work is on the update, not made again.
  EXPECT_THAT(s.fixture.git({"show", "update:Sources/App/App.swift"}), testing::HasSubstr("fontSize = 15"));
  EXPECT_FALSE(fs::exists(UpdateTools::repairMarker()));
}

// The end of an unstopped `leave-out` of the conflicting change.
void expectLeftOut(Stops& s) {
  auto status = s.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, Phase::needsRepair);
  EXPECT_EQ(idsOf(status->leftOut), std::vector<std::string>{"c1000002"});
  EXPECT_EQ(idsOf(status->needsRepair), std::vector<std::string>{"c1000004"});
  EXPECT_EQ(s.fixture.rev("release"), s.fixture.oldRelease);
}

// The end of leaving out both changes that don't fit: ready.
void expectReady(Stops& s) {
  auto status = s.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, Phase::ready);
  EXPECT_EQ(idsOf(status->leftOut), (std::vector<std::string>{"c1000002", "c1000004"}));
  EXPECT_EQ(idsOf(status->carried), std::vector<std::string>{"c1000001"});
  EXPECT_EQ(s.fixture.rev("release"), s.fixture.oldRelease);
}

// One command stopped at one place between its steps.
struct StopRow {
  std::string name;
  std::function<void(Stops&)> arrange;  // the commands before it, unstopped
  std::function<Action(Stops&)> command;
  std::string at;
  std::function<void(Stops&)> again;      // what the person runs again after the way out
  std::function<void(Stops&)> expectEnd;  // where the unstopped run ends
};

void nothing(Stops&) {}
void repairAgain(Stops& s) {
  s.ran(Action{Action::Repair{kConflicting}});
  ASSERT_TRUE(fs::exists(UpdateTools::repairMarker()));
  // An unstopped repair would be given up the same way.
  s.ran(Action{Action::LeaveOut{kConflicting}});
}
void repairedAgain(Stops& s) { s.ran(Action{Action::Repaired{}}); }
void leaveOutAgain(Stops& s) { s.ran(Action{Action::LeaveOut{kConflicting}}); }
void leaveOutBothAgain(Stops& s) {
  s.ran(Action{Action::LeaveOut{kConflicting}});
  s.ran(Action{Action::LeaveOut{kBreaking}});
}

const StopRow kStopRows[] = {
    {"PrepareStatusSaved", nothing, [](Stops& s) { return s.prepareSame(); }, "status saved", nothing,
     expectPrepared},
    {"PrepareReplayingSaved", nothing, [](Stops& s) { return s.prepareSame(); }, "replaying saved", nothing,
     expectPrepared},
    {"PrepareReleaseCommitted", nothing, [](Stops& s) { return s.prepareSame(); }, "release committed", nothing,
     expectPrepared},
    {"PrepareReplayBegun", nothing, [](Stops& s) { return s.prepareSame(); }, "replay begun", nothing,
     expectPrepared},
    {"PrepareOverAnEarlierUpdateWorkKept", prepared, [](Stops& s) { return s.prepareSame(); }, "work kept", nothing,
     expectPrepared},
    {"PrepareOverAnEarlierUpdateFilesPutBack", prepared, [](Stops& s) { return s.prepareSame(); },
     "files put back", nothing, expectPrepared},
    {"PrepareOverAnEarlierUpdateRefsPutBack", prepared, [](Stops& s) { return s.prepareSame(); },
     "refs put back", nothing, expectPrepared},
    {"RepairMarked", prepared, [](Stops&) { return Action{Action::Repair{kConflicting}}; }, "repair marked",
     repairAgain, expectLeftOut},
    {"RepairedCommitted", repairing, [](Stops&) { return Action{Action::Repaired{}}; }, "repair committed",
     repairedAgain, expectRepaired},
    {"RepairedKept", repairing, [](Stops&) { return Action{Action::Repaired{}}; }, "repair kept", repairedAgain,
     expectRepaired},
    {"RepairedSaved", repairing, [](Stops&) { return Action{Action::Repaired{}}; }, "repair saved", nothing,
     expectRepaired},
    {"LeaveOutCleared", prepared, [](Stops&) { return Action{Action::LeaveOut{kConflicting}}; }, "repair cleared",
     leaveOutAgain, expectLeftOut},
    {"LeaveOutSetAside", prepared, [](Stops&) { return Action{Action::LeaveOut{kConflicting}}; }, "set aside",
     leaveOutAgain, expectLeftOut},
    {"LeaveOutReleaseMoved",
     [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::LeaveOut{kConflicting}});
     },
     [](Stops&) { return Action{Action::LeaveOut{kBreaking}}; }, "release moved", leaveOutBothAgain, expectReady},
};

void PrintTo(const StopRow& row, std::ostream* out) { *out << row.name; }

class StopBetweenSteps : public testing::TestWithParam<StopRow> {};

// Stopped there, then the way out the messages name, then the command again
// when it was one that changes only its own part: the end is the unstopped
// run's, and the agent's work is on the update or in a kept commit.
TEST_P(StopBetweenSteps, TheWayOutTheMessagesNameEndsAsTheUnstoppedRun) {
  const StopRow& row = GetParam();
  Stops s;
  row.arrange(s);
  if (testing::Test::HasFatalFailure()) return;
  const Action command = row.command(s);
  {
    StopAt stop(row.at);
    EXPECT_THROW((void)UpdateTools::run(command, {}, s.steps()), Stopped) << "it was to stop at " << row.at;
    UpdateTools::letGoOfLock();
    ASSERT_TRUE(stop.reached());
  }
  leftByAKill();

  // The app starts, and says where the update stands.
  (void)s.appStart();
  const std::string shown = s.run(Action{Action::Status{}}).output;
  EXPECT_THAT(shown, testing::Not(testing::HasSubstr("No update waiting."))) << shown;
  if (shown.find("vesk update prepare.") != std::string::npos) s.ran(Action{Action::Prepare{"", std::nullopt}});
  // What the stop undid, the person does again.
  row.again(s);
  if (testing::Test::HasFatalFailure()) return;
  row.expectEnd(s);
  EXPECT_FALSE(fs::exists(ChangeTools::ChangeLock::runFile()));
}

INSTANTIATE_TEST_SUITE_P(UpdateStops, StopBetweenSteps, testing::ValuesIn(kStopRows), test::caseName<StopRow>);

// A waiting update, its cause, and the way it goes on once that has gone.
struct WaitRow {
  std::string name;
  bool draft;      // a change being made; otherwise an edit that is no change
  bool byCheck;    // `vesk update check` with no feed set; otherwise the app's start
};

void PrintTo(const WaitRow& row, std::ostream* out) { *out << row.name; }

class WaitingUpdate : public testing::TestWithParam<WaitRow> {};

TEST_P(WaitingUpdate, SaysItsCauseAndGoesOnOnceItHasGone) {
  const WaitRow& row = GetParam();
  Stops s;
  const fs::path loose = s.fixture.repo().folder() / "Sources/App/Loose.swift";
  if (row.draft) {
    fs::create_directories(YourVesk::root());
    const ChangeDraft draft{"c1234567", "Bigger fonts", std::nullopt, std::nullopt, Date(std::chrono::seconds(0)),
                            std::nullopt};
    ASSERT_TRUE(draft.save(YourVesk::draftFile()));
  } else {
    write(loose, "let x = 1\n");
  }
  s.ran(s.prepareSame());
  ASSERT_EQ(s.status()->phase, Phase::waiting);
  const std::string line = s.status()->line();
  if (row.draft) {
    EXPECT_THAT(line, testing::HasSubstr("the change being made"));
    EXPECT_THAT(line, testing::HasSubstr("vesk change drop"));
  } else {
    EXPECT_THAT(line, testing::Not(testing::HasSubstr("change being made")));
    EXPECT_THAT(line, testing::HasSubstr("edits that aren't part of any change"));
    EXPECT_THAT(line, testing::HasSubstr("stash --include-untracked"));
  }
  // While the cause holds, neither way moves it on.
  (void)(row.byCheck ? s.run(Action{Action::Check{std::nullopt}}) : Outcome{});
  if (!row.byCheck) (void)s.appStart();
  EXPECT_EQ(s.status()->phase, Phase::waiting);

  // The cause goes.
  if (row.draft) {
    fs::remove(YourVesk::draftFile());
  } else {
    fs::remove(loose);
  }
  EXPECT_THAT(s.run(Action{Action::Status{}}).output, testing::HasSubstr("vesk update prepare"));
  if (row.byCheck) {
    s.ran(Action{Action::Check{std::nullopt}});
  } else {
    EXPECT_TRUE(s.appStart());
  }
  expectPrepared(s);
}

const WaitRow kWaitRows[] = {{"ChangeBeingMadeThenCheck", true, true},
                             {"ChangeBeingMadeThenTheAppStarts", true, false},
                             {"LooseEditThenCheck", false, true},
                             {"LooseEditThenTheAppStarts", false, false}};

INSTANTIATE_TEST_SUITE_P(UpdateStops, WaitingUpdate, testing::ValuesIn(kWaitRows), test::caseName<WaitRow>);

// The record removed or cut short while a repair is under way: the state is
// read from the source, the agent's files stay, and the repair finishes.
struct LostRecordRow {
  std::string name;
  std::function<void()> damage;
  bool appStart;  // otherwise the next command is a prepare
};

void PrintTo(const LostRecordRow& row, std::ostream* out) { *out << row.name; }

class LostRecord : public testing::TestWithParam<LostRecordRow> {};

TEST_P(LostRecord, ARepairUnderwayIsWorkedOutFromTheSource) {
  const LostRecordRow& row = GetParam();
  Stops s;
  repairing(s);
  const fs::path made = s.fixture.repo().folder() / "Sources/App/Title.swift";
  write(made, "let title = 2\n");
  row.damage();
  if (row.appStart) {
    (void)s.appStart();
  } else {
    auto refused = s.run(s.prepareSame());
    EXPECT_EQ(refused.code, 1);
    EXPECT_THAT(refused.errors, testing::HasSubstr("vesk update repaired"));
  }
  auto status = s.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, Phase::needsRepair);
  EXPECT_THAT(idsOf(status->needsRepair), testing::Contains(kConflicting));
  EXPECT_EQ(s.fixture.branch(), "update");
  EXPECT_TRUE(fs::exists(made));
  EXPECT_THAT(test::readFile(s.fixture.repo().folder() / "Sources/App/App.swift"),
              testing::HasSubstr("fontSize = 15"));
  s.ran(Action{Action::Repaired{}});
  EXPECT_THAT(s.fixture.git({"show", "update:Sources/App/Title.swift"}), testing::HasSubstr("title = 2"));
}

void cutStatus() {
  const std::string text = test::readFile(UpdateStatus::file());
  std::ofstream(UpdateStatus::file(), std::ios::binary | std::ios::trunc) << text.substr(0, text.size() / 2);
}

const LostRecordRow kLostRecordRows[] = {
    {"RemovedThenTheAppStarts", [] { fs::remove(UpdateStatus::file()); }, true},
    {"RemovedThenPrepare", [] { fs::remove(UpdateStatus::file()); }, false},
    {"CutShortThenTheAppStarts", cutStatus, true},
    {"CutShortThenPrepare", cutStatus, false},
};

INSTANTIATE_TEST_SUITE_P(UpdateStops, LostRecord, testing::ValuesIn(kLostRecordRows), test::caseName<LostRecordRow>);

// With no record and the source on an update with no repair, what is rolled
// back is kept first, and the message names the kept commit.
TEST(UpdateStops, ARollBackWithNoRecordKeepsWhatItThrowsAway) {
  Stops s;
  prepared(s);
  const fs::path made = s.fixture.repo().folder() / "Sources/App/Mine.swift";
  write(made, "let mine = 1\n");
  fs::remove(UpdateStatus::file());
  auto outcome = s.run(s.prepareSame());
  ASSERT_EQ(outcome.code, 0) << outcome.errors;
  auto kept = KeptWork::all(s.fixture.repo());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(outcome.output, testing::HasSubstr(kept.front()));
  EXPECT_THAT(outcome.output, testing::HasSubstr("cherry-pick --no-commit -m 1 " + kept.front()));
  EXPECT_THAT(s.fixture.git({"show", kept.front() + ":Sources/App/Mine.swift"}), testing::HasSubstr("mine = 1"));
}

// Leaving out one change never throws away the repair under way of another;
// leaving out the one being repaired keeps its files in a named commit.
TEST(UpdateStops, LeaveOutKeepsARepairUnderway) {
  Stops s;
  repairing(s);
  auto refused = s.run(Action{Action::LeaveOut{kBreaking}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.errors, testing::HasSubstr("vesk update leave-out " + kConflicting));
  EXPECT_THAT(test::readFile(s.fixture.repo().folder() / "Sources/App/App.swift"), testing::HasSubstr("fontSize = 15"));
  EXPECT_EQ(idsOf(s.status()->needsRepair), (std::vector<std::string>{"c1000002", "c1000004"}));

  auto left = s.run(Action{Action::LeaveOut{kConflicting}});
  ASSERT_EQ(left.code, 0) << left.errors;
  auto kept = KeptWork::all(s.fixture.repo());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(left.output, testing::HasSubstr(kept.front()));
  EXPECT_THAT(s.fixture.git({"show", kept.front() + ":Sources/App/App.swift"}), testing::HasSubstr("fontSize = 15"));
}

// A person's git holding the index lock beside each command: nothing of
// ours was stopped, so the lock is theirs and stays.
struct PersonsLockRow {
  std::string name;
  std::function<void(Stops&)> arrange;
  std::function<void(Stops&)> command;
};

void PrintTo(const PersonsLockRow& row, std::ostream* out) { *out << row.name; }

class PersonsGit : public testing::TestWithParam<PersonsLockRow> {};

TEST_P(PersonsGit, KeepsItsIndexLockBesideEveryCommand) {
  const PersonsLockRow& row = GetParam();
  Stops s;
  row.arrange(s);
  const fs::path lock = s.fixture.repo().folder() / ".git/index.lock";
  write(lock, "theirs");
  row.command(s);
  EXPECT_EQ(test::readFile(lock), "theirs");
}

const PersonsLockRow kPersonsLockRows[] = {
    {"Prepare", [](Stops&) {}, [](Stops& s) { (void)s.run(s.prepareSame()); }},
    {"Check", [](Stops&) {}, [](Stops& s) { (void)s.run(s.check()); }},
    {"PrepareOverAnUpdate", prepared, [](Stops& s) { (void)s.run(s.prepareNewer()); }},
    {"Repair", prepared, [](Stops& s) { (void)s.run(Action{Action::Repair{kConflicting}}); }},
    {"Repaired", repairing, [](Stops& s) { (void)s.run(Action{Action::Repaired{}}); }},
    {"LeaveOut", prepared, [](Stops& s) { (void)s.run(Action{Action::LeaveOut{kConflicting}}); }},
    {"Retire", prepared, [](Stops& s) { (void)s.run(Action{Action::Retire{kBreaking}}); }},
    {"TheAppStarts",
     [](Stops& s) {
       s.stopAtBuild(0);
       s.stopped(s.prepareSame());
     },
     [](Stops& s) { (void)s.appStart(); }},
    {"MakingCurrent",
     [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::LeaveOut{kConflicting}});
       s.ran(Action{Action::LeaveOut{kBreaking}});
     },
     [](Stops& s) { (void)UpdateTools::commitToUpdate(s.fixture.repo()); }},
};

INSTANTIATE_TEST_SUITE_P(UpdateStops, PersonsGit, testing::ValuesIn(kPersonsLockRows),
                         test::caseName<PersonsLockRow>);

// After a stopped run of ours, a lock from before it began is someone
// else's and stays; one made since is cleared.
TEST(UpdateStops, OnlyLocksMadeSinceTheStoppedRunBeganAreCleared) {
  Stops s;
  const fs::path older = s.fixture.repo().folder() / ".git/refs/heads/theirs.lock";
  write(older, "");
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 60;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, older.c_str(), times, 0), 0);
  s.stopAt = "replayed";
  s.stopped(s.prepareSame());
  leftByAKill();
  const fs::path ours = s.fixture.repo().folder() / ".git/index.lock";
  leftByTheKilledRun(ours, "");
  s.ran(s.prepareSame());
  EXPECT_TRUE(fs::exists(older));
  EXPECT_FALSE(fs::exists(ours));
  expectPrepared(s);
}

// A repair finished and then stopped while carrying is never made again:
// the next replay takes it as it was finished.
TEST(UpdateStops, AFinishedRepairStoppedInTheBuildIsTakenByTheNextReplay) {
  Stops s;
  repairing(s);
  // Its own build passes; carrying's build after it is where it stops.
  s.stopAtBuild(1);
  s.stopped(Action{Action::Repaired{}});
  (void)s.appStart();
  EXPECT_THAT(s.status()->line(), testing::HasSubstr("vesk update prepare"));
  s.ran(Action{Action::Prepare{"", std::nullopt}});
  expectRepaired(s);
}

// Making current carries hand edits in the source's files over instead of
// throwing them away.
TEST(UpdateStops, MakingCurrentKeepsHandEdits) {
  Stops s;
  prepared(s);
  s.ran(Action{Action::LeaveOut{kConflicting}});
  s.ran(Action{Action::LeaveOut{kBreaking}});
  const std::string updateTip = s.fixture.rev("update");
  write(s.fixture.repo().folder() / "Sources/App/Theme.swift", "struct Theme { var tabs = \"red\" }\n");
  write(s.fixture.repo().folder() / "Sources/App/Mine.swift", "let mine = 1\n");
  auto made = UpdateTools::commitToUpdate(s.fixture.repo());
  ASSERT_TRUE(made) << test::errorOf(made).description();
  EXPECT_EQ(s.fixture.rev("personal"), updateTip);
  EXPECT_EQ(s.fixture.branch(), "personal");
  EXPECT_THAT(test::readFile(s.fixture.repo().folder() / "Sources/App/Theme.swift"), testing::HasSubstr("red"));
  EXPECT_TRUE(fs::exists(s.fixture.repo().folder() / "Sources/App/Mine.swift"));
}

// A change turned on or off and stopped between moving the branch and its
// files: the change is listed once, and the next change command finishes it.
TEST(UpdateStops, AChangeToggledAndStoppedIsListedOnceAndFinished) {
  Stops s;
  auto changes = s.fixture.repo().changes();
  ASSERT_TRUE(changes);
  const PersonalChange fine = changes->front();
  {
    StopAt stop("branch moved");
    try {
      auto off = s.fixture.repo().turnOff(fine);
      ADD_FAILURE() << "not stopped: " << (off ? std::string("done") : test::errorOf(off).description());
    } catch (const Stopped&) {
    }
  }
  auto listed = s.fixture.repo().changes();
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [&](const auto& c) { return c.id == fine.id; }), 1);
  ASSERT_TRUE(s.fixture.repo().finishMove());
  EXPECT_TRUE(s.fixture.repo().isClean()) << s.fixture.git({"status", "--porcelain"});
  auto off = s.fixture.repo().change(fine.id);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->isOn);
  {
    StopAt stop("branch moved");
    EXPECT_THROW((void)s.fixture.repo().turnOn(*off), Stopped);
  }
  listed = s.fixture.repo().changes();
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [&](const auto& c) { return c.id == fine.id; }), 1);
  ASSERT_TRUE(s.fixture.repo().finishMove());
  EXPECT_TRUE(s.fixture.repo().isClean());
  auto on = s.fixture.repo().change(fine.id);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->isOn);
  ASSERT_TRUE(s.fixture.repo().turnOff(*on));
}

// The record removed or cut short at each phase with no repair under way:
// what it said is worked out from the source (an update half-way is rolled
// back, its work kept), and the way out named, a prepare of the update that
// waits, ends as the unstopped run.
struct PhaseLostRow {
  std::string name;
  std::function<void(Stops&)> arrange;
  bool cut;
};

void PrintTo(const PhaseLostRow& row, std::ostream* out) { *out << row.name; }

class RecordLostAtAPhase : public testing::TestWithParam<PhaseLostRow> {};

TEST_P(RecordLostAtAPhase, APrepareOfTheWaitingUpdateEndsAsTheUnstoppedRun) {
  const PhaseLostRow& row = GetParam();
  Stops s;
  row.arrange(s);
  if (testing::Test::HasFatalFailure()) return;
  if (row.cut) {
    cutStatus();
  } else {
    fs::remove(UpdateStatus::file());
  }
  (void)s.appStart();
  EXPECT_EQ(s.fixture.branch(), "personal");
  EXPECT_EQ(s.fixture.rev("release"), s.fixture.oldRelease);
  EXPECT_EQ(s.run(Action{Action::Status{}}).output, "No update waiting.\n");
  s.ran(Action{Action::Prepare{"", std::nullopt}});
  expectPrepared(s);
}

const PhaseLostRow kPhaseLostRows[] = {
    {"ReplayingRemoved", [](Stops& s) {
       StopAt stop("replay begun");
       EXPECT_THROW((void)UpdateTools::run(s.prepareSame(), {}, s.steps()), Stopped);
       UpdateTools::letGoOfLock();
     }, false},
    {"ReplayingCutShort", [](Stops& s) {
       StopAt stop("replay begun");
       EXPECT_THROW((void)UpdateTools::run(s.prepareSame(), {}, s.steps()), Stopped);
       UpdateTools::letGoOfLock();
     }, true},
    {"NeedsRepairRemoved", prepared, false},
    {"NeedsRepairCutShort", prepared, true},
    {"ReadyRemoved", [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::LeaveOut{kConflicting}});
       s.ran(Action{Action::LeaveOut{kBreaking}});
     }, false},
    {"ReadyCutShort", [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::LeaveOut{kConflicting}});
       s.ran(Action{Action::LeaveOut{kBreaking}});
     }, true},
};

INSTANTIATE_TEST_SUITE_P(UpdateStops, RecordLostAtAPhase, testing::ValuesIn(kPhaseLostRows),
                         test::caseName<PhaseLostRow>);

// A waiting update whose app has gone from the update folder: the status
// says how it is got again, and the check does just that, from the download
// kept for it when there is one, else from the feed.
struct GoneRow {
  std::string name;
  bool downloadKept;
};

void PrintTo(const GoneRow& row, std::ostream* out) { *out << row.name; }

class WaitingAppGone : public testing::TestWithParam<GoneRow> {};

TEST_P(WaitingAppGone, TheCheckGetsItAgainAsTheStatusSays) {
  const GoneRow& row = GetParam();
  Stops s;
  fs::create_directories(YourVesk::root());
  ASSERT_TRUE((ChangeDraft{"c1234567", "Bigger fonts", std::nullopt, std::nullopt, Date(std::chrono::seconds(0)),
                           std::nullopt})
                  .save(YourVesk::draftFile()));
  s.ran(s.prepareSame());
  ASSERT_EQ(s.status()->phase, Phase::waiting);
  fs::remove(YourVesk::draftFile());
  fs::remove_all(YourVesk::updates() / "waiting");
  if (row.downloadKept) {
    fs::create_directories(UpdateTools::releaseArchive("1.5.0").parent_path());
    fs::copy_file(s.same, UpdateTools::releaseArchive("1.5.0"));
  }

  EXPECT_THAT(s.run(Action{Action::Status{}}).output,
              testing::HasSubstr(row.downloadKept
                                     ? "Vesk 1.5.0 can be got ready now from the download kept for it: vesk update "
                                       "prepare gets it ready."
                                     : "Vesk 1.5.0 has gone from the update folder. vesk update check gets it again "
                                       "from the feed"));
  const auto asked = s.server->requests().size();
  s.ran(s.check());
  expectPrepared(s);
  const auto requests = s.server->requests();
  const bool downloaded = std::count(requests.begin() + static_cast<std::ptrdiff_t>(asked), requests.end(),
                                     std::string("/Vesk.zip")) > 0;
  EXPECT_EQ(downloaded, !row.downloadKept);
}

INSTANTIATE_TEST_SUITE_P(UpdateStops, WaitingAppGone,
                         testing::Values(GoneRow{"NoDownloadKept", false}, GoneRow{"ItsDownloadKept", true}),
                         test::caseName<GoneRow>);

// A command stopped right after it kept work: every later command of either
// kind names the kept commit, not only the run that kept it.
struct KeptThenStoppedRow {
  std::string name;
  std::function<void(Stops&)> stoppedAfterKeeping;
};

void PrintTo(const KeptThenStoppedRow& row, std::ostream* out) { *out << row.name; }

class KeptThenStopped : public testing::TestWithParam<KeptThenStoppedRow> {};

TEST_P(KeptThenStopped, EveryLaterCommandNamesTheKeptWork) {
  Stops s;
  GetParam().stoppedAfterKeeping(s);
  if (testing::Test::HasFatalFailure()) return;
  leftByAKill();
  auto kept = KeptWork::all(s.fixture.repo());
  ASSERT_EQ(kept.size(), 1u);
  for (const auto& said : {ChangeTools::run(ChangeTools::Action{ChangeTools::Action::List{false}}, {}),
                           ChangeTools::run(ChangeTools::Action{ChangeTools::Action::Status{}}, {}),
                           s.run(Action{Action::Status{}})}) {
    EXPECT_THAT(said.output + said.errors, testing::HasSubstr("is kept as " + kept.front() + ". "));
  }
}

const KeptThenStoppedRow kKeptThenStoppedRows[] = {
    {"PrepareOverAnEarlierUpdate",
     [](Stops& s) {
       prepared(s);
       write(s.fixture.repo().folder() / "Sources/App/Mine.swift", "let mine = 1\n");
       StopAt stop("work kept");
       EXPECT_THROW((void)UpdateTools::run(s.prepareSame(), {}, s.steps()), Stopped);
       UpdateTools::letGoOfLock();
     }},
    {"RepairOverEdits",
     [](Stops& s) {
       prepared(s);
       write(s.fixture.repo().folder() / "Sources/App/Mine.swift", "let mine = 1\n");
       StopAt stop("repair marked");
       EXPECT_THROW((void)UpdateTools::run(Action{Action::Repair{kConflicting}}, {}, s.steps()), Stopped);
       UpdateTools::letGoOfLock();
     }},
    {"LeaveOutOfARepairUnderway",
     [](Stops& s) {
       repairing(s);
       StopAt stop("repair cleared");
       EXPECT_THROW((void)UpdateTools::run(Action{Action::LeaveOut{kConflicting}}, {}, s.steps()), Stopped);
       UpdateTools::letGoOfLock();
     }},
    {"MakingCurrentFromPersonalCheckedOutByHand",
     [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::LeaveOut{kConflicting}});
       s.ran(Action{Action::LeaveOut{kBreaking}});
       s.fixture.git({"checkout", "-q", "personal"});
       write(s.fixture.repo().folder() / "Sources/App/Mine.swift", "let mine = 1\n");
       StopAt stop("source kept");
       EXPECT_THROW((void)UpdateTools::commitToUpdate(s.fixture.repo()), Stopped);
     }},
};

INSTANTIATE_TEST_SUITE_P(UpdateStops, KeptThenStopped, testing::ValuesIn(kKeptThenStoppedRows),
                         test::caseName<KeptThenStoppedRow>);

// After a stopped run of ours, a git lock made once a command had found it
// stopped is someone else's (the person's git, started since): it stays.
TEST(UpdateStops, ALockMadeAfterTheStoppedRunWasFoundStays) {
  Stops s(false);
  leftByAKill();
  {
    // A command finds the stopped run, and is stopped itself before putting it right.
    auto found = ChangeTools::ChangeLock::take();
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->stoppedRun());
  }
  const fs::path theirs = s.fixture.repo().folder() / ".git/index.lock";
  write(theirs, "theirs");
  (void)s.run(s.prepareSame());
  EXPECT_EQ(test::readFile(theirs), "theirs");
}

}  // namespace
}  // namespace update_stops_test
}  // namespace vesk
