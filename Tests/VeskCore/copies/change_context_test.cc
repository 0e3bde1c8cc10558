#include "VeskCore/copies/change_context.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "VeskCore/copies/update_current.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_status.h"
#include "VeskCore/copies/your_vesk.h"
#include "case_name.h"
#include "support/forked.h"
#include "source_fixture.h"
#include "support/stand_in_app.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace change_context_test {
namespace {

namespace fs = std::filesystem;
using test::SourceFixture;

// Ends in a space because the status's own sentence is appended to it, as kGettingReady does
// below.
constexpr const char* kUpdating = "An update is being got ready. Change this after it's been applied: ";
// The same with no status to name the update by: the sentence ends there.
constexpr const char* kUpdatingUnnamed = "An update is being got ready. Change this after it's been applied.";

// A private support folder and app socket for one test.
struct Area {
  // Has to stay the first member: members are initialized in declaration order and the two
  // settings below take their paths from it. Destruction runs in reverse, so the folder outlives
  // both of them.
  test::TempDir dir;
  test::ScopedEnv home{"VESK_HOME", (dir / "support").c_str()};
  test::ScopedEnv socket{"VESK_SOCKET", (dir / "app.sock").c_str()};
  std::string socketPath() const { return (dir / "app.sock").string(); }
};

// Turns success into a fixed text so that either outcome can be compared with EXPECT_EQ. The error
// is read only when there is one.
std::string failure(const tl::expected<void, ChangeFailure>& result) {
  return result ? std::string("(no failure)") : test::errorOf(result).description();
}

// Builds a fresh value on each call, so a test may alter its copy while recordingApp still saves
// the plain one.
CopyState plainFacts() {
  CopyState state;
  state.plainPath = "/Applications/Vesk.app";
  state.plainBundleID = "com.example.vesk";
  state.plainVersion = "1.5";
  return state;
}

// The app as the facts need it: it records the plain app in state.json, then answers.
std::optional<std::string> recordingApp(const std::string& line) {
  // The facts go to the state file and not into the reply, so the save must come before the ok
  // line: the asker looks in the file once it has the answer. Other commands get ok with nothing
  // written.
  auto request = ControlCoding::decodeRequest(line);
  if (request && request->cmd == "change.facts" && !plainFacts().save(YourVesk::stateFile())) {
    return test::StandInApp::errorLine(line, "can't write");
  }
  return test::StandInApp::okLine(line);
}

TEST(ChangeFacts, TheStateFileAnswersWithoutAskingTheApp) {
  Area area;
  CopyState known = plainFacts();
  // Set beside the plain app's fields so that the comparison below covers more than those.
  known.active = CopyState::Active::personal;
  ASSERT_TRUE(known.save(YourVesk::stateFile()));
  test::StandInApp app(area.socketPath());
  EXPECT_EQ(ChangeTools::facts().value(), known);
  // The app was listening on the socket, so a request would have been recorded here.
  EXPECT_TRUE(app.lines().empty());
}

TEST(ChangeFacts, TheAppIsAskedToRecordThemWhenTheStateLacksThePlainApp) {
  Area area;
  CopyState partial;
  partial.attempts = 1;  // a state without the plain app's path
  // The state file exists but has no plainPath. Having a file is therefore not enough to skip
  // asking the app.
  ASSERT_TRUE(partial.save(YourVesk::stateFile()));
  test::StandInApp app(area.socketPath(), recordingApp);
  auto facts = ChangeTools::facts();
  ASSERT_TRUE(facts) << test::errorOf(facts).description();
  EXPECT_EQ(facts->plainPath, "/Applications/Vesk.app");
  auto requests = app.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].cmd, "change.facts");
  EXPECT_EQ(requests[0].args, JSONValue::Object{});
}

