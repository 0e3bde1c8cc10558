/*
 * Runs the change commands as a person or an agent would and compares their exact texts, then
 * looks at what they left in the repository. Start and revise open a draft, build and check work
 * on the edited files, ready commits the draft and builds its copy, and drop gives it up; off and
 * on move finished changes. The state they share is the draft file, the "personal" branch, the
 * refs under refs/vesk and the ready note. Many tests write that state directly and then run one
 * command, so that a single rule is tried at a time. Refusals are checked together with what must
 * stay untouched after them.
 */
#include "VeskCore/copies/change_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/copies/arrived_changes.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/ready_copy.h"
#include "VeskCore/copies/shared_change.h"
#include "VeskCore/copies/stop_points.h"
#include "VeskCore/copies/tool.h"
#include "VeskCore/copies/update_status.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/shell_quote.h"
#include "case_name.h"
#include "change_area.h"
#include "source_fixture.h"
#include "support/expected_error.h"

namespace vesk {
namespace change_commands_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using test::ChangeArea;
using Action = ChangeTools::Action;

// The one refusal given by all the commands that would move or edit the source while an update is
// on its branch.
constexpr const char* kUpdating = "An update is being got ready. Change this after it's been applied.";

// Runs a command that should succeed. A failure comes back as marked text instead of stopping the
// test, so a comparison prints the real error.
std::string out(const Action& action, const ChangeTools::Context& context = {}) {
  auto text = ChangeTools::perform(action, context);
  return text ? *text : "(failed: " + test::errorOf(text).description() + ")";
}

// The refusal over edits no change holds, naming the way on.
std::string looseEdits() {
  return "The source has edits that aren't part of any change. git -C " + YourVesk::source().string() +
         " stash --include-untracked puts them aside; then try again.";
}

// The counterpart of out(): gives the error's text, and marks an unexpected success so that it
// can't pass for a refusal.
std::string err(const Action& action, const ChangeTools::Context& context = {}) {
  auto text = ChangeTools::perform(action, context);
  return text ? "(succeeded: " + *text + ")" : test::errorOf(text).description();
}

// A draft is the record that a change is being made, and there is one at a time. Starting again
// with the same sentence resumes it, while another sentence is refused.
TEST(ChangeStart, MakesOneDraftAndKeepsItForTheSameSentence) {
  ChangeArea area;
  const std::string first = out(Action{Action::Start{"Make the tabs blue", "tabs"}}, {"item-1", false});
  auto draft = ChangeTools::loadDraft();
  ASSERT_TRUE(draft);
  // The id is a "c" followed by seven lower-case hexadecimal digits; the search starts at 1 to
  // skip the "c".
  EXPECT_TRUE(draft->id.size() == 8 && draft->id[0] == 'c' &&
              draft->id.find_first_not_of("0123456789abcdef", 1) == std::string::npos)
      << draft->id;
  EXPECT_EQ(draft->sentence, "Make the tabs blue");
  EXPECT_EQ(draft->surface, "tabs");
  EXPECT_EQ(draft->item, "item-1");
  EXPECT_EQ(draft->replacing, std::nullopt);
  EXPECT_EQ(first, ChangeTools::startText(*draft, area.repo()));
  EXPECT_EQ(first, "Making " + draft->id + ": “Make the tabs blue”\nThe source is at " +
                       YourVesk::source().string() +
                       ". cd there. CHANGING.md says how it's laid out.\n"
                       "Then: vesk change build   (after each edit, about 5 s)\n"
                       "      checks/" +
                       draft->id +
                       ".sh   (write it: how to tell this keeps working)\n"
                       "      vesk change check\n"
                       "      vesk change ready   (builds the copy the person will try. Takes a minute or two)\n");

  // The second start names no surface and another item, yet the stored draft stays as it was, with
  // "tabs" and "item-1". Resuming never rewrites it.
  EXPECT_EQ(out(Action{Action::Start{"Make the tabs blue", std::nullopt}}, {"item-2", false}), first);
  EXPECT_EQ(ChangeTools::loadDraft(), draft);  // same id and time
  EXPECT_EQ(err(Action{Action::Start{"Bigger fonts", std::nullopt}}),
            "Another change is being made: “Make the tabs blue”. Finish it with vesk change ready, or give it up "
            "with vesk change drop.");
}

// The area has already made a source, so it is removed first. Its absence afterwards shows that
// the missing facts are noticed before anything is created.
TEST(ChangeStart, WithoutTheFactsNothingIsMade) {
  ChangeArea area(false);
  fs::remove_all(YourVesk::source());
  EXPECT_EQ(err(Action{Action::Start{"Blue", std::nullopt}}), "Vesk has to be open for this.");
  EXPECT_FALSE(fs::exists(YourVesk::source()));
  EXPECT_FALSE(fs::exists(YourVesk::draftFile()));
}

TEST(ChangeList, LinesAndJSON) {
  ChangeArea area;
  EXPECT_EQ(out(Action{Action::List{false}}), "No changes yet.\n");
  EXPECT_EQ(out(Action{Action::List{true}}), "[]\n");

  test::SourceFixture fixture;
  // Two lines in a.txt and one in the check script give the "2 files, 3 lines, check" expected
  // below.
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue",
                       {{"a.txt", "a\nb\n"}, {"checks/c-blue.sh", "exit 0\n"}});
  // The message is written out in full here to carry a Vesk-Repaired line, from which the list
  // takes "repaired for 1.5.0".
  fixture.commitMessage(area.repo(), "Big fonts\n\nVesk-Change: c-big\nVesk-Repaired: 1.5.0\n", {{"b.txt", "b\n"}});
  fixture.commitChange(area.repo(), "Round tabs", "c-round", {{"c.txt", "c\n"}});
  // A change that is off has no commit on the branch any more but must still be listed.
  ASSERT_TRUE(area.repo().turnOff(area.repo().change("c-round").value()));
  EXPECT_EQ(out(Action{Action::List{false}}),
            "c-blue  on   Blue tabs  (2 files, 3 lines, check)\n"
            "c-big  on   Big fonts  (1 file, 1 line, no check, repaired for 1.5.0)\n"
            "c-round  off  Round tabs  (1 file, 1 line, no check)\n");

