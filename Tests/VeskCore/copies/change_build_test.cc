/*
 * Tests the build half of the change tools: quick builds, check scripts, pictures of a running
 * copy, and the signed copy put in the ready place. Each test that needs a source makes its own
 * ChangeArea, whose scripts log what they were asked to do and fail when a marker file says so.
 * Tests then compare the returned text with those logs and with the files left behind. The logs
 * are part of what is promised: they show which steps ran, in which order, and which never
 * started.
 */
#include "VeskCore/copies/change_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/copies/bundle_signature.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/signature_check.h"
#include "VeskCore/copies/your_vesk.h"
#include "case_name.h"
#include "change_area.h"
#include "support/stand_in_app.h"
#include "support/expected_error.h"

namespace vesk {
namespace change_build_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::ChangeArea;

// Both ends are included and each line ends in a newline, so numbered("l", 1, 2) is "l1\nl2\n".
std::string numbered(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

struct TrimCase {
  std::string name;
  std::string output;
  std::string expected;
};

class BuildMessage : public ::testing::TestWithParam<TrimCase> {};

TEST_P(BuildMessage, KeepsWhatTheAgentNeeds) { EXPECT_EQ(ChangeTools::trimmedBuildOutput(GetParam().output), GetParam().expected); }

// Unlike numbered(), puts newlines only between the lines, so the result can stand as expected
// output without trimming.
std::string errorsOneTo(int last) {
  std::string out;
  for (int i = 1; i <= last; ++i) out += (i > 1 ? "\n" : "") + std::string("a.swift:") + std::to_string(i) + ": error: x";
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildMessage,
    ::testing::Values(
        TrimCase{"RepeatedErrorOnce",
                 "Compiling\na.swift:3: error: no x\nb.swift:1: warning: w\na.swift:3: error: no x\n"
                 "a.swift:3: error: no x\nc.swift:9: error: no y\n",
                 "The build failed:\na.swift:3: error: no x\nc.swift:9: error: no y"},
        TrimCase{"FatalErrorLinesAreNotErrors",
                 "error: fatalError in the log\nerror: linker failed\n  error: fatalError inside\n",
                 "The build failed:\nerror: linker failed\n  error: fatalError inside"},
        TrimCase{"WithoutErrorsTheLastThirtyLines", numbered("line ", 1, 40) + "\n\n",
                 "The build failed:\n" + numbered("line ", 11, 40).substr(0, numbered("line ", 11, 40).size() - 1)},
        TrimCase{"FewLinesAllKept", "one\n\ntwo", "The build failed:\none\ntwo"},
        TrimCase{"FortyFiveErrorsGiveTheFirstForty", errorsOneTo(45) + "\n", "The build failed:\n" + errorsOneTo(40)},
        TrimCase{"NothingAtAll", "", "The build failed:\n"}),
    test::caseName<TrimCase>);

// Blank lines are removed before counting: of l1 to l12 and the empty lines after them, the last
// eight are l5 to l12. Shorter output comes back whole, and empty output stays empty.
TEST(OutputTail, TheLastEightNonEmptyLines) {
  EXPECT_EQ(ChangeTools::outputTail(numbered("l", 1, 12) + "\n\n"), "l5\nl6\nl7\nl8\nl9\nl10\nl11\nl12");
  EXPECT_EQ(ChangeTools::outputTail("a\n\nb"), "a\nb");
  EXPECT_EQ(ChangeTools::outputTail(""), "");
}

// The numbers are pinned, so any change in how the name is worked out from the path shows here. A
// trailing slash makes no difference, and the same path gives the same name on each call, which
// lets the other tests ask for the name again to find the copy's folder.
TEST(TestCopyName, FollowsTheYourVeskPath) {
  EXPECT_EQ(ChangeTools::testCopyName("/Users/ada/Library/Application Support/Vesk/your-vesk"), "check-109045");
  EXPECT_EQ(ChangeTools::testCopyName("/Users/ada/Library/Application Support/Vesk/your-vesk/"), "check-109045");
  EXPECT_EQ(ChangeTools::testCopyName("/tmp/x/your-vesk"), "check-806288");
  EXPECT_EQ(ChangeTools::testCopyName("/home/u1887/your-vesk"), "check-99");  // no leading zeros
  EXPECT_EQ(ChangeTools::testCopyName("a"), "check-177670");

  ChangeArea area;
  EXPECT_EQ(ChangeTools::testCopyName(), ChangeTools::testCopyName(YourVesk::root().string()));
  EXPECT_EQ(ChangeTools::testCopyName(), ChangeTools::testCopyName());
}

TEST(FastBuild, BuildsTheThreeProductsAndStopsAtTheFirstFailure) {
  ChangeArea area;
  auto built = ChangeTools::fastBuild(area.repo());
  EXPECT_EQ(built.code, 0) << built.output;
  EXPECT_THAT(area.log("builds.log"),
              ElementsAre("quick debug VeskApp", "quick debug vesk", "quick debug vesk-session"));

  // The error sits on the second line of the file, which is the line number the message has to
  // carry.
  area.edit("Sources/App/App.swift", "struct App {\n    #error(\"cannot find 'tabColour' in scope\")\n}\n");
  auto broken = ChangeTools::fastBuild(area.repo());
  EXPECT_NE(broken.code, 0);
  EXPECT_EQ(ChangeTools::trimmedBuildOutput(broken.output),
            "The build failed:\nSources/App/App.swift:2:5: error: cannot find 'tabColour' in scope");
  EXPECT_EQ(area.log("builds.log").size(), 4u);  // the first product failed: no other ran
}

// No script is neither a pass nor a failure: the call succeeds with nullopt, and does so before a
// test copy is built or started.
TEST(Checks, AChangeWithoutAScriptStartsNothing) {
  ChangeArea area;
  EXPECT_EQ(ChangeTools::runCheck("c1234567", area.repo(), false).value(), std::nullopt);
  EXPECT_TRUE(area.log("test-copies.log").empty());
  EXPECT_TRUE(area.log("builds.log").empty());
}

// Three scripts, of which the first and third fail. A failure must not keep the later ones from
// running, and the answer lists the failed paths in the order they were given.
TEST(Checks, EveryScriptRunsInOneTestCopyAndTheFailedOnesAreAnswered) {
  ChangeArea area;
  // Each script records where it ran and what it saw.
  const std::string record = "echo \"$(basename \"$0\") $PWD $VESK_SOURCE $(vesk ping)\" >>\"" +
                             (area.state() / "ran.log").string() + "\"\n";
  area.edit("checks/c-first.sh", record + "exit 1\n");
  area.edit("checks/c-second.sh", record + "exit 0\n");
  // The space and the apostrophe in the name make sure the path survives being handed to a shell.
  // Exit status 4 counts as a failure just as 1 does.
  area.edit("checks/c third's.sh", record + "exit 4\n");
  const fs::path checks = area.repo().folder() / "checks";
  auto failed = ChangeTools::runChecks({checks / "c-first.sh", checks / "c-second.sh", checks / "c third's.sh"},
                                       area.repo(), false);
  ASSERT_TRUE(failed) << test::errorOf(failed).description();
  EXPECT_EQ(*failed, (std::vector<fs::path>{checks / "c-first.sh", checks / "c third's.sh"}));

  // The scripts run in the "check" folder of the test copy's home, with VESK_SOURCE naming the
  // repository, and `vesk` there answers from the copy.
  const std::string name = ChangeTools::testCopyName();
  const fs::path home = YourVesk::testCopies() / name / "home";
  const std::string seen = (home / "check").string() + " " + area.repo().folder().string() + " ok: ping";
  EXPECT_THAT(area.log("ran.log"),
              ElementsAre("c-first.sh " + seen, "c-second.sh " + seen, "c third's.sh " + seen));
  EXPECT_THAT(area.log("test-copies.log"), ElementsAre("start " + name, "stop " + name));
  EXPECT_THAT(area.log("builds.log"), ElementsAre("test-copy -Xswiftc -O " + name));

  // These come after the log comparisons because each call starts a test copy of its own and would
  // add lines to both logs. With a script present, the optional holds whether it passed.
  EXPECT_EQ(ChangeTools::runCheck("c-second", area.repo(), false).value(), std::optional<bool>(true));
  EXPECT_EQ(ChangeTools::runCheck("c-first", area.repo(), false).value(), std::optional<bool>(false));
}

// The error carries the end of the start script's output, so the reason stays readable. Nothing is
// stopped, since nothing came up.
TEST(Checks, ACopyThatDoesNotStartIsNeitherCheckedNorStopped) {
  ChangeArea area;
  area.edit("checks/c1.sh", "exit 0\n");
  area.failing("test-copy-fails");
  auto checked = ChangeTools::runCheck("c1", area.repo(), false);
  ASSERT_FALSE(checked);
  EXPECT_EQ(test::errorOf(checked).description(),
            "Couldn't start a test copy to check this with:\nCompiling VeskApp\nBuild complete!\n"
            "The test copy didn't start.");
  EXPECT_TRUE(area.log("test-copies.log").empty());
}

// One look: the commands to run in the copy, the step made to fail, and what should come back.
// `pictured` decides whether `expected` is the end of a success or the whole error.
struct LookCase {
  std::string name;
  std::optional<std::string> commands;
  std::string marker;    // a step made to fail
  std::string expected;  // the text after the picture's lines, or the failure
  bool pictured = true;
};

class Look : public ::testing::TestWithParam<LookCase> {};

TEST_P(Look, PicturesTheCopyOnlyWhenThePictureStepSucceeds) {
  ChangeArea area;
  const auto& c = GetParam();
  if (!c.marker.empty()) area.failing(c.marker);
  auto looked = ChangeTools::look(c.commands, area.repo(), false);
  const std::string name = ChangeTools::testCopyName();
  std::vector<fs::path> pictures;
  // The folder may not exist when no picture was taken.
  if (fs::exists(ChangeTools::looks())) {
    for (const auto& entry : fs::directory_iterator(ChangeTools::looks())) pictures.push_back(entry.path());
  }
  if (!c.pictured) {
    ASSERT_FALSE(looked);
    EXPECT_EQ(test::errorOf(looked).description(), c.expected);
    EXPECT_TRUE(pictures.empty());
  } else {
    ASSERT_TRUE(looked) << test::errorOf(looked).description();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(looked.value(), "Picture: " + pictures[0].string() +
                                  "\nRead it. It's the window of a copy built from this source, after your commands.\n" +
                                  c.expected);
    EXPECT_THAT(pictures[0].filename().string(), StartsWith("look-"));
    // A PNG file opens with one non-text byte and then the letters "PNG", hence the offset of 1.
    EXPECT_EQ(test::readFile(pictures[0]).substr(1, 3), "PNG");
  }
  // A copy that started is stopped again even when the commands or the picture failed. Only a
  // failed start leaves neither line in the log.
  if (c.marker != "test-copy-fails") {
    EXPECT_THAT(area.log("test-copies.log"), ElementsAre("start " + name, "stop " + name));
  }
}

// Failing commands do not fail the look: the picture is still taken and their output follows it. A
// missing picture does fail it, and then the commands' output goes into the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Look,
    ::testing::Values(
        LookCase{"NoCommands", std::nullopt, "", ""},
        LookCase{"CommandsThatWork", "vesk open README.md && echo done", "", ""},
        LookCase{"CommandsThatFail", "echo first; vesk fail", "",
                 "Your commands didn't all succeed:\nfirst\nfailed on purpose\n"},
        LookCase{"NoPicture", "echo before", "shot-fails", "Couldn't take the picture:\nbefore\nThe window isn't there.",
                 false},
        LookCase{"NoTestCopy", std::nullopt, "test-copy-fails",
                 "Couldn't start a test copy to look at:\nCompiling VeskApp\nBuild complete!\nThe test copy didn't start.",
                 false}),
    test::caseName<LookCase>);

// Two looks from one source must not overwrite each other's picture. The copy's own command log
// shows the given commands running before the shot.
TEST(Look, EveryLookHasItsOwnPictureAndTheCommandsRunInTheCopy) {
  ChangeArea area;
  auto first = ChangeTools::look("vesk open README.md", area.repo(), false);
  auto second = ChangeTools::look(std::nullopt, area.repo(), false);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(ChangeTools::looks())) {
    EXPECT_EQ(entry.path().extension(), ".png");
    ++count;
  }
  EXPECT_EQ(count, 2u);
  const fs::path home = YourVesk::testCopies() / ChangeTools::testCopyName() / "home";
  auto commands = test::readFile(home / "commands.log");
  EXPECT_THAT(commands, StartsWith("open README.md\nshot " + ChangeTools::looks().string() + "/look-"));
}

