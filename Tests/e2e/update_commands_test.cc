// The `vesk update` commands of the built program, as a person or an agent
// runs them: where an update stands, the one-at-a-time lock, asking a release
// feed served from 127.0.0.1, getting a signed release ready from a file,
// a failed preparation, and repairing, retiring and leaving out a change
// that no longer fits.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "VeskCore/cli/development_overrides.h"
#include "VeskCore/copies/bundle_signature.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/copies/tool.h"
#include "VeskCore/copies/update_current.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/signature_check.h"
#include "VeskCore/copies/update_status.h"
#include "VeskCore/copies/your_vesk.h"
#include "local_web_server.h"
#include "support/lacking.h"
#include "support/file_locks.h"
#include "support/program_run.h"
#include "support/stand_in_app.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk::test {
namespace update_commands_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kAppSwift =
    "struct App {\n    var title = \"Vesk\"\n    var tabColor = \"grey\"\n    var fontSize = 13\n\n"
    "    func start() {\n        print(title)\n    }\n}\n";

std::string withFontSize(int size) {
  std::string text = kAppSwift;
  text.replace(text.find("13"), 2, std::to_string(size));
  return text;
}

// The update area of a person with Vesk 1.4.0 (build 7) installed and open,
// and the files a release is made of. Releases are signed by a key made for
// the test, which only a development build lets the environment name.
class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands()
      : config_("VESK_CONFIG_HOME", (dir / "config").c_str()),
        support_("VESK_HOME", (dir / "support").c_str()),
        socket_("VESK_SOCKET", (dir / "app.sock").c_str()) {
    fs::create_directories(dir / "work");
    makeApp(installed, "1.4.0", sourceArchive("installed", {}));
    CopyState state;
    state.plainPath = installed.string();
    state.plainBundleID = "com.example.vesk";
    state.plainVersion = "1.4.0";
    EXPECT_TRUE(state.save(YourVesk::stateFile()));
  }

  ~UpdateCommands() override { UpdateTools::letGoOfLock(); }

  static bool overridesBuilt() { return DevelopmentOverrides::built(); }

  ProgramResult vesk(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    ProgramOptions options;
    options.env = std::move(env);
    options.env.emplace("VESK_DEV_SIGNING_KEY", maker.publicKey());
    options.env.emplace("VESK_DEV_OFFSCREEN", "1");
    for (const char* unset : {"VESK_ITEM_ID", "VESK_SERVER_HELPER", "VESK_UPDATE_FEED", "VESK_DEV_ALLOW_ANY_SIGNER"}) {
      options.env.emplace(unset, std::nullopt);
    }
    options.directory = dir / "work";
    options.timeout = std::chrono::minutes(5);
    return runProgram(builtProgram("vesk"), args, options);
  }

  // The fixture source tree with `files` written over it, packed by tar.
  fs::path sourceArchive(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path tree = dir / ("tree-" + name);
    fs::copy(fs::path(VESK_TEST_FIXTURES) / "copies/source-tree", tree, fs::copy_options::recursive);
    std::ofstream(tree / "Sources/App/App.swift") << kAppSwift;
    for (const auto& [path, contents] : files) {
      fs::create_directories((tree / path).parent_path());
      std::ofstream(tree / path) << contents;
    }
    const fs::path archive = dir / (name + ".tar.gz");
    auto made = Tool::run("/usr/bin/tar", {"-czf", archive.string(), "-C", tree.string(), "."});
    EXPECT_TRUE(made.ok()) << made.output;
    fs::remove_all(tree);
    return archive;
  }

  // An app as a release carries it, signed by the maker; without a source
  // archive when `source` is empty.
  void makeApp(const fs::path& bundle, const std::string& version, const fs::path& source,
               const std::string& build = "7") {
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : std::map<std::string, std::string>{{"CFBundleIdentifier", "com.example.vesk"},
                                                                        {"CFBundleShortVersionString", version},
                                                                        {"CFBundleVersion", build},
                                                                        {"VeskSourceCommit", "feedface"}}) {
      plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    }
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    std::ofstream(bundle / "Contents/Info.plist") << std::string(xml, length);
    plist_to_xml_free(xml);
    plist_free(dict);
    std::ofstream(bundle / "Contents/MacOS/Vesk") << "#!/bin/sh\necho Vesk " << version << "\n";
    fs::permissions(bundle / "Contents/MacOS/Vesk", fs::perms::owner_exec, fs::perm_options::add);
    std::ofstream(bundle / "Contents/Resources/release-notes.txt") << "What's new in " << version << ".\n";
    if (!source.empty()) fs::copy_file(source, bundle / "Contents/Resources" / YourVesk::sourceArchive);
    ASSERT_TRUE(BundleSignature::sign(bundle, maker));
  }

  // A release of `version` zipped as "Vesk.app" at the top of `zip`.
  fs::path releaseZip(const std::string& version, const fs::path& source, const std::string& name) {
    const fs::path stage = dir / ("stage-" + name);
    makeApp(stage / "Vesk.app", version, source);
    const fs::path zip = dir / (name + ".zip");
    Tool::Options options;
    options.directory = stage.string();
    auto made = Tool::run("/usr/bin/zip", {"-qry", zip.string(), "Vesk.app/"}, options);
    EXPECT_TRUE(made.ok()) << made.output;
    return zip;
  }

  // The person's source repository made from the installed app's source,
  // with changes committed on personal the way a ready change is.
  SourceRepo personalRepo() {
    SourceRepo repo = SourceRepo::personal();
    auto made = repo.prepare(installed / "Contents/Resources" / YourVesk::sourceArchive, "1.4.0", false);
    EXPECT_TRUE(made) << test::errorOf(made).description();
    return repo;
  }

  void commitChange(const SourceRepo& repo, const std::string& sentence, const std::string& id,
                    const std::map<std::string, std::string>& files) {
    for (const auto& [path, contents] : files) {
      fs::create_directories((repo.folder() / path).parent_path());
      std::ofstream(repo.folder() / path) << contents;
    }
    ASSERT_TRUE(repo.changedText({"add", "-A"}));
    auto committed = repo.changedText({"commit", "-q", "-m", SourceRepo::commitMessage(sentence, id, std::nullopt)});
    ASSERT_TRUE(committed) << test::errorOf(committed).description();
  }

  static std::string sha256(const fs::path& file) { return *SourceRepo::digest(file); }

  std::string socket() const { return (dir / "app.sock").string(); }

  TempDir dir;
  ScopedEnv config_, support_, socket_;
  BundleSignature::SigningKey maker = *BundleSignature::SigningKey::generate();
  fs::path installed = dir / "Applications/Vesk.app";
};

