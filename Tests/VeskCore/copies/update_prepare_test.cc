// Getting a release ready: the status each situation leaves, the release's
// source committed beside the person's work without touching it, failures
// recorded in the status, and recovery of an update left half-way. The
// release checks, the replay and carrying are stood in for by recording
// fakes; git and tar are real.
#include "VeskCore/copies/update_prepare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "VeskCore/copies/change_draft.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/tool.h"
#include "VeskCore/copies/update_recovery.h"
#include "VeskCore/copies/your_vesk.h"
#include "bundle_fixture.h"
#include "case_name.h"
#include "source_fixture.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace update_prepare_test {
namespace {

namespace fs = std::filesystem;
using Phase = UpdateStatus::Phase;
using UpdateTools::Answer;

// A support folder of its own, the installed app (1.4.0), a release of 1.5.0
// whose source is the fixture tree with one new file, and the person's
// source repository made from the installed app's source.
struct Area {
  // The order of these members matters: each initializer uses earlier ones, and VESK_HOME must be
  // set before any path under the support folder is asked for.
  test::TempDir dir;
  test::ScopedEnv home{"VESK_HOME", (dir / "support").c_str()};
  test::SourceFixture sources;
  fs::path installed = dir / "Applications/Vesk.app";
  fs::path release = dir / "Downloads/Vesk.app";
  SourceRepo repo = sources.prepared("source", sources.archive("old"), "1.4.0");
  // Noted before any test acts, so later checks can tell whether release has moved.
  std::string oldRelease = test::SourceFixture::git(repo, {"rev-parse", "release"});

  // What the fakes were asked and answer.
  std::optional<std::string> plainPath = installed.string();
  // The version the installed app is said to have. Setting it to the release's own 1.5.0 makes the
  // update a new build of the same version.
  std::optional<std::string> plainVersion = "1.4.0";
  // While one of these is empty its step succeeds; once set, the step fails with it.
  std::optional<ChangeFailure> factsFailure, unpackFailure, replayFailure;
  int told = 0, restored = 0, carried = 0;
  std::vector<std::string> replayedOnto;
  // A copy of the status as carryOn received it, since the saved one may be looked at only
  // afterwards.
  std::optional<UpdateStatus> carriedStatus;
  // lockFree is what holdLock answers; lockReleased turns true once releaseLock has been called.
  bool lockFree = true, lockReleased = false;

  Area() {
    test::makeBundle(installed, test::BundleSpec{.version = "1.4.0"});
    test::makeBundle(release, test::BundleSpec{.version = "1.5.0", .notes = "Tabs can be pinned.\n"});
    // Gives the release a source of its own, one file more than the old tree, replacing an archive
    // already in the bundle.
    fs::copy_file(sources.archive("new", {{"NEW.txt", "new in 1.5\n"}}),
                  release / "Contents/Resources" / YourVesk::sourceArchive, fs::copy_options::overwrite_existing);
  }