// Every field but the commit is fixed, and the time is a whole number of seconds, so a note read
// back from disk can be compared with a newly made one.
ReadyCopy noteFor(const std::string& commit) {
  ReadyCopy note;
  note.kind = ReadyCopy::Kind::toggled;
  note.sentence = "Turn off: Blue tabs";
  note.change = "c1";
  note.size = "0 changes on";
  note.builtAt = Date(std::chrono::seconds(1714550400));
  note.commit = commit;
  return note;
}

// The fixture's identity file holds a PEM key. If it can't be read the result is an empty string,
// which the length check in the caller turns into a clear failure.
std::string publicKeyOfIdentity() {
  auto key = BundleSignature::SigningKey::fromPEM(test::readFile(YourVesk::identity() / "personal.keychain-db"));
  return key ? key->publicKey() : std::string();
}

// Follows one copy from the build to the ready place: the building folder is gone at the end, the
// note matches the one handed in, and the signature is by the key kept in the identity folder. The
// property list names the personal bundle identifier and the release commit.
TEST(MakeCopy, BuildsASignedCopyIntoTheReadyPlaceWithItsNote) {
  ChangeArea area;
  const std::string head = area.repo().head().value();
  auto made = ChangeTools::makeCopy(area.repo(), noteFor(head), true);
  ASSERT_TRUE(made) << test::errorOf(made).description();

  EXPECT_THAT(area.log("builds.log"), ElementsAre("copy release personal"));
  EXPECT_FALSE(fs::exists(YourVesk::building()));
  EXPECT_EQ(ReadyCopy::load(YourVesk::readyNote()), noteFor(head));
  const std::string signer = publicKeyOfIdentity();
  ASSERT_EQ(signer.size(), 64u);
  EXPECT_EQ(BundleSignature::verify(YourVesk::ready()).value_or("unsigned"), signer);
  auto plist = test::readFile(YourVesk::ready() / "Contents" / "Info.plist");
  EXPECT_THAT(plist, HasSubstr("<string>com.example.vesk.personal</string>"));
  EXPECT_THAT(plist, HasSubstr("<string>" + area.repo().releaseCommit().value() + "</string>"));

  // A second copy by the same identity replaces the first and passes the check against it.
  fs::create_directories(YourVesk::current().parent_path());
  // Plays the part of applying the copy: the first one becomes the current copy, and the ready
  // place is free for the second.
  fs::rename(YourVesk::ready(), YourVesk::current());
  area.edit("README.md", "# Vesk, changed\n");
  ChangeArea::git(area.repo(), {"commit", "-qam", "later"});
  ASSERT_TRUE(ChangeTools::makeCopy(area.repo(), noteFor("later"), false));
  // The same signer on both copies is not enough. The check passes while that signer is in the
  // trust given, and fails for the same two copies when the trust is empty.
  EXPECT_TRUE(UpdateTools::checkSignature(YourVesk::ready(), YourVesk::current(), BundleSignature::Trust{{signer}}));
  EXPECT_FALSE(UpdateTools::checkSignature(YourVesk::ready(), YourVesk::current(), BundleSignature::Trust{}));
}