TEST_F(UpdateCommands, StatusNeedsNoLockAndEveryOtherCommandWaitsForNone) {
  auto none = vesk({"update"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "No update waiting.\n");
  EXPECT_EQ(vesk({"update", "status"}).out, "No update waiting.\n");
  // A word the status doesn't take is a usage error, not a status.
  for (const auto& words : std::vector<std::vector<std::string>>{{"update", "status", "--bogus"},
                                                                  {"update", "status", "extra", "words"}}) {
    auto r = vesk(words);
    EXPECT_NE(r.exitCode, 0) << words[2];
    EXPECT_EQ(r.out, "") << words[2];
    EXPECT_NE(r.err.find("Unexpected argument: " + words[2]), std::string::npos) << r.err;
  }

  auto noFeed = vesk({"update", "check"}, {{"VESK_UPDATE_FEED", ""}});
  EXPECT_EQ(noFeed.exitCode, 0) << noFeed.err;
  EXPECT_EQ(noFeed.out, "No feed is set, so there's nothing to ask.\n");

  // Another update command at work: every command but the status fails at once.
  ASSERT_TRUE(UpdateTools::holdLock());
  for (const auto& words : std::vector<std::vector<std::string>>{{"update", "check"},
                                                                  {"update", "prepare", "Vesk.zip"},
                                                                  {"update", "repair", "c1234567"},
                                                                  {"update", "retire", "c1234567"},
                                                                  {"update", "leave-out", "c1234567"},
                                                                  {"update", "repaired"}}) {
    SCOPED_TRACE(words[1]);
    auto r = vesk(words);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "An update is being got ready already.\n");
  }
  EXPECT_EQ(vesk({"update"}).exitCode, 0);
}

