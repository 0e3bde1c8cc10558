/*
 * Tests how a user's changes are taken from the personal branch onto a newer release, in a git
 * repository that a fixture sets up. A test commits changes, then the next release, then replays;
 * the status that comes back sorts the changes into carried, retired and needing repair, and is
 * handed on to the carrying step, which builds, runs checks and makes a copy. The fixture stands
 * in for those steps and records each call, so the tests can compare which commits were built and
 * how often. Results are read from three places that have to agree: the returned value, the saved
 * status file and the refs and branches in git.
 */
#include "VeskCore/copies/carry_changes.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/your_vesk.h"
#include "case_name.h"
#include "update_fixture.h"
#include "support/expected_error.h"

namespace vesk {
namespace carry_changes_test {
namespace {

namespace fs = std::filesystem;
using test::sentencesOf;
using test::UpdateFixture;
using Named = UpdateStatus::Named;

// Shared by the carry and carryOn calls below; no test sets anything in it, so what they check
// doesn't depend on the context.
const ChangeTools::Context kContext{};

// The four changes replayed: each sorted, the update branch holding only what carries.
TEST(CarryChanges, ReplaySortsEveryChangeThatIsOn) {
  // The ruler is committed and then turned off before the release appears, so the replay meets a
  // change that is off. It must turn up in none of the lists and not on the update branch.
  UpdateFixture fixture;
  fixture.commitFourChanges();
  fixture.commitFile("c1000005", "Add a ruler", "Sources/App/Ruler.swift", "struct Ruler {}\n");
  ASSERT_TRUE(fixture.repo().turnOff(fixture.repo().change("c1000005").value()));
  fixture.commitNextRelease();

  UpdateStatus status = fixture.status();
  // Entries from an earlier run, put in to see what a replay does with them: the repaired entry
  // has to survive, while the left-out list has to come back empty.
  status.repaired = {{"c0999999", "Kept from before", "it conflicts with the new version"}};
  status.leftOut = {{"c0999998", "Left out before", "couldn't be repaired"}};
  ASSERT_TRUE(UpdateTools::replay(fixture.nextRelease, status, fixture.repo()));

  EXPECT_EQ(status.carried, (std::vector<Named>{{"c1000001", "Put the close button on the left"},
                                                 {"c1000004", "Add a clock"}}));
  EXPECT_EQ(status.retired, (std::vector<Named>{{"c1000003", "Make the tabs blue"}}));
  // The reason is stored with the change because later messages and the repair step read it from
  // the saved status.
  EXPECT_EQ(status.needsRepair,
            (std::vector<Named>{{"c1000002", "Make the title bigger", "it conflicts with the new version"}}));
  EXPECT_TRUE(status.leftOut.empty());
  EXPECT_EQ(sentencesOf(status.repaired), std::vector<std::string>{"Kept from before"});
  EXPECT_EQ(status.phase, UpdateStatus::Phase::replaying);
  // The replay has to write the same status it fills in memory, since a later command can start
  // from the file alone.
  EXPECT_EQ(UpdateStatus::load(UpdateStatus::file()), status);

  EXPECT_EQ(fixture.branch(), "update");
  EXPECT_EQ(fixture.updateSentences(), (std::vector<std::string>{"Put the close button on the left", "Add a clock"}));
  EXPECT_EQ(fixture.git({"status", "--porcelain"}), "");
  // Replaying works on the update branch alone; release still points at the old version until an
  // update is put in place.
  EXPECT_EQ(fixture.rev("release"), fixture.oldRelease);
}

// One change against one release. A path maps to its new content, or to no value for a file that
// is removed; an empty change map means the commit is skipped altogether. The three lists hold the
// sentences expected in each part of the status.
struct ReplayCase {
  std::string name;
  std::map<std::string, std::optional<std::string>> change;  // one change's files
  std::map<std::string, std::optional<std::string>> release;  // added to the next release
  std::vector<std::string> carried, retired, needsRepair;
};

class ReplayCases : public testing::TestWithParam<ReplayCase> {};

// Replays the case's change followed by a second one. The second writes next.txt, which no case
// touches, so it must carry whatever became of the first.
TEST_P(ReplayCases, SortsTheChange) {
  const ReplayCase& c = GetParam();
  UpdateFixture fixture;
  if (!c.change.empty()) fixture.source().commitChange(fixture.repo(), "The change", "c2000001", c.change);
  fixture.source().commitChange(fixture.repo(), "The next change", "c2000002", {{"next.txt", "next\n"}});
  fixture.commitNextRelease(c.release);
  UpdateStatus status = fixture.replayed();
  EXPECT_EQ(sentencesOf(status.carried), c.carried);
  EXPECT_EQ(sentencesOf(status.retired), c.retired);
  EXPECT_EQ(sentencesOf(status.needsRepair), c.needsRepair);
  // A retired or conflicting change leaves nothing behind for the next one.
  EXPECT_EQ(fixture.updateSentences(), c.carried);
  // An aborted pick that left conflict markers or staged files would show up here, even if the
  // list of commits looked right.
  EXPECT_EQ(fixture.git({"status", "--porcelain"}), "");
}

// A change is retired when picking it leaves no code to add: it holds nothing but its check, or
// the release already has the same content. When both sides add same.txt, "same" against "same" is
// retired, but "mine" against "theirs" is a conflict. A check together with code is carried as a
// whole.
INSTANTIATE_TEST_SUITE_P(
    CarryChanges, ReplayCases,
    testing::Values(
        ReplayCase{"OnlyChecksIsRetired", {{"checks/c2000001.sh", "exit 0\n"}}, {}, {"The next change"},
                   {"The change"}, {}},
        ReplayCase{"AlreadyInTheReleaseIsRetired", {{"same.txt", "same\n"}}, {{"same.txt", "same\n"}},
                   {"The next change"}, {"The change"}, {}},
        ReplayCase{"ConflictIsListedAndTheNextCarried", {{"same.txt", "mine\n"}}, {{"same.txt", "theirs\n"}},
                   {"The next change"}, {}, {"The change"}},
        ReplayCase{"ChecksAndCodeIsCarried", {{"checks/c2000001.sh", "exit 0\n"}, {"code.txt", "code\n"}}, {},
                   {"The change", "The next change"}, {}, {}},
        ReplayCase{"NoOtherChange", {}, {}, {"The next change"}, {}, {}}),
    test::caseName<ReplayCase>);

TEST(CarryChanges, ReplayWithNoChangeOnMakesTheUpdateBranchAtTheRelease) {
  UpdateFixture fixture;
  fixture.commitNextRelease();
  UpdateStatus status = fixture.replayed();
  EXPECT_EQ(fixture.branch(), "update");
  // With nothing to replay, the update branch still has to exist, with no commit on top of the
  // release, so the steps after it need no special case.
  EXPECT_EQ(fixture.rev("HEAD"), fixture.nextRelease);
  EXPECT_EQ(UpdateStatus::load(UpdateStatus::file()), status);
  EXPECT_TRUE(status.carried.empty() && status.retired.empty() && status.needsRepair.empty());
}

// The whole road over the four changes: the build runs although the
// conflict waits, so the breaking change, found by bisection within its
// bound, waits with it; once both are left out, the rest gets ready.
TEST(CarryChanges, CarryOnSetsTheConflictAndTheBreakingChangeAsideTogether) {
  UpdateFixture fixture;
  fixture.commitFourChanges();
  fixture.commitNextRelease();
  UpdateStatus status = fixture.replayed();
  // Two changes were carried, so the tip is "Add a clock", which breaks the build, and its parent
  // is "Put the close button on the left", which builds. Both are read now, because carrying
  // rewrites the branch.
  const std::string tip = fixture.rev("update");
  const std::string fine = fixture.rev("update^");

  auto line = UpdateTools::carryOn(status, fixture.repo(), kContext, fixture.steps());
  ASSERT_TRUE(line) << test::errorOf(line).description();
  EXPECT_EQ(*line, "Vesk 1.5.0 is almost ready. “Make the title bigger” and “Add a clock” have to be redone to fit "
                   "it.\n");
  auto saved = UpdateStatus::load(UpdateStatus::file()).value();
  EXPECT_EQ(saved.phase, UpdateStatus::Phase::needsRepair);
  // The conflict was listed by the replay and the build failure is added behind it; the sentence
  // shown to the user names them in the same order.
  EXPECT_EQ(saved.needsRepair,
            (std::vector<Named>{{"c1000002", "Make the title bigger", "it conflicts with the new version"},
                                {"c1000004", "Add a clock", "it doesn't build on the new version"}}));
  EXPECT_EQ(sentencesOf(saved.carried), std::vector<std::string>{"Put the close button on the left"});
  // The replayed tip, the bare release, one bisection step (1 + 1 + ceil(log2 2)),
  // then the tip without the culprit.
  EXPECT_EQ(fixture.counted().built, (std::vector<std::string>{tip, fixture.nextRelease, fine, fine}));
  // Changes still wait for repair, so carrying stops after the build that succeeds and spends no
  // time on checks or a copy.
  EXPECT_TRUE(fixture.counted().checkRuns.empty());
  EXPECT_EQ(fixture.counted().told, 1);
  EXPECT_EQ(fixture.branch(), "update");
  EXPECT_EQ(fixture.updateSentences(), std::vector<std::string>{"Put the close button on the left"});

  // Both left out, as the leave-out command does it.
  ASSERT_TRUE(UpdateTools::clearRepair(fixture.repo()));
  // The waiting entries move to the left-out list in memory, and that status is what the second
  // call gets. With nothing left in needsRepair, carrying no longer stops early.
  for (const auto& entry : saved.needsRepair) saved.leftOut.push_back(entry);
  saved.needsRepair.clear();
  line = UpdateTools::carryOn(saved, fixture.repo(), kContext, fixture.steps());
  ASSERT_TRUE(line) << test::errorOf(line).description();
  EXPECT_TRUE(line->starts_with("Vesk 1.5.0 is ready, with your change.")) << *line;
  // Four builds from the first call and one from this one. The first check run and the first copy
  // come now too, as the earlier call ended before them.
  EXPECT_EQ(fixture.counted().built.size(), 5u);
  EXPECT_EQ(fixture.counted().checkRuns, (std::vector<std::vector<std::string>>{{"c1000001.sh"}}));
  EXPECT_EQ(fixture.counted().copies.size(), 1u);
  // The user is told once for each carryOn call: first that changes have to be redone, then that
  // the update is ready.
  EXPECT_EQ(fixture.counted().told, 2);
}

// One row of changes in which a single commit breaks the build. The number of changes sets how
// many builds the search may use.
struct BisectCase {
  std::string name;
  int changes;
  int culprit;  // 0-based among the replayed commits
};

class BisectCases : public testing::TestWithParam<BisectCase> {};

// Calls the search directly instead of through carry, so the recorded builds are those of the
// search alone and can be held against its bound.
TEST_P(BisectCases, FindsTheCulpritWithinTheBound) {
  const BisectCase& c = GetParam();
  UpdateFixture fixture;
  // Ids start at 10 so that they all have the same length, c3000010 to c3000018 for nine changes.
  // Each change writes a file of its own, so taking the culprit out can't conflict with the ones
  // after it.
  for (int i = 0; i < c.changes; ++i) {
    const std::string id = "c30000" + std::to_string(10 + i);
    fixture.commitFile(id, "Change " + std::to_string(i), "Sources/App/Part" + std::to_string(i) + ".swift",
                       i == c.culprit ? "// BREAKS-BUILD\n" : "struct Part {}\n");
  }
  fixture.commitNextRelease();
  UpdateStatus status = fixture.replayed();
  const std::string tip = fixture.rev("update");
  auto commits = fixture.git({"rev-list", "--reverse", "refs/vesk/next-release..update"});

  auto found = UpdateTools::findBreakingChange(status, fixture.repo(), fixture.steps());
  ASSERT_TRUE(found) << test::errorOf(found).description();
  // The result has two layers: the outer one says that the search ran without an error, the inner
  // one that it found a change to blame.
  EXPECT_TRUE(*found);
  const auto& built = fixture.counted().built;
  ASSERT_FALSE(built.empty());
  // The bare release comes first, because if that doesn't build, no change can be blamed and
  // bisecting would be pointless.
  EXPECT_EQ(built.front(), fixture.nextRelease);
  // One build for the release plus the halving steps. Nine changes give ceil(log2 9) = 4, so five
  // builds at most. One change gives log2 1 = 0, so the release is the only build: the search
  // takes it as given that the tip fails, and the single change must be the cause.
  EXPECT_LE(built.size(), 1 + static_cast<std::size_t>(std::ceil(std::log2(c.changes))));
  ASSERT_EQ(status.needsRepair.size(), 1u);
  EXPECT_EQ(status.needsRepair[0].sentence, "Change " + std::to_string(c.culprit));
  EXPECT_EQ(status.needsRepair[0].why, "it doesn't build on the new version");
  EXPECT_EQ(status.carried.size(), static_cast<std::size_t>(c.changes - 1));
  EXPECT_EQ(fixture.branch(), "update");
  EXPECT_EQ(fixture.updateSentences().size(), static_cast<std::size_t>(c.changes - 1));
  // The culprit's commit was taken out of the branch, not just struck from the list, so the branch
  // has to end at another commit.
  EXPECT_NE(fixture.rev("update"), tip);
}

// Covers a single change, a culprit at either end and one in between. Eight and nine changes lie
// on both sides of a power of two, where the bound goes from three steps to four.
INSTANTIATE_TEST_SUITE_P(CarryChanges, BisectCases,
                         testing::Values(BisectCase{"One", 1, 0}, BisectCase{"ThreeSecond", 3, 1},
                                         BisectCase{"FiveFirst", 5, 0}, BisectCase{"FiveLast", 5, 4},
                                         BisectCase{"EightSixth", 8, 5}, BisectCase{"NineLast", 9, 8}),
                         test::caseName<BisectCase>);

// Two changes write the same file, so the earlier one can't be taken out while the later one
// stands on it. The later one is set aside first, with a reason that names the change it needs,
// and then the culprit itself.
TEST(CarryChanges, ALaterChangeThatNeedsTheCulpritLeavesFirst) {
  UpdateFixture fixture;
  fixture.commitFile("c4000001", "Add a ruler", "Sources/App/Ruler.swift", "struct Ruler {}\n");
  fixture.commitFile("c4000002", "Add a clock", "Sources/App/Clock.swift", "struct Clock {} // BREAKS-BUILD\n");
  // It rewrites the line the clock added and keeps the breaking text. The tip therefore still
  // fails, and bisection has to go back to the clock as the first commit that breaks.
  fixture.commitFile("c4000003", "Give the clock hands", "Sources/App/Clock.swift",
                     "struct Clock { var hands = 2 } // BREAKS-BUILD\n");
  fixture.commitNextRelease();
  UpdateStatus status = fixture.replayed();

  auto line = UpdateTools::carry(status, fixture.repo(), kContext, fixture.steps());
  ASSERT_TRUE(line) << test::errorOf(line).description();
  auto saved = UpdateStatus::load(UpdateStatus::file()).value();
  EXPECT_EQ(saved.needsRepair,
            (std::vector<Named>{{"c4000003", "Give the clock hands", "it builds on “Add a clock”"},
                                {"c4000002", "Add a clock", "it doesn't build on the new version"}}));
  EXPECT_EQ(sentencesOf(saved.carried), std::vector<std::string>{"Add a ruler"});
  EXPECT_EQ(fixture.updateSentences(), std::vector<std::string>{"Add a ruler"});
  EXPECT_EQ(fixture.git({"status", "--porcelain"}), "");
}

// The same broken release with and without the sameVersion flag, which changes the wording of the
// saved message and nothing else that is checked here.
struct BrokenReleaseCase {
  std::string name;
  bool sameVersion;
  std::string message;
};

class BrokenReleaseCases : public testing::TestWithParam<BrokenReleaseCase> {};

TEST_P(BrokenReleaseCases, BlamesNoChangeAndPutsTheWorkingFilesBack) {
  UpdateFixture fixture;
  fixture.commitFile("c5000001", "Add a ruler", "Sources/App/Ruler.swift", "struct Ruler {}\n");
  fixture.commitFile("c5000002", "Add a clock", "Sources/App/Clock.swift", "struct Clock {}\n");
  // The breaking file is in the release itself, so the bare release fails just as the tip does.
  // Neither ruler nor clock may be blamed.
  fixture.commitNextRelease({{"Sources/App/Broken.swift", "// BREAKS-BUILD\n"}});
  UpdateStatus status = fixture.replayed();
  if (GetParam().sameVersion) status.sameVersion = true;

  auto line = UpdateTools::carryOn(status, fixture.repo(), kContext, fixture.steps());
  ASSERT_FALSE(line);
  // Two texts come out of one failure: the caller gets the build's own output, while the status
  // file keeps a sentence meant for the user.
  EXPECT_EQ(test::errorOf(line).description(), "The build failed:\nApp.swift:1: error: it breaks");
  auto saved = UpdateStatus::load(UpdateStatus::file()).value();
  EXPECT_EQ(saved.phase, UpdateStatus::Phase::failed);
  EXPECT_EQ(saved.message, GetParam().message);
  // Both changes stay listed as carried, since neither was at fault.
  EXPECT_EQ(saved.carried.size(), 2u);
  // The tip and the bare release, and nothing bisected.
  EXPECT_EQ(fixture.counted().built.size(), 2u);
  EXPECT_EQ(fixture.branch(), "personal");
  EXPECT_FALSE(fixture.hasRef("refs/heads/update"));
  EXPECT_EQ(fixture.counted().told, 1);
}

INSTANTIATE_TEST_SUITE_P(
    CarryChanges, BrokenReleaseCases,
    testing::Values(BrokenReleaseCase{"NewVersion", false, "Vesk 1.5.0 didn't build, and none of your changes is why."},
                    BrokenReleaseCase{"SameVersion", true,
                                      "A new build of Vesk didn't build, and none of your changes is why."}),
    test::caseName<BrokenReleaseCase>);

TEST(CarryChanges, CarryBuildsTheUpdateCopyWithReleaseMovedOnlyMeanwhile) {
  UpdateFixture fixture;
  fixture.commitFourChanges();
  fixture.commitNextRelease();
  UpdateStatus status = fixture.replayed();
  // Only the fine change and the retired one: take the others out of the way.
  ASSERT_TRUE(UpdateTools::moveToRepair(status.carried[1], "set aside", status, fixture.repo()));
  // The conflict and the clock both wait in the list now. Clearing it lets carry go past the point
  // where it would stop for a repair.
  status.needsRepair.clear();
  // Read after the clock was taken out, so this is the commit that has to be built, checked and
  // copied.
  const std::string tip = fixture.rev("update");

  auto line = UpdateTools::carry(status, fixture.repo(), kContext, fixture.steps());
  ASSERT_TRUE(line) << test::errorOf(line).description();
  EXPECT_EQ(*line, "Vesk 1.5.0 is ready, with your change. It does “Make the tabs blue” itself now, so your change "
                   "isn't needed any more.\n");
  auto saved = UpdateStatus::load(UpdateStatus::file()).value();
  EXPECT_EQ(saved.phase, UpdateStatus::Phase::ready);

  const auto& counted = fixture.counted();
  EXPECT_EQ(counted.built, std::vector<std::string>{tip});
  EXPECT_EQ(counted.checkRuns, (std::vector<std::vector<std::string>>{{"c1000001.sh"}}));
  ASSERT_EQ(counted.copies.size(), 1u);
  EXPECT_EQ(counted.copies[0].kind, ReadyCopy::Kind::update);
  EXPECT_EQ(counted.copies[0].commit, tip);
  EXPECT_EQ(counted.copies[0].size, "");
  EXPECT_EQ(counted.copies[0].checkPassed, true);
  EXPECT_EQ(counted.copies[0].change, std::nullopt);
  // The fixture notes where release points while the copy is being made: at the new version. The
  // checks further down show it back at the old one once carry returns, so the move lasts only for
  // that step.
  EXPECT_EQ(counted.releaseAtCopy, std::vector<std::string>{fixture.nextRelease});
  EXPECT_EQ(counted.told, 1);

  EXPECT_EQ(fixture.rev("release"), fixture.oldRelease);
  // The old release is kept under its own ref as well.
  EXPECT_EQ(fixture.rev("refs/vesk/previous-release"), fixture.oldRelease);
  EXPECT_EQ(fixture.rev("refs/vesk/next-release"), fixture.nextRelease);
  // A finished update waits on its branch; unlike a failure, being ready doesn't put the personal
  // branch back.
  EXPECT_EQ(fixture.branch(), "update");
  EXPECT_TRUE(fs::exists(YourVesk::readyNote()));
}

// Two changes with a check each, of which the first exits with 3 and the second with 0. The
// failing one is taken off the branch and listed for repair, and the passing one stays carried.
TEST(CarryChanges, AFailingCheckSetsItsChangeAside) {
  UpdateFixture fixture;
  fixture.source().commitChange(fixture.repo(), "Check fails", "c6000001",
                                {{"one.txt", "one\n"}, {"checks/c6000001.sh", "exit 3\n"}});
  fixture.source().commitChange(fixture.repo(), "Check passes", "c6000002",
                                {{"two.txt", "two\n"}, {"checks/c6000002.sh", "exit 0\n"}});
  fixture.commitNextRelease();
  // The status goes in as a temporary, so the outcome is read from the saved file.
  auto line = UpdateTools::carry(fixture.replayed(), fixture.repo(), kContext, fixture.steps());
  ASSERT_TRUE(line) << test::errorOf(line).description();
  auto saved = UpdateStatus::load(UpdateStatus::file()).value();
  EXPECT_EQ(saved.needsRepair, (std::vector<Named>{{"c6000001", "Check fails", "its check fails on the new version"}}));
  EXPECT_EQ(sentencesOf(saved.carried), std::vector<std::string>{"Check passes"});
  // All checks of a pass in one call; the next pass stops at the repair.
  EXPECT_EQ(fixture.counted().checkRuns, (std::vector<std::vector<std::string>>{{"c6000001.sh", "c6000002.sh"}}));
  EXPECT_EQ(fixture.updateSentences(), std::vector<std::string>{"Check passes"});
}

// A failing check whose change has no commit on the update can't be set
// aside; carrying stops with a message instead of trying again forever.
TEST(CarryChanges, AFailingCheckThatCantBeSetAsideStops) {
  UpdateFixture fixture;
  fixture.commitFile("c7000001", "Add a ruler", "Sources/App/Ruler.swift", "struct Ruler {}\n");
  fixture.commitNextRelease();
  UpdateStatus status = fixture.replayed();
  // The status claims a change is carried that has no commit on the branch. The commit below adds
  // that change's failing check but has no trailer with its id, so looking up the commit to set
  // aside finds nothing.
  status.carried.push_back({"c7000009", "Not on the update"});
  fixture.source().commitMessage(fixture.repo(), "A check without its change", {{"checks/c7000009.sh", "exit 1\n"}});

  auto line = UpdateTools::carryOn(status, fixture.repo(), kContext, fixture.steps());
  ASSERT_FALSE(line);
  const std::string expected =
      "The check of “Not on the update” fails on the new version, and the change can't be set aside for repair: no "
      "commit of the update carries it.";
  EXPECT_EQ(test::errorOf(line).description(), expected);
  // A single check run shows that carrying gave up at once; trying again would have run the same
  // check a second time.
  EXPECT_EQ(fixture.counted().checkRuns.size(), 1u);
  auto saved = UpdateStatus::load(UpdateStatus::file()).value();
  EXPECT_EQ(saved.phase, UpdateStatus::Phase::failed);
  // The commit made on the update by hand is no replayed change: it is kept
  // before the update is put back, and the message names where.
  EXPECT_THAT(saved.message.value_or(""),
              testing::StartsWith("Vesk 1.5.0 couldn't be got ready: " + expected +
                                  " What was in the source is kept as refs/vesk/kept/"));
  // "refs/vesk/kept/" is 15 characters long, and the next 16 are the name of the kept ref. Its
  // parent is the commit made by hand, so the kept commit was put on top of it and both can be
  // reached.
  EXPECT_EQ(fixture.git({"log", "-1", "--format=%s", "refs/vesk/kept/" + saved.message->substr(
                                                         saved.message->find("refs/vesk/kept/") + 15, 16) + "^"}),
            "A check without its change");
  EXPECT_EQ(fixture.branch(), "personal");
}

// The text is handed to the fixture as the failure of one step, and has to come back unchanged as
// the error and inside the saved message.
struct FailureCase {
  std::string name;
  bool copyFails;
  bool checkBreaks;
  std::string text;
};

class CarryOnFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(CarryOnFailures, RecordTheFailureAndRestoreTheRepository) {
  const FailureCase& c = GetParam();
  UpdateFixture fixture;
  fixture.source().commitChange(fixture.repo(), "Put the close button on the left", "c8000001",
                                {{"one.txt", "one\n"}, {"checks/c8000001.sh", "exit 0\n"}});
  // Remembered so that the end of the test can show that the user's own branch was never moved.
  const std::string personal = fixture.rev("personal");
  fixture.commitNextRelease();
  UpdateStatus status = fixture.replayed();
  if (c.copyFails) fixture.counted().copyFails = c.text;
  if (c.checkBreaks) fixture.counted().checkBreaks = c.text;
  // The folder has to exist before the marker is opened, because fopen creates a file but not its
  // folders. The marker and the stray file are leftovers that the failure has to deal with in
  // different ways: the marker goes, the stray file is kept.
  fs::create_directories(YourVesk::updates());
  std::FILE* marker = std::fopen(UpdateTools::repairMarker().c_str(), "w");
  std::fclose(marker);
  std::FILE* stray = std::fopen((fixture.repo().folder() / "stray.txt").c_str(), "w");
  std::fclose(stray);