  // The lambdas hold this Area and read its fields when called, so a case can change a field at
  // any time before the step runs, and the Area must outlive the steps.
  UpdateTools::UpdateSteps steps() {
    UpdateTools::UpdateSteps s;
    s.facts = [this]() -> Answer<CopyState> {
      if (factsFailure) return tl::unexpected(*factsFailure);
      // Fills in just the path and version of the installed app; the rest of the state keeps its
      // defaults.
      CopyState state;
      state.plainPath = plainPath;
      state.plainVersion = plainVersion;
      return state;
    };
    s.tellTheApp = [this] { ++told; };
    s.holdLock = [this] { return lockFree; };
    s.releaseLock = [this] { lockReleased = true; };
    s.unpackRelease = [this](const fs::path& from, const fs::path& against,
                             const std::optional<std::string>& version) -> Answer<fs::path> {
      // A release is judged against the installed app. Cases that change plainPath have to be
      // refused before this step, or this expectation fails.
      EXPECT_EQ(against, installed);
      EXPECT_EQ(version, std::nullopt);
      if (unpackFailure) return tl::unexpected(*unpackFailure);
      // The release is copied without being checked, to the place where the tests expect the
      // waiting app.
      const fs::path waiting = YourVesk::updates() / "waiting/Vesk.app";
      fs::create_directories(waiting.parent_path());
      fs::copy(from, waiting, fs::copy_options::recursive);
      return waiting;
    };
    s.notesInside = [](const fs::path& app) -> std::optional<std::string> {
      std::string text = test::readFile(app / "Contents/Resources/release-notes.txt");
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // Empty notes count as no notes.
      if (text.empty()) return std::nullopt;
      return text;
    };
    s.replay = [this](const std::string& onto, UpdateStatus& status, const SourceRepo&) -> Answer<void> {
      replayedOnto.push_back(onto);
      // Reads the file, not the status passed in: the phase must be on disk before the replay
      // starts, or an update stopped here would leave nothing for recovery to find.
      auto saved = UpdateStatus::load(UpdateStatus::file());
      EXPECT_TRUE(saved && saved->phase == Phase::replaying);
      if (replayFailure) return tl::unexpected(*replayFailure);
      // Leaves carried empty whatever changes the person has, so NoChangeOn and ChangeOnIsCarried
      // get the same answer from this step.
      status.carried.clear();
      return {};
    };
    s.carryOn = [this](const UpdateStatus& status, const SourceRepo&, const ChangeTools::Context&) -> Answer<std::string> {
      ++carried;
      carriedStatus = status;
      // A text prepare wouldn't write itself, so seeing it printed shows that carryOn's answer is
      // passed on unchanged.
      return std::string("carried\n");
    };
    s.restoreWorkingFiles = [this](const SourceRepo&) {
      // Counts the call and moves nothing, so the working files stay as the code under test left
      // them.
      ++restored;
      return std::optional<std::string>();
    };
    return s;
  }

  // Runs prepare on the release with freshly made steps, so whatever a case set on the Area before
  // this call is in force.
  Answer<std::string> prepare(std::optional<std::string> notes = std::nullopt) {
    return UpdateTools::prepare(release, notes, repo, ChangeTools::Context{}, steps());
  }

  std::optional<UpdateStatus> status() const { return UpdateStatus::load(UpdateStatus::file()); }
  // The status that must be there.
  UpdateStatus saved() const {
    EXPECT_TRUE(status());
    // The expectation above doesn't stop the test, so an empty status is handed back in place of
    // reading a missing one.
    return status().value_or(UpdateStatus{});
  }

  void writeDraft() const {
    ChangeDraft draft;
    draft.id = "c1a2b3c4";
    draft.sentence = "Make the dock wider";
    // The support folder may not exist yet, and saving the draft needs it.
    fs::create_directories(YourVesk::root());
    // A fatal assertion leaves this function but not the test that called it.
    ASSERT_TRUE(draft.save(YourVesk::draftFile()));
  }

  std::vector<std::string> scratchLeft() const {
    std::vector<std::string> left;
    // Listing a folder that doesn't exist would throw; no folder means nothing was left.
    if (!fs::exists(YourVesk::updates())) return left;
    for (const auto& entry : fs::directory_iterator(YourVesk::updates())) {
      const std::string name = entry.path().filename().string();
      // Searching backwards from position 0 can match at the start alone, so this is a test for
      // the prefix "tree-".
      if (name.rfind("tree-", 0) == 0) left.push_back(name);
    }
    return left;
  }
};

// What preparing leaves for each state of the person's work.
const std::string kLooseEdits =
    "Vesk 1.5.0 will start once the source has no edits that aren't part of any change. git -C ";

// One state of the person's work and what prepare should make of it. setUp changes a fresh Area
// before prepare runs; the other fields are compared afterwards.
struct PrepareCase {
  std::string name;
  std::function<void(Area&)> setUp;
  std::string printed;
  Phase phase;
  int told;     // the app is told about every finished state but waiting
  // Whether the release's source was committed and replayed; waiting cases and a missing
  // repository stop short of that.
  bool replayed;
  // Whether prepare handed over to carryOn, which then decides what is printed.
  bool carried;
};

class PrepareStates : public testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareStates, LeavesTheStatusTheWorkAllows) {
  const auto& c = GetParam();
  Area area;
  c.setUp(area);
  // One case removes the repository, and git has nothing to answer there.
  const std::string personalBefore =
      area.repo.exists() ? test::SourceFixture::git(area.repo, {"rev-parse", "HEAD"}) : std::string();