  // The JSON form has to hold the whole change: decoding the third entry gives back a value equal
  // to the one the repository returns, its off state included.
  auto json = JSONValue::decode(out(Action{Action::List{true}}));
  ASSERT_TRUE(json);
  ASSERT_EQ(json->arrayValue()->size(), 3u);
  EXPECT_EQ(PersonalChange::fromJSON((*json->arrayValue())[2]), area.repo().change("c-round").value());
}

// The start of an id is enough to name a change, but not any start: "c1a2" finds it, while "c1" is
// refused although no other change begins that way.
TEST(ChangeShow, TheCommitsMessageAndDiff) {
  ChangeArea area;
  test::SourceFixture fixture;
  fixture.commitChange(area.repo(), "Blue tabs", "c1a2b3c4", {{"a.txt", "blue\n"}});
  auto shown = out(Action{Action::Show{"c1a2"}});
  EXPECT_THAT(shown, StartsWith("Blue tabs\n\nVesk-Change: c1a2b3c4\n"));
  EXPECT_THAT(shown, ::testing::HasSubstr("+blue\n"));
  EXPECT_EQ(err(Action{Action::Show{"c1"}}), "No change called c1. Run vesk change list.");
}

// A message that came in a shared change is someone else's text: what could
// steer the terminal or hide and reorder words is shown as a mark.
TEST(ChangeShow, HiddenCharactersAreMarked) {
  ChangeArea area;
  test::SourceFixture fixture;
  fixture.commitChange(area.repo(), "Blue \x1b]0;owned\x07tabs \u202eeulb\u2028\U000E0041\u200b", "c1a2b3c4",
                       {{"a.txt", "blue\x1b[2J\n"}});
  auto shown = out(Action{Action::Show{"c1a2"}});
  // Each hidden character becomes its code point in angle brackets, with the text around it kept.
  // Newlines stay as they are, so the message keeps its layout, and the diff gets the same
  // treatment as the message.
  EXPECT_THAT(shown, StartsWith("Blue <U+001B>]0;owned<U+0007>tabs <U+202E>eulb<U+2028><U+E0041><U+200B>\n\n"));
  EXPECT_THAT(shown, ::testing::HasSubstr("+blue<U+001B>[2J\n"));
}

// Lines appear only for what exists. With no state file, draft or note there is just the count;
// each thing saved below then adds its own line.
TEST(ChangeStatus, SaysWhatIsThere) {
  ChangeArea area(false);
  EXPECT_EQ(out(Action{Action::Status{}}), "Changes: 0\n");

  test::SourceFixture fixture;
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "a\n"}});
  ASSERT_TRUE(ChangeTools::save(
      ChangeDraft{"c1234567", "Bigger fonts", std::nullopt, std::nullopt, Date(std::chrono::seconds(0)), std::nullopt}));
  ReadyCopy note;
  note.sentence = "Turn off: Blue tabs";
  note.builtAt = Date(std::chrono::seconds(0));
  ASSERT_TRUE(note.save(YourVesk::readyNote()));
  CopyState state;
  state.active = CopyState::Active::personal;
  state.trial = CopyState::Trial{"Round tabs", "c-round", std::nullopt, Date(std::chrono::seconds(0))};
  ASSERT_TRUE(state.save(YourVesk::stateFile()));
  EXPECT_EQ(out(Action{Action::Status{}}),
            "Being made: c1234567 “Bigger fonts”\n"
            "Ready to try: “Turn off: Blue tabs”. It's waiting for the person to press Try It.\n"
            "Running: their own copy\n"
            "Being tried: “Round tabs”\n"
            "Changes: 1\n");
}

// Four answers in order: no draft is an error, a draft without a script is a success that says
// what to write, and a script's exit status then decides between passed and failed.
TEST(ChangeCheck, NeedsADraftAndReportsTheScript) {
  ChangeArea area;
  EXPECT_EQ(err(Action{Action::Check{}}), "Nothing is being made. Start with vesk change start \"…\".");
  ASSERT_TRUE(ChangeTools::save(
      ChangeDraft{"c1234567", "Blue", std::nullopt, std::nullopt, Date(std::chrono::seconds(0)), std::nullopt}));
  EXPECT_EQ(out(Action{Action::Check{}}), "No check yet. Write checks/c1234567.sh. See CHANGING.md.\n");
  area.edit("checks/c1234567.sh", "exit 0\n");
  EXPECT_EQ(out(Action{Action::Check{}}), "Check passed.\n");
  area.edit("checks/c1234567.sh", "exit 1\n");
  EXPECT_EQ(err(Action{Action::Check{}}), "Check failed.");
}