TEST(ChangeFacts, EveryWayOfNotGettingThemSaysTheAppMustBeOpen) {
  Area area;
  EXPECT_EQ(test::errorOf(ChangeTools::facts()).description(), "Vesk has to be open for this.");  // no app at all
  // Three ways an app can be there and still not help: it answers with an error, it answers ok but
  // leaves no state file, or it gives no answer. They end in the same message as having no app.
  for (const test::StandInApp::Script& script : std::vector<test::StandInApp::Script>{
           [](const std::string& line) { return std::optional(test::StandInApp::errorLine(line, "busy")); },
           // ok, but nothing recorded
           [](const std::string& line) { return std::optional(test::StandInApp::okLine(line)); },
           [](const std::string&) { return std::optional<std::string>(); }}) {
    // Lives for one round only, which frees the socket path for the next script's app.
    test::StandInApp app(area.socketPath(), script);
    auto facts = ChangeTools::facts();
    ASSERT_FALSE(facts);
    EXPECT_EQ(test::errorOf(facts).description(), "Vesk has to be open for this.");
    // One request for each call: a failed answer is not followed by another try.
    EXPECT_EQ(app.lines().size(), 1u);
  }
  // Failed attempts must not leave a state file behind, since a later call could take it for an
  // answer.
  EXPECT_FALSE(fs::exists(YourVesk::stateFile()));
}

TEST(ChangeFacts, TheRefreshIsSentAndAMissingAppIsNoError) {
  Area area;
  ChangeTools::tellTheApp();  // nobody listens: nothing happens
  test::StandInApp app(area.socketPath());
  ChangeTools::tellTheApp();
  auto requests = app.requests();
  // Exactly one, from the second call. The call made while nobody listened was dropped, not kept
  // for later.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].cmd, "change.refresh");
  EXPECT_EQ(requests[0].args, JSONValue::Object{});
}

TEST(ChangeDraftFile, SavedDraftsReadBackAndAnythingElseIsNoDraft) {
  Area area;
  EXPECT_EQ(ChangeTools::loadDraft(), std::nullopt);
  ChangeDraft draft{"c1234567", "Make the tabs blue", "tabs", "item-1", Date(std::chrono::seconds(1714550400)),
                    std::nullopt};
  ASSERT_TRUE(ChangeTools::save(draft));  // the your-vesk folder did not exist yet
  EXPECT_EQ(ChangeTools::loadDraft(), draft);

  // In order: an empty file, an object without the fields, an array where an object belongs, a
  // sentence of the wrong type, and text that isn't JSON. Each is written over the last with "wb",
  // which truncates, so no earlier draft shows through. The result is the same nullopt as for no
  // file, not an error.
  for (const char* text : {"", "{}", "[1]", "{\"id\":\"c1\",\"sentence\":3}", "not json"}) {
    std::FILE* out = std::fopen(YourVesk::draftFile().c_str(), "wb");
    std::fputs(text, out);
    std::fclose(out);
    EXPECT_EQ(ChangeTools::loadDraft(), std::nullopt) << text;
  }
  ChangeTools::removeDraft();
  EXPECT_FALSE(fs::exists(YourVesk::draftFile()));
  ChangeTools::removeDraft();  // already gone: no error
}

// The repository and the update area as a guard sees them.
struct GuardCase {
  std::string name;
  // Runs after the repository is prepared and before the guard is asked, so it can change both the
  // repository and the files in the support folder.
  std::function<void(const SourceRepo&, SourceFixture&)> arrange;
  std::string expected;  // empty: the guard passes
};

void writeStatus(UpdateStatus::Phase phase) {
  UpdateStatus status{.version = "1.5.0", .newRelease = "abc", .phase = phase, .app = "/tmp/Vesk.app"};
  // ASSERT_TRUE leaves only this helper. A failed save marks the test as failed, but the caller
  // goes on to its next step.
  ASSERT_TRUE(status.save(UpdateStatus::file()));
}

class UpdateGuard : public ::testing::TestWithParam<GuardCase> {};