  auto line = UpdateTools::carryOn(status, fixture.repo(), kContext, fixture.steps());
  ASSERT_FALSE(line);
  EXPECT_EQ(test::errorOf(line).description(), c.text);
  auto saved = UpdateStatus::load(UpdateStatus::file()).value();
  EXPECT_EQ(saved.phase, UpdateStatus::Phase::failed);
  // The stray file is kept before the files are put back, and the message names where.
  const std::string kept = "What was in the source is kept as refs/vesk/kept/";
  EXPECT_THAT(saved.message.value_or(""), testing::StartsWith("Vesk 1.5.0 couldn't be got ready: " + c.text + " " + kept));
  // The sentence in kept ends with the 15 characters of "refs/vesk/kept/", so going back 15 from
  // its end finds the start of the ref, and 15 + 16 characters take in the whole name.
  const std::string ref = saved.message->substr(saved.message->find(kept) + kept.size() - 15, 15 + 16);
  EXPECT_EQ(fixture.git({"show", ref + ":stray.txt"}), "");
  // The stray file is empty, so printing it shows nothing. Asking for its type proves that the ref
  // really holds it.
  EXPECT_EQ(fixture.git({"cat-file", "-t", ref + ":stray.txt"}), "blob");
  EXPECT_EQ(fixture.branch(), "personal");
  EXPECT_EQ(fixture.rev("personal"), personal);
  EXPECT_FALSE(fixture.hasRef("refs/heads/update"));
  // A copy is made while release points at the new version, so a failure in that step has to move
  // it back too.
  EXPECT_EQ(fixture.rev("release"), fixture.oldRelease);
  EXPECT_EQ(fixture.git({"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(UpdateTools::repairMarker()));
  EXPECT_EQ(fixture.counted().told, 1);
}

// Each case fails one step and lets the other be. The texts run over two lines, which shows that
// line breaks get through to the saved message.
INSTANTIATE_TEST_SUITE_P(CarryChanges, CarryOnFailures,
                         testing::Values(FailureCase{"CopyBuild", true, false, "The build failed:\nsigning"},
                                         FailureCase{"ChecksCantRun", false, true,
                                                     "Couldn't start a test copy to check this with:\nno"}),
                         test::caseName<FailureCase>);

// Changes are told apart by their whole trailer value, never by a pattern.
struct TrailerCase {
  std::string name;
  std::string id;
  std::optional<std::string> sentence;  // of the commit found
};

class TrailerCases : public testing::TestWithParam<TrailerCase> {};

// The personal branch holds a long id, a short id that is the beginning of the long one, and a
// commit that mentions an id in its text without having it as a trailer. A search that matched by
// prefix, pattern or plain text would pick a wrong commit in at least one case.
TEST_P(TrailerCases, FindTheCommitByItsExactId) {
  const TrailerCase& c = GetParam();
  UpdateFixture fixture;
  fixture.commitFile("c1234567", "Long id", "a.txt", "a\n");
  fixture.commitFile("c123", "Short id", "b.txt", "b\n");
  fixture.source().commitMessage(fixture.repo(), "Mentions it\n\nSee Vesk-Change: c999 in the text.\n",
                                 {{"c.txt", "c\n"}});
  auto found = UpdateTools::commitOfChange(c.id, "personal", fixture.repo());
  ASSERT_TRUE(found) << test::errorOf(found).description();
  // No match is an empty value inside a successful result, so a caller can tell "no such commit"
  // from git failing.
  if (!c.sentence) {
    EXPECT_EQ(*found, std::nullopt);
  } else {
    ASSERT_TRUE(*found);
    EXPECT_EQ(fixture.git({"log", "-1", "--format=%s", **found}), *c.sentence);
  }

  // moveToRepair through the same lookup changes nothing when nothing matches.
  fixture.commitNextRelease();
  UpdateStatus status = fixture.replayed();
  auto moved = UpdateTools::moveToRepair({c.id, "Named"}, "why", status, fixture.repo());
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, c.sentence.has_value());
  // The commit without a trailer is replayed like the others, which makes three on the update. A
  // move that finds its change leaves two; one that finds nothing leaves all three.
  EXPECT_EQ(fixture.updateSentences().size(), c.sentence ? 2u : 3u);
}

// "c12" begins both real ids, "c.*" and "c[0-9]+" would match them as regular expressions, and
// "c999" stands in running text. None of these, nor the empty id, may find a commit.
INSTANTIATE_TEST_SUITE_P(CarryChanges, TrailerCases,
                         testing::Values(TrailerCase{"Exact", "c1234567", "Long id"},
                                         TrailerCase{"ShortNotInLong", "c123", "Short id"},
                                         TrailerCase{"Prefix", "c12", std::nullopt},
                                         TrailerCase{"Pattern", "c.*", std::nullopt},
                                         TrailerCase{"Bracketed", "c[0-9]+", std::nullopt},
                                         TrailerCase{"OutsideATrailer", "c999", std::nullopt},
                                         TrailerCase{"Empty", "", std::nullopt}),
                         test::caseName<TrailerCase>);

// Unlike the lookup above, this one treats a missing commit as an error that names the id. The id
// asked for is again the beginning of one that exists.
TEST(CarryChanges, APersonalCommitThatIsMissingIsNamed) {
  UpdateFixture fixture;
  fixture.commitFile("c1234567", "Long id", "a.txt", "a\n");
  EXPECT_EQ(UpdateTools::personalCommitOf("c1234567", fixture.repo()).value(), fixture.rev("personal"));
  auto missing = UpdateTools::personalCommitOf("c123", fixture.repo());
  ASSERT_FALSE(missing);
  EXPECT_EQ(test::errorOf(missing).description(), "Can't find c123.");
}

// A bisection step that can't check out fails, and the update is back at its tip.
TEST(CarryChanges, AFailedBisectionCheckoutPutsTheUpdateBack) {
  UpdateFixture fixture;
  // The notes are added by the second change and removed by the third, so neither the release nor
  // the tip has the file, but the commit in the middle does. That is what blocks the step to the
  // middle while the way back to the tip stays open.
  fixture.commitFile("c9000001", "Add a ruler", "Sources/App/Ruler.swift", "struct Ruler {}\n");
  fixture.commitFile("c9000002", "Add notes", "notes.txt", "notes\n");
  fixture.source().commitChange(fixture.repo(), "Remove the notes", "c9000003", {{"notes.txt", std::nullopt}});
  fixture.commitNextRelease();
  UpdateStatus status = fixture.replayed();
  const std::string tip = fixture.rev("update");
  // The bare release's build leaves a file that the bisection's first step would overwrite.
  fixture.counted().beforeBuild = [](const SourceRepo& repo, std::size_t build) {
    // Build 0 is the bare release. The file is untracked and, being empty, differs from the
    // committed "notes", so git refuses to overwrite it at the next checkout.
    if (build == 0) std::fclose(std::fopen((repo.folder() / "notes.txt").c_str(), "w"));
  };

  auto found = UpdateTools::findBreakingChange(status, fixture.repo(), fixture.steps());
  ASSERT_FALSE(found);
  EXPECT_TRUE(test::errorOf(found).description().starts_with("git checkout failed: ")) << test::errorOf(found).description();
  EXPECT_EQ(fixture.branch(), "update");
  EXPECT_EQ(fixture.rev("update"), tip);
  // A search that couldn't finish blames nobody, so all three changes stay carried.
  EXPECT_EQ(status.carried.size(), 3u);
}

TEST(CarryChanges, RestoringTheWorkingFilesEndsTheUpdate) {
  UpdateFixture fixture;
  fixture.commitFourChanges();
  const std::string personal = fixture.rev("personal");
  fixture.commitNextRelease();
  (void)fixture.replayed();
  // Half-way through a cherry-pick that conflicts, with a stray file and the marker.
  (void)fixture.repo().changed({"cherry-pick", "--no-commit", fixture.rev("personal~2")}, false);
  // Git won't switch branches while files are in conflict, so restoring has to clear the half-done
  // pick before it can go back to personal.
  std::fclose(std::fopen((fixture.repo().folder() / "stray.txt").c_str(), "w"));
  fs::create_directories(YourVesk::updates());
  std::fclose(std::fopen(UpdateTools::repairMarker().c_str(), "w"));

  UpdateTools::restoreWorkingFiles(fixture.repo());
  EXPECT_EQ(fixture.branch(), "personal");
  EXPECT_EQ(fixture.rev("personal"), personal);
  EXPECT_FALSE(fixture.hasRef("refs/heads/update"));
  EXPECT_EQ(fixture.git({"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(UpdateTools::repairMarker()));

  // Without a repository there is nothing to do, and nothing fails.
  UpdateTools::restoreWorkingFiles(SourceRepo(fixture.source() / "nowhere"));
  // The call must not create the missing folder either.
  EXPECT_FALSE(fs::exists(fixture.source() / "nowhere"));
}

// A finished repair is the agent's work on one commit of a change, for one
// release: the replay takes it only in place of that very commit for that
// version. Any other it doesn't take, and keeps it, named, rather than leave
// it for making current to throw away.
struct KeptRepairCase {
  std::string name;
  std::string version;  // the release it was repaired for
  bool changedSince;    // the change is another commit now (off and on again)
  // When false, the change waits for repair again and the finished work is moved to a kept ref.
  bool taken;
};

class KeptRepair : public testing::TestWithParam<KeptRepairCase> {};

TEST_P(KeptRepair, IsTakenOnlyForTheCommitItMended) {
  const KeptRepairCase& c = GetParam();
  UpdateFixture fixture;
  fixture.commitFourChanges();
  fixture.commitNextRelease();
  // Read before the change is turned off and on, as this is the commit the repair names in its
  // message.
  const std::string mended = UpdateTools::personalCommitOf(UpdateFixture::kConflicting, fixture.repo()).value();
  // The repair, made on the new release as `vesk update repaired` makes it.
  const std::string message =
      UpdateTools::repairMessage(fixture.git({"log", "-1", "--format=%B", mended}), c.version,
                                 {"Sources/App/App.swift"}) +
      UpdateTools::kRepairOf + mended + "\n";
  // The repair is committed straight on the new release, on a branch that exists just for this.
  // The last line of its message gives the full id of the commit it replaces, which is what the
  // replay compares.
  fixture.git({"checkout", "-q", "-b", "repairing", "refs/vesk/next-release"});
  const std::string repair = fixture.source().commitMessage(
      fixture.repo(), message,
      {{"Sources/App/App.swift", "struct App {\n    var title = \"Vesk\"\n    var tabColor = \"grey\"\n"
                                 "    var fontSize = 15\n\n    func start() {\n        print(title)\n    }\n}\n"}});
  // This ref has to be set before the branch is deleted, since it then is what keeps the repair
  // reachable. The checkout between them is needed because git won't delete the branch it is on.
  fixture.git({"update-ref", UpdateTools::repairedRef(UpdateFixture::kConflicting), repair});
  fixture.git({"checkout", "-q", "personal"});
  fixture.git({"branch", "-D", "repairing"});
  if (c.changedSince) {
    // Turning a change off and on gives it a new commit, so the id in the repair's message no
    // longer fits. The change is read again before it is turned on, because the first value was
    // read while it was still on.
    auto change = fixture.repo().change(UpdateFixture::kConflicting).value();
    ASSERT_TRUE(fixture.repo().turnOff(change));
    ASSERT_TRUE(fixture.repo().turnOn(fixture.repo().change(UpdateFixture::kConflicting).value()));
    // Makes sure the case tests what it says: with the same commit id as before, the repair would
    // rightly be taken.
    ASSERT_NE(UpdateTools::personalCommitOf(UpdateFixture::kConflicting, fixture.repo()).value(), mended);
  }

  UpdateStatus status = fixture.replayed();
  const std::vector<std::string> repaired = sentencesOf(status.repaired);
  const std::vector<std::string> waiting = sentencesOf(status.needsRepair);
  const bool isRepaired = std::find(repaired.begin(), repaired.end(), "Make the title bigger") != repaired.end();
  const bool isWaiting = std::find(waiting.begin(), waiting.end(), "Make the title bigger") != waiting.end();
  // The change has to be in exactly one of the two lists, whichever way the case goes.
  EXPECT_EQ(isRepaired, c.taken);
  EXPECT_EQ(isWaiting, !c.taken);
  auto kept = KeptWork::all(fixture.repo());
  if (c.taken) {
    EXPECT_TRUE(kept.empty());
    // A repair that was taken stays under its own ref, so another replay for the same release can
    // find it again.
    EXPECT_EQ(fixture.rev(UpdateTools::repairedRef(UpdateFixture::kConflicting)), repair);
  } else {
    EXPECT_FALSE(fixture.hasRef(UpdateTools::repairedRef(UpdateFixture::kConflicting)));
    ASSERT_EQ(kept.size(), 1u);
    // The kept ref points at the very commit the agent made, not at a copy of it.
    EXPECT_EQ(fixture.rev(kept.front()), repair);
  }
}

// The next release is 1.5.0, so the first case fits in both version and commit. Each of the others
// breaks one of the two conditions, which shows that either alone is enough to refuse the repair.
INSTANTIATE_TEST_SUITE_P(CarryChanges, KeptRepair,
                         testing::Values(KeptRepairCase{"ForTheCommitItMended", "1.5.0", false, true},
                                         KeptRepairCase{"ForAnotherVersion", "1.4.5", false, false},
                                         KeptRepairCase{"TheChangeChangedSince", "1.5.0", true, false}),
                         test::caseName<KeptRepairCase>);

}  // namespace
}  // namespace carry_changes_test
}  // namespace vesk