TEST(ChangeBuild, ReportsTheTimeOrTheErrors) {
  ChangeArea area;
  const std::string built = out(Action{Action::Build{}});
  // "Built in " takes 9 characters and " s.\n" takes 4, so the first character after position 9
  // that isn't a digit must sit 4 from the end. For "Built in 5 s.\n", 14 characters long, that is
  // position 10.
  EXPECT_TRUE(built.starts_with("Built in ") && built.ends_with(" s.\n") &&
              built.find_first_not_of("0123456789", 9) == built.size() - 4)
      << built;
  area.edit("Sources/App/Tabs.swift", "#error(\"expected '}'\")\n");
  EXPECT_EQ(err(Action{Action::Build{}}), "The build failed:\nSources/App/Tabs.swift:1:5: error: expected '}'");
  // A folder without its .git counts as no source at all, even with the files still in it.
  fs::remove_all(YourVesk::source() / ".git");
  EXPECT_EQ(err(Action{Action::Build{}}), "There's no source yet. Start with vesk change start \"…\".");
}

// Both kinds of edit have to go, the one to a tracked file and the new untracked file, while the
// finished change below the draft keeps its commit.
TEST(ChangeDrop, GivesUpTheDraftAndItsEditsOnly) {
  ChangeArea area;
  EXPECT_EQ(out(Action{Action::Drop{}}), "Nothing is being made.\n");
  test::SourceFixture fixture;
  const std::string kept = fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "a\n"}});
  ASSERT_TRUE(ChangeTools::save(
      ChangeDraft{"c1234567", "Bigger fonts", std::nullopt, std::nullopt, Date(std::chrono::seconds(0)), std::nullopt}));
  area.edit("README.md", "edited\n");
  area.edit("new/file.txt", "new\n");
  EXPECT_EQ(out(Action{Action::Drop{}}), "Gave up “Bigger fonts”.\n");
  EXPECT_TRUE(area.repo().isClean());
  EXPECT_EQ(area.repo().head().value(), kept);
  EXPECT_FALSE(fs::exists(YourVesk::draftFile()));
}

// Starting over edits that no change holds would make them part of the new
// change: refused, naming the way on, and that way works.
TEST(ChangeStart, RefusesOverLooseEditsNamingTheWayOn) {
  ChangeArea area;
  area.edit("README.md", "mine\n");
  area.edit("Mine.txt", "mine too\n");
  const std::string refused = err(Action{Action::Start{"Blue tabs", std::nullopt}});
  EXPECT_EQ(refused, looseEdits());
  EXPECT_FALSE(fs::exists(YourVesk::draftFile()));

  // Cuts the command out of the message, from "git -C " up to the words after it, and runs it in a
  // shell as a person would who copied it. Rewording the refusal must leave both ends
  // recognisable.
  const std::size_t at = refused.find("git -C ");
  const std::string typed = refused.substr(at, refused.find(" puts them aside") - at);
  ASSERT_TRUE(Tool::run("/bin/bash", {"-c", typed}).ok());
  EXPECT_THAT(out(Action{Action::Start{"Blue tabs", std::nullopt}}), StartsWith("Making c"));
  // Git keeps the tracked edits in the stash commit itself and the untracked files in that
  // commit's third parent, hence the ^3 for Mine.txt.
  EXPECT_EQ(ChangeArea::git(area.repo(), {"show", "stash@{0}:README.md"}), "mine");
  EXPECT_EQ(ChangeArea::git(area.repo(), {"show", "stash@{0}^3:Mine.txt"}), "mine too");
}

// A source with no change of the person's, made from another archive than
// the plain app carries now, is brought to it by start and import alike:
// never made again, so a stash, kept work and a branch of theirs stay.
struct CommandCase {
  std::string name;
  Action action;
};

class ChangeOverAStaleSource : public ::testing::TestWithParam<CommandCase> {};

// Puts three things into the source that a newly made repository would lose, a stash, a kept ref
// and a branch, then runs the command and looks for each by its hash.
TEST_P(ChangeOverAStaleSource, KeepsEverythingElseInTheSource) {
  ChangeArea area;
  test::SourceFixture fixture;
  // The place inside the plain app's bundle where its source archive is looked for, worked out
  // from the path in the state file.
  const fs::path archive = fs::path(CopyState::load(YourVesk::stateFile())->plainPath.value()) / "Contents" /
                           "Resources" / YourVesk::sourceArchive;
  fs::create_directories(archive.parent_path());
  fs::copy_file(fixture.archive("newer", {{"Sources/App/New.swift", "struct New {}\n"}}), archive);
  area.edit("Mine.txt", "mine\n");
  ChangeArea::git(area.repo(), {"stash", "push", "-q", "--include-untracked"});
  const std::string stash = ChangeArea::git(area.repo(), {"rev-parse", "refs/stash"});
  // commit-tree makes a commit object without moving HEAD or any branch, so only the ref set next
  // holds on to it. The person's own branch is made the same way.
  const std::string kept =
      ChangeArea::git(area.repo(), {"commit-tree", "-p", "HEAD", "-m", "Kept by Vesk before a stop", "HEAD^{tree}"});
  ChangeArea::git(area.repo(), {"update-ref", "refs/vesk/kept/20240501T080000Z", kept});
  const std::string mine = ChangeArea::git(area.repo(), {"commit-tree", "-p", "HEAD", "-m", "Mine", "HEAD^{tree}"});
  ChangeArea::git(area.repo(), {"branch", "mine", mine});
  const std::string oldRelease = ChangeArea::git(area.repo(), {"rev-parse", "release"});

  (void)ChangeTools::perform(GetParam().action, {});
  EXPECT_EQ(ChangeArea::git(area.repo(), {"rev-parse", "refs/stash"}), stash);
  EXPECT_EQ(ChangeArea::git(area.repo(), {"rev-parse", "refs/vesk/kept/20240501T080000Z"}), kept);
  EXPECT_EQ(ChangeArea::git(area.repo(), {"rev-parse", "mine"}), mine);
  // On the plain app's source, the earlier one under it.
  EXPECT_EQ(ChangeArea::git(area.repo(), {"rev-parse", "release^"}), oldRelease);
  // The working files follow as well as the branch: the file that only the newer archive has is
  // there.
  EXPECT_TRUE(fs::exists(area.repo().folder() / "Sources/App/New.swift"));
}