// Only the exact lower-case "debug" changes the configuration; "Debug" and an empty value build a
// release copy. Each value gets a new area so that the log holds one build.
TEST(MakeCopy, TheDebugConfigurationOnlyWhenAskedForExactly) {
  for (auto [value, expected] : {std::pair<const char*, const char*>{"debug", "copy debug personal"},
                                 {"Debug", "copy release personal"},
                                 {"", "copy release personal"}}) {
    ChangeArea area;
    test::ScopedEnv config("VESK_DEV_COPY_CONFIG", value);
    ASSERT_TRUE(ChangeTools::makeCopy(area.repo(), noteFor("x"), false));
    EXPECT_THAT(area.log("builds.log"), ElementsAre(expected)) << value;
  }
}

// Fails the three steps in turn. After each, neither a ready copy nor a note may exist, because a
// note without its copy would offer something that can't be tried.
TEST(MakeCopy, FailuresLeaveTheReadyPlaceAlone) {
  struct Case {
    std::string name;
    std::string marker;
    std::string expected;
    bool buildingKept;  // copies/building as the failed step left it
  };
  for (const auto& c : std::vector<Case>{
           {"Identity", "identity-fails", "Couldn't get this Mac's signing identity ready: The keychain is locked.\n",
            true},
           {"Build", "build-fails", "The build failed:\nerror: the build was told to fail", false},
           {"Signing", "copy-build-fails", "The build failed:\nerror: signing failed for Vesk Personal (", false}}) {
    ChangeArea area;
    // Tells how far makeCopy came. The identity step runs before the building folder is cleared,
    // so "left-over" survives its failure; the two later failures find it gone.
    fs::create_directories(YourVesk::building() / "left-over");
    area.failing(c.marker);
    auto made = ChangeTools::makeCopy(area.repo(), noteFor("x"), false);
    ASSERT_FALSE(made) << c.name;
    EXPECT_THAT(test::errorOf(made).description(), StartsWith(c.expected)) << c.name;
    EXPECT_EQ(fs::exists(YourVesk::building() / "left-over"), c.buildingKept) << c.name;
    EXPECT_FALSE(fs::exists(YourVesk::ready())) << c.name;
    EXPECT_FALSE(fs::exists(YourVesk::readyNote())) << c.name;
  }
}

// The state file names the plain app's path but not its bundle identifier. That is refused before
// anything is built and before a signing identity is made.
TEST(MakeCopy, NeedsThePlainAppsBundleIdentifier) {
  ChangeArea area(false);
  CopyState partial;
  partial.plainPath = "/Applications/Vesk.app";
  ASSERT_TRUE(partial.save(YourVesk::stateFile()));
  auto made = ChangeTools::makeCopy(area.repo(), noteFor("x"), false);
  ASSERT_FALSE(made);
  EXPECT_EQ(test::errorOf(made).description(), "Vesk has to be open for this.");
  EXPECT_TRUE(area.log("builds.log").empty());
  EXPECT_FALSE(fs::exists(YourVesk::identity()));
}

}  // namespace
}  // namespace change_build_test
}  // namespace vesk