// Nobody holds the update lock in these cases, so the outcome rests on the branch, the refs, the
// status file and the making-current record alone.
TEST_P(UpdateGuard, RefusesOnlyWhileAnUpdateWorks) {
  Area area;
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  GetParam().arrange(repo, fixture);
  auto result = ChangeTools::requireNoUpdateUnderway(repo);
  std::string expected = GetParam().expected;
  // The record's path lies in this test's temporary folder and can't be written in the table, so
  // cases put {record} in its place. The 8 is the length of that marker, braces included.
  if (auto at = expected.find("{record}"); at != std::string::npos) {
    expected.replace(at, 8, UpdateTools::makingCurrentFile().string());
  }
  // A pass becomes the empty string here, not "(no failure)", to match the table's empty
  // expectation.
  EXPECT_EQ(result ? std::string() : test::errorOf(result).description(), expected);
}

// Expected for the building phase while another process holds the update lock. The same status
// with the lock free gives kStopped.
const std::string kGettingReady = std::string(kUpdating) + "Getting Vesk 1.5.0 ready, with your changes.";
// With no update command at work, one in these phases was stopped, and says so.
const std::string kStopped =
    "Getting Vesk 1.5.0 ready was stopped part-way. It starts again with vesk update prepare.";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateGuard,
    ::testing::Values(
        GuardCase{"NothingUnderway", [](const SourceRepo&, SourceFixture&) {}, ""},
        GuardCase{"NoRepository",
                  [](const SourceRepo& repo, SourceFixture&) { fs::remove_all(repo.folder() / ".git"); }, ""},
        GuardCase{"DetachedHead",
                  [](const SourceRepo& repo, SourceFixture&) {
                    // HEAD now names a commit and no branch, so there is no branch name to take
                    // for the update's.
                    SourceFixture::git(repo, {"checkout", "-q", "--detach"});
                  },
                  ""},
        GuardCase{"OnTheUpdateBranchWithItsStatus",
                  [](const SourceRepo& repo, SourceFixture&) {
                    SourceFixture::git(repo, {"checkout", "-q", "-b", "update"});
                    // The replaying phase alone would mean work in progress. With the lock free it
                    // means that the work was broken off, hence kStopped.
                    writeStatus(UpdateStatus::Phase::replaying);
                  },
                  kStopped},
        // Its status lost: the branch still grows from the release the update committed.
        GuardCase{"OnTheUpdateBranchWithoutAStatus",
                  [](const SourceRepo& repo, SourceFixture&) {
                    // The ref and the new branch both point at HEAD. A commit counts as part of
                    // its own history, so the branch grows from the release, and that is enough to
                    // refuse without a status.
                    SourceFixture::git(repo, {"update-ref", "refs/vesk/next-release", "HEAD"});
                    SourceFixture::git(repo, {"checkout", "-q", "-b", "update"});
                  },
                  kUpdatingUnnamed},
        // The person's own branch of that name, with nothing of an update's beside it.
        GuardCase{"APersonsBranchNamedUpdate",
                  [](const SourceRepo& repo, SourceFixture&) {
                    SourceFixture::git(repo, {"checkout", "-q", "-b", "update"});
                  },
                  ""},
        // A release an earlier update committed stays behind: their branch doesn't grow from it.
        GuardCase{"APersonsBranchNamedUpdateBesideAnEarlierRelease",
                  [](const SourceRepo& repo, SourceFixture&) {
                    // commit-tree makes a commit without moving a branch. If HEAD is A, the new
                    // commit B has A as its parent and the same files. The branch update is then
                    // put at A, whose history doesn't contain B, so the ref says nothing about
                    // that branch.
                    const std::string next =
                        SourceFixture::git(repo, {"commit-tree", "-p", "HEAD", "-m", "Vesk 1.5.0", "HEAD^{tree}"});
                    SourceFixture::git(repo, {"update-ref", "refs/vesk/next-release", next});
                    SourceFixture::git(repo, {"branch", "update", "HEAD"});
                  },
                  ""},
        GuardCase{"ABranchNamedAlike",
                  [](const SourceRepo& repo, SourceFixture&) {
                    // The name only begins with "update": the guard must compare the whole name.
                    SourceFixture::git(repo, {"checkout", "-q", "-b", "updates"});
                  },
                  ""},
        GuardCase{"StatusBuilding", [](const SourceRepo&, SourceFixture&) { writeStatus(UpdateStatus::Phase::building); },
                  kStopped},
        GuardCase{"StatusChecking", [](const SourceRepo&, SourceFixture&) { writeStatus(UpdateStatus::Phase::checking); },
                  kStopped},
        GuardCase{"StatusWaitingForRepair",
                  [](const SourceRepo&, SourceFixture&) {
                    // Built by hand because the message quotes the title of the change to redo,
                    // which writeStatus doesn't set. This phase is refused even with the lock
                    // free, unlike waiting, ready and failed.
                    UpdateStatus status{.version = "1.5.0", .newRelease = "abc",
                                        .phase = UpdateStatus::Phase::needsRepair, .app = "/tmp/Vesk.app"};
                    status.needsRepair = {{"c1", "Blue tabs"}};
                    ASSERT_TRUE(status.save(UpdateStatus::file()));
                  },
                  std::string(kUpdating) + "Vesk 1.5.0 is almost ready. “Blue tabs” has to be redone to fit it."},
        // Waiting for the change being made, ready or failed: nothing works on the source.
        GuardCase{"StatusWaiting", [](const SourceRepo&, SourceFixture&) { writeStatus(UpdateStatus::Phase::waiting); },
                  ""},
        GuardCase{"StatusReady", [](const SourceRepo&, SourceFixture&) { writeStatus(UpdateStatus::Phase::ready); }, ""},
        // Ready, and being made current when the app stopped: the source is between the two.
        GuardCase{"MadeCurrentPartWay",
                  [](const SourceRepo&, SourceFixture&) {
                    writeStatus(UpdateStatus::Phase::ready);
                    // A ready status passes by itself, as StatusReady shows, so the refusal comes
                    // from this record. "{}" is valid JSON without the record's fields, which the
                    // message calls not a whole record.
                    std::FILE* out = std::fopen(UpdateTools::makingCurrentFile().c_str(), "wb");
                    std::fputs("{}", out);
                    std::fclose(out);
                  },
                  "An update was part-way through being installed, and its record can't be read: {record}: it isn't "
                  "a whole record. Open Vesk to finish installing it, then try again."},
        GuardCase{"MadeCurrentPartWayRecordAFolder",
                  [](const SourceRepo&, SourceFixture&) {
                    writeStatus(UpdateStatus::Phase::ready);
                    // A folder at the record's path can't be read as a file. It must still count
                    // as an unfinished install, with its own wording, and not as no record.
                    fs::create_directories(UpdateTools::makingCurrentFile());
                  },
                  "An update was part-way through being installed, and its record can't be read: {record} is a "
                  "folder. Open Vesk to finish installing it, then try again."},
        GuardCase{"StatusFailed", [](const SourceRepo&, SourceFixture&) { writeStatus(UpdateStatus::Phase::failed); },
                  ""},
        GuardCase{"DamagedStatus",
                  [](const SourceRepo&, SourceFixture&) {
                    // fopen makes no folders and no status was saved before it, so the folder is
                    // made first.
                    fs::create_directories(YourVesk::updates());
                    std::FILE* out = std::fopen(UpdateStatus::file().c_str(), "wb");
                    // Cut off before the closing brace. Though the text names the building phase,
                    // a status that can't be parsed counts as none, and with the lock free the
                    // guard passes.
                    std::fputs("{\"phase\":\"building\"", out);
                    std::fclose(out);
                  },
                  ""}),
    test::caseName<GuardCase>);