// The import names a file that can't exist, as /dev/null is no folder, so it can't succeed. The
// source still has to be brought up to the plain app's, which is why the test ignores the
// command's result.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeOverAStaleSource,
    ::testing::Values(CommandCase{"Start", Action{Action::Start{"Bigger fonts", std::nullopt}}},
                      CommandCase{"Import", Action{Action::ImportShared{"/dev/null/none.veskchange"}}}),
    test::caseName<CommandCase>);

// Giving up a change discards only its own work, made on "personal": a
// source checked out elsewhere by hand holds someone else's, kept and named.
TEST(ChangeDrop, KeepsWhatIsntTheChangesOwn) {
  ChangeArea area;
  ASSERT_THAT(out(Action{Action::Start{"Bigger fonts", std::nullopt}}), StartsWith("Making c"));
  area.edit("Sources/App/Fonts.swift", "let size = 15\n");
  const std::string mine = ChangeArea::git(area.repo(), {"commit-tree", "-p", "HEAD", "-m", "Mine", "HEAD^{tree}"});
  // The new commit has the same tree as HEAD, so git carries the uncommitted Fonts.swift along.
  // The drop then finds the draft's edit on top of a commit the draft didn't make.
  ChangeArea::git(area.repo(), {"checkout", "-q", "--detach", mine});

  const std::string dropped = out(Action{Action::Drop{}});
  auto kept = KeptWork::all(area.repo());
  ASSERT_EQ(kept.size(), 1u) << dropped;
  EXPECT_THAT(dropped, ::testing::HasSubstr(KeptWork::sentence(area.repo(), kept.front())));
  EXPECT_THAT(dropped, ::testing::EndsWith("Gave up “Bigger fonts”.\n"));
  // The kept ref has to lead back to the person's commit, so that nothing made outside "personal"
  // becomes unreachable once HEAD returns there.
  EXPECT_EQ(ChangeArea::git(area.repo(), {"merge-base", "--is-ancestor", mine, kept.front()}), "");
  EXPECT_EQ(ChangeArea::git(area.repo(), {"symbolic-ref", "HEAD"}), "refs/heads/personal");
  EXPECT_TRUE(area.repo().isClean());
  EXPECT_FALSE(fs::exists(YourVesk::draftFile()));
}

// `ready` stopped after committing the change and before its copy was
// built: giving it up then says what became of the commit, and keeps it.
struct StoppedReadyCase {
  std::string name;
  bool reopened;  // the change being made reopened one that was on
};

class ChangeDropAfterAStoppedReady : public ::testing::TestWithParam<StoppedReadyCase> {};

