#include "VeskCore/copies/update_current.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/copies/carry_changes.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/update_commands.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_prepare.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/unique_fd.h"
#include "case_name.h"
#include "stops_fixture.h"
#include "update_fixture.h"
#include "support/expected_error.h"

namespace vesk {
namespace update_current_test {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::UpdateFixture;
using Named = UpdateStatus::Named;

enum class Ready { none, update, change };

const Named kFine{"c1000001", "Put the close button on the left"};
const Named kConflicting{"c1000002", "Make the title bigger", "it conflicts with the new version"};
const Named kRetired{"c1000003", "Make the tabs blue"};
const Named kBreaking{"c1000004", "Add a clock", "it doesn't build on the new version"};

void write(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(contents.data(), 1, contents.size(), out);
  std::fclose(out);
}

CopyState before() {
  CopyState state;
  state.plainPath = "/Applications/Vesk.app";
  state.plainBundleID = "com.example.vesk";
  CopyState::Trial trial;
  trial.sentence = "Something";
  state.trial = trial;
  state.attempts = 2;
  state.notice = "A notice";
  state.rejectedChange = "c0000001";
  return state;
}

// An update got ready over the four changes, the lists as each case has them.
struct ReadyUpdate : UpdateFixture {
  explicit ReadyUpdate(Ready ready) {
    commitFourChanges();
    personal = rev("personal");
    commitNextRelease();
    (void)replayed();
    updateTip = rev("update");
    git({"update-ref", "refs/vesk/previous-release", oldRelease});
    git({"update-ref", "refs/vesk/off/c1000003", rev("personal~1")});
    write(YourVesk::current() / "Contents/MacOS/Vesk", "old");
    if (ready != Ready::none) {
      write(YourVesk::ready() / "Contents/MacOS/Vesk", "new");
      ReadyCopy note;
      note.kind = ready == Ready::update ? ReadyCopy::Kind::update : ReadyCopy::Kind::change;
      note.sentence = "Vesk 1.5.0 is ready.";
      note.commit = updateTip;
      EXPECT_TRUE(note.save(YourVesk::readyNote()));
    }
    EXPECT_TRUE(before().save(YourVesk::stateFile()));
  }
  // The record of an update decided with the fine change carried, nothing to repair.
  void saveReady() {
    UpdateStatus status = this->status();
    status.phase = UpdateStatus::Phase::ready;
    status.carried = {update_current_test::kFine};  // the named change, not the fixture's bare id
    status.needsRepair.clear();
    ASSERT_TRUE(status.save(UpdateStatus::file()));
  }
  // Makes the update current until `stopAt`, where the run stops as a killed one would.
  void stopBefore(std::string_view stopAt) {
    struct Stopped {};
    UpdateTools::CurrentSteps steps;
    steps.before = [stopAt](std::string_view step) {
      if (step == stopAt) throw Stopped{};
    };
    EXPECT_THROW((void)UpdateTools::commitToUpdate(repo(), steps), Stopped) << "the run was to stop at " << stopAt;
  }
  std::string personal;
  std::string updateTip;
};

struct CurrentCase {
  std::string name;
  std::vector<Named> carried = {}, repaired = {}, leftOut = {}, retired = {};
  bool sameVersion = false;
  Ready ready = Ready::update;
  bool updateBranch = true;
  // Success:
  CopyState::Active active = CopyState::Active::personal;
  std::string title = "Updated to Vesk 1.5.0";
  std::optional<std::string> detail = std::nullopt;
  // Failure:
  std::optional<std::string> error = std::nullopt;
};

void PrintTo(const CurrentCase& c, std::ostream* out) { *out << c.name; }

class MakingCurrent : public testing::TestWithParam<CurrentCase> {};

TEST_P(MakingCurrent, SwitchesRefsBranchesCopiesAndState) {
  const CurrentCase& c = GetParam();
  ReadyUpdate update(c.ready);
  UpdateStatus status = update.status();
  status.phase = UpdateStatus::Phase::ready;
  status.carried = c.carried;
  status.repaired = c.repaired;
  status.leftOut = c.leftOut;
  status.retired = c.retired;
  status.needsRepair.clear();
  if (c.sameVersion) status.sameVersion = true;
  ASSERT_TRUE(status.save(UpdateStatus::file()));
  if (!c.updateBranch) UpdateTools::restoreWorkingFiles(update.repo());
  std::map<std::string, std::string> oldCommits;
  for (const auto& left : c.leftOut) oldCommits[left.id] = UpdateTools::personalCommitOf(left.id, update.repo()).value();

  auto made = UpdateTools::commitToUpdate(update.repo());
  if (c.error) {
    ASSERT_FALSE(made);
    EXPECT_EQ(test::errorOf(made).description(), *c.error);
    // Nothing changed.
    EXPECT_EQ(update.branch(), "update");
    EXPECT_EQ(update.rev("personal"), update.personal);
    EXPECT_EQ(update.rev("release"), update.oldRelease);
    EXPECT_EQ(CopyState::load(YourVesk::stateFile()), before());
    EXPECT_EQ(UpdateStatus::load(UpdateStatus::file()), status);
    EXPECT_EQ(readFile(YourVesk::current() / "Contents/MacOS/Vesk"), "old");
    return;
  }
  ASSERT_TRUE(made) << test::errorOf(made).description();

  // Refs and branches.
  EXPECT_EQ(update.branch(), "personal");
  if (c.updateBranch) {
    EXPECT_EQ(update.rev("personal"), update.updateTip);
    EXPECT_EQ(update.rev("release"), update.nextRelease);
    for (const char* gone : {"refs/heads/update", "refs/vesk/next-release", "refs/vesk/previous-release"}) {
      EXPECT_FALSE(update.hasRef(gone)) << gone;
    }
    for (const auto& left : c.leftOut) {
      EXPECT_EQ(update.rev("refs/vesk/off/" + left.id), oldCommits[left.id]) << left.id;
    }
    EXPECT_EQ(update.hasRef("refs/vesk/off/c1000003"), c.retired.empty());
  } else {
    EXPECT_EQ(update.rev("personal"), update.personal);
    EXPECT_EQ(update.rev("release"), update.oldRelease);
  }
  EXPECT_EQ(update.git({"status", "--porcelain"}), "");

  // Copies.
  if (c.ready == Ready::update) {
    EXPECT_EQ(readFile(YourVesk::current() / "Contents/MacOS/Vesk"), "new");
    EXPECT_EQ(readFile(YourVesk::previous() / "Contents/MacOS/Vesk"), "old");
    EXPECT_FALSE(fs::exists(YourVesk::readyNote()));
  } else {
    EXPECT_EQ(readFile(YourVesk::current() / "Contents/MacOS/Vesk"), "old");
  }

  // State: only these fields change.
  CopyState expected = before();
  expected.active = c.active;
  expected.trial.reset();
  expected.attempts = 0;
  expected.notice.reset();
  expected.news = CopyState::News{c.title, c.detail, !c.retired.empty()};
  EXPECT_EQ(CopyState::load(YourVesk::stateFile()), expected);

  // The update is done: it is offered no more, and can't be made current twice.
  EXPECT_FALSE(fs::exists(UpdateStatus::file()));
  auto twice = UpdateTools::commitToUpdate(update.repo());
  ASSERT_FALSE(twice);
  EXPECT_EQ(test::errorOf(twice).description(), "There's no update ready.");
}

INSTANTIATE_TEST_SUITE_P(
    UpdateCurrent, MakingCurrent,
    testing::Values(
        CurrentCase{.name = "OneCarried", .carried = {kFine}, .detail = "Your change came along."},
        CurrentCase{.name = "CarriedRepairedLeftOutRetired",
                    .carried = {kFine, kBreaking},
                    .repaired = {{"c1000009", "Mended before", "it conflicts with the new version"}},
                    .leftOut = {kConflicting},
                    .retired = {kRetired},
                    .detail = "3 changes came along. Your change is retired, since Vesk does it itself now: “Make the "
                              "tabs blue”. “Make the title bigger” stays off for now, and is kept."},
        CurrentCase{.name = "TwoRetiredSameVersion",
                    .carried = {kFine},
                    .retired = {kRetired, {"c1000008", "Show the date"}},
                    .sameVersion = true,
                    .title = "Vesk is up to date",
                    .detail = "Your change came along. Those changes are retired, since Vesk does them itself now: "
                              "“Make the tabs blue” and “Show the date”."},
        CurrentCase{.name = "NothingCarriedNoCopy",
                    .leftOut = {kConflicting},
                    .ready = Ready::none,
                    .active = CopyState::Active::plain,
                    .detail = "“Make the title bigger” stays off for now, and is kept."},
        CurrentCase{.name = "NothingAtAllNoCopy", .ready = Ready::none, .active = CopyState::Active::plain},
        CurrentCase{.name = "NothingCarriedButACopy", .active = CopyState::Active::personal},
        CurrentCase{.name = "NoUpdateBranch", .carried = {kFine}, .updateBranch = false,
                    .detail = "Your change came along."},
        CurrentCase{.name = "CopyOfAnotherKind",
                    .carried = {kFine},
                    .ready = Ready::change,
                    .error = "The copy with your changes in it has gone. This update has to be got ready again."},
        CurrentCase{.name = "CopyGone",
                    .repaired = {kBreaking},
                    .ready = Ready::none,
                    .error = "The copy with your changes in it has gone. This update has to be got ready again."}),
    test::caseName<CurrentCase>);

struct NotReadyCase {
  std::string name;
  std::optional<UpdateStatus::Phase> phase;  // none: no status file
};

class NothingReady : public testing::TestWithParam<NotReadyCase> {};

TEST_P(NothingReady, ChangesNothing) {
  ReadyUpdate update(Ready::update);
  if (GetParam().phase) {
    UpdateStatus status = update.status();
    status.phase = *GetParam().phase;
    ASSERT_TRUE(status.save(UpdateStatus::file()));
  } else {
    fs::remove(UpdateStatus::file());
  }
  auto made = UpdateTools::commitToUpdate(update.repo());
  ASSERT_FALSE(made);
  EXPECT_EQ(test::errorOf(made).description(), "There's no update ready.");
  EXPECT_EQ(update.branch(), "update");
  EXPECT_EQ(CopyState::load(YourVesk::stateFile()), before());
  EXPECT_TRUE(fs::exists(YourVesk::readyNote()));
}

INSTANTIATE_TEST_SUITE_P(UpdateCurrent, NothingReady,
                         testing::Values(NotReadyCase{"NoStatus", std::nullopt},
                                         NotReadyCase{"NeedsRepair", UpdateStatus::Phase::needsRepair},
                                         NotReadyCase{"Failed", UpdateStatus::Phase::failed}),
                         test::caseName<NotReadyCase>);

// Making current waits for no running update or change command: it takes the
// update lock and the change lock, refuses while another holder has one, and
// lets them go afterwards.
TEST(UpdateCurrent, TakesTheUpdateLock) {
  ReadyUpdate update(Ready::update);
  UpdateStatus status = update.status();
  status.phase = UpdateStatus::Phase::ready;
  status.carried = {kFine};
  ASSERT_TRUE(status.save(UpdateStatus::file()));

  {
    UniqueFd other(::open(UpdateTools::lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(other);
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    auto refused = UpdateTools::commitToUpdate(update.repo());
    ASSERT_FALSE(refused);
    EXPECT_EQ(test::errorOf(refused).description(), "An update command is running. Try again once it has finished.");
    EXPECT_EQ(update.branch(), "update");
    EXPECT_EQ(UpdateStatus::load(UpdateStatus::file()), status);
  }
  // A change command at work on the source holds the change lock: nothing moves either.
  {
    UniqueFd other(::open(ChangeTools::ChangeLock::file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(other);
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    auto refused = UpdateTools::commitToUpdate(update.repo());
    ASSERT_FALSE(refused);
    EXPECT_EQ(test::errorOf(refused).description(), "A change command is running. Try again once it has finished.");
    EXPECT_EQ(update.branch(), "update");
    EXPECT_EQ(UpdateStatus::load(UpdateStatus::file()), status);
    EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
  }

  auto made = UpdateTools::commitToUpdate(update.repo());
  ASSERT_TRUE(made) << test::errorOf(made).description();
  UniqueFd after(::open(UpdateTools::lockFile().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(after);
  EXPECT_EQ(::flock(after.get(), LOCK_EX | LOCK_NB), 0);
  UniqueFd changes(::open(ChangeTools::ChangeLock::file().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(changes);
  EXPECT_EQ(::flock(changes.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(UpdateCurrent, ALeftOutChangeThatCantBeFoundIsNamed) {
  ReadyUpdate update(Ready::update);
  UpdateStatus status = update.status();
  status.phase = UpdateStatus::Phase::ready;
  status.carried = {kFine};
  status.leftOut = {kConflicting, {"c100000", "A prefix of an id"}};
  ASSERT_TRUE(status.save(UpdateStatus::file()));
  auto made = UpdateTools::commitToUpdate(update.repo());
  ASSERT_FALSE(made);
  EXPECT_EQ(test::errorOf(made).description(), "Can't find c100000.");
  // Every left-out change is found before anything moves: nothing did.
  EXPECT_FALSE(update.hasRef("refs/vesk/off/c1000002"));
  EXPECT_EQ(update.branch(), "update");
  EXPECT_EQ(UpdateStatus::load(UpdateStatus::file())->phase, UpdateStatus::Phase::ready);
  EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
}

// What a record can be found as after a stop.
enum class Record { kept, truncated, otherVersion, folder };

void damage(Record how) {
  const fs::path file = UpdateTools::makingCurrentFile();
  if (how == Record::truncated) {
    std::string text = readFile(file);
    write(file, text.substr(0, text.size() / 2));
  } else if (how == Record::otherVersion) {
    write(file, R"({"format": 2, "step": "switch-all"})");
  } else if (how == Record::folder) {
    fs::remove(file);
    fs::create_directories(file / "inside");
  }
}

const char* const kUnderway = "An update is part-way through being installed. Open Vesk to finish installing it, then try again.";

// A command someone runs while the switch is stopped, with the steps of the
// other update layers standing in: each one reached moves the update branch
// and the next release as preparing a newer release would.
struct Meddler {
  std::string name;
  std::function<PluginTools::Outcome(UpdateFixture&)> run;
};

UpdateTools::UpdateSteps meddling(UpdateFixture& update) {
  auto harm = [&update] {
    update.git({"update-ref", "refs/heads/update", update.oldRelease});
    update.git({"update-ref", "refs/vesk/next-release", update.oldRelease});
    return ChangeFailure("moved the source");
  };
  UpdateTools::UpdateSteps s;
  s.holdLock = [] { return UpdateTools::holdLock().has_value(); };
  s.releaseLock = [] { UpdateTools::letGoOfLock(); };
  s.tellTheApp = [] {};
  s.facts = [=]() -> UpdateTools::Answer<CopyState> { return tl::unexpected(harm()); };
  s.unpackRelease = [=](const fs::path&, const fs::path&, const std::optional<std::string>&)
      -> UpdateTools::Answer<fs::path> { return tl::unexpected(harm()); };
  s.notesInside = [](const fs::path&) { return std::optional<std::string>(); };
  s.requireUpdate = [=](UpdateStatus::Phase) -> UpdateTools::Answer<UpdateStatus> { return tl::unexpected(harm()); };
  s.checkFeed = [=](const std::string&, const UpdateTools::FeedCheckServices&) -> UpdateTools::Answer<std::string> {
    return tl::unexpected(harm());
  };
  s.beginRepair = [=](const std::string&, const SourceRepo&) -> UpdateTools::Answer<std::string> {
    return tl::unexpected(harm());
  };
  s.finishRepair = [=](const SourceRepo&, const ChangeTools::Context&) -> UpdateTools::Answer<std::string> {
    return tl::unexpected(harm());
  };
  s.clearRepair = [=](const SourceRepo&) -> UpdateTools::Answer<void> { return tl::unexpected(harm()); };
  s.restoreWorkingFiles = [=](const SourceRepo&) {
    (void)harm();
    return std::optional<std::string>();
  };
  return s;
}

Meddler updateCommand(std::string name, UpdateTools::Action action) {
  return {name, [action](UpdateFixture& update) {
            auto outcome = UpdateTools::run(action, {}, meddling(update));
            UpdateTools::letGoOfLock();
            return outcome;
          }};
}

// What every change command that changes the source asks first.
Meddler changeCommand(std::string name) {
  return {name, [](UpdateFixture& update) {
            auto quiet = ChangeTools::requireNoUpdateUnderway(update.repo());
            if (quiet) return PluginTools::Outcome{"", "", 0};
            return PluginTools::Outcome{"", test::errorOf(quiet).description() + "\n", 1};
          }};
}

using UAction = UpdateTools::Action;
const Meddler kPrepare = updateCommand("Prepare", UAction{UAction::Prepare{"/dev/null/Vesk.zip", std::nullopt}});
const Meddler kCheck = updateCommand("Check", UAction{UAction::Check{"https://example.org/feed.json"}});
const Meddler kRepair = updateCommand("Repair", UAction{UAction::Repair{"c1000002"}});
const Meddler kRepaired = updateCommand("Repaired", UAction{UAction::Repaired{}});
const Meddler kRetire = updateCommand("Retire", UAction{UAction::Retire{"c1000002"}});
const Meddler kLeaveOut = updateCommand("LeaveOut", UAction{UAction::LeaveOut{"c1000002"}});
const Meddler kRecover = {"Recover", [](UpdateFixture& update) {
                            // What the app calls at start for an update stopped while being got ready.
                            UpdateStatus status = update.status();
                            status.version = "1.6.0";
                            EXPECT_TRUE(status.save(UpdateStatus::file()));
                            bool recovered = UpdateTools::recoverIfInterrupted(update.repo(), meddling(update));
                            UpdateTools::letGoOfLock();
                            return PluginTools::Outcome{"", recovered ? "recovered" : kUnderway, 1};
                          }};
const Meddler kChangeCommand = changeCommand("ChangeCommand");

struct StopCase {
  std::string name;
  std::string_view stopAt;
  Meddler meddler;
  Record record = Record::kept;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

// The app stopped before a step of making current (the git it ran killed
// too, its locks left in the source), someone ran another command meanwhile,
// then the app asked again: the job is finished as one run would have, and
// every change is where it belongs: carried ones on personal, the left-out
// one off, the retired one gone. A record found damaged is set aside and the
// switch is worked out from the source and the copies.
class StoppedMakingCurrent : public testing::TestWithParam<StopCase> {};

TEST_P(StoppedMakingCurrent, RunningAgainFinishesTheJob) {
  const StopCase& c = GetParam();
  ReadyUpdate update(Ready::update);
  UpdateStatus status = update.status();
  status.phase = UpdateStatus::Phase::ready;
  status.carried = {kFine, kBreaking};
  status.leftOut = {kConflicting};
  status.retired = {kRetired};
  status.needsRepair.clear();
  ASSERT_TRUE(status.save(UpdateStatus::file()));
  const std::string leftOutCommit = UpdateTools::personalCommitOf(kConflicting.id, update.repo()).value();

  // The stop comes out of the hook like a kill: nothing after it runs, and
  // only what is on disk is left. (A forked child can't stand in for the
  // process: the event thread that sees its git runs end stays in the parent.)
  update.stopBefore(c.stopAt);
  ASSERT_TRUE(fs::exists(UpdateTools::makingCurrentFile()));
  // A kill leaves the marker of the run, from when it began.
  test::leftByAKill();

  // The git a stopped run was running is gone, and its locks stay behind.
  const fs::path git = update.repo().folder() / ".git";
  for (const char* lock : {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "packed-refs.lock", "refs/heads/personal.lock",
                           "refs/heads/release.lock", "refs/heads/update.lock", "refs/vesk/next-release.lock",
                           "refs/vesk/previous-release.lock", "refs/vesk/off/c1000002.lock",
                           "refs/vesk/off/c1000003.lock"}) {
    test::leftByTheKilledRun(git / lock, "");
  }
  damage(c.record);

  // Nothing else moves the source meanwhile, and each says what to do.
  auto refused = c.meddler.run(update);
  EXPECT_EQ(refused.code, 1) << refused.output;
  if (c.record == Record::kept) {
    EXPECT_EQ(refused.errors, std::string(kUnderway) + (c.meddler.name == "Recover" ? "" : "\n"));
  } else {
    EXPECT_THAT(refused.errors, testing::HasSubstr("its record can't be read: "));
  }

  auto made = UpdateTools::commitToUpdate(update.repo());
  ASSERT_TRUE(made) << test::errorOf(made).description();

  EXPECT_EQ(update.branch(), "personal");
  EXPECT_EQ(update.rev("personal"), update.updateTip);
  EXPECT_EQ(update.rev("release"), update.nextRelease);
  for (const char* gone : {"refs/heads/update", "refs/vesk/next-release", "refs/vesk/previous-release",
                           "refs/vesk/off/c1000003"}) {
    EXPECT_FALSE(update.hasRef(gone)) << gone;
  }
  EXPECT_EQ(update.rev("refs/vesk/off/c1000002"), leftOutCommit);
  EXPECT_EQ(update.git({"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(git / "index.lock"));
  auto changes = update.repo().changes();
  ASSERT_TRUE(changes) << test::errorOf(changes).description();
  std::vector<std::pair<std::string, bool>> where;
  for (const auto& change : *changes) where.emplace_back(change.id, change.isOn);
  EXPECT_EQ(where, (std::vector<std::pair<std::string, bool>>{{"c1000001", true}, {"c1000004", true},
                                                                {"c1000002", false}}));

  EXPECT_EQ(readFile(YourVesk::current() / "Contents/MacOS/Vesk"), "new");
  EXPECT_EQ(readFile(YourVesk::previous() / "Contents/MacOS/Vesk"), "old");
  EXPECT_FALSE(fs::exists(YourVesk::ready()));
  EXPECT_FALSE(fs::exists(YourVesk::readyNote()));
  auto state = CopyState::load(YourVesk::stateFile());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->active, CopyState::Active::personal);
  EXPECT_EQ(state->attempts, 0);
  EXPECT_EQ(state->trial, std::nullopt);
  ASSERT_TRUE(state->news);
  EXPECT_EQ(state->news->title, "Updated to Vesk 1.5.0");
  EXPECT_EQ(state->news->detail,
            "2 changes came along. Your change is retired, since Vesk does it itself now: “Make the tabs blue”. “Make "
            "the title bigger” stays off for now, and is kept.");
  // The status goes with the update, unless it names another one by then.
  if (c.meddler.name == "Recover") {
    EXPECT_EQ(UpdateStatus::load(UpdateStatus::file()).value_or(UpdateStatus{}).version, "1.6.0");
  } else {
    EXPECT_FALSE(fs::exists(UpdateStatus::file()));
  }
  EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
  // A damaged record is kept aside for a look.
  EXPECT_EQ(fs::exists(fs::path(UpdateTools::makingCurrentFile().string() + ".damaged")), c.record != Record::kept);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateCurrent, StoppedMakingCurrent,
    testing::Values(StopCase{"RefsThenPrepare", "refs", kPrepare},
                    StopCase{"BranchesThenCheck", "branches", kCheck},
                    StopCase{"TidyThenRepair", "tidy", kRepair},
                    StopCase{"PromoteThenRepaired", "promote", kRepaired},
                    StopCase{"ClearPreviousThenLeaveOut", "clear-previous", kLeaveOut},
                    StopCase{"KeepPreviousThenRetire", "keep-previous", kRetire},
                    StopCase{"StateThenAChangeCommand", "state", kChangeCommand},
                    StopCase{"FinishThenRecover", "finish", kRecover},
                    StopCase{"ForgetThenAChangeCommand", "forget", kChangeCommand},
                    StopCase{"TruncatedAtRefs", "refs", kPrepare, Record::truncated},
                    StopCase{"OtherVersionAtBranches", "branches", kRepair, Record::otherVersion},
                    StopCase{"FolderAtTidy", "tidy", kChangeCommand, Record::folder},
                    StopCase{"TruncatedAtPromote", "promote", kCheck, Record::truncated},
                    StopCase{"OtherVersionAtClearPrevious", "clear-previous", kRepaired, Record::otherVersion},
                    StopCase{"FolderAtKeepPrevious", "keep-previous", kLeaveOut, Record::folder},
                    StopCase{"TruncatedAtState", "state", kRetire, Record::truncated},
                    StopCase{"FolderAtFinish", "finish", kChangeCommand, Record::folder},
                    StopCase{"OtherVersionAtForget", "forget", kPrepare, Record::otherVersion}),
    test::caseName<StopCase>);

// While it works, both locks are held so that no other holder can share
// them: a shared probe fails as well as an exclusive one.
TEST(UpdateCurrent, HoldsBothLocksExclusivelyAtEveryStep) {
  ReadyUpdate update(Ready::update);
  UpdateStatus status = update.status();
  status.phase = UpdateStatus::Phase::ready;
  status.carried = {kFine};
  ASSERT_TRUE(status.save(UpdateStatus::file()));
  std::vector<std::string> probed;
  UpdateTools::CurrentSteps steps;
  steps.before = [&](std::string_view step) {
    for (const fs::path& file : {UpdateTools::lockFile(), ChangeTools::ChangeLock::file()}) {
      UniqueFd other(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      if (other && ::flock(other.get(), LOCK_SH | LOCK_NB) == 0) probed.push_back(std::string(step) + " " + file.filename().string());
    }
    EXPECT_TRUE(ChangeTools::updateLockHeldElsewhere()) << step;
  };
  auto made = UpdateTools::commitToUpdate(update.repo(), steps);
  ASSERT_TRUE(made) << test::errorOf(made).description();
  EXPECT_EQ(probed, std::vector<std::string>{}) << "a lock another holder could share";
}

// Stopped before the copy moved, and the copy waiting at the ready place
// replaced meanwhile: only the copy the update was decided with is made
// current; any other is left where it is, and the current copy stays. The
// source is switched already, so the switch ends with the plain app and
// says why, rather than failing on every try.
TEST(UpdateCurrent, OnlyTheUpdateCopyIsMadeCurrent) {
  ReadyUpdate update(Ready::update);
  update.saveReady();
  update.stopBefore("promote");
  fs::rename(YourVesk::ready(), update.source() / "kept-aside");
  write(YourVesk::ready() / "Contents/MacOS/Vesk", "someone else's");

  auto made = UpdateTools::commitToUpdate(update.repo());
  ASSERT_TRUE(made) << test::errorOf(made).description();
  EXPECT_EQ(readFile(YourVesk::current() / "Contents/MacOS/Vesk"), "old");
  EXPECT_EQ(readFile(YourVesk::ready() / "Contents/MacOS/Vesk"), "someone else's");
  EXPECT_EQ(update.rev("personal"), update.updateTip);
  auto state = CopyState::load(YourVesk::stateFile());
  ASSERT_TRUE(state && state->news);
  EXPECT_EQ(state->active, CopyState::Active::plain);
  EXPECT_EQ(state->news->detail,
            "Your change came along. The copy with your changes in it had gone, so Vesk starts without them for now.");
  EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
  EXPECT_FALSE(fs::exists(UpdateStatus::file()));
}

// A git a stopped run left at work in the source still holds its lock: it
// is waited for, never cleared under it; once it has ended the run goes on.
// A git is known by the lock every git Vesk starts holds for as long as it
// runs, not by its name: a program called git-something that Vesk didn't
// start is no reason to wait.
TEST(UpdateCurrent, AGitStillAtWorkIsWaitedFor) {
  ReadyUpdate update(Ready::update);
  update.saveReady();
  // The command that started that git was stopped: it left the marker of its run.
  test::leftByAKill();
  const fs::path indexLock = update.repo().folder() / ".git/index.lock";
  test::leftByTheKilledRun(indexLock, "");

  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  // As a Vesk run hands it on: the shared lock, kept by the program for as
  // long as it runs; ours is let go at once.
  std::optional<SourceGit::AtWork> atWork;
  atWork.emplace();
  ASSERT_TRUE(atWork->descriptor());
  const int held = *atWork->descriptor();
  pid_t git = ::fork();
  ASSERT_GE(git, 0);
  if (git == 0) {
    // A descriptor of its own (F_DUPFD makes it one exec keeps), as a child's standard input is.
    if (::fcntl(held, F_DUPFD, 100) < 0) ::_exit(126);
    ::dup2(input[0], 0);
    (void)!::write(started[1], "x", 1);
    if (::chdir(update.repo().folder().c_str()) != 0) ::_exit(127);
    ::execl("/usr/bin/git", "git", "cat-file", "--batch", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  atWork.reset();
  ::close(input[0]);
  ::close(started[1]);
  char ignored = 0;
  ASSERT_EQ(::read(started[0], &ignored, 1), 1);
  ::close(started[0]);
  ASSERT_TRUE(SourceGit::gitAtWork());

  UpdateTools::CurrentSteps steps;
  steps.gitWait = 0.2;
  auto waited = UpdateTools::commitToUpdate(update.repo(), steps);
  ASSERT_FALSE(waited);
  EXPECT_EQ(test::errorOf(waited).description(), "Git is still at work in the source. Try again once it has finished.");
  EXPECT_TRUE(fs::exists(indexLock));
  EXPECT_EQ(update.branch(), "update");

  ::close(input[1]);  // its input ends, and so does it
  int ended = 0;
  ASSERT_EQ(::waitpid(git, &ended, 0), git);
  EXPECT_FALSE(SourceGit::gitAtWork());
  auto made = UpdateTools::commitToUpdate(update.repo());
  ASSERT_TRUE(made) << test::errorOf(made).description();
  EXPECT_FALSE(fs::exists(indexLock));
  EXPECT_EQ(update.rev("personal"), update.updateTip);
}

// Where an update stands says an install stopped part-way, and why its
// record can't be read when it can't, instead of "No update waiting".
TEST(UpdateCurrent, TheStatusSaysAnInstallStoppedPartWay) {
  ReadyUpdate update(Ready::update);
  update.saveReady();
  update.stopBefore("finish");
  const UpdateTools::Action statusAction{UpdateTools::Action::Status{}};
  // The stored status says "ready", but the source is switched already.
  EXPECT_EQ(UpdateTools::run(statusAction, {}).output, std::string(kUnderway) + "\n");
  fs::remove(UpdateStatus::file());
  damage(Record::truncated);
  EXPECT_EQ(UpdateTools::run(statusAction, {}).output,
            "An update was part-way through being installed, and its record can't be read: " +
                UpdateTools::makingCurrentFile().string() +
                ": it isn't a whole record. Open Vesk to finish installing it, then try again.\nNo update waiting.\n");
  // The app finishes it: only the record was left.
  auto made = UpdateTools::commitToUpdate(update.repo());
  ASSERT_TRUE(made) << test::errorOf(made).description();
  EXPECT_EQ(UpdateTools::run(statusAction, {}).output, "No update waiting.\n");
}

// A step that fails (the copy state can't be written) leaves the record, and
// the next run takes that step again and finishes.
TEST(UpdateCurrent, AFailedStepIsTakenAgainNextTime) {
  ReadyUpdate update(Ready::update);
  update.saveReady();
  fs::remove(YourVesk::stateFile());
  fs::create_directories(YourVesk::stateFile());  // no file can replace a folder
  auto made = UpdateTools::commitToUpdate(update.repo());
  ASSERT_FALSE(made);
  EXPECT_TRUE(fs::exists(UpdateTools::makingCurrentFile()));
  EXPECT_EQ(update.rev("personal"), update.updateTip);
  EXPECT_EQ(readFile(YourVesk::current() / "Contents/MacOS/Vesk"), "new");

  fs::remove(YourVesk::stateFile());
  auto again = UpdateTools::commitToUpdate(update.repo());
  ASSERT_TRUE(again) << test::errorOf(again).description();
  EXPECT_EQ(readFile(YourVesk::current() / "Contents/MacOS/Vesk"), "new");
  EXPECT_EQ(readFile(YourVesk::previous() / "Contents/MacOS/Vesk"), "old");
  EXPECT_EQ(CopyState::load(YourVesk::stateFile()).value_or(CopyState{}).active, CopyState::Active::personal);
  EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
  EXPECT_FALSE(fs::exists(UpdateStatus::file()));
}

// A record of making current put back from an older backup after the update
// was installed: checked against the source and the status, it neither locks
// every command out nor switches anything again, and is set aside, said so.
TEST(UpdateCurrent, ARecordFromAnOlderBackupIsSetAsideSayingSo) {
  ReadyUpdate update(Ready::update);
  update.saveReady();
  update.stopBefore("branches");
  const std::string older = readFile(UpdateTools::makingCurrentFile());
  ASSERT_TRUE(UpdateTools::commitToUpdate(update.repo()));
  const std::string personal = update.rev("personal");
  const auto state = CopyState::load(YourVesk::stateFile());
  write(UpdateTools::makingCurrentFile(), older);

  EXPECT_EQ(UpdateTools::makingCurrentUnderway(update.repo()), std::nullopt);
  EXPECT_TRUE(ChangeTools::requireNoUpdateUnderway(update.repo()));
  auto again = UpdateTools::commitToUpdate(update.repo());
  ASSERT_FALSE(again);
  const std::string aside = UpdateTools::makingCurrentFile().string() + ".old";
  EXPECT_EQ(test::errorOf(again).description(),
            "A record of installing Vesk 1.5.0 was older than the source and the update, so it was set aside as " +
                aside + "; there was nothing of it left to do. Nothing was installed now: install the update again.");
  EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
  EXPECT_EQ(readFile(aside), older);
  EXPECT_EQ(update.rev("personal"), personal);
  EXPECT_EQ(CopyState::load(YourVesk::stateFile()), state);
  EXPECT_EQ(readFile(YourVesk::current() / "Contents/MacOS/Vesk"), "new");
}

// However many records were set aside before, one more is set aside under
// a name of its own, and the earlier ones stay as they were.
TEST(UpdateCurrent, AnOutdatedRecordIsSetAsideAfterAHundredEarlierOnes) {
  ReadyUpdate update(Ready::update);
  update.saveReady();
  update.stopBefore("branches");
  const std::string older = readFile(UpdateTools::makingCurrentFile());
  ASSERT_TRUE(UpdateTools::commitToUpdate(update.repo()));
  write(UpdateTools::makingCurrentFile(), older);
  const std::string file = UpdateTools::makingCurrentFile().string();
  for (int n = 1; n <= 100; ++n) write(file + (n == 1 ? ".old" : ".old-" + std::to_string(n)), "earlier");

  auto again = UpdateTools::commitToUpdate(update.repo());
  ASSERT_FALSE(again);
  const std::string said = test::errorOf(again).description();
  const std::string before = "was older than the source and the update, so it was set aside as " + file;
  const std::size_t at = said.find(before);
  ASSERT_NE(at, std::string::npos) << said;
  const std::string aside = said.substr(at + before.size() - file.size(), said.find(';', at) - at - before.size() + file.size());
  EXPECT_EQ(readFile(aside), older) << said;
  EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
  for (int n = 1; n <= 100; ++n) EXPECT_EQ(readFile(file + (n == 1 ? ".old" : ".old-" + std::to_string(n))), "earlier");
}

// A record older than the switch it stands for, while that switch is still
// under way: the branches moved already, so the later steps are taken.
TEST(UpdateCurrent, ARecordBehindItsBranchesGoesOnWithTheLaterSteps) {
  ReadyUpdate update(Ready::update);
  update.saveReady();
  update.stopBefore("branches");
  const std::string older = readFile(UpdateTools::makingCurrentFile());
  update.stopBefore("promote");
  write(UpdateTools::makingCurrentFile(), older);

  EXPECT_TRUE(UpdateTools::makingCurrentUnderway(update.repo()));
  auto made = UpdateTools::commitToUpdate(update.repo());
  ASSERT_TRUE(made) << test::errorOf(made).description();
  EXPECT_EQ(update.rev("personal"), update.updateTip);
  EXPECT_EQ(update.rev("release"), update.nextRelease);
  EXPECT_EQ(readFile(YourVesk::current() / "Contents/MacOS/Vesk"), "new");
  EXPECT_EQ(CopyState::load(YourVesk::stateFile()).value().active, CopyState::Active::personal);
  EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
  EXPECT_FALSE(fs::exists(UpdateStatus::file()));
}

// "personal" checked out by hand while the update waited: the switch puts
// the update's files in place (not the old release's under the new branch),
// keeping the hand edits first.
TEST(UpdateCurrent, PersonalCheckedOutByHandGetsTheUpdatesFiles) {
  ReadyUpdate update(Ready::update);
  update.saveReady();
  update.git({"checkout", "-q", "personal"});
  write(update.repo().folder() / "README.md", "# Vesk, edited by hand\n");

  auto made = UpdateTools::commitToUpdate(update.repo());
  ASSERT_TRUE(made) << test::errorOf(made).description();
  EXPECT_EQ(update.branch(), "personal");
  EXPECT_EQ(update.rev("personal"), update.updateTip);
  EXPECT_EQ(update.git({"status", "--porcelain"}), "");
  auto kept = KeptWork::all(update.repo());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(update.git({"show", kept.front() + ":README.md"}), "# Vesk, edited by hand");
}

// Made current part-way (the branches moved, the copy perhaps too), and its
// record lost: the source says it was switching, so a command refuses,
// naming the app, and the app finishes the install, whether a command came
// first, its start, or the person's install itself; never "the copy has
// gone" and a roll back.
enum class First { appStart, command, install };

struct LostRecordRow {
  std::string name;
  First first;
  std::string stopAt = "promote";
};

class InstallWhoseRecordWasLost : public testing::TestWithParam<LostRecordRow> {};

TEST_P(InstallWhoseRecordWasLost, IsFinished) {
  ReadyUpdate update(Ready::update);
  update.saveReady();
  fs::create_directories(YourVesk::source().parent_path());
  fs::create_directory_symlink(update.repo().folder(), YourVesk::source());
  update.stopBefore(GetParam().stopAt);
  fs::remove(UpdateTools::makingCurrentFile());

  switch (GetParam().first) {
    case First::command: {
      auto refused =
          UpdateTools::run(UAction{UAction::Prepare{"/dev/null/Vesk.zip", std::nullopt}}, {}, meddling(update));
      UpdateTools::letGoOfLock();
      EXPECT_EQ(refused.code, 1);
      EXPECT_EQ(refused.errors, std::string(kUnderway) + "\n");
      ASSERT_TRUE(fs::exists(UpdateTools::makingCurrentFile()));
      // The app's start: the recorded install is finished first.
      auto made = UpdateTools::commitToUpdate(update.repo());
      ASSERT_TRUE(made) << test::errorOf(made).description();
      break;
    }
    case First::appStart:
      EXPECT_TRUE(UpdateTools::recoverIfInterrupted(update.repo(), meddling(update)));
      UpdateTools::letGoOfLock();
      break;
    case First::install: {
      auto made = UpdateTools::commitToUpdate(update.repo());
      ASSERT_TRUE(made) << test::errorOf(made).description();
      break;
    }
  }
  EXPECT_EQ(update.rev("personal"), update.updateTip);
  EXPECT_EQ(readFile(YourVesk::current() / "Contents/MacOS/Vesk"), "new");
  EXPECT_EQ(readFile(YourVesk::previous() / "Contents/MacOS/Vesk"), "old");
  auto state = CopyState::load(YourVesk::stateFile()).value();
  EXPECT_EQ(state.active, CopyState::Active::personal);
  ASSERT_TRUE(state.news);
  EXPECT_EQ(state.news->title, "Updated to Vesk 1.5.0");
  EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
  EXPECT_FALSE(fs::exists(UpdateStatus::file()));
  EXPECT_FALSE(update.hasRef("refs/vesk/current-update"));
}

std::vector<LostRecordRow> lostRecordRows() {
  std::vector<LostRecordRow> rows{{"TheAppStarts", First::appStart}, {"ACommandComesFirst", First::command}};
  const std::pair<const char*, First> firsts[] = {
      {"TheAppStarts", First::appStart}, {"ACommandComesFirst", First::command}, {"TheInstall", First::install}};
  for (const char* step : {"promote", "clear-previous", "keep-previous", "state", "finish"}) {
    for (const auto& [name, first] : firsts) {
      std::string stepName;
      for (std::string_view word : SourceGit::pieces(step, '-')) {
        stepName += static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        stepName += word.substr(1);
      }
      if (std::string_view(step) == "promote" && first != First::install) continue;  // the two rows above
      rows.push_back({std::string(name) + "Before" + stepName, first, step});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(UpdateCurrent, InstallWhoseRecordWasLost, testing::ValuesIn(lostRecordRows()),
                         test::caseName<LostRecordRow>);

}  // namespace
}  // namespace update_current_test
}  // namespace vesk