// A plain TEST may share the name UpdateGuard with the table above, because the parameterized
// cases are registered as Cases/UpdateGuard.
TEST(UpdateGuard, RefusesWhileAnotherProcessHoldsTheUpdateLock) {
  Area area;
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  EXPECT_FALSE(ChangeTools::updateLockHeldElsewhere());  // no lock file
  EXPECT_FALSE(fs::exists(YourVesk::updates()));         // and the probe made none

  fs::create_directories(YourVesk::updates());
  // This pipe carries the child's word that it holds the lock. The second one carries the test's
  // word to let go.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  int releaseFds[2];
  ASSERT_EQ(::pipe(releaseFds), 0);
  pid_t holder = test::forked([&] {
    int fd = ::open((YourVesk::updates() / "lock").c_str(), O_RDWR | O_CREAT, 0600);
    // LOCK_NB makes a lock that is already taken fail at once. The returned number becomes the
    // child's exit status, which joined reports below.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
    char byte = 'x';
    (void)!::write(pipeFds[1], &byte, 1);
    (void)!::read(releaseFds[0], &byte, 1);  // until the test lets go
    return 0;
  });
  char byte = 0;
  // Blocks until the child has written its byte, which it does only after taking the lock. The
  // checks below need no sleep.
  ASSERT_EQ(::read(pipeFds[0], &byte, 1), 1);
  EXPECT_TRUE(ChangeTools::updateLockHeldElsewhere());
  // No status has been saved yet, so there is no version to name.
  EXPECT_EQ(failure(ChangeTools::requireNoUpdateUnderway(repo)), kUpdatingUnnamed);
  // With the lock free this phase passes the guard, as the table shows. The held lock alone turns
  // it into a refusal, and the status only supplies the wording.
  writeStatus(UpdateStatus::Phase::waiting);
  EXPECT_EQ(failure(ChangeTools::requireNoUpdateUnderway(repo)),
            std::string(kUpdating) + "Vesk 1.5.0 will start when the change being made is finished.");
  // Building while a command holds the lock: it is at work, not stopped.
  writeStatus(UpdateStatus::Phase::building);
  EXPECT_EQ(failure(ChangeTools::requireNoUpdateUnderway(repo)), kGettingReady);
  (void)!::write(releaseFds[1], &byte, 1);
  // Waiting for the child's exit matters for what follows: its descriptor is closed by then, and
  // the lock goes with it.
  EXPECT_EQ(test::joined(holder), 0);
  for (int fd : {pipeFds[0], pipeFds[1], releaseFds[0], releaseFds[1]}) ::close(fd);

  EXPECT_FALSE(ChangeTools::updateLockHeldElsewhere());
  // The holder has gone, and the update with it: stopped, and said so.
  EXPECT_EQ(failure(ChangeTools::requireNoUpdateUnderway(repo)), kStopped);
  // Replaces the building status left from above. With no holder, waiting no longer stands in the
  // way.
  writeStatus(UpdateStatus::Phase::waiting);
  EXPECT_EQ(failure(ChangeTools::requireNoUpdateUnderway(repo)), "(no failure)");
}