// Brings ready to the point just after its commit and drops the draft from there. Both cases end
// with the branch at the earlier change, but differ in where the new commit is kept: under a kept
// ref when it replaced a change, or as a change that is off when it was new.
TEST_P(ChangeDropAfterAStoppedReady, SaysWhatBecameOfTheCommitAndKeepsIt) {
  ChangeArea area;
  test::SourceFixture fixture;
  const std::string blue = fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "a\n"}});
  if (GetParam().reopened) {
    ASSERT_THAT(out(Action{Action::Revise{std::nullopt}}), StartsWith("Reopened"));
  } else {
    ASSERT_THAT(out(Action{Action::Start{"Big fonts", std::nullopt}}), StartsWith("Making c"));
  }
  // Read now, since dropping removes the draft file and the id is needed afterwards to find the
  // change.
  const std::string id = ChangeTools::loadDraft().value().id;
  area.edit("b.txt", "b\n");
  // A type of its own, so that the expected throw can only be the one from the hook. Throwing at
  // the "change committed" point leaves ready with the commit made and no copy built.
  struct Stopped {};
  StopPoints::setHook([](std::string_view at) {
    if (at == "change committed") throw Stopped{};
  });
  EXPECT_THROW((void)ChangeTools::perform(Action{Action::Ready{}}, {}), Stopped);
  // The hook is shared by the whole program. Left in place, it would also throw in later commands
  // and tests that reach the same point.
  StopPoints::setHook({});
  // Differs from the earlier change's commit only if ready really got as far as committing.
  // Without this check, the rest could pass with nothing made.
  const std::string made = area.repo().head().value();
  ASSERT_NE(made, blue);

  const std::string dropped = out(Action{Action::Drop{}});
  EXPECT_FALSE(fs::exists(YourVesk::draftFile()));
  EXPECT_TRUE(area.repo().isClean());
  if (GetParam().reopened) {
    // The change as it was is back on, what was made kept and named.
    EXPECT_EQ(area.repo().head().value(), blue);
    auto kept = KeptWork::all(area.repo());
    ASSERT_EQ(kept.size(), 1u) << dropped;
    EXPECT_EQ(ChangeArea::git(area.repo(), {"rev-parse", kept.front()}), made);
    EXPECT_EQ(dropped, "Gave up “Blue tabs”. It had been made ready already; it's back as it was before, and what "
                       "was made is kept. " +
                           KeptWork::sentence(area.repo(), kept.front()) + "\n");
  } else {
    // Off, kept at its off ref, and the way back named.
    EXPECT_EQ(area.repo().head().value(), blue);
    auto change = area.repo().change(id);
    ASSERT_TRUE(change) << test::errorOf(change).description();
    EXPECT_FALSE(change->isOn);
    EXPECT_EQ(dropped, "Gave up “Big fonts”. It had been made ready already, so it's off now and kept: vesk change "
                       "on " + id + " puts it back.\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeDropAfterAStoppedReady,
                         ::testing::Values(StoppedReadyCase{"NewChange", false}, StoppedReadyCase{"ReopenedChange", true}),
                         test::caseName<StoppedReadyCase>);

// Gives each test a fresh area, and a second fixture for committing changes into that area's
// repository.
class ChangeRevise : public ::testing::Test {
 protected:
  ChangeArea area;
  test::SourceFixture fixture;
};

// Reopening replaces a commit, which only works at the tip: an older change has others built on
// it. Loose edits are refused too, as they would end up in the reopened change.
TEST_F(ChangeRevise, ReopensTheNewestChangeToReplaceItsCommit) {
  EXPECT_EQ(err(Action{Action::Revise{std::nullopt}}), "There's no change to reopen.");
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "a\n"}});
  const std::string newest = fixture.commitChange(area.repo(), "Big fonts", "c-big", {{"b.txt", "b\n"}}, "fonts");
  EXPECT_EQ(err(Action{Action::Revise{"c-blue"}}),
            "Only the newest change can be reopened. Make this a new change on top of it.");
  area.edit("README.md", "loose\n");
  EXPECT_EQ(err(Action{Action::Revise{std::nullopt}}), looseEdits());
  ChangeArea::git(area.repo(), {"checkout", "-q", "README.md"});

  EXPECT_EQ(out(Action{Action::Revise{std::nullopt}}, {"item-4", false}),
            "Reopened “Big fonts”. Edit, then vesk change build, check and ready.\n");
  auto draft = ChangeTools::loadDraft().value();
  EXPECT_EQ(draft.id, "c-big");
  EXPECT_EQ(draft.surface, "fonts");
  EXPECT_EQ(draft.item, "item-4");
  // The hash marks which commit ready is to replace. The surface comes from the commit, while the
  // item comes from the context of this call.
  EXPECT_EQ(draft.replacing, newest);
  EXPECT_EQ(err(Action{Action::Revise{std::nullopt}}), "Another change is being made. Finish it first.");
}

// An off change has no commit on the branch to replace, so its diff is laid into the working files
// as plain edits and the draft's `replacing` stays empty.
TEST_F(ChangeRevise, AnOffChangeComesBackAsEditsOrNotAtAll) {
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"Sources/App/App.swift", "blue\n"}});
  ASSERT_TRUE(area.repo().turnOff(area.repo().change("c-blue").value()));
  // Without an id only changes that are on are considered, so an off change has to be named.
  EXPECT_EQ(err(Action{Action::Revise{std::nullopt}}), "There's no change to reopen.");  // every change is off

  EXPECT_EQ(out(Action{Action::Revise{"c-blue"}}),
            "Reopened “Blue tabs”. Edit, then vesk change build, check and ready.\n");
  EXPECT_EQ(test::readFile(YourVesk::source() / "Sources/App/App.swift"), "blue\n");
  EXPECT_EQ(ChangeTools::loadDraft().value().replacing, std::nullopt);
  EXPECT_EQ(area.repo().changes().value().size(), 1u);  // nothing committed yet

  // Dropped, then the release moves under it so that it no longer fits.
  ASSERT_EQ(out(Action{Action::Drop{}}), "Gave up “Blue tabs”.\n");
  // Rewrites the very line the off change would edit, so its diff can't be applied any more.
  fixture.commitChange(area.repo(), "Red tabs", "c-red", {{"Sources/App/App.swift", "red\n"}});
  EXPECT_EQ(err(Action{Action::Revise{"c-blue"}}), "That change no longer fits. Make it again as a new change.");
  // The failed try must leave neither half-applied edits nor a draft, or the next command would be
  // refused because of them.
  EXPECT_TRUE(area.repo().isClean());
  EXPECT_EQ(ChangeTools::loadDraft(), std::nullopt);
}