// An install stopped part-way whose record can't be read (here a folder at
// its place): every command says so with the cause and what to do, and the
// status says it too instead of "No update waiting".
TEST_F(UpdateCommands, AnUnreadableInstallRecordIsNamedByEveryCommand) {
  const fs::path record = UpdateTools::makingCurrentFile();
  fs::create_directories(record / "inside");
  const std::string said = "An update was part-way through being installed, and its record can't be read: " +
                           record.string() + " is a folder. Open Vesk to finish installing it, then try again.\n";
  for (const auto& words : std::vector<std::vector<std::string>>{{"update", "prepare", "Vesk.zip"},
                                                                  {"update", "repaired"},
                                                                  {"update", "retire", "c1234567"}}) {
    SCOPED_TRACE(words[1]);
    auto r = vesk(words);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, said);
  }
  auto status = vesk({"update"});
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_EQ(status.out, said + "No update waiting.\n");
}

TEST_F(UpdateCommands, CheckGetsANewerReleaseFromTheFeedOnce) {
  if (!overridesBuilt()) VESK_SKIP_LACKING(::vesk::test::Lacking::developmentBuild) << "needs a build that reads VESK_DEV_SIGNING_KEY";
  StandInApp app(socket());
  LocalWebServer web;
  const fs::path zip = releaseZip("1.5.0", sourceArchive("next", {{"NEW.txt", "new\n"}}), "release");
  web.serve("/Vesk-1.5.0.zip", readFile(zip));
  web.serve("/feed.json", "{\"version\": \"1.5.0\", \"url\": \"" + web.address("/Vesk-1.5.0.zip") +
                              "\", \"sha256\": \"" + sha256(zip) + "\"}");
  const std::map<std::string, std::optional<std::string>> env{{"VESK_UPDATE_FEED", web.address("/feed.json")}};

  // No personal change was ever made, so the release is ready at once.
  auto checked = vesk({"update", "check"}, env);
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  EXPECT_EQ(checked.out, "Vesk 1.5.0 is ready.\n");
  EXPECT_EQ(web.requests(), (std::vector<std::string>{"/feed.json", "/Vesk-1.5.0.zip"}));
  EXPECT_TRUE(fs::exists(YourVesk::updates() / "waiting/Vesk.app/Contents/MacOS/Vesk"));
  EXPECT_EQ(vesk({"update"}).out, "Vesk 1.5.0 is ready.\n");
  ASSERT_TRUE(app.waitForLines(1));
  EXPECT_EQ(app.requests().back().cmd, "change.refresh");

  // Asked again, the feed names the same release: nothing is downloaded again.
  auto again = vesk({"update", "check"}, env);
  EXPECT_EQ(again.out, "Vesk 1.5.0 is ready.\n");
  EXPECT_EQ(web.requests(), (std::vector<std::string>{"/feed.json", "/Vesk-1.5.0.zip", "/feed.json"}));

  // A feed over plain http elsewhere than 127.0.0.1 is never asked.
  auto plain = vesk({"update", "check", "--feed", "http://example.com/feed.json"});
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_EQ(plain.err, "Couldn't read http://example.com/feed.json. A feed has to be https.\n");
}

TEST_F(UpdateCommands, AFailedPreparationSaysSoAndIsRetried) {
  if (!overridesBuilt()) VESK_SKIP_LACKING(::vesk::test::Lacking::developmentBuild) << "needs a build that reads VESK_DEV_SIGNING_KEY";
  SourceRepo repo = personalRepo();
  commitChange(repo, "Put the close button on the left", "c1000001", {{"Sources/App/Tabs.swift", "left\n"}});
  LocalWebServer web;
  // The release lacks its source, so the person's change can't be carried onto it.
  const fs::path broken = releaseZip("1.5.0", {}, "broken");
  web.serve("/Vesk-1.5.0.zip", readFile(broken));
  web.serve("/feed.json", "{\"version\": \"1.5.0\", \"url\": \"" + web.address("/Vesk-1.5.0.zip") +
                              "\", \"sha256\": \"" + sha256(broken) + "\"}");
  const std::map<std::string, std::optional<std::string>> env{{"VESK_UPDATE_FEED", web.address("/feed.json")}};

  auto failed = vesk({"update", "check"}, env);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "That copy of Vesk doesn't carry its source.\n");
  EXPECT_EQ(vesk({"update"}).out, "Vesk 1.5.0 couldn't be got ready: That copy of Vesk doesn't carry its source.\n");
  auto recorded = UpdateStatus::load(UpdateStatus::file());
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->phase, UpdateStatus::Phase::failed);

  // A failed update of the same version doesn't stop the next check: it is
  // got ready again from the archive kept, without downloading it again.
  auto retried = vesk({"update", "check"}, env);
  EXPECT_EQ(retried.exitCode, 1);
  EXPECT_EQ(retried.err, "That copy of Vesk doesn't carry its source.\n");
  EXPECT_EQ(web.requests(), (std::vector<std::string>{"/feed.json", "/Vesk-1.5.0.zip", "/feed.json"}));
  EXPECT_EQ(repo.askedText({"symbolic-ref", "--short", "HEAD"}).value_or(""), "personal");
}