  auto printed = area.prepare();
  ASSERT_TRUE(printed) << test::errorOf(printed).description();
  // The loose-edits sentence contains the path of a temporary folder, so its beginning and end are
  // compared and the path between them is not. The other sentences must match whole.
  if (c.printed == kLooseEdits) {
    EXPECT_THAT(*printed, testing::StartsWith(c.printed));
    EXPECT_THAT(*printed, testing::EndsWith(" stash --include-untracked puts them aside; then vesk update prepare gets it ready.\n"));
  } else {
    EXPECT_EQ(*printed, c.printed);
  }
  auto status = area.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, c.phase);
  EXPECT_EQ(status->version, "1.5.0");
  // The same value in each case, with or without a repository, so it doesn't depend on the commit
  // made there; that commit is checked below, as what the replay was given.
  EXPECT_EQ(status->newRelease, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(status->app, (YourVesk::updates() / "waiting/Vesk.app").string());
  EXPECT_EQ(status->notes, "Tabs can be pinned.");
  // Versions that differ (1.4.0 and 1.5.0) leave this unset rather than false.
  EXPECT_EQ(status->sameVersion, std::nullopt);
  EXPECT_EQ(area.told, c.told);
  EXPECT_EQ(area.replayedOnto.size(), c.replayed ? 1U : 0U);
  EXPECT_EQ(area.carried, c.carried ? 1 : 0);
  if (c.carried) {
    // The status reaches carryOn still in the phase it had during the replay; prepare doesn't move
    // it on first.
    EXPECT_EQ(area.carriedStatus.value_or(UpdateStatus{}).phase, Phase::replaying);
  }
  if (c.replayed) {
    // The replay starts from the new release's commit, on top of the old release.
    const std::string next = test::SourceFixture::git(area.repo, {"rev-parse", "refs/vesk/next-release"});
    EXPECT_EQ(area.replayedOnto[0], next);
    EXPECT_EQ(test::SourceFixture::git(area.repo, {"rev-parse", next + "^"}), area.oldRelease);
  }
  // Neither the person's HEAD nor release may move, even when the new release was committed and
  // replayed.
  if (area.repo.exists()) {
    EXPECT_EQ(test::SourceFixture::git(area.repo, {"rev-parse", "HEAD"}), personalBefore);
    EXPECT_EQ(test::SourceFixture::git(area.repo, {"rev-parse", "release"}), area.oldRelease);
  }
  // Restoring belongs to failures; a finished or waiting update has nothing to put back.
  EXPECT_EQ(area.restored, 0);
  EXPECT_TRUE(area.scratchLeft().empty());
}