TEST(ChangeGuards, QuietNeedsASourceNoDraftAndNoLooseEdits) {
  Area area;
  SourceFixture fixture;
  // Making a SourceRepo for a folder that doesn't exist is allowed. It is the guards that refuse
  // it.
  SourceRepo missing(fixture / "nothing");
  EXPECT_EQ(failure(ChangeTools::requireRepo(missing)),
            "There's no source yet. Start with vesk change start \"…\".");
  EXPECT_EQ(failure(ChangeTools::requireQuiet(missing)), "There's no source yet. Start with vesk change start \"…\".");

  auto repo = fixture.prepared("source", fixture.archive("release"));
  EXPECT_EQ(failure(ChangeTools::requireRepo(repo)), "(no failure)");
  EXPECT_EQ(failure(ChangeTools::requireQuiet(repo)), "(no failure)");

  // A ".git" file (a linked worktree) counts as a repository too.
  test::TempDir linked;
  // The path inside leads to no repository made here, and requireRepo still passes: it goes by the
  // .git entry, not by what that points to.
  linked.write(".git", "gitdir: /elsewhere\n");
  EXPECT_EQ(failure(ChangeTools::requireRepo(SourceRepo(linked.path()))), "(no failure)");

  // This edit stays in place to the end of the test. The later steps add a draft and then an
  // update on top of it, so each new message shows which check comes first.
  std::FILE* out = std::fopen((repo.folder() / "README.md").c_str(), "ab");
  std::fputs("more\n", out);
  std::fclose(out);
  EXPECT_EQ(failure(ChangeTools::requireQuiet(repo)),
            "The source has edits that aren't part of any change. git -C " + repo.folder().string() +
                " stash --include-untracked puts them aside; then try again.");

  // The loose edit is still there, yet the draft is what gets reported: the draft is checked
  // before the edits.
  ASSERT_TRUE(ChangeTools::save(ChangeDraft{"c7654321", "Bigger fonts", std::nullopt, std::nullopt,
                                            Date(std::chrono::seconds(0)), std::nullopt}));
  EXPECT_EQ(failure(ChangeTools::requireQuiet(repo)), "“Bigger fonts” is being made. Finish it first.");

  // Now all three obstacles exist at once and the update's message wins. The order is update,
  // draft, loose edits.
  SourceFixture::git(repo, {"update-ref", "refs/vesk/next-release", "HEAD"});
  SourceFixture::git(repo, {"checkout", "-q", "-b", "update"});
  EXPECT_EQ(failure(ChangeTools::requireQuiet(repo)), kUpdatingUnnamed);
}