TEST_F(UpdateCommands, PrepareThenRepairRetireAndLeaveOut) {
  if (!overridesBuilt()) VESK_SKIP_LACKING(::vesk::test::Lacking::developmentBuild) << "needs a build that reads VESK_DEV_SIGNING_KEY";
  StandInApp app(socket());
  SourceRepo repo = personalRepo();
  commitChange(repo, "Make the text bigger", "c1000001", {{"Sources/App/App.swift", withFontSize(15)}});
  commitChange(repo, "Make the tabs blue", "c1000002", {{"Sources/App/Theme.swift", "tabs = blue\n"}});
  commitChange(repo, "Say hello in the readme", "c1000003", {{"README.md", "# Hello\n"}});
  // The release changed the lines of the first and the third change.
  const fs::path zip = releaseZip(
      "1.5.0", sourceArchive("next", {{"Sources/App/App.swift", withFontSize(14)}, {"README.md", "# Vesk 1.5\n"}}),
      "release");

  auto prepared = vesk({"update", "prepare", zip.string(), "--notes", "Smaller text."});
  EXPECT_EQ(prepared.exitCode, 0) << prepared.err;
  const std::string almost =
      "Vesk 1.5.0 is almost ready. “Make the text bigger” and “Say hello in the readme” have to be redone to fit it.\n";
  EXPECT_EQ(prepared.out, almost);
  auto status = vesk({"update", "status"});
  EXPECT_EQ(status.out, almost +
                            "needs repair: c1000001  Make the text bigger  (it conflicts with the new version)\n"
                            "needs repair: c1000003  Say hello in the readme  (it conflicts with the new version)\n");
  auto recorded = UpdateStatus::load(UpdateStatus::file());
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->notes, "Smaller text.");
  EXPECT_EQ(repo.askedText({"symbolic-ref", "--short", "HEAD"}).value_or(""), "update");

  auto unknown = vesk({"update", "retire", "c9999999"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err, "c9999999 isn't waiting for repair.\n");

  auto repair = vesk({"update", "repair", "c1000001"});
  EXPECT_EQ(repair.exitCode, 0) << repair.err;
  EXPECT_THAT(repair.out, StartsWith("It's in your working files, with conflicts marked.\n\nThe change as it was:\n\n"
                                     "Make the text bigger\n"));
  EXPECT_THAT(readFile(repo.folder() / "Sources/App/App.swift"), HasSubstr("<<<<<<< "));
  auto again = vesk({"update", "repair", "c1000003"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_THAT(again.err, StartsWith("Something is being repaired already."));
  auto refused = vesk({"update", "repaired"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "There are conflicts still marked.\n");

  // Leaving it out puts the repair aside, kept in a commit the output names,
  // and carries on: the other change still waits.
  auto leftOut = vesk({"update", "leave-out", "c1000001"});
  EXPECT_EQ(leftOut.exitCode, 0) << leftOut.err;
  const std::string kept = repo.askedText({"for-each-ref", "--format=%(refname)", "refs/vesk/kept/"}).value_or("");
  ASSERT_THAT(kept, StartsWith("refs/vesk/kept/"));
  const std::string source = repo.folder().string();
  const std::string keptSentence = "What was in the source is kept as " + kept + ". To get its files back: git -C " +
                                   source + " cherry-pick --no-commit -m 1 " + kept + " (git -C " + source + " log " +
                                   kept + " shows the branches it keeps). Once it's no longer needed: git -C " + source +
                                   " update-ref -d " + kept + ".\n";
  EXPECT_EQ(leftOut.out, keptSentence + "Vesk 1.5.0 is almost ready. “Say hello in the readme” has to be redone to fit it.\n");
  EXPECT_THAT(repo.askedText({"show", kept + ":Sources/App/App.swift"}).value_or(""), HasSubstr("<<<<<<< "));
  EXPECT_THAT(readFile(repo.folder() / "Sources/App/App.swift"), Not(HasSubstr("<<<<<<< ")));
  auto after = UpdateStatus::load(UpdateStatus::file());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->leftOut,
            (std::vector<UpdateStatus::Named>{{"c1000001", "Make the text bigger", "it conflicts with the new version"}}));

  // Retired, nothing waits any more: the update copy is built.
  auto retired = vesk({"update", "retire", "c1000003"});
  EXPECT_EQ(retired.exitCode, 0) << retired.err;
  EXPECT_EQ(retired.out,
            "Vesk 1.5.0 is ready, with your change. It does “Say hello in the readme” itself now, so your change "
            "isn't needed any more. “Make the text bigger” stays off for now.\n");
  // The status names the kept repair too, and how to let it go.
  EXPECT_EQ(vesk({"update"}).out, retired.out +
                                      "left out: c1000001  Make the text bigger  (it conflicts with the new version)\n"
                                      "retired: Say hello in the readme\n" + keptSentence);
  EXPECT_TRUE(fs::exists(YourVesk::ready() / "Contents/MacOS/Vesk"));
  auto done = UpdateStatus::load(UpdateStatus::file());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase, UpdateStatus::Phase::ready);
}

// A build without the development overrides takes none of them from the
// environment: no key, no signer at all and no plain http is let in.
TEST_F(UpdateCommands, ABuildWithoutOverridesIgnoresThem) {
  if (overridesBuilt()) VESK_SKIP_LACKING(::vesk::test::Lacking::releaseBuild) << "this build reads the development overrides";
  const fs::path zip = releaseZip("1.5.0", sourceArchive("next", {}), "release");
  const std::map<std::string, std::optional<std::string>> env{{"VESK_DEV_ALLOW_ANY_SIGNER", "1"}};
  auto prepared = vesk({"update", "prepare", zip.string()}, env);
  EXPECT_EQ(prepared.exitCode, 1);
  const std::string expected = BundleSignature::releaseKey().empty()
                                   ? std::string(UpdateTools::kCantCheckUpdates)
                                   : "That copy of Vesk wasn't signed by whoever made the one you have.";
  EXPECT_EQ(prepared.err, expected + "\n");
  EXPECT_FALSE(fs::exists(UpdateStatus::file()));

  LocalWebServer web;
  web.serve("/feed.json", "{}");
  auto plain = vesk({"update", "check", "--feed", web.address("/feed.json")});
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_EQ(plain.err, "Couldn't read " + web.address("/feed.json") + ". A feed has to be https.\n");
  EXPECT_TRUE(web.requests().empty());
}

// An update started while a change command holds the source (its copy build
// held open, and then failing) waits for it, and the change command's undo
// rewrites nothing of the update: it runs once the change command is done.
TEST_F(UpdateCommands, AnUpdateWaitsForAChangeCommandAtWork) {
  if (!overridesBuilt()) VESK_SKIP_LACKING(::vesk::test::Lacking::developmentBuild) << "needs a build that reads VESK_DEV_SIGNING_KEY";
  StandInApp app(socket());
  SourceRepo repo = personalRepo();
  commitChange(repo, "Make the text bigger", "c1000001", {{"Sources/App/App.swift", withFontSize(15)}});
  const std::string tip = repo.askedText({"rev-parse", "personal"}).value_or("");
  const fs::path zip = releaseZip("1.5.0", sourceArchive("next", {{"NEW.txt", "new\n"}}), "release");
  // The change command's builds are held, then fail; the update's are not.
  const fs::path held = dir / "held-state";
  fs::create_directories(held);
  std::ofstream(held / "hold-copy-build") << "\n";
  std::ofstream(held / "copy-build-fails") << "\n";

  ProgramResult toggled, prepared;
  std::atomic<bool> preparedDone{false};
  std::thread toggle([&] { toggled = vesk({"change", "off", "c1000001"}, {{"VESK_FIXTURE_STATE", held.string()}}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!fs::exists(held / "copy-build-started") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(held / "copy-build-started"));
  std::thread update([&] {
    prepared = vesk({"update", "prepare", zip.string()});
    preparedDone = true;
  });
  // The update doesn't start while the change command works: it is seen
  // blocked on the change lock.
  const auto updateWaits = [] { return flockSeen(ChangeTools::ChangeLock::file(), FlockSeen::waitedFor); };
  while (!updateWaits() && !preparedDone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(updateWaits());
  EXPECT_FALSE(preparedDone);
  EXPECT_FALSE(fs::exists(UpdateStatus::file()));
  EXPECT_EQ(repo.askedText({"symbolic-ref", "--short", "HEAD"}).value_or(""), "personal");
  fs::remove(held / "hold-copy-build");
  toggle.join();
  update.join();

  EXPECT_EQ(toggled.exitCode, 1);
  EXPECT_THAT(toggled.err, StartsWith("The build failed:"));
  EXPECT_EQ(prepared.exitCode, 0) << prepared.err;
  EXPECT_EQ(prepared.out, "Vesk 1.5.0 is ready, with your change.\n");
  // The change is on again, as it was; the update carries it onto the new release.
  EXPECT_EQ(repo.askedText({"rev-parse", "personal"}).value_or(""), tip);
  EXPECT_EQ(repo.askedText({"rev-parse", "update^"}).value_or(""),
            repo.askedText({"rev-parse", "refs/vesk/next-release"}).value_or("-"));
  EXPECT_EQ(repo.askedText({"log", "-1", "--format=%s", "update"}).value_or(""), "Make the text bigger");
  EXPECT_EQ(repo.askedText({"symbolic-ref", "--short", "HEAD"}).value_or(""), "update");
}

// Three changes on 1.4.0 and a release, 1.5.0, that changed the lines of the
// first and the third: getting it ready carries the second and leaves the
// other two waiting for repair.
class KilledCommand : public UpdateCommands {
 public:
  void SetUp() override {
    if (!overridesBuilt()) VESK_SKIP_LACKING(::vesk::test::Lacking::developmentBuild) << "needs a build that reads VESK_DEV_SIGNING_KEY and VESK_DEV_STOP_AT";
    repo = personalRepo();
    commitChange(repo, "Make the text bigger", "c1000001", {{"Sources/App/App.swift", withFontSize(15)}});
    commitChange(repo, "Make the tabs blue", "c1000002", {{"Sources/App/Theme.swift", "tabs = blue\n"}});
    commitChange(repo, "Say hello in the readme", "c1000003", {{"README.md", "# Hello\n"}});
    release = rev("release");
    personal = rev("personal");
    zip = releaseZip(
        "1.5.0",
        sourceArchive("next", {{"Sources/App/App.swift", withFontSize(14)}, {"README.md", "# Vesk 1.5\n"}}),
        "release");
  }

  std::string rev(const std::string& name) { return repo.askedText({"rev-parse", "-q", "--verify", name}).value_or(""); }
  std::string branch() { return repo.askedText({"symbolic-ref", "-q", "--short", "HEAD"}).value_or(""); }
  UpdateStatus status() {
    auto loaded = UpdateStatus::load(UpdateStatus::file());
    EXPECT_TRUE(loaded) << "no status";
    return loaded.value_or(UpdateStatus{});
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static std::vector<std::string> ids(const std::vector<UpdateStatus::Named>& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry.id);
    return out;
  }

  void ran(const std::vector<std::string>& words) {
    auto r = vesk(words);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  void prepared() { ran({"update", "prepare", zip.string()}); }
  // The agent's repair of the first change, in the files.
  void repairing() {
    prepared();
    ran({"update", "repair", "c1000001"});
    std::ofstream(repo.folder() / "Sources/App/App.swift") << withFontSize(16);
  }

  StandInApp app{socket()};
  SourceRepo repo = SourceRepo::personal();
  fs::path zip;
  std::string release, personal;
};

// Where an unstopped run of each command ends.
enum class End { prepared, repaired, leftOut, ready, changeOff };

struct KilledRow {
  std::string name;
  std::function<void(KilledCommand&)> arrange;  // the commands before it, unstopped
  std::vector<std::string> command;              // "ZIP" stands for the release
  std::string at;                                // the stop point
  std::vector<std::vector<std::string>> again;   // what the person runs again after the way out
  End end;
};

void PrintTo(const KilledRow& row, std::ostream* out) { *out << row.name; }

class KilledBetweenSteps : public KilledCommand, public ::testing::WithParamInterface<KilledRow> {};

// A command killed at one place between its steps, as a machine going off
// there leaves it (no destructor, no handler runs); then the way out the
// next command names, exactly as written, and what the person runs again:
// the end is the unstopped run's, nothing of a stopped run's marker or of
// git's locks is left, and the agent's work is on the update.
TEST_P(KilledBetweenSteps, TheWayOutTheMessagesNameEndsAsTheUnstoppedRun) {
  const KilledRow& row = GetParam();
  if (row.arrange) row.arrange(*this);
  if (HasFatalFailure()) return;
  std::vector<std::string> command = row.command;
  for (auto& word : command) {
    if (word == "ZIP") word = zip.string();
  }
  auto killed = vesk(command, {{"VESK_DEV_STOP_AT", row.at}});
  ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << "it was to stop at " << row.at << "\n" << killed.out << killed.err;

  // The next command says where things stand, and the way out it names is taken as written.
  auto shown = vesk({"update"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  if (row.end != End::changeOff) {
    EXPECT_THAT(shown.out, Not(HasSubstr("No update waiting."))) << shown.out;
  }
  if (shown.out.find("It starts again with vesk update prepare.") != std::string::npos) {
    ran({"update", "prepare"});
  }
  for (const auto& words : row.again) ran(words);
  if (HasFatalFailure()) return;

  EXPECT_FALSE(fs::exists(ChangeTools::ChangeLock::runFile()));
  EXPECT_FALSE(fs::exists(repo.folder() / ".git/index.lock"));
  // Nothing a stopped run unpacked is left beside what the next run made.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(YourVesk::updates(), error)) {
    const std::string name = entry.path().filename().string();
    for (const char* scratch : {"tree-", "source-tree", "incoming"}) EXPECT_THAT(name, Not(StartsWith(scratch)));
  }
  for (const auto& entry : fs::directory_iterator(repo.folder() / ".git")) {
    EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("vesk-kept")));
  }
  if (row.end == End::changeOff) {
    auto listed = vesk({"change", "list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    auto changes = repo.changes();
    ASSERT_TRUE(changes) << test::errorOf(changes).description();
    std::vector<std::string> off, on;
    for (const auto& change : *changes) (change.isOn ? on : off).push_back(change.id);
    EXPECT_EQ(on, (std::vector<std::string>{"c1000001", "c1000003"}));
    EXPECT_EQ(off, std::vector<std::string>{"c1000002"});
    EXPECT_EQ(repo.askedText({"status", "--porcelain"}).value_or("?"), "");
    EXPECT_EQ(branch(), "personal");
    return;
  }
  const UpdateStatus now = status();
  EXPECT_EQ(now.version, "1.5.0");
  EXPECT_EQ(ids(now.carried), std::vector<std::string>{"c1000002"});
  EXPECT_EQ(rev("release"), release);
  EXPECT_EQ(rev("personal"), personal);
  EXPECT_EQ(rev("refs/vesk/next-release^"), release);
  EXPECT_EQ(branch(), "update");
  switch (row.end) {
    case End::prepared:
      EXPECT_EQ(now.phase, UpdateStatus::Phase::needsRepair);
      EXPECT_EQ(ids(now.needsRepair), (std::vector<std::string>{"c1000001", "c1000003"}));
      EXPECT_EQ(ids(now.repaired), std::vector<std::string>{});
      EXPECT_EQ(ids(now.leftOut), std::vector<std::string>{});
      EXPECT_EQ(rev("refs/vesk/previous-release"), "");
      break;
    case End::repaired:
      EXPECT_EQ(now.phase, UpdateStatus::Phase::needsRepair);
      EXPECT_EQ(ids(now.repaired), std::vector<std::string>{"c1000001"});
      EXPECT_EQ(ids(now.needsRepair), std::vector<std::string>{"c1000003"});
      // The agent's work is on the update, made once.
      EXPECT_THAT(repo.askedText({"show", "update:Sources/App/App.swift"}).value_or(""), HasSubstr("fontSize = 16"));
      // (A replay puts it back in the person's order, an unstopped repair on top.)
      EXPECT_THAT(lines(repo.askedText({"log", "--format=%s", "refs/vesk/next-release..update"}).value_or("")),
                  ::testing::UnorderedElementsAre("Make the text bigger", "Make the tabs blue"));
      EXPECT_FALSE(fs::exists(UpdateTools::repairMarker()));
      break;
    case End::leftOut:
      EXPECT_EQ(now.phase, UpdateStatus::Phase::needsRepair);
      EXPECT_EQ(ids(now.leftOut), std::vector<std::string>{"c1000001"});
      EXPECT_EQ(ids(now.needsRepair), std::vector<std::string>{"c1000003"});
      break;
    case End::ready:
      EXPECT_EQ(now.phase, UpdateStatus::Phase::ready);
      EXPECT_EQ(ids(now.leftOut), (std::vector<std::string>{"c1000001", "c1000003"}));
      EXPECT_TRUE(fs::exists(YourVesk::ready() / "Contents/MacOS/Vesk"));
      break;
    case End::changeOff:
      break;
  }
}

void preparedFirst(KilledCommand& c) { c.prepared(); }
void repairingFirst(KilledCommand& c) { c.repairing(); }
void oneLeftOut(KilledCommand& c) {
  c.prepared();
  c.ran({"update", "leave-out", "c1000001"});
}

const std::vector<std::string> kPrepare{"update", "prepare", "ZIP"};
const std::vector<std::string> kRepaired{"update", "repaired"};
const std::vector<std::string> kLeaveOut{"update", "leave-out", "c1000001"};

const KilledRow kKilledRows[] = {
    {"PrepareStatusSaved", nullptr, kPrepare, "status saved", {}, End::prepared},
    {"PrepareReleaseUnpacked", nullptr, kPrepare, "release unpacked", {}, End::prepared},
    {"PrepareReplayingSaved", nullptr, kPrepare, "replaying saved", {}, End::prepared},
    {"PrepareReleaseCommitted", nullptr, kPrepare, "release committed", {}, End::prepared},
    {"PrepareReplayBegun", nullptr, kPrepare, "replay begun", {}, End::prepared},
    {"PrepareOverAnEarlierUpdateKeeping", preparedFirst, kPrepare, "keeping", {}, End::prepared},
    {"PrepareOverAnEarlierUpdateWorkKept", preparedFirst, kPrepare, "work kept", {}, End::prepared},
    {"PrepareOverAnEarlierUpdateFilesPutBack", preparedFirst, kPrepare, "files put back", {}, End::prepared},
    {"PrepareOverAnEarlierUpdateRefsPutBack", preparedFirst, kPrepare, "refs put back", {}, End::prepared},
    {"RepairMarked", preparedFirst, {"update", "repair", "c1000001"}, "repair marked",
     // An unstopped repair is given up the same way.
     {{"update", "repair", "c1000001"}, kLeaveOut}, End::leftOut},
    {"RepairedCommitted", repairingFirst, kRepaired, "repair committed", {kRepaired}, End::repaired},
    {"RepairedKept", repairingFirst, kRepaired, "repair kept", {kRepaired}, End::repaired},
    {"RepairedSaved", repairingFirst, kRepaired, "repair saved", {}, End::repaired},
    {"LeaveOutCleared", preparedFirst, kLeaveOut, "repair cleared", {kLeaveOut}, End::leftOut},
    {"LeaveOutSetAside", preparedFirst, kLeaveOut, "set aside", {kLeaveOut}, End::leftOut},
    {"LeaveOutReleaseMoved", oneLeftOut, {"update", "leave-out", "c1000003"}, "release moved",
     {kLeaveOut, {"update", "leave-out", "c1000003"}}, End::ready},
    {"ChangeOffBranchMoved", nullptr, {"change", "off", "c1000002"}, "branch moved",
     {{"change", "off", "c1000002"}}, End::changeOff},
};

INSTANTIATE_TEST_SUITE_P(UpdateCommands, KilledBetweenSteps, ::testing::ValuesIn(kKilledRows),
                         [](const ::testing::TestParamInfo<KilledRow>& row) { return row.param.name; });

}  // namespace
}  // namespace update_commands_test
}  // namespace vesk::test
