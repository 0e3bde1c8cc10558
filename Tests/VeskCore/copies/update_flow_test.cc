// One update from a signed release zip to a ready copy, through the real
// steps: the release is unpacked and checked, its source committed, the four
// personal changes replayed (one carries, one conflicts, one is retired, one
// breaks the build), and the commands leave out, retire and carry on until
// the update is ready. Only the builds are the test's own (UpdateFixture).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/release_checks.h"
#include "VeskCore/copies/update_commands.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_prepare.h"
#include "VeskCore/copies/your_vesk.h"
#include "support/forked.h"
#include "release_fixture.h"
#include "support/temp_dir.h"
#include "update_fixture.h"
#include "support/expected_error.h"

namespace vesk {
namespace update_flow_test {
namespace {

namespace fs = std::filesystem;
using Action = UpdateTools::Action;
using Phase = UpdateStatus::Phase;
using test::UpdateFixture;

struct Flow {
  UpdateFixture fixture;
  test::TempDir dir;
  BundleSignature::SigningKey maker = *BundleSignature::SigningKey::generate();
  fs::path installed = dir / "Applications/Vesk.app";
  fs::path zip = dir / "Downloads/Vesk.zip";
  ChangeTools::Context context{.item = std::nullopt, .echo = false};

  Flow() {
    fixture.commitFourChanges();
    test::makeApp(installed, test::AppSpec{.version = "1.4.0"}, &maker);
    // The release's source is 1.4.0 with the title smaller and the tabs blue.
    const fs::path release = dir / "build/Vesk.app";
    test::makeApp(release, test::AppSpec{.version = "1.5.0", .notes = "Blue tabs.\n"});
    const fs::path source = fixture.source().archive(
        "release-1.5.0",
        {{"Sources/App/App.swift", "struct App {\n    var title = \"Vesk\"\n    var tabColor = \"grey\"\n"
                                   "    var fontSize = 14\n\n    func start() {\n        print(title)\n    }\n}\n"},
         {"Sources/App/Theme.swift", "struct Theme {\n    var tabs = \"blue\"\n}\n"}});
    fs::copy_file(source, release / "Contents/Resources" / YourVesk::sourceArchive,
                  fs::copy_options::overwrite_existing);
    EXPECT_TRUE(BundleSignature::sign(release, maker));
    fs::create_directories(zip.parent_path());
    test::zipApp(release, zip);
    // The commands find the repository where the person's always is.
    fs::create_directories(YourVesk::source().parent_path());
    fs::create_directory_symlink(fixture.repo().folder(), YourVesk::source());
  }

  ~Flow() { UpdateTools::letGoOfLock(); }

  UpdateTools::UpdateSteps steps() {
    auto steps = UpdateTools::UpdateSteps::with(fixture.steps(), {.signers = {{maker.publicKey()}, false}});
    steps.facts = [this]() -> UpdateTools::Answer<CopyState> {
      CopyState state;
      state.plainPath = installed.string();
      state.plainVersion = "1.4.0";
      return state;
    };
    return steps;
  }