TEST(ChangeLock, ASecondHolderWaitsForTheFirst) {
  Area area;
  // Made by the first holder just before it lets go, so its presence tells the second holder which
  // came first.
  const fs::path released = area.dir / "released";
  int held[2];
  int letGo[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(letGo), 0);
  // Another process holds the lock until told, and marks the moment it lets go.
  pid_t first = test::forked([&] {
    auto lock = ChangeTools::ChangeLock::take();
    if (!lock) return 2;
    char byte = 'x';
    (void)!::write(held[1], &byte, 1);
    (void)!::read(letGo[0], &byte, 1);
    // Written while the lock is still held: lock is a local of this lambda and is released when
    // the lambda returns. Whoever gets the lock next must therefore find the marker.
    std::FILE* mark = std::fopen(released.c_str(), "wb");
    if (mark) std::fclose(mark);
    return 0;
  });
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  // Opened without O_CREAT, so this succeeds only if taking the lock has made the file. flock
  // belongs to the opened file, so this separate opening competes with the child's.
  int probe = ::open(ChangeTools::ChangeLock::file().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);  // held: no one else gets it
  ::close(probe);

  (void)!::write(letGo[1], &byte, 1);
  {
    // The child has been told to let go but may not have done so yet. Whether this call waits or
    // comes just after, the marker must exist once it returns.
    auto second = ChangeTools::ChangeLock::take();  // waits for the other process
    ASSERT_TRUE(second) << test::errorOf(second).description();
    EXPECT_TRUE(fs::exists(released));
  }
  EXPECT_EQ(test::joined(first), 0);
  for (int fd : {held[0], held[1], letGo[0], letGo[1]}) ::close(fd);
  // Let go with the object.
  probe = ::open(ChangeTools::ChangeLock::file().c_str(), O_RDWR | O_CLOEXEC);
  // The child has exited and second was destroyed at the end of its scope, so nothing holds the
  // lock any more.
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
}