TEST_F(ChangeRevise, AChangeFromAnotherReleaseIsRedoneAndReadiedAsNew) {
  // Someone's change to the tab colour, shared, then gone from here...
  const std::string theirs =
      fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"Sources/App/App.swift", "var tabColor = \"blue\"\n"}});
  const fs::path file = area.dir() / "blue.veskchange";
  ASSERT_TRUE(SharedChange::exportChange(area.repo().change("c-blue").value(), area.repo(), file));
  // Takes the change off this branch again, so that the import below meets a source without it.
  ChangeArea::git(area.repo(), {"reset", "-q", "--hard", "release"});
  // ...while the release here changed the same line.
  fixture.commitMessage(area.repo(), "Vesk 1.5.0", {{"Sources/App/App.swift", "var tabColor = \"green\"\n"}});
  // Moves the "release" branch onto the commit just made, which makes that commit part of the
  // release and not an edit on top of it.
  ChangeArea::git(area.repo(), {"branch", "-f", "release", "personal"});

  EXPECT_THAT(out(Action{Action::ImportShared{file.string()}}),
              ::testing::EndsWith("It was made on Vesk 1.4.0 and doesn't go on this one, so it has to be redone: vesk "
                                  "change revise c-blue puts what fits into the source and shows their diff.\n"));
  const std::string reopened = out(Action{Action::Revise{"c-blue"}});
  EXPECT_THAT(reopened, StartsWith("Reopened “Blue tabs”. Edit, then vesk change build, check and ready.\n\n"));
  EXPECT_THAT(reopened, ::testing::HasSubstr("Their diff is "));
  EXPECT_EQ(ChangeTools::loadDraft().value().replacing, std::nullopt);

  // Settles the clash by hand: the release's "green" becomes "blue" again, as the shared change
  // wanted.
  area.edit("Sources/App/App.swift", "var tabColor = \"blue\"\n");
  ASSERT_EQ(out(Action{Action::Ready{}}).substr(0, 6), "Ready.");
  // Once redone, the change lives on the branch alone. A leftover shared or off ref would stand
  // for a second copy of the same id.
  EXPECT_EQ(ChangeArea::git(area.repo(), {"for-each-ref", "refs/vesk/shared/", "refs/vesk/off/"}), "");
  auto redone = area.repo().change("c-blue").value();
  EXPECT_TRUE(redone.isOn);
  EXPECT_FALSE(redone.needsRedo);
  // The redone change keeps its id but gets a new commit, as it now sits on the newer release.
  EXPECT_NE(redone.commit, theirs);
  EXPECT_TRUE(area.repo().isClean());
}

// The change fits here, so nothing but the missing approval can stand in the way. A refused revise
// has to leave no draft and no edits.
TEST_F(ChangeRevise, AChangeFromSomeoneElseIsReopenedOnlyOnceThePersonApprovedIt) {
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"Sources/App/App.swift", "blue\n"}});
  const fs::path file = area.dir() / "blue.veskchange";
  ASSERT_TRUE(SharedChange::exportChange(area.repo().change("c-blue").value(), area.repo(), file));
  ChangeArea::git(area.repo(), {"reset", "-q", "--hard", "release"});
  ASSERT_THAT(out(Action{Action::ImportShared{file.string()}}), StartsWith("Added"));
  auto arrived = area.repo().change("c-blue").value();
  ASSERT_FALSE(arrived.isOn);

  // Reopening and readying it would turn it on behind the person's back.
  EXPECT_EQ(err(Action{Action::Revise{"c-blue"}}),
            "“Blue tabs” came from someone else, so only the person can turn it on, in Vesk, after reading what it "
            "does.");
  EXPECT_EQ(ChangeTools::loadDraft(), std::nullopt);
  EXPECT_TRUE(area.repo().isClean());

  // Approving does not turn the change on; it only lifts the refusal, and the same command then
  // goes through.
  ASSERT_TRUE(ArrivedChanges::approve(area.repo(), arrived));
  EXPECT_EQ(out(Action{Action::Revise{"c-blue"}}),
            "Reopened “Blue tabs”. Edit, then vesk change build, check and ready.\n");
}

class ChangeToggle : public ::testing::Test {
 protected:
  ChangeArea area;
  test::SourceFixture fixture;
  // Lists every ref with the object it points to, so comparing two of these texts shows a ref that
  // was moved, added or lost.
  std::string refs() { return ChangeArea::git(area.repo(), {"for-each-ref", "--format=%(refname) %(objectname)"}); }
};

// The flag on Off says whether a copy is built afterwards. Without it there is neither a build nor
// a note. On has no such flag and builds a copy, whose note names what was done.
TEST_F(ChangeToggle, OffWithoutABuildOnlyTurnsItOff) {
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "a\n"}});
  EXPECT_EQ(out(Action{Action::Off{"c-blue", false}}), "Turned off.\n");
  EXPECT_FALSE(area.repo().change("c-blue").value().isOn);
  EXPECT_TRUE(area.log("builds.log").empty());
  EXPECT_FALSE(fs::exists(YourVesk::readyNote()));

  EXPECT_EQ(out(Action{Action::On{"c-blue"}}, {"item-5", false}), "Ready to try.\n");
  EXPECT_TRUE(area.repo().change("c-blue").value().isOn);
  EXPECT_EQ(ReadyCopy::load(YourVesk::readyNote()).value().sentence, "Turn on: Blue tabs");
}