  PluginTools::Outcome run(const Action& action) { return UpdateTools::run(action, context, steps()); }
  UpdateStatus status() const {
    auto saved = UpdateStatus::load(UpdateStatus::file());
    EXPECT_TRUE(saved);
    return saved.value_or(UpdateStatus{});
  }
};

TEST(UpdateFlow, FromASignedZipToAReadyCopy) {
  Flow flow;
  auto& fixture = flow.fixture;

  auto prepared = UpdateTools::prepare(flow.zip, std::nullopt, fixture.repo(), flow.context, flow.steps());
  ASSERT_TRUE(prepared) << test::errorOf(prepared).description();
  const std::string almost =
      "Vesk 1.5.0 is almost ready. “Make the title bigger” and “Add a clock” have to be redone to fit it.\n";
  EXPECT_EQ(*prepared, almost);
  UpdateStatus status = flow.status();
  EXPECT_EQ(status.app, UpdateTools::waitingApp().string());
  EXPECT_EQ(status.notes, "Blue tabs.");
  EXPECT_EQ(test::sentencesOf(status.carried), std::vector<std::string>{"Put the close button on the left"});
  EXPECT_EQ(test::sentencesOf(status.retired), std::vector<std::string>{"Make the tabs blue"});
  EXPECT_EQ(test::sentencesOf(status.needsRepair),
            (std::vector<std::string>{"Make the title bigger", "Add a clock"}));
  EXPECT_EQ(fixture.branch(), "update");
  EXPECT_EQ(fixture.rev("refs/vesk/next-release^"), fixture.oldRelease);

  EXPECT_EQ(flow.run(Action{Action::Status{}}).output,
            almost +
                "needs repair: c1000002  Make the title bigger  (it conflicts with the new version)\n"
                "needs repair: c1000004  Add a clock  (it doesn't build on the new version)\n"
                "retired: Make the tabs blue\n");

  auto repair = flow.run(Action{Action::Repair{UpdateFixture::kConflicting}});
  EXPECT_EQ(repair.code, 0) << repair.errors;
  EXPECT_EQ(repair.output.rfind("It's in your working files, with conflicts marked.\n", 0), 0U) << repair.output;
  EXPECT_TRUE(fs::exists(UpdateTools::repairMarker()));

  // Leaving it out puts the repair aside, kept in a commit it names, and
  // carries on with the change still waiting.
  auto leftOut = flow.run(Action{Action::LeaveOut{UpdateFixture::kConflicting}});
  EXPECT_EQ(leftOut.code, 0) << leftOut.errors;
  EXPECT_THAT(leftOut.output, testing::StartsWith("What was in the source is kept as refs/vesk/kept/"));
  EXPECT_THAT(leftOut.output,
              testing::EndsWith(".\nVesk 1.5.0 is almost ready. “Add a clock” has to be redone to fit it.\n"));
  const std::string keptRef = leftOut.output.substr(34, leftOut.output.find(". ") - 34);
  EXPECT_FALSE(fs::exists(UpdateTools::repairMarker()));
  status = flow.status();
  EXPECT_EQ(status.leftOut, (std::vector<UpdateStatus::Named>{
                                {"c1000002", "Make the title bigger", "it conflicts with the new version"}}));
  EXPECT_EQ(test::sentencesOf(status.needsRepair), std::vector<std::string>{"Add a clock"});

  auto retired = flow.run(Action{Action::Retire{UpdateFixture::kBreaking}});
  // The kept repair is named by every later command, until the person lets it go.
  EXPECT_EQ(retired.errors, KeptWork::sentence(SourceRepo::personal(), keptRef) + "\n");
  EXPECT_EQ(retired.output,
            "Vesk 1.5.0 is ready, with your change. It does “Make the tabs blue” and “Add a clock” itself now, so "
            "those changes aren't needed any more. “Make the title bigger” stays off for now.\n");
  EXPECT_EQ(flow.status().phase, Phase::ready);
  ASSERT_EQ(fixture.counted().copies.size(), 1U);
  EXPECT_EQ(fixture.counted().copies[0].commit, fixture.rev("update"));
  EXPECT_EQ(fixture.rev("release"), fixture.oldRelease);
}

TEST(UpdateFlow, AReleaseThatFailsItsCheckLeavesNothingBehind) {
  Flow flow;
  test::makeApp(flow.dir / "other/Vesk.app", test::AppSpec{.version = "1.5.0"});  // unsigned
  test::zipApp(flow.dir / "other/Vesk.app", flow.zip);
  auto outcome = flow.run(Action{Action::Prepare{flow.zip.string(), std::nullopt}});
  EXPECT_EQ(outcome, (PluginTools::Outcome{"", "That copy of Vesk isn't signed properly.\n", 1}));
  EXPECT_FALSE(fs::exists(UpdateStatus::file()));
  EXPECT_FALSE(fs::exists(UpdateTools::waitingApp()));
  EXPECT_EQ(flow.fixture.branch(), "personal");
}

// The desktop app's recovery of an update a command left half-way, with the real lock.
TEST(UpdateFlow, RecoveryWaitsForTheCommandThatHoldsTheLock) {
  Flow flow;
  auto& fixture = flow.fixture;
  ASSERT_TRUE(UpdateTools::prepare(flow.zip, std::nullopt, fixture.repo(), flow.context, flow.steps()));
  UpdateStatus interrupted = flow.status();
  interrupted.phase = Phase::checking;
  ASSERT_TRUE(interrupted.save(UpdateStatus::file()));
  UpdateTools::letGoOfLock();

  // Another process holds the lock: it may still be working, so nothing is touched.
  int taken[2], done[2];
  ASSERT_EQ(::pipe(taken), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t command = test::forked([&] {
    const char held = UpdateTools::holdLock() ? 'y' : 'n';
    (void)!::write(taken[1], &held, 1);
    char ignored = 0;
    (void)!::read(done[0], &ignored, 1);
    return 0;
  });
  char held = 0;
  ASSERT_EQ(::read(taken[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  EXPECT_FALSE(UpdateTools::recoverIfInterrupted(fixture.repo(), flow.steps()));
  EXPECT_EQ(flow.status(), interrupted);
  EXPECT_EQ(fixture.branch(), "update");
  (void)!::write(done[1], "x", 1);
  EXPECT_EQ(test::joined(command), 0);
  for (int fd : {taken[0], taken[1], done[0], done[1]}) ::close(fd);

  // Once it has ended, the working files go back to the person's own, and
  // the update failed, saying how it starts again: nothing is being made.
  EXPECT_TRUE(UpdateTools::recoverIfInterrupted(fixture.repo(), flow.steps()));
  UpdateStatus stopped = interrupted;
  stopped.phase = Phase::failed;
  stopped.message = "Getting Vesk 1.5.0 ready was stopped part-way. It starts again with vesk update prepare.";
  EXPECT_EQ(flow.status(), stopped);
  EXPECT_EQ(fixture.branch(), "personal");
  EXPECT_FALSE(fixture.hasRef("refs/heads/update"));
  // The lock was given back.
  EXPECT_EQ(test::inChild([] { return UpdateTools::holdLock() ? 0 : 1; }), 0);
}

}  // namespace
}  // namespace update_flow_test
}  // namespace vesk