// An update command holds the change lock and then the update lock for its
// whole run: a change command that finds both held is refused at once with
// the update's line, instead of waiting out the update.
TEST(ChangeLock, HeldByAnUpdateCommandRefusesAtOnce) {
  Area area;
  int held[2];
  int letGo[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(letGo), 0);
  pid_t update = test::forked([&] {
    auto lock = ChangeTools::ChangeLock::take();
    // The result of holdLock isn't kept, so the update lock must last without it until the child
    // exits. Status 2 marks a lock that could not be taken.
    if (!lock || !UpdateTools::holdLock()) return 2;
    char byte = 'x';
    (void)!::write(held[1], &byte, 1);
    (void)!::read(letGo[0], &byte, 1);
    return 0;
  });
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  // The function given here supplies the failure to return when an update is at work. Without one,
  // as in the test above, take waits. The made-up text shows that the caller's own failure comes
  // back unchanged.
  auto refused = ChangeTools::ChangeLock::take([] { return ChangeFailure("updating"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::errorOf(refused).description(), "updating");
  EXPECT_EQ(ChangeTools::updatingFailure().description(), kUpdatingUnnamed);
  auto probe = ChangeTools::ChangeLock::tryTake();
  // Two levels: the outer result says that the attempt itself worked, the empty inner one that
  // someone else has the lock. A busy lock is not an error here.
  ASSERT_TRUE(probe);
  EXPECT_FALSE(*probe);

  (void)!::write(letGo[1], &byte, 1);
  EXPECT_EQ(test::joined(update), 0);
  for (int fd : {held[0], held[1], letGo[0], letGo[1]}) ::close(fd);
  // The same call as before, with both locks now free: it succeeds and the failure function has no
  // say.
  auto taken = ChangeTools::ChangeLock::take([] { return ChangeFailure("updating"); });
  EXPECT_TRUE(taken) << test::errorOf(taken).description();
}

// Changes with ids chosen so that their beginnings collide.
TEST(ChangeNames, AnIdOrAUniqueBeginningOfFourOrMoreNamesAChange) {
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  // commitChange returns the commit, which the cases compare with and also use as a name. The ids
  // all begin with cab1, and the third is exactly that.
  const std::string first = fixture.commitChange(repo, "Blue tabs", "cab12345", {{"a.txt", "a\n"}});
  const std::string second = fixture.commitChange(repo, "Red tabs", "cab19999", {{"b.txt", "b\n"}});
  const std::string third = fixture.commitChange(repo, "Short", "cab1", {{"c.txt", "c\n"}});

  struct Case {
    std::string name;
    std::string expectedCommit;  // empty: refused with `message`
    std::string message;
  };
  // "cab19" fits only cab19999 and "cab1234" only cab12345, so both resolve. The first ten
  // characters of a commit name its change as well as an id does.
  const std::vector<Case> cases{
      {"cab12345", first, ""},
      {"cab1", third, ""},  // an exact id wins over longer ids that begin with it
      {"cab19", second, ""},
      {first.substr(0, 10), first, ""},
      {"cab", "", "No change called cab. Run vesk change list."},  // too short to be a beginning
      {"cab1234", first, ""},
      {"", "", "Name a change. Run vesk change list."},
      {"zzzz", "", "No change called zzzz. Run vesk change list."},
  };
  for (const auto& c : cases) {
    auto found = repo.change(c.name);
    if (c.expectedCommit.empty()) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(test::errorOf(found).description(), c.message) << c.name;
    } else {
      ASSERT_TRUE(found) << c.name << ": " << test::errorOf(found).description();
      EXPECT_EQ(found->commit, c.expectedCommit) << c.name;
    }
  }

  // Turned off, a change keeps its name; a beginning two changes share is refused.
  ASSERT_TRUE(repo.turnOff(repo.change("cab19").value()));
  EXPECT_EQ(repo.change("cab19").value().isOn, false);
  // Its id shares cab123 with cab12345. Until this commit that beginning fitted one change; now it
  // fits two, and the refusal lists both instead of picking one.
  fixture.commitChange(repo, "Green tabs", "cab12399", {{"d.txt", "d\n"}});
  auto ambiguous = repo.change("cab123");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(test::errorOf(ambiguous).description(), "“cab123” could be any of cab12345, cab12399. Give more of the id.");
}

}  // namespace
}  // namespace change_context_test
}  // namespace vesk