// Turning a change off or on moves the branch before the copy is built, so a failed build has to
// undo that. Equal hashes, not just equal files, are required, because drafts and refs name
// commits by hash.
TEST_F(ChangeToggle, AFailedBuildPutsTheBranchAndTheRefsBackExactly) {
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "a\n"}});
  fixture.commitChange(area.repo(), "Big fonts", "c-big", {{"b.txt", "b\n"}});
  fixture.commitChange(area.repo(), "Round tabs", "c-round", {{"c.txt", "c\n"}});
  ASSERT_TRUE(area.repo().turnOff(area.repo().change("c-round").value()));
  // At this point c-blue and c-big are on and c-round is off. Taking c-blue out means making
  // c-big's commit again on a different parent, so the old tip must be put back and not rebuilt.
  const std::string tip = area.repo().head().value();
  const std::string before = refs();
  area.failing("copy-build-fails");

  // Off a change in the middle: back in its place, with the same commit.
  EXPECT_THAT(err(Action{Action::Off{"c-blue", true}}), StartsWith("The build failed:\n"));
  EXPECT_EQ(area.repo().head().value(), tip);
  EXPECT_EQ(refs(), before);
  // On: the off ref keeps the very commit it had.
  EXPECT_THAT(err(Action{Action::On{"c-round"}}), StartsWith("The build failed:\n"));
  EXPECT_EQ(area.repo().head().value(), tip);
  EXPECT_EQ(refs(), before);
  EXPECT_TRUE(area.repo().isClean());

  area.failing("copy-build-fails", false);
  EXPECT_EQ(out(Action{Action::Off{"c-blue", true}}), "Ready to try.\n");
  // Of the two changes that were on, only c-big is left; c-round was off already and isn't
  // counted.
  EXPECT_EQ(ReadyCopy::load(YourVesk::readyNote()).value().size, "1 change on");
}

// "personal" checked out in a second worktree too: moving it there would
// leave that worktree's files behind, as edits its next commit takes in. The
// move is refused, naming the worktree and the way on, and that way works.
struct WorktreeCase {
  std::string name;
  Action action;
  std::string done;
};

class ChangeInASecondWorktree : public ::testing::TestWithParam<WorktreeCase> {};

// Checks three things in order: the refusal moves nothing, the command it names works when run as
// typed, and the same action then succeeds with the second worktree still free of edits.
TEST_P(ChangeInASecondWorktree, IsRefusedUntilThatWorktreeLeavesTheBranch) {
  ChangeArea area;
  test::SourceFixture fixture;
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "a\n"}});
  fixture.commitChange(area.repo(), "Round tabs", "c-round", {{"c.txt", "c\n"}});
  ASSERT_TRUE(area.repo().turnOff(area.repo().change("c-round").value()));
  // The space in the path means the command in the message only works if the path is quoted.
  const fs::path second = area.dir() / "my tree";
  // Git refuses to check out a branch that another worktree already has, so -f is needed to bring
  // this state about.
  ChangeArea::git(area.repo(), {"worktree", "add", "-q", "-f", second.string(), "personal"});
  const std::string tip = area.repo().head().value();

  const std::string refused = err(GetParam().action);
  EXPECT_EQ(refused, "The branch personal is also checked out in " + ShellQuote::quote(second.string()) +
                         ", where its files wouldn't follow it. Check out something else there (git -C " +
                         ShellQuote::quote(second.string()) + " switch -q --detach), then try again.");
  EXPECT_EQ(area.repo().head().value(), tip);
  EXPECT_EQ(test::SourceFixture::git(SourceRepo(second), {"status", "--porcelain"}), "");

  // The command stands in brackets in the message, so it is cut from "git -C " up to the closing
  // bracket before ", then".
  const std::size_t at = refused.find("git -C ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_TRUE(Tool::run("/bin/bash", {"-c", refused.substr(at, refused.find("), then") - at)}).ok());
  EXPECT_EQ(out(GetParam().action), GetParam().done);
  EXPECT_EQ(test::SourceFixture::git(SourceRepo(second), {"status", "--porcelain"}), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeInASecondWorktree,
                         ::testing::Values(WorktreeCase{"Off", Action{Action::Off{"c-blue", false}}, "Turned off.\n"},
                                           WorktreeCase{"On", Action{Action::On{"c-round"}}, "Ready to try.\n"}),
                         test::caseName<WorktreeCase>);

// Two separate reasons to refuse: edits that belong to no change, and a draft in progress. The
// edit is undone before the draft is saved, so each refusal has one cause.
TEST_F(ChangeToggle, NeedsAQuietSource) {
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "a\n"}});
  area.edit("a.txt", "loose\n");
  EXPECT_EQ(err(Action{Action::Off{"c-blue", false}}), looseEdits());
  ChangeArea::git(area.repo(), {"checkout", "-q", "a.txt"});
  ASSERT_TRUE(ChangeTools::save(
      ChangeDraft{"c1234567", "Bigger fonts", std::nullopt, std::nullopt, Date(std::chrono::seconds(0)), std::nullopt}));
  EXPECT_EQ(err(Action{Action::On{"c-blue"}}), "“Bigger fonts” is being made. Finish it first.");
}

// While an update is being prepared on its branch, what may and may not run.
struct UpdateCase {
  std::string name;
  Action action;
  bool refused;
};

class ChangeDuringUpdate : public ::testing::TestWithParam<UpdateCase> {};

