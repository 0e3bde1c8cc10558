#include "VeskCore/copies/update_current.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "VeskCore/copies/carry_changes.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/unique_fd.h"
#include "case_name.h"
#include "update_fixture.h"
#include "support/expected_error.h"

namespace vesk {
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

// The app stopped before any step of making current, then asked again: the
// job is finished as one run would have, and every change is where it
// belongs: carried ones on personal, the left-out one off, the retired one gone.
class StoppedMakingCurrent : public testing::TestWithParam<std::string_view> {};

TEST_P(StoppedMakingCurrent, RunningAgainFinishesTheJob) {
  ReadyUpdate update(Ready::update);
  UpdateStatus status = update.status();
  status.phase = UpdateStatus::Phase::ready;
  status.carried = {kFine, kBreaking};
  status.leftOut = {kConflicting};
  status.retired = {kRetired};
  status.needsRepair.clear();
  ASSERT_TRUE(status.save(UpdateStatus::file()));
  const std::string leftOutCommit = UpdateTools::personalCommitOf(kConflicting.id, update.repo()).value();
  const std::string_view stopAt = GetParam();

  // The stop comes out of the hook like a kill: nothing after it runs, and
  // only what is on disk is left. (A forked child can't stand in for the
  // process: the event thread that sees its git runs end stays in the parent.)
  struct Stopped {};
  UpdateTools::CurrentSteps steps;
  steps.before = [&](std::string_view step) {
    if (step == stopAt) throw Stopped{};
  };
  EXPECT_THROW((void)UpdateTools::commitToUpdate(update.repo(), steps), Stopped) << "the run was to stop at " << stopAt;
  EXPECT_TRUE(fs::exists(UpdateTools::makingCurrentFile()));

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
  EXPECT_FALSE(fs::exists(UpdateStatus::file()));
  EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
}

INSTANTIATE_TEST_SUITE_P(UpdateCurrent, StoppedMakingCurrent, testing::ValuesIn(UpdateTools::kCurrentSteps),
                         [](const testing::TestParamInfo<std::string_view>& step) {
                           std::string name;
                           for (char c : step.param) {
                             if (c != '-') name += c;
                           }
                           return name;
                         });

// A step that fails (the copy state can't be written) leaves the record, and
// the next run takes that step again and finishes.
TEST(UpdateCurrent, AFailedStepIsTakenAgainNextTime) {
  ReadyUpdate update(Ready::update);
  UpdateStatus status = update.status();
  status.phase = UpdateStatus::Phase::ready;
  status.carried = {kFine};
  status.needsRepair.clear();
  ASSERT_TRUE(status.save(UpdateStatus::file()));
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

}  // namespace
}  // namespace vesk