// Two ways lead straight to ready: with no repository the replay is skipped, and with a repository
// that has no change on, the replay runs but carryOn doesn't. A draft or loose edits stop before
// both and leave the update waiting.
INSTANTIATE_TEST_SUITE_P(
    UpdatePrepare, PrepareStates,
    testing::Values(
        PrepareCase{"NoPersonalChangeEverMade", [](Area& a) { fs::remove_all(a.repo.folder()); },
                    "Vesk 1.5.0 is ready.\n", Phase::ready, 1, false, false},
        PrepareCase{"NoChangeOn", [](Area&) {}, "Vesk 1.5.0 is ready.\n", Phase::ready, 1, true, false},
        PrepareCase{"ChangeOnIsCarried",
                    [](Area& a) { a.sources.commitChange(a.repo, "Make the dock wider", "c1a2b3c4", {{"dock.txt", "wide\n"}}); },
                    "carried\n", Phase::replaying, 0, true, true},
        PrepareCase{"ChangeBeingMade", [](Area& a) { a.writeDraft(); },
                    "Vesk 1.5.0 will start when the change being made is finished. Finish it with vesk change ready, "
                    "or give it up with vesk change drop; then vesk update prepare gets it ready.\n",
                    Phase::waiting, 0, false, false},
        // The sentence names the cause; the source's folder in it is the test's own (a prefix here).
        PrepareCase{"UncommittedEdits", [](Area& a) { std::ofstream(a.repo.folder() / "README.md") << "edited\n"; },
                    kLooseEdits, Phase::waiting, 0, false, false},
        PrepareCase{"UntrackedFile", [](Area& a) { std::ofstream(a.repo.folder() / "scratch.txt") << "mine\n"; },
                    kLooseEdits, Phase::waiting, 0, false, false},
        PrepareCase{"UnreadableDraftCountsAsNone",
                    [](Area&) {
                      fs::create_directories(YourVesk::root());
                      // Valid JSON, but without a draft's fields. The result must equal
                      // NoChangeOn's, so a damaged draft can't hold up updates.
                      std::ofstream(YourVesk::draftFile()) << "{\"not\": \"a draft\"}";
                    },
                    "Vesk 1.5.0 is ready.\n", Phase::ready, 1, true, false}),
    test::caseName<PrepareCase>);

TEST(UpdatePrepare, NewBuildOfTheInstalledVersionIsNamedSo) {
  Area area;
  // Equal to the release's version, so a version number in the sentence would tell the person
  // nothing new.
  area.plainVersion = "1.5.0";
  // Without a repository prepare takes its shortest path, with no replay and no carrying.
  fs::remove_all(area.repo.folder());
  auto printed = area.prepare();
  ASSERT_TRUE(printed) << test::errorOf(printed).description();
  EXPECT_EQ(*printed, "A new build of Vesk is ready.\n");
  EXPECT_EQ(area.saved().sameVersion, true);
}

TEST(UpdatePrepare, NotesGivenWinOverTheReleasesOwn) {
  Area area;
  fs::remove_all(area.repo.folder());
  // The release has notes of its own here, so this shows which of the two wins.
  ASSERT_TRUE(area.prepare("Read me first."));
  EXPECT_EQ(area.saved().notes, "Read me first.");

  Area without;
  // With no notes given and none in the release, the status must hold no notes at all rather than
  // an empty text.
  fs::remove(without.release / "Contents/Resources/release-notes.txt");
  // VESK_HOME now belongs to the second Area, so the first one's saved() would read the wrong file
  // from here on. That is why its checks come before.
  fs::remove_all(without.repo.folder());
  ASSERT_TRUE(without.prepare());
  EXPECT_EQ(without.saved().notes, std::nullopt);
}

// Refusals before anything is recorded: no status, nothing waiting, nothing committed.
struct RefusalCase {
  // One reason to refuse. setUp brings it about in an otherwise good Area, and error is the whole
  // sentence expected.
  std::string name;
  std::function<void(Area&)> setUp;
  std::string error;
};

class PrepareRefusals : public testing::TestWithParam<RefusalCase> {};

// A refusal must leave no trace that a later command or the app could take for an update under
// way.
TEST_P(PrepareRefusals, ChangeNothing) {
  const auto& c = GetParam();
  Area area;
  c.setUp(area);
  auto printed = area.prepare();
  ASSERT_FALSE(printed);
  EXPECT_EQ(test::errorOf(printed).description(), c.error);
  EXPECT_FALSE(fs::exists(UpdateStatus::file()));
  EXPECT_EQ(area.replayedOnto.size(), 0U);
  // No output from for-each-ref means the ref doesn't exist, so the release's source wasn't
  // committed.
  EXPECT_FALSE(test::SourceFixture::git(area.repo, {"for-each-ref", "refs/vesk/next-release"}).size());
  // With no status written, there is nothing to tell the app about.
  EXPECT_EQ(area.told, 0);
}