// The source is made to look like an update at work: a next-release ref, HEAD on "update", a draft
// and a loose edit. Commands that only read, or that build from the files as they are, must still
// succeed there.
TEST_P(ChangeDuringUpdate, OnlyTheCommandsThatLeaveTheSourceAloneRun) {
  ChangeArea area;
  test::SourceFixture fixture;
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "a\n"}});
  ASSERT_TRUE(ChangeTools::save(
      ChangeDraft{"c1234567", "Bigger fonts", std::nullopt, std::nullopt, Date(std::chrono::seconds(0)), std::nullopt}));
  // An update's branch, grown from the release it committed.
  ChangeArea::git(area.repo(), {"update-ref", "refs/vesk/next-release", "HEAD"});
  ChangeArea::git(area.repo(), {"checkout", "-q", "-b", "update"});
  // With this edit, a command could also complain of loose edits. Expecting the update's refusal
  // settles which of the two is given.
  area.edit("a.txt", "edited\n");
  auto ran = ChangeTools::perform(GetParam().action, {});
  if (GetParam().refused) {
    ASSERT_FALSE(ran);
    EXPECT_EQ(test::errorOf(ran).description(), kUpdating);
  } else {
    EXPECT_TRUE(ran || test::errorOf(ran).description() != kUpdating);
    EXPECT_TRUE(ran) << test::errorOf(ran).description();
  }
}

// Start uses the draft's own sentence, which would otherwise just resume it, so its refusal can
// come only from the update. Check succeeds because a draft without a script is answered with
// advice, not an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeDuringUpdate,
    ::testing::Values(UpdateCase{"Start", Action{Action::Start{"Bigger fonts", std::nullopt}}, true},
                      UpdateCase{"Revise", Action{Action::Revise{std::nullopt}}, true},
                      UpdateCase{"Ready", Action{Action::Ready{}}, true},
                      UpdateCase{"Drop", Action{Action::Drop{}}, true},
                      UpdateCase{"List", Action{Action::List{false}}, false},
                      UpdateCase{"Show", Action{Action::Show{"c-blue"}}, false},
                      UpdateCase{"Status", Action{Action::Status{}}, false},
                      UpdateCase{"Look", Action{Action::Look{std::nullopt}}, false},
                      UpdateCase{"Build", Action{Action::Build{}}, false},
                      UpdateCase{"Check", Action{Action::Check{}}, false}),
    test::caseName<UpdateCase>);

// With no draft and no loose edits, the update is the only thing that can make these two refuse.
TEST(ChangeDuringUpdate, OffAndOnRefuseOnAQuietSource) {
  ChangeArea area;
  test::SourceFixture fixture;
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "a\n"}});
  ChangeArea::git(area.repo(), {"update-ref", "refs/vesk/next-release", "HEAD"});
  ChangeArea::git(area.repo(), {"checkout", "-q", "-b", "update"});
  EXPECT_EQ(err(Action{Action::Off{"c-blue", false}}), kUpdating);
  EXPECT_EQ(err(Action{Action::On{"c-blue"}}), kUpdating);
  ChangeArea::git(area.repo(), {"checkout", "-q", "--detach"});  // git can't tell the branch: nothing refused
  EXPECT_EQ(out(Action{Action::Status{}}), "Running: Plain Vesk\nChanges: 1\n");
}

// An update stopped while it was being got ready (its command gone, the
// lock free) is no update at work: a change command puts it right first, as
// the update commands and the app's start do, and goes on.
TEST(ChangeDuringUpdate, AStoppedUpdateIsPutRightFirst) {
  ChangeArea area;
  test::SourceFixture fixture;
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "a\n"}});
  // What a stopped command leaves behind: a saved status still in the building phase and HEAD on
  // the "update" branch, with nothing running that would finish it.
  UpdateStatus stopped{.version = "1.5.0", .newRelease = "abc", .phase = UpdateStatus::Phase::building,
                       .app = (YourVesk::updates() / "waiting/Vesk.app").string()};
  ASSERT_TRUE(stopped.save(UpdateStatus::file()));
  ChangeArea::git(area.repo(), {"checkout", "-q", "-b", "update"});

  // The command gives its ordinary answer. The recovery shows only in the saved status, now failed
  // with a message on how to begin again, and in HEAD being back on "personal".
  EXPECT_EQ(out(Action{Action::Off{"c-blue", false}}), "Turned off.\n");
  auto status = UpdateStatus::load(UpdateStatus::file());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, UpdateStatus::Phase::failed);
  EXPECT_EQ(status->message,
            "Getting Vesk 1.5.0 ready was stopped part-way. It starts again with vesk update prepare.");
  EXPECT_EQ(ChangeArea::git(area.repo(), {"symbolic-ref", "HEAD"}), "refs/heads/personal");
}

// A success becomes standard output with code 0. An error becomes standard error with code 1, and
// gets the closing newline that error texts don't carry themselves.
TEST(ChangeRun, TextsBecomeTheOutcome) {
  ChangeArea area;
  EXPECT_EQ(ChangeTools::run(Action{Action::Drop{}}, {}), (PluginTools::Outcome{"Nothing is being made.\n", "", 0}));
  EXPECT_EQ(ChangeTools::run(Action{Action::Check{}}, {}),
            (PluginTools::Outcome{"", "Nothing is being made. Start with vesk change start \"…\".\n", 1}));
}

}  // namespace
}  // namespace change_commands_test
}  // namespace vesk
