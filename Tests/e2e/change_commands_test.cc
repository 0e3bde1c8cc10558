// The change commands of the built vesk program, as an agent in one of the
// app's terminals runs them: start, edit, build, check, look, ready, list,
// off and on, revise, drop, share and import, against a plain app carrying
// the fixture source tree and a stand-in app that records every request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "VeskCore/copies/bundle_signature.h"
#include "VeskCore/copies/change_draft.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/ready_copy.h"
#include "VeskCore/copies/signature_check.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/copies/tool.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/your_vesk.h"
#include "support/program_run.h"
#include "support/stand_in_app.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk::test {
namespace change_commands_test {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// With a check to run, ready prints the check's output ahead of this text, so tests match it with
// EndsWith. Without one it comes first and a note about the absent check follows, so they match
// with StartsWith or the whole output.
constexpr const char* kReady =
    "Ready. There's a card on your tab for the person to press Try It. You can't switch to it yourself.\n";

// The folders are set in this process too, so the library reads what the program wrote.
class ChangeCommands : public ::testing::Test {
 protected:
  // The members are built in the order they're declared: the temp folder, then the variables that
  // name paths in it, then the app listening at the socket. Keep that order. It also makes the app
  // the first to go, before the folder its answers write to.
  ChangeCommands()
      : support_("VESK_HOME", (dir / "support").c_str()),
        socket_("VESK_SOCKET", (dir / "app.sock").c_str()),
        state_("VESK_FIXTURE_STATE", (dir / "fixture-state").c_str()),
        app_((dir / "app.sock").string(), [this](const std::string& line) { return answer(line); }) {
    // The plain app, carrying its source as a release does.
    const fs::path tree = dir / "tree";
    fs::copy(fs::path(VESK_TEST_FIXTURES) / "copies" / "source-tree", tree, fs::copy_options::recursive);
    const fs::path resources = plainApp() / "Contents" / "Resources";
    fs::create_directories(resources);
    // With -C and ".", names in the archive are relative to the tree, so no temp path gets into
    // it. gtest's ASSERT can't be used in a constructor, so a failed tar is recorded and the test
    // still runs on.
    auto packed = Tool::run("/usr/bin/tar", {"-czf", (resources / "source.tar.gz").string(), "-C", tree.string(), "."});
    EXPECT_TRUE(packed.ok()) << packed.output;
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "fixture-state");
  }

  fs::path plainApp() const { return dir / "Applications" / "Vesk.app"; }

  // The desktop app as the change commands rely on it.
  std::optional<std::string> answer(const std::string& line) {
    // The facts travel through the state file and not through the reply, which is a bare ok. An
    // existing state is loaded first, so fields other than these three keep their values. Other
    // requests, and lines that don't decode, also get a bare ok.
    auto request = ControlCoding::decodeRequest(line);
    if (request && request->cmd == "change.facts") {
      CopyState state = CopyState::load(YourVesk::stateFile()).value_or(CopyState());
      state.plainPath = plainApp().string();
      state.plainBundleID = "com.example.vesk";
      state.plainVersion = "1.4.0";
      if (!state.save(YourVesk::stateFile())) return StandInApp::errorLine(line, "can't write");
    }
    return StandInApp::okLine(line);
  }

  // Each call is a new process, so commands share nothing but the folders and the app. The item
  // says which terminal is asking. The variables set to nullopt are left out, so that running the
  // tests inside a Vesk terminal doesn't change the result.
  ProgramResult vesk(const std::vector<std::string>& words, const std::string& item = "item-1") {
    ProgramOptions options;
    options.env = {{"VESK_ITEM_ID", item}, {"VESK_SERVER_HELPER", std::nullopt}, {"VESK_PLUGIN_NAME", std::nullopt},
                   {"VESK_WORKSPACE", std::nullopt}};
    options.directory = dir / "work";
    options.timeout = std::chrono::seconds(120);
    std::vector<std::string> args{"change"};
    args.insert(args.end(), words.begin(), words.end());
    return runProgram(builtProgram("vesk"), args, options);
  }