INSTANTIATE_TEST_SUITE_P(
    UpdatePrepare, PrepareRefusals,
    testing::Values(
        RefusalCase{"AppNeverOpened", [](Area& a) { a.plainPath.reset(); }, "Vesk has to be open for this."},
        RefusalCase{"FactsFail", [](Area& a) { a.factsFailure = ChangeFailure("Vesk has to be open for this."); },
                    "Vesk has to be open for this."},
        RefusalCase{"TranslocatedApp", [](Area& a) { a.plainPath = "/private/var/folders/x/AppTranslocation/1/d/Vesk.app"; },
                    "Vesk is running from a disk image or a read-only place, where it can't be updated. Move it to "
                    "Applications first."},
        RefusalCase{"ReleaseFailsItsChecks",
                    [](Area& a) { a.unpackFailure = ChangeFailure("That copy of Vesk isn't signed properly."); },
                    "That copy of Vesk isn't signed properly."},
        RefusalCase{"VersionThatIsNoRelease",
                    [](Area& a) {
                      // Replaces the release's Info.plist with one whose version isn't a plain
                      // number. None of the fakes looks at the version, so the refusal has to come
                      // from prepare itself.
                      test::writeInfoPlist(a.release, {{"CFBundleShortVersionString", "../1.5"},
                                                       {"CFBundleIdentifier", "com.example.vesk"}});
                    },
                    "That isn't a copy of Vesk."}),
    test::caseName<RefusalCase>);

// Failures once the status says the update is being got ready: the status
// says it failed and why, never that it is still under way.
struct FailureCase {
  // A failure that comes after the status was first written. error is the bare cause; the status
  // puts its own sentence in front of it.
  std::string name;
  std::function<void(Area&)> setUp;
  std::string error;
  bool restored;  // the working files were put back
};

class PrepareFailures : public testing::TestWithParam<FailureCase> {};

// The caller gets the bare cause while the status gets the full sentence: "git checkout failed:
// locked" is saved as "Vesk 1.5.0 couldn't be got ready: git checkout failed: locked".
TEST_P(PrepareFailures, AreRecordedInTheStatus) {
  const auto& c = GetParam();
  Area area;
  c.setUp(area);
  auto printed = area.prepare();
  ASSERT_FALSE(printed);
  EXPECT_EQ(test::errorOf(printed).description(), c.error);
  auto status = area.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, Phase::failed);
  EXPECT_EQ(status->message, "Vesk 1.5.0 couldn't be got ready: " + c.error);
  EXPECT_EQ(status->line(), "Vesk 1.5.0 couldn't be got ready: " + c.error);
  // Expected for the failed replay and not for a source that can't be unpacked, as that fails
  // before the working files are touched.
  EXPECT_EQ(area.restored, c.restored ? 1 : 0);
  // A failure is a finished state, so the app hears of it, and just once.
  EXPECT_EQ(area.told, 1);
  EXPECT_TRUE(area.scratchLeft().empty());
  // A failed update leaves release at the version the person still runs.
  EXPECT_EQ(test::SourceFixture::git(area.repo, {"rev-parse", "release"}), area.oldRelease);
}

// The first two cases fail while the release's source is being fetched and unpacked, the last one
// after it has been committed.
INSTANTIATE_TEST_SUITE_P(
    UpdatePrepare, PrepareFailures,
    testing::Values(
        FailureCase{"ReleaseWithoutItsSource",
                    [](Area& a) { fs::remove(a.release / "Contents/Resources" / YourVesk::sourceArchive); },
                    "That copy of Vesk doesn't carry its source.", false},
        FailureCase{"SourceThatIsNoArchive",
                    [](Area& a) { std::ofstream(a.release / "Contents/Resources" / YourVesk::sourceArchive) << "plain text"; },
                    "Couldn't unpack the new source.", false},
        FailureCase{"ReplayFails", [](Area& a) { a.replayFailure = ChangeFailure("git checkout failed: locked"); },
                    "git checkout failed: locked", true}),
    test::caseName<FailureCase>);

