/*
 * Runs ChangeTools::ready and ChangeTools::buildToggled on the git repository of a ChangeArea and
 * checks what is left behind: commits on personal, the saved draft, the ready note, the copy and
 * the logs. A ready needs a draft saved with ChangeTools::save, and edits in the working files
 * unless the draft replaces a commit. Success makes one commit above release and drops the draft;
 * a failed check or build keeps draft and edits. Tests with several readies share one area, so
 * their steps depend on their order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/copies/bundle_signature.h"
#include "VeskCore/copies/change_build.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/your_vesk.h"
#include "change_area.h"
#include "support/stand_in_app.h"
#include "support/expected_error.h"

namespace vesk {
namespace change_ready_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using test::ChangeArea;

constexpr const char* kReady =
    "Ready. There's a card on your tab for the person to press Try It. You can't switch to it yourself.\n";

// All but the id, the sentence and the replaced commit is fixed, the date too, so two calls with
// the same arguments compare equal. The failed-copy test relies on that when it compares the
// loaded draft with a new one.
ChangeDraft draftOf(const std::string& id, const std::string& sentence,
                    std::optional<std::string> replacing = std::nullopt) {
  return ChangeDraft{id, sentence, "tabs", "item-7", Date(std::chrono::seconds(1714550400)), std::move(replacing)};
}

// An unexpected success comes back in brackets with its text, so it matches no expected message
// and the test output shows what was answered.
std::string failure(const tl::expected<std::string, ChangeFailure>& result) {
  return result ? "(no failure: " + *result + ")" : test::errorOf(result).description();
}

// Counts the commits reachable from personal but not from release. The result is git's own text,
// so callers compare it with "0" or "1".
std::string commitsOnPersonal(const SourceRepo& repo) {
  return ChangeArea::git(repo, {"rev-list", "--count", "release..personal"});
}

TEST(Ready, CommitsTheDraftWithItsTrailersAndBuildsTheCopy) {
  ChangeArea area;
  test::StandInApp app(area.socketPath());
  ASSERT_TRUE(ChangeTools::save(draftOf("c1234567", "Make the tabs blue")));
  area.edit("Sources/App/App.swift", "struct App {\n    var tabColor = \"blue\"\n}\n");
  area.edit("checks/c1234567.sh", "grep -q blue \"$VESK_SOURCE/Sources/App/App.swift\"\n");
  // An off ref left by an earlier round of the same change goes.
  const std::string earlier = ChangeArea::git(
      area.repo(), {"commit-tree", "release^{tree}", "-p", "release", "-m", "Make the tabs blue\n\nVesk-Change: c1234567"});
  // commit-tree writes a commit object without moving a branch, so this ref is what holds it and
  // the count on personal isn't raised by it.
  ChangeArea::git(area.repo(), {"update-ref", "refs/vesk/off/c1234567", earlier});

  // The caller's item differs from the draft's item-7, so the note's item below tells which of the
  // two was used.
  auto text = ChangeTools::ready(area.repo(), ChangeTools::Context{"item-other", false});
  ASSERT_TRUE(text) << test::errorOf(text).description();
  EXPECT_EQ(*text, kReady);

  EXPECT_EQ(commitsOnPersonal(area.repo()), "1");
  EXPECT_EQ(ChangeArea::git(area.repo(), {"log", "-1", "--format=%B", "personal"}),
            "Make the tabs blue\n\nVesk-Change: c1234567\nVesk-Surface: tabs");
  EXPECT_TRUE(area.repo().isClean());
  EXPECT_EQ(ChangeArea::git(area.repo(), {"for-each-ref", "refs/vesk/off/"}), "");
  EXPECT_EQ(ChangeTools::loadDraft(), std::nullopt);

  auto note = ReadyCopy::load(YourVesk::readyNote());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, ReadyCopy::Kind::change);
  EXPECT_EQ(note->sentence, "Make the tabs blue");
  EXPECT_EQ(note->change, "c1234567");
  EXPECT_EQ(note->item, "item-7");  // the draft's item before the caller's
  EXPECT_EQ(note->size, "2 files, 9 lines");
  EXPECT_EQ(note->checkPassed, std::optional<bool>(true));
  EXPECT_EQ(note->commit, area.repo().head().value());
  EXPECT_TRUE(BundleSignature::verify(YourVesk::ready()));

  // The app gets its request over a socket, apart from the return of ready, so the test waits. The
  // assert also guards back(), which needs at least one request.
  ASSERT_TRUE(app.waitForLines(1));
  EXPECT_EQ(app.requests().back().cmd, "change.refresh");
}

TEST(Ready, AChangeWithoutACheckIsReadiedAndAskedForOne) {
  ChangeArea area;
  auto draft = draftOf("c7654321", "Bigger fonts");
  draft.item = std::nullopt;
  ASSERT_TRUE(ChangeTools::save(draft));
  area.edit("Sources/App/App.swift", "struct App { var fontSize = 15 }\n");
  auto text = ChangeTools::ready(area.repo(), ChangeTools::Context{"item-3", false});
  ASSERT_TRUE(text) << test::errorOf(text).description();
  EXPECT_EQ(*text, std::string(kReady) +
                       "It has no check, so at updates it'll be marked as needing a look. Write checks/c7654321.sh "
                       "and run this again after vesk change revise.\n");
  auto note = ReadyCopy::load(YourVesk::readyNote()).value();
  EXPECT_EQ(note.checkPassed, std::nullopt);
  EXPECT_EQ(note.item, "item-3");
  EXPECT_TRUE(area.log("test-copies.log").empty());
}

// One area goes through four refusals in turn: no draft, a draft without edits, a failing check,
// and an update's branch checked out. Each step needs the state the one before it left.
TEST(Ready, RefusesWhatCannotBeReadied) {
  ChangeArea area;
  EXPECT_EQ(failure(ChangeTools::ready(area.repo(), {})), "Nothing is being made. Start with vesk change start \"…\".");

  ASSERT_TRUE(ChangeTools::save(draftOf("c1111111", "Red tabs")));
  EXPECT_EQ(failure(ChangeTools::ready(area.repo(), {})), "Nothing has been edited yet.");

  area.edit("Sources/App/App.swift", "red\n");
  area.edit("checks/c1111111.sh", "exit 1\n");
  EXPECT_EQ(failure(ChangeTools::ready(area.repo(), {})),
            "Check failed, so this isn't ready. Fix it, or fix checks/c1111111.sh if the check is wrong.");
  EXPECT_EQ(commitsOnPersonal(area.repo()), "0");
  EXPECT_TRUE(ChangeTools::loadDraft());

  // With -u the new, still untracked check is put by along with the edit to App.swift. Popped on
  // the update branch, both are there when ready runs, so the refusal comes from the branch and
  // not from a lack of edits.
  ChangeArea::git(area.repo(), {"stash", "-q", "-u"});
  // An update's branch, grown from the release it committed.
  ChangeArea::git(area.repo(), {"update-ref", "refs/vesk/next-release", "HEAD"});
  ChangeArea::git(area.repo(), {"checkout", "-q", "-b", "update"});
  ChangeArea::git(area.repo(), {"stash", "pop", "-q"});
  EXPECT_EQ(failure(ChangeTools::ready(area.repo(), {})),
            "An update is being got ready. Change this after it's been applied.");
  EXPECT_TRUE(area.log("builds.log").size() == 1);  // only the one check's test copy was built
}

TEST(Ready, AFailedCopyPutsTheBranchBackAndKeepsTheDraft) {
  ChangeArea area;
  const std::string tip = area.repo().head().value();
  ASSERT_TRUE(ChangeTools::save(draftOf("c2222222", "Green tabs")));
  area.edit("Sources/App/App.swift", "green\n");
  area.edit("Sources/App/Green.swift", "struct Green {}\n");
  area.failing("copy-build-fails");

  auto failed = ChangeTools::ready(area.repo(), {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(test::errorOf(failed).description(), ::testing::StartsWith("The build failed:\nerror: signing failed"));
  EXPECT_EQ(area.repo().head().value(), tip);
  EXPECT_EQ(ChangeArea::git(area.repo(), {"status", "--porcelain"}), "M Sources/App/App.swift\n?? Sources/App/Green.swift");
  EXPECT_EQ(ChangeTools::loadDraft(), draftOf("c2222222", "Green tabs"));
  EXPECT_FALSE(fs::exists(YourVesk::readyNote()));

  // Mended, the next ready goes through at once.
  area.failing("copy-build-fails", false);
  ASSERT_TRUE(ChangeTools::ready(area.repo(), {}));
  EXPECT_EQ(commitsOnPersonal(area.repo()), "1");
  EXPECT_TRUE(area.repo().isClean());
}

TEST(Ready, AReopenedChangeReplacesItsCommitEvenWithoutNewEdits) {
  ChangeArea area;
  ASSERT_TRUE(ChangeTools::save(draftOf("c3333333", "Round tabs")));
  area.edit("Sources/App/Tabs.swift", "round\n");
  ASSERT_TRUE(ChangeTools::ready(area.repo(), {}));
  const std::string first = area.repo().head().value();

  // This draft names the commit it replaces, and no file is edited after it. A draft without that
  // commit would be refused with "Nothing has been edited yet."
  ASSERT_TRUE(ChangeTools::save(draftOf("c3333333", "Round tabs", first)));
  area.failing("build-fails");
  ASSERT_FALSE(ChangeTools::ready(area.repo(), {}));
  EXPECT_EQ(area.repo().head().value(), first);  // the amended commit was undone exactly
  EXPECT_TRUE(area.repo().isClean());
  area.failing("build-fails", false);

  // Taken after the failed try, so the one extra line is the build of the next ready alone.
  const auto builds = area.log("builds.log").size();
  ASSERT_TRUE(ChangeTools::ready(area.repo(), {}));
  EXPECT_EQ(commitsOnPersonal(area.repo()), "1");
  EXPECT_EQ(area.log("builds.log").size(), builds + 1);
  EXPECT_EQ(ReadyCopy::load(YourVesk::readyNote()).value().commit, area.repo().head().value());
  EXPECT_EQ(ChangeArea::git(area.repo(), {"log", "-1", "--format=%B", "personal"}),
            "Round tabs\n\nVesk-Change: c3333333\nVesk-Surface: tabs");
}

// The passes add up, as a change turned off stays off. Of two changes, the first pass turns off
// none (2 on), the second c-blue (1 on), the third c-big (0 on).
TEST(BuildToggled, TheNoteCountsTheChangesThatAreOn) {
  ChangeArea area;
  test::SourceFixture fixture;
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "a\n"}});
  fixture.commitChange(area.repo(), "Big fonts", "c-big", {{"b.txt", "b\n"}});
  const ChangeTools::Context context{"item-9", false};

  for (auto [id, expected] : {std::pair{"", "2 changes on"}, {"c-blue", "1 change on"}, {"c-big", "0 changes on"}}) {
    // The first pass has an empty id, so it borrows c-big for the note. That note says "Turn off:
    // Big fonts" while both changes are on, so the size must be counted from the repository, not
    // taken from the sentence.
    PersonalChange change = area.repo().change("c-big").value();
    if (*id) {
      change = area.repo().change(id).value();
      ASSERT_TRUE(area.repo().turnOff(change));
    }
    auto text = ChangeTools::buildToggled(area.repo(), "Turn off: " + change.sentence, change, context);
    ASSERT_TRUE(text) << test::errorOf(text).description();
    EXPECT_EQ(*text, "Ready to try.\n");
    auto note = ReadyCopy::load(YourVesk::readyNote()).value();
    EXPECT_EQ(note.kind, ReadyCopy::Kind::toggled);
    EXPECT_EQ(note.size, expected);
    EXPECT_EQ(note.sentence, "Turn off: " + change.sentence);
    EXPECT_EQ(note.change, change.id);
    EXPECT_EQ(note.item, "item-9");
    EXPECT_EQ(note.checkPassed, std::nullopt);
    EXPECT_EQ(note.commit, area.repo().head().value());
  }
}

}  // namespace
}  // namespace change_ready_test
}  // namespace vesk