  // Runs a command that must succeed; answers its standard output.
  std::string ok(const std::vector<std::string>& words) {
    // Anything on standard error counts as a failure too, even with exit code 0. The checks don't
    // stop the test, so the output is still returned for the caller to compare. The words mustn't
    // be empty, because front() labels the failures.
    auto r = vesk(words);
    EXPECT_EQ(r.exitCode, 0) << words.front() << ": " << r.err << r.out;
    EXPECT_EQ(r.err, "") << words.front();
    return r.out;
  }

  // Replaces the whole file, so a test gives the full contents each time. Folders on the way are
  // made first, since opening a stream doesn't make them.
  void edit(const std::string& path, const std::string& contents) const {
    fs::create_directories((YourVesk::source() / path).parent_path());
    std::ofstream(YourVesk::source() / path, std::ios::binary) << contents;
  }

  // Runs git on the personal source through the library. The text comes back trimmed at both ends,
  // so expected values have no final newline. A failed command is recorded and gives an empty
  // string.
  std::string git(const std::vector<std::string>& arguments) const {
    auto ran = SourceRepo::personal().changedText(arguments);
    EXPECT_TRUE(ran) << test::errorOf(ran).description();
    return ran.value_or("");
  }

  // Counts the entries of a log in the fixture's state folder, so a test can compare the count
  // before and after a command. A last line without a newline counts too.
  std::size_t lines(const std::string& log) const {
    std::istringstream in(readFile(dir / "fixture-state" / log));
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  // The file's presence is the switch and its contents don't matter. Turning off a marker that
  // isn't there is fine, as fs::remove just answers false.
  void marker(const std::string& name, bool on) const {
    if (on) {
      std::ofstream(dir / "fixture-state" / name).put('\n');
    } else {
      fs::remove(dir / "fixture-state" / name);
    }
  }

  // The id of a change started by `start`'s text ("Making <id>: ...").
  static std::string idIn(const std::string& startText) {
    // "Making " is 7 characters and an id is 8, so "Making 1a2b3c4d: ..." gives "1a2b3c4d". Text
    // without "Making " gives an empty id, and the comparisons that use it then fail.
    auto begin = startText.find("Making ");
    return begin == std::string::npos ? "" : startText.substr(begin + 7, 8);
  }

  TempDir dir;
  ScopedEnv support_, socket_, state_;
  StandInApp app_;
};

// One long test on purpose: each part works on the commits, copies and notes the parts before it
// left, so moving or removing a step changes what later ones expect.
TEST_F(ChangeCommands, TheRoadOfAChange) {
  EXPECT_EQ(ok({"status"}), "Changes: 0\n");

  // Start: the app is asked for the plain app's facts, the source is made from its archive.
  const std::string started = ok({"start", "Make the tabs blue", "--surface", "tabs"});
  // Ids aren't fixed, so the id is taken from the output and later texts are built around it.
  const std::string blue = idIn(started);
  EXPECT_THAT(started, StartsWith("Making " + blue + ": “Make the tabs blue”\nThe source is at " +
                                  YourVesk::source().string() + ". cd there."));
  EXPECT_TRUE(SourceRepo::personal().exists());
  EXPECT_EQ(ChangeDraft::load(YourVesk::draftFile()).value().item, "item-1");
  // Starting the same sentence again from the same item gives the same answer and no second
  // change, even without --surface. It doesn't ask the app for its facts again either, as the list
  // of requests at the end shows.
  EXPECT_EQ(ok({"start", "Make the tabs blue"}), started);

  // Edit, build, write the check, check, look.
  edit("Sources/App/App.swift", "struct App {\n    #error(\"cannot find 'colour' in scope\")\n}\n");
  auto broken = vesk({"build"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(broken.err, "The build failed:\nSources/App/App.swift:2:5: error: cannot find 'colour' in scope\n");
  edit("Sources/App/App.swift", "struct App {\n    var tabColor = \"blue\"\n}\n");
  EXPECT_THAT(ok({"build"}), StartsWith("Built in "));
  // The check is found by the change's id. grep -q prints nothing, so the last line the script
  // shows is the reply to vesk ping.
  edit("checks/" + blue + ".sh", "grep -q blue \"$VESK_SOURCE/Sources/App/App.swift\"\nvesk ping\n");
  EXPECT_THAT(ok({"check"}), EndsWith("ok: ping\nCheck passed.\n"));  // the check's output shows as it runs
  const std::string looked = ok({"look", "vesk open README.md"});
  EXPECT_THAT(looked, HasSubstr("Picture: " + (YourVesk::root() / "looks" / "look-").string()));
  EXPECT_THAT(looked, EndsWith(".png\nRead it. It's the window of a copy built from this source, after your commands.\n"));

  // Ready: one commit with its trailers, a signed copy waiting with its note.
  EXPECT_THAT(ok({"ready"}), EndsWith(kReady));
  // The trailers carry the id and the surface given at start, so the commit still says which
  // change it is once the draft file is gone.
  EXPECT_EQ(git({"log", "-1", "--format=%B", "personal"}),
            "Make the tabs blue\n\nVesk-Change: " + blue + "\nVesk-Surface: tabs");
  EXPECT_FALSE(fs::exists(YourVesk::draftFile()));
  auto note = ReadyCopy::load(YourVesk::readyNote()).value();
  EXPECT_EQ(note.change, blue);
  EXPECT_EQ(note.checkPassed, std::optional<bool>(true));
  // The file is read as PEM, whatever its name suggests. The key must be there before it's used
  // below, so this one stops the test. Trusting this key alone means the later signature check
  // can't pass on another signer.
  auto key = BundleSignature::SigningKey::fromPEM(readFile(YourVesk::identity() / "personal.keychain-db"));
  ASSERT_TRUE(key);
  const BundleSignature::Trust personal{{key->publicKey()}};
  EXPECT_EQ(BundleSignature::verify(YourVesk::ready()).value_or(""), key->publicKey());

  // A second change, without a check.
  const std::string fonts = idIn(ok({"start", "Bigger fonts"}));
  edit("Sources/App/Fonts.swift", "let fontSize = 15\n");
  // Compared whole: a missing check doesn't stop a change from becoming ready, it adds this advice
  // with the change's own id in the path.
  EXPECT_EQ(ok({"ready"}), std::string(kReady) +
                               "It has no check, so at updates it'll be marked as needing a look. Write checks/" +
                               fonts + ".sh and run this again after vesk change revise.\n");
  // The two files of the first change are App.swift and its check, so a check counts towards a
  // change's size. The older change is listed first.
  EXPECT_EQ(ok({"list"}), blue + "  on   Make the tabs blue  (2 files, 10 lines, check)\n" + fonts +
                              "  on   Bigger fonts  (1 file, 1 line, no check)\n");

  // Off without a build, then on: a copy built with it, checked against the copy before it.
  const std::size_t builds = lines("builds.log");
  // The first five characters of an id are enough to name the change. The build log must have as
  // many lines after this as before.
  EXPECT_EQ(ok({"off", blue.substr(0, 5), "--no-build"}), "Turned off.\n");
  EXPECT_EQ(lines("builds.log"), builds);
  EXPECT_THAT(ok({"list"}), HasSubstr(blue + "  off  Make the tabs blue"));
  fs::create_directories(YourVesk::current().parent_path());
  // Moves the waiting copy to where the running one lives, which gives the next copy something to
  // be compared with. The parent folder is made first because rename doesn't create it.
  fs::rename(YourVesk::ready(), YourVesk::current());
  EXPECT_EQ(ok({"on", blue}), "Ready to try.\n");
  note = ReadyCopy::load(YourVesk::readyNote()).value();
  EXPECT_EQ(note.kind, ReadyCopy::Kind::toggled);
  EXPECT_EQ(note.sentence, "Turn on: Make the tabs blue");
  // Bigger fonts was on all along, so turning this one back on makes two.
  EXPECT_EQ(note.size, "2 changes on");
  EXPECT_TRUE(UpdateTools::checkSignature(YourVesk::ready(), YourVesk::current(), personal));

  // Revise the newest, ready again: still one commit per change.
  EXPECT_EQ(ok({"revise"}), "Reopened “Make the tabs blue”. Edit, then vesk change build, check and ready.\n");
  edit("Sources/App/Tabs.swift", "struct Tabs {\n    var count = 0\n    var closeButton = \"left\"\n}\n");
  EXPECT_THAT(ok({"ready"}), EndsWith(kReady));
  // Git lists the newest first, and %x2C puts a comma between repeated trailers, so a commit with
  // two ids would show as "a,b". Exactly two lines show that revising replaced the old commit and
  // didn't add a third.
  EXPECT_EQ(git({"log", "--format=%s|%(trailers:key=Vesk-Change,valueonly,separator=%x2C)", "release..personal"}),
            "Make the tabs blue|" + blue + "\nBigger fonts|" + fonts);
  EXPECT_THAT(ok({"show", blue}), HasSubstr("closeButton = \"left\""));

  // A change given up leaves nothing behind.
  idIn(ok({"start", "Round tabs"}));
  edit("Sources/App/Round.swift", "struct Round {}\n");
  // Round.swift was never committed, so a clean tree afterwards means drop removes new files as
  // well as undoing edits.
  EXPECT_EQ(ok({"drop"}), "Gave up “Round tabs”.\n");
  EXPECT_TRUE(SourceRepo::personal().isClean());
  EXPECT_EQ(ok({"drop"}), "Nothing is being made.\n");
  // Moving a copy into place by hand, as above, doesn't count as switching to it, so status still
  // names plain Vesk as the one running.
  EXPECT_EQ(ok({"status"}),
            "Ready to try: “Make the tabs blue”. It's waiting for the person to press Try It.\n"
            "Running: Plain Vesk\nChanges: 2\n");

  // Shared as one file, it is already here when it comes back.
  const std::string wrote = ok({"share", fonts, (dir / "work").string()});
  EXPECT_THAT(wrote, StartsWith("Wrote " + (dir / "work").string() + "/"));
  fs::path file;
  // The program picks the file's name, so it's looked up. This relies on the work folder holding
  // nothing else; with a second file, the pick would depend on listing order.
  for (const auto& entry : fs::directory_iterator(dir / "work")) file = entry.path();
  EXPECT_EQ(ok({"import", file.string()}), "Already here: " + fonts + " “Bigger fonts”, on.\n");

  // What the app heard: the facts once, a refresh after each copy; nothing else.
  std::vector<std::string> commands;
  for (const auto& request : app_.requests()) {
    commands.push_back(request.cmd);
    EXPECT_EQ(request.args, JSONValue::Object{});
  }
  // The four refreshes are the three uses of ready and the one of on. Turning off with --no-build,
  // drop, share and import send nothing. The check's ping and look's open aren't here either, so
  // they didn't reach this app.
  EXPECT_EQ(commands, (std::vector<std::string>{"change.facts", "change.refresh", "change.refresh", "change.refresh",
                                                "change.refresh"}));
}

TEST_F(ChangeCommands, FailedCopiesPutEverythingBack) {
  const std::string blue = idIn(ok({"start", "Make the tabs blue"}));
  edit("Sources/App/App.swift", "blue\n");
  ASSERT_THAT(ok({"ready"}), StartsWith(kReady));
  const std::string fonts = idIn(ok({"start", "Bigger fonts"}));
  edit("Sources/App/Tabs.swift", "fonts\n");
  // Taken after the first change is committed and before the second is, so it's the commit a
  // failed ready must leave in place.
  const std::string tip = git({"rev-parse", "personal"});

  // Makes the build of the signed copy fail, late in ready, so there is work to put back.
  marker("copy-build-fails", true);
  auto failed = vesk({"ready"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_THAT(failed.err, StartsWith("The build failed:\nerror: signing failed for Vesk Personal ("));
  EXPECT_EQ(git({"rev-parse", "personal"}), tip);
  // Porcelain output starts with two status columns, " M" for an edit that isn't staged. Trimming
  // takes the leading space. The edit is back as uncommitted work, and the draft is kept, so the
  // same ready can be run again below.
  EXPECT_EQ(git({"status", "--porcelain"}), "M Sources/App/Tabs.swift");
  EXPECT_EQ(ChangeDraft::load(YourVesk::draftFile()).value().id, fonts);

  marker("copy-build-fails", false);
  ASSERT_THAT(ok({"ready"}), StartsWith(kReady));
  const std::string both = git({"rev-parse", "personal"});

  // A toggle whose copy fails leaves the change where it was, commit and all.
  marker("build-fails", true);
  // Since off fails first, the change is still on when on is tried, and that also gets as far as
  // the build. The tip must not move, and no ref may be left under refs/vesk/off/.
  for (const auto& words : {std::vector<std::string>{"off", blue}, std::vector<std::string>{"on", blue}}) {
    auto toggled = vesk(words);
    EXPECT_EQ(toggled.exitCode, 1) << words.front();
    EXPECT_EQ(toggled.err, "The build failed:\nerror: the build was told to fail\n") << words.front();
    EXPECT_EQ(git({"rev-parse", "personal"}), both) << words.front();
    EXPECT_EQ(git({"for-each-ref", "refs/vesk/off/"}), "") << words.front();
  }
}

// Two processes race for one draft from different items. Either may win, so nothing below assumes
// which. The results are read after both joins, as the threads write them.
TEST_F(ChangeCommands, TwoAgentsStartingAtOnceGetOneChange) {
  ProgramResult first, second;
  std::thread a([&] { first = vesk({"start", "Make the tabs blue"}, "item-a"); });
  std::thread b([&] { second = vesk({"start", "Bigger fonts"}, "item-b"); });
  a.join();
  b.join();
  // One exits with 0 and the other with 1, so the sum is 1. Two winners would give 0 and two
  // refusals 2.
  EXPECT_EQ(first.exitCode + second.exitCode, 1) << first.err << second.err;
  const auto& refused = first.exitCode == 1 ? first : second;
  // The draft on disk holds the winner's sentence, which the loser's message must quote.
  const auto draft = ChangeDraft::load(YourVesk::draftFile()).value();
  EXPECT_EQ(refused.err, "Another change is being made: “" + draft.sentence +
                             "”. Finish it with vesk change ready, or give it up with vesk change drop.\n");
}

TEST_F(ChangeCommands, NothingChangesWhileAnUpdateCommandHoldsItsLock) {
  ok({"start", "Make the tabs blue"});
  edit("Sources/App/App.swift", "blue\n");
  // This process holds the lock and the commands run in others, so they find it taken. The test
  // stops if it can't be had, since drop would then really discard the change.
  ASSERT_TRUE(UpdateTools::holdLock());
  for (const auto& words : {std::vector<std::string>{"ready"}, std::vector<std::string>{"drop"}}) {
    auto refused = vesk(words);
    EXPECT_EQ(refused.exitCode, 1) << words.front();
    EXPECT_EQ(refused.err, "An update is being got ready. Change this after it's been applied.\n") << words.front();
  }
  // "Being made: " is 12 characters. Status still answers under the lock, and shows that the
  // refused drop left the draft alone.
  EXPECT_EQ(ok({"status"}).substr(0, 12), "Being made: ");
  UpdateTools::letGoOfLock();
  EXPECT_EQ(ok({"drop"}), "Gave up “Make the tabs blue”.\n");
}

TEST_F(ChangeCommands, WithoutSourceOrApp) {
  auto noSource = vesk({"build"});
  EXPECT_EQ(noSource.exitCode, 1);
  EXPECT_EQ(noSource.err, "There's no source yet. Start with vesk change start \"…\".\n");
  // From here the app answers with an error in place of the facts. The person sees the same words
  // as for a closed app, and start must fail before it makes the source folder.
  app_.setScript([](const std::string& line) { return std::optional(StandInApp::errorLine(line, "busy")); });
  auto noApp = vesk({"start", "Blue"});
  EXPECT_EQ(noApp.exitCode, 1);
  EXPECT_EQ(noApp.out, "");
  EXPECT_EQ(noApp.err, "Vesk has to be open for this.\n");
  EXPECT_FALSE(fs::exists(YourVesk::source()));
}

}  // namespace
}  // namespace change_commands_test
}  // namespace vesk::test