// Committing the release's source: the archive's files exactly, on top of
// the old release, with nothing of the person's touched and nothing left over.
TEST(UpdateCommitRelease, CommitsTheArchiveBesideThePersonsWork) {
  Area area;
  // With a change on personal, HEAD and release are different commits, so a release committed on
  // top of the wrong one would show.
  area.sources.commitChange(area.repo, "Make the dock wider", "c1a2b3c4", {{"dock.txt", "wide\n"}});
  // An edit that exists nowhere but in the working files: a checkout or reset during the commit
  // could lose it.
  std::ofstream(area.repo.folder() / "README.md") << "edited, not committed\n";
  const std::string head = test::SourceFixture::git(area.repo, {"rev-parse", "HEAD"});
  // The raw bytes are kept because the person's index must not be used to build the new tree, not
  // even if it were put back to an equal state.
  const std::string index = test::readFile(area.repo.folder() / ".git/index");
  // The nested path shows that folders new to the repository are committed too.
  const fs::path archive = area.sources.archive("next", {{"NEW.txt", "new\n"}, {"Sources/deep/x.txt", "x\n"}});

  auto commit = UpdateTools::commitRelease(archive, "1.5.0", area.repo);
  ASSERT_TRUE(commit) << test::errorOf(commit).description();
  using test::SourceFixture;
  EXPECT_EQ(SourceFixture::git(area.repo, {"rev-parse", "refs/vesk/next-release"}), *commit);
  // The format prints the subject, a line break and the parents, so this also proves there is
  // exactly one parent, the old release.
  EXPECT_EQ(SourceFixture::git(area.repo, {"log", "-1", "--format=%s%n%P", *commit}), "Vesk 1.5.0\n" + area.oldRelease);
  EXPECT_EQ(SourceFixture::git(area.repo, {"show", *commit + ":NEW.txt"}), "new");
  EXPECT_EQ(SourceFixture::git(area.repo, {"show", *commit + ":Sources/deep/x.txt"}), "x");
  // The release's tree, file for file, is the old release's plus what the archive adds.
  EXPECT_EQ(SourceFixture::git(area.repo, {"diff", "--name-status", area.oldRelease, *commit}),
            "A\tNEW.txt\nA\tSources/deep/x.txt");

  EXPECT_EQ(SourceFixture::git(area.repo, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(SourceFixture::git(area.repo, {"rev-parse", "release"}), area.oldRelease);
  EXPECT_EQ(SourceFixture::git(area.repo, {"symbolic-ref", "--short", "HEAD"}), "personal");
  // The git calls in between read refs and commits, which leaves the index alone. A git status
  // placed here could rewrite it by itself and break this comparison.
  EXPECT_EQ(test::readFile(area.repo.folder() / ".git/index"), index);
  EXPECT_EQ(test::readFile(area.repo.folder() / "README.md"), "edited, not committed\n");
  EXPECT_TRUE(area.scratchLeft().empty());
  // Stricter than scratchLeft, which knows one prefix: the updates folder must be empty, whatever
  // a leftover is called. It also has to exist, or the iterator throws.
  for (const auto& entry : fs::directory_iterator(YourVesk::updates())) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

TEST(UpdateCommitRelease, RefusesSourceWithALinkLeadingOut) {
  Area area;
  const fs::path tree = area.dir / "linked";
  fs::create_directories(tree);
  std::ofstream(tree / "README.md") << "# Vesk\n";
  // A relative link that climbs out of the tree it is unpacked into. It is made by hand, as the
  // fixture's archives are described by file contents.
  fs::create_symlink("../../../../etc", tree / "escape");
  const fs::path archive = area.dir / "linked.tar.gz";
  // The archive itself must be in order, so that a refusal can be put down to the link and not to
  // a broken file.
  ASSERT_TRUE(Tool::run("/usr/bin/tar", {"-czf", archive.string(), "-C", tree.string(), "."}).ok());

  auto commit = UpdateTools::commitRelease(archive, "1.5.0", area.repo);
  ASSERT_FALSE(commit);
  // The same sentence as for a file that is no archive; the person isn't told of the link.
  EXPECT_EQ(test::errorOf(commit).description(), "Couldn't unpack the new source.");
  // The refusal comes before the ref is written, so no later replay can start from this source.
  EXPECT_EQ(test::SourceFixture::git(area.repo, {"for-each-ref", "refs/vesk/next-release"}), "");
  EXPECT_TRUE(area.scratchLeft().empty());
}

// Recovery of an update a command left half-way.
struct RecoveryCase {
  std::string name;
  std::optional<Phase> phase;  // nothing: no status file
  // What the fake holdLock answers; false means that another command is still at work.
  bool lockFree;
  // The answer expected from recoverIfInterrupted: true when it ended an update.
  bool recovers;
  bool appGone = false;  // the waiting app isn't there (nor a download of it)
  // What the person checked out by hand, no update's branch there:
  // "" nothing, "branch" a branch of theirs, "detached" a commit of theirs.
  std::string theirs = "";
};

// Where HEAD is: the ref it names ("HEAD" when detached) and its commit.
std::string whereHeadIs(const SourceRepo& repo) {
  // Both parts are needed: the name shows a switch to another branch at the same commit, the
  // commit shows a branch that was moved. On personal this gives "refs/heads/personal" and the
  // commit.
  return test::SourceFixture::git(repo, {"rev-parse", "--symbolic-full-name", "HEAD"}) + " " +
         test::SourceFixture::git(repo, {"rev-parse", "HEAD"});
}

class UpdateRecovery : public testing::TestWithParam<RecoveryCase> {};

// Writes the status a stopped command would leave, sets up the person's checkout, runs recovery
// once, then compares the lock, HEAD and the stored status with what the case expects.
TEST_P(UpdateRecovery, ResetsOnlyAnUnattendedUpdate) {
  const auto& c = GetParam();
  Area area;
  area.lockFree = c.lockFree;
  // The waiting app where it waits, in this test's own support folder.
  const fs::path app = YourVesk::updates() / "waiting/Vesk.app";
  // An empty folder is enough to count as the waiting app.
  if (!c.appGone) fs::create_directories(app);
  // Without a phase the value ready is just a filler, as the status isn't saved then.
  UpdateStatus before{.version = "1.5.0", .newRelease = "abc", .phase = c.phase.value_or(Phase::ready), .app = app.string()};
  // Filled in for each phase, so the comparison at the end also proves that recovery keeps the
  // lists.
  before.needsRepair = {{"c1", "Make the dock wider", "it conflicts with the new version"}};
  // A waiting update that still has its app waits for the change being made, and says so.
  if (c.phase == Phase::waiting && !c.appGone) {
    area.writeDraft();
    before.message = UpdateTools::waitingMessage(before, UpdateTools::WaitCause::changeBeingMade, area.repo);
  }
  if (c.phase) {
    ASSERT_TRUE(before.save(UpdateStatus::file()));
  }
  if (!c.theirs.empty()) {
    using test::SourceFixture;
    // Makes a commit with HEAD's files and HEAD as its parent without touching a branch or the
    // working files. It is a new commit, so going back to personal would be noticed.
    const std::string mine = SourceFixture::git(area.repo, {"commit-tree", "-p", "HEAD", "-m", "Mine", "HEAD^{tree}"});
    if (c.theirs == "branch") {
      SourceFixture::git(area.repo, {"checkout", "-q", "-b", "mine", mine});
    } else {
      SourceFixture::git(area.repo, {"checkout", "-q", "--detach", mine});
    }
  }
  // Taken after the checkout above and before recovery, so it describes the person's own choice.
  const std::string head = whereHeadIs(area.repo);

  EXPECT_EQ(UpdateTools::recoverIfInterrupted(area.repo, area.steps()), c.recovers);
  // A lock that was taken is given back even when there was nothing to recover, or later commands
  // would be kept out. One that wasn't obtained must not be released.
  EXPECT_EQ(area.lockReleased, c.lockFree);
  // The person's own checkout is no update's trace: it stays as it was.
  if (!c.theirs.empty()) {
    EXPECT_EQ(whereHeadIs(area.repo), head);
    // Nothing was put aside either: recovery has no business keeping work that isn't an update's.
    EXPECT_EQ(KeptWork::all(area.repo), std::vector<std::string>{});
  }
  if (!c.phase) {
    // Recovery must not create a status where there was none.
    EXPECT_FALSE(fs::exists(UpdateStatus::file()));
    return;
  }
  // Nothing is being made any more: the update failed, saying how it starts again.
  UpdateStatus expected = before;
  // For example, Checking with a free lock ends as failed with the new message, while version, app
  // and needsRepair stay. With the lock taken, the same status stays exactly as it was.
  if (c.recovers) {
    expected.phase = Phase::failed;
    // With the app gone, the message must say how to get the release again, as preparing it once
    // more has nothing to work from.
    expected.message = c.appGone ? UpdateTools::goneMessage(before)
                                 : "Getting Vesk 1.5.0 ready was stopped part-way. It starts again with vesk update "
                                   "prepare.";
  }
  EXPECT_EQ(area.status(), expected);
  // With no checkout of the person's own, the source is on personal before and after.
  if (c.theirs.empty()) {
    EXPECT_EQ(test::SourceFixture::git(area.repo, {"symbolic-ref", "--short", "HEAD"}), "personal");
  }
}

// Phases in which a command is at work recover when the lock is free; ready, failed and waiting
// are resting states and stay. A waiting update is given up when its app has gone, since nothing
// is left to prepare.
INSTANTIATE_TEST_SUITE_P(UpdatePrepare, UpdateRecovery,
                         testing::Values(RecoveryCase{"Replaying", Phase::replaying, true, true},
                                         RecoveryCase{"Building", Phase::building, true, true},
                                         RecoveryCase{"Checking", Phase::checking, true, true},
                                         RecoveryCase{"CheckingWhileACommandRuns", Phase::checking, false, false},
                                         // Repairs are made on the update branch, and the source isn't on it.
                                         RecoveryCase{"NeedsRepairOffTheUpdate", Phase::needsRepair, true, true},
                                         RecoveryCase{"Ready", Phase::ready, true, false},
                                         RecoveryCase{"Failed", Phase::failed, true, false},
                                         RecoveryCase{"Waiting", Phase::waiting, true, false},
                                         // Nothing to get it ready from: set aside, saying how to get it again.
                                         RecoveryCase{"WaitingWithItsAppGone", Phase::waiting, true, true, true},
                                         RecoveryCase{"NoStatus", std::nullopt, true, false},
                                         RecoveryCase{"NoStatusOnABranchOfTheirs", std::nullopt, true, false, false,
                                                      "branch"},
                                         RecoveryCase{"FailedOnADetachedHeadOfTheirs", Phase::failed, true, false,
                                                      false, "detached"},
                                         // A change is being made there: nothing of it is touched.
                                         RecoveryCase{"WaitingOnADetachedHeadOfTheirs", Phase::waiting, true, false,
                                                      false, "detached"}),
                         test::caseName<RecoveryCase>);

// Steps made by default have no functions in them, so prepare must notice that before it calls
// one, and answer with a sentence.
TEST(UpdatePrepare, WithoutTheStepsItSaysSo) {
  Area area;
  auto printed = UpdateTools::prepare(area.release, std::nullopt, area.repo, ChangeTools::Context{},
                                      UpdateTools::UpdateSteps{});
  ASSERT_FALSE(printed);
  EXPECT_EQ(test::errorOf(printed).description(), "vesk update prepare isn't available in this build.");
  // Recovery has no one to report an error to here, so without steps it answers that it recovered
  // nothing.
  EXPECT_FALSE(UpdateTools::recoverIfInterrupted(area.repo, UpdateTools::UpdateSteps{}));
}

}  // namespace
}  // namespace update_prepare_test
}  // namespace vesk
