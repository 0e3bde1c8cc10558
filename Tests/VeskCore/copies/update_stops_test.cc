// An update command stopped part-way (as a killed process leaves it), then
// the next command of any kind: each either goes on or refuses naming a way
// out, and following that way out ends where an unstopped run ends. The
// releases are signed zips served over a real feed; git, the release checks
// and carrying are real, only the builds are the test's own (UpdateFixture).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/release_checks.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/update_commands.h"
#include "VeskCore/copies/update_current.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_prepare.h"
#include "VeskCore/copies/update_recovery.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/unique_fd.h"
#include "case_name.h"
#include "release_fixture.h"
#include "release_server.h"
#include "support/expected_error.h"
#include "support/temp_dir.h"
#include "update_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Action = UpdateTools::Action;
using Outcome = PluginTools::Outcome;
using Phase = UpdateStatus::Phase;
using test::UpdateFixture;

// Thrown from a step like a kill: nothing after it in that command runs.
struct Stopped {};

std::vector<std::string> idsOf(const std::vector<UpdateStatus::Named>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.id);
  return out;
}

void write(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

const char* const kReleaseApp =
    "struct App {\n    var title = \"Vesk\"\n    var tabColor = \"grey\"\n"
    "    var fontSize = 14\n\n    func start() {\n        print(title)\n    }\n}\n";

// The four personal changes on 1.4.0, releases 1.5.0 and 1.6.0 as signed
// zips, 1.5.0 also behind a feed, and the commands with the real steps.
struct Stops {
  UpdateFixture fixture;
  test::TempDir dir;
  BundleSignature::SigningKey maker = *BundleSignature::SigningKey::generate();
  fs::path installed = dir / "Applications/Vesk.app";
  fs::path same = dir / "Downloads/1.5.0/Vesk.zip";
  fs::path newer = dir / "Downloads/1.6.0/Vesk.zip";
  fs::path served = dir / "served";
  std::unique_ptr<test::ReleaseServer> server;
  std::string feed;
  std::string personal;
  // Where the next command stops: "replayed", "build <n>" (counted over the
  // whole test), "check" or "copy".
  std::optional<std::string> stopAt;
  // For an install stopped part-way: where personal and release end.
  std::string switchedPersonal, switchedRelease;

  Stops() {
    fixture.commitFourChanges();
    personal = fixture.rev("personal");
    test::makeApp(installed, test::AppSpec{.version = "1.4.0"}, &maker);
    makeRelease("1.5.0", {}, same);
    makeRelease("1.6.0", {{"NEW16.txt", "new in 1.6\n"}}, newer);
    fs::create_directories(served);
    fs::copy_file(same, served / "Vesk.zip");
    server = std::make_unique<test::ReleaseServer>(served);
    JSONValue::Object entry{{"version", "1.5.0"},
                            {"url", server->url("/Vesk.zip")},
                            {"sha256", *SourceRepo::digest(served / "Vesk.zip")}};
    std::ofstream(served / "feed.json") << *JSONValue(entry).encode();
    feed = server->url("/feed.json");
    fs::create_directories(YourVesk::source().parent_path());
    fs::create_directory_symlink(fixture.repo().folder(), YourVesk::source());
  }
  ~Stops() { UpdateTools::letGoOfLock(); }

  void makeRelease(const std::string& version, const std::map<std::string, std::string>& extra, const fs::path& zip) {
    const fs::path app = dir / ("build/" + version + "/Vesk.app");
    test::makeApp(app, test::AppSpec{.version = version});
    std::map<std::string, std::string> files{{"Sources/App/App.swift", kReleaseApp},
                                             {"Sources/App/Theme.swift", "struct Theme {\n    var tabs = \"blue\"\n}\n"}};
    files.insert(extra.begin(), extra.end());
    fs::copy_file(fixture.source().archive("release-" + version, files),
                  app / "Contents/Resources" / YourVesk::sourceArchive, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(BundleSignature::sign(app, maker));
    fs::create_directories(zip.parent_path());
    test::zipApp(app, zip);
  }

  void reach(const std::string& where) {
    if (stopAt == where) {
      stopAt.reset();
      throw Stopped{};
    }
  }
  // Stops at the build `after` builds from now.
  void stopAtBuild(std::size_t after) { stopAt = "build " + std::to_string(fixture.counted().built.size() + after); }

  UpdateTools::UpdateSteps steps() {
    UpdateTools::BuildSteps build = fixture.steps();
    fixture.counted().beforeBuild = [this](const SourceRepo&, std::size_t n) { reach("build " + std::to_string(n)); };
    build.makeCopy = [this, made = build.makeCopy](const SourceRepo& repo, const ReadyCopy& note, bool echo) {
      reach("copy");
      return made(repo, note, echo);
    };
    build.runCheck = [this, check = build.runCheck](const std::string& id, const SourceRepo& repo, bool echo) {
      reach("check");
      return check(id, repo, echo);
    };
    auto steps = UpdateTools::UpdateSteps::with(
        build, {.signers = {{maker.publicKey()}, false}, .caFile = std::nullopt, .loopbackFeeds = true});
    steps.facts = [this]() -> UpdateTools::Answer<CopyState> {
      CopyState state;
      state.plainPath = installed.string();
      state.plainVersion = "1.4.0";
      return state;
    };
    steps.replay = [this, replay = steps.replay](const std::string& onto, UpdateStatus& status,
                                                 const SourceRepo& repo) {
      auto done = replay(onto, status, repo);
      reach("replayed");
      return done;
    };
    return steps;
  }

  // One command, as its own process would run it.
  Outcome run(const Action& action) {
    auto outcome = UpdateTools::run(action, {}, steps());
    UpdateTools::letGoOfLock();
    return outcome;
  }
  // One command stopped where stopAt says.
  void stopped(const Action& action) {
    EXPECT_THROW((void)UpdateTools::run(action, {}, steps()), Stopped) << "it was to stop at " << *stopAt;
    UpdateTools::letGoOfLock();
  }
  void ran(const Action& action) {
    auto outcome = run(action);
    ASSERT_EQ(outcome.code, 0) << outcome.errors;
  }

  // The desktop app's start: an install stopped part-way is finished, then
  // what an update command left is put right.
  bool appStart() {
    if (fs::exists(UpdateTools::makingCurrentFile())) {
      auto made = UpdateTools::commitToUpdate(fixture.repo());
      EXPECT_TRUE(made) << test::errorOf(made).description();
    }
    bool recovered = UpdateTools::recoverIfInterrupted(fixture.repo(), steps());
    UpdateTools::letGoOfLock();
    return recovered;
  }

  Action prepareSame() const { return Action{Action::Prepare{same.string(), std::nullopt}}; }
  Action prepareNewer() const { return Action{Action::Prepare{newer.string(), std::nullopt}}; }
  Action check() const { return Action{Action::Check{feed}}; }

  std::optional<UpdateStatus> status() const { return UpdateStatus::load(UpdateStatus::file()); }
};

const std::string kConflicting = UpdateFixture::kConflicting;
const std::string kBreaking = UpdateFixture::kBreaking;

// A state an update can be left in, made by running commands and stopping one.
struct Row {
  std::string name;
  std::function<void(Stops&)> arrange;
  bool switching = false;  // left part-way through being made current
};

void prepared(Stops& s) { s.ran(s.prepareSame()); }

const Row kRows[] = {
    {"RepairUnderway",
     [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::Repair{kConflicting}});
       ASSERT_TRUE(fs::exists(UpdateTools::repairMarker()));
       ASSERT_NE(s.fixture.git({"status", "--porcelain"}), "");
     }},
    {"ReplayStoppedGitLockLeft",
     [](Stops& s) {
       s.stopAt = "replayed";
       s.stopped(s.prepareSame());
       write(s.fixture.repo().folder() / ".git/index.lock", "");
       ASSERT_EQ(s.status()->phase, Phase::replaying);
     }},
    {"StoppedBuilding",
     [](Stops& s) {
       s.stopAtBuild(0);
       s.stopped(s.prepareSame());
       ASSERT_EQ(s.status()->phase, Phase::building);
       // With no command at work, where it stands is said as it is.
       EXPECT_THAT(s.run(Action{Action::Status{}}).output,
                   testing::StartsWith("Getting Vesk 1.5.0 ready was stopped part-way. It starts again with the next "
                                       "vesk update check, or with vesk update prepare.\n"));
       // While a command holds the lock, it is at work.
       UniqueFd command(::open(UpdateTools::lockFile().c_str(), O_RDWR | O_CLOEXEC));
       ASSERT_TRUE(command);
       ASSERT_EQ(::flock(command.get(), LOCK_EX | LOCK_NB), 0);
       EXPECT_THAT(s.run(Action{Action::Status{}}).output,
                   testing::StartsWith("Getting Vesk 1.5.0 ready, with your changes.\n"));
     }},
    {"StoppedBisecting",
     [](Stops& s) {
       s.stopAtBuild(1);
       s.stopped(s.prepareSame());
       // A kill leaves the bisection's checkout where it was.
       s.fixture.git({"checkout", "-q", "--detach", "refs/vesk/next-release"});
       ASSERT_EQ(s.fixture.branch(), "");
     }},
    {"StoppedMakingTheCopy",
     [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::LeaveOut{kConflicting}});
       s.stopAt = "copy";
       s.stopped(Action{Action::LeaveOut{kBreaking}});
       // "release" names the new release while the copy is built.
       ASSERT_EQ(s.fixture.rev("release"), s.fixture.rev("refs/vesk/next-release"));
       ASSERT_TRUE(s.fixture.hasRef("refs/vesk/previous-release"));
     }},
    {"RepairedStoppedAfterItsCommit",
     [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::Repair{kConflicting}});
       write(s.fixture.repo().folder() / "Sources/App/App.swift",
             replaced(kReleaseApp, "fontSize = 14", "fontSize = 15"));
       s.stopAt = "check";
       s.stopped(Action{Action::Repaired{}});
       ASSERT_EQ(s.fixture.updateSentences().back(), "Make the title bigger");
     }},
    {"RetireStoppedWhileCarrying",
     [](Stops& s) {
       prepared(s);
       s.stopAtBuild(0);
       s.stopped(Action{Action::Retire{kBreaking}});
       ASSERT_EQ(s.status()->phase, Phase::building);
     }},
    {"CopyRestoredWhileMadeCurrent",
     [](Stops& s) {
       prepared(s);
       s.ran(Action{Action::LeaveOut{kConflicting}});
       s.ran(Action{Action::LeaveOut{kBreaking}});
       ASSERT_EQ(s.status()->phase, Phase::ready);
       s.switchedPersonal = s.fixture.rev("update");
       s.switchedRelease = s.fixture.rev("refs/vesk/next-release");
       UpdateTools::CurrentSteps steps;
       steps.before = [](std::string_view step) {
         if (step == "promote") throw Stopped{};
       };
       EXPECT_THROW((void)UpdateTools::commitToUpdate(s.fixture.repo(), steps), Stopped);
       // Put back from a backup: the same files, another folder (made while
       // the first one still stood, so the two never share an inode).
       const fs::path backup = s.dir / "backup";
       const fs::path restoring = s.dir / "restoring";
       fs::copy(YourVesk::ready().parent_path(), backup, fs::copy_options::recursive);
       fs::copy(backup, restoring, fs::copy_options::recursive);
       fs::remove_all(YourVesk::ready().parent_path());
       fs::rename(restoring, YourVesk::ready().parent_path());
       // The source is switched already: the status no longer says "ready".
       auto shown = s.run(Action{Action::Status{}});
       EXPECT_THAT(shown.output, testing::Not(testing::HasSubstr("is ready")));
       EXPECT_THAT(shown.output, testing::HasSubstr("Open Vesk to finish"));
     },
     true},
};

enum class Next { check, prepareSame, prepareNewer, appStart };

struct Cell {
  std::string name;
  const Row* row;
  Next next;
};

void PrintTo(const Cell& c, std::ostream* out) { *out << c.name; }

std::vector<Cell> cells() {
  std::vector<Cell> out;
  const std::pair<Next, const char*> columns[] = {{Next::check, "ThenCheck"},
                                                  {Next::prepareSame, "ThenPrepareSame"},
                                                  {Next::prepareNewer, "ThenPrepareNewer"},
                                                  {Next::appStart, "ThenTheAppStarts"}};
  for (const Row& row : kRows) {
    for (const auto& [next, name] : columns) out.push_back({row.name + name, &row, next});
  }
  return out;
}

Outcome runNext(Stops& s, Next next) {
  switch (next) {
    case Next::check: return s.run(s.check());
    case Next::prepareSame: return s.run(s.prepareSame());
    case Next::prepareNewer: return s.run(s.prepareNewer());
    case Next::appStart: (void)s.appStart(); return Outcome{"", "", 0};
  }
  return {};
}

// Follows the way out a refusal names; fails the test when it names none.
void followWayOut(Stops& s, const std::string& errors) {
  const std::string leaveOut = "vesk update leave-out ";
  if (const std::size_t at = errors.find(leaveOut); at != std::string::npos) {
    const std::size_t from = at + leaveOut.size();
    s.ran(Action{Action::LeaveOut{errors.substr(from, errors.find_first_of(", \n", from) - from)}});
  } else if (errors.find("Open Vesk to finish") != std::string::npos) {
    (void)s.appStart();
  } else {
    ADD_FAILURE() << "no way out named: " << errors;
  }
}

class StoppedUpdate : public testing::TestWithParam<Cell> {};

TEST_P(StoppedUpdate, TheNextCommandEndsWhereAnUnstoppedRunEnds) {
  const Cell& c = GetParam();
  Stops s;
  c.row->arrange(s);
  if (testing::Test::HasFatalFailure()) return;
  const std::string updateTip = s.switchedPersonal;
  const std::string nextRelease = s.switchedRelease;

  Outcome first = runNext(s, c.next);
  if (first.code != 0) {
    followWayOut(s, first.errors);
    if (c.row->switching) {
      // The install was finished, without the copy that had gone.
      EXPECT_EQ(s.fixture.rev("personal"), updateTip);
      EXPECT_EQ(s.fixture.rev("release"), nextRelease);
      EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
      auto state = CopyState::load(YourVesk::stateFile());
      ASSERT_TRUE(state && state->news);
      EXPECT_EQ(state->active, CopyState::Active::plain);
      EXPECT_THAT(state->news->detail.value_or(""), testing::HasSubstr("had gone"));
    }
    Outcome second = runNext(s, c.next);
    ASSERT_EQ(second.code, 0) << second.errors;
  }
  if (c.row->switching) {
    if (c.next == Next::appStart) {
      EXPECT_EQ(s.fixture.rev("personal"), updateTip);
      EXPECT_EQ(s.fixture.rev("release"), nextRelease);
      EXPECT_FALSE(fs::exists(UpdateTools::makingCurrentFile()));
    }
    return;
  }

  // Whatever was left (a failed update saying how it starts again, or a
  // repair under way), getting the release ready again ends as it always does.
  if (c.next == Next::appStart) {
    auto left = s.status();
    ASSERT_TRUE(left);
    if (left->phase == Phase::failed) {
      EXPECT_THAT(left->message.value_or(""), testing::HasSubstr("vesk update prepare"));
    }
    EXPECT_NE(left->phase, Phase::waiting) << "nothing is being made";
    Outcome again = s.run(s.prepareSame());
    if (again.code != 0) {
      followWayOut(s, again.errors);
      again = s.run(s.prepareSame());
    }
    ASSERT_EQ(again.code, 0) << again.errors;
  }

  auto status = s.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->version, c.next == Next::prepareNewer ? "1.6.0" : "1.5.0");
  EXPECT_EQ(status->phase, Phase::needsRepair);
  EXPECT_EQ(idsOf(status->carried), std::vector<std::string>{"c1000001"});
  EXPECT_EQ(idsOf(status->retired), std::vector<std::string>{"c1000003"});
  EXPECT_EQ(idsOf(status->needsRepair), (std::vector<std::string>{"c1000002", "c1000004"}));
  EXPECT_EQ(idsOf(status->leftOut), std::vector<std::string>{});
  EXPECT_EQ(idsOf(status->repaired), std::vector<std::string>{});
  EXPECT_EQ(s.fixture.rev("release"), s.fixture.oldRelease);
  EXPECT_EQ(s.fixture.rev("personal"), s.personal);
  EXPECT_EQ(s.fixture.rev("refs/vesk/next-release^"), s.fixture.oldRelease);
  EXPECT_EQ(s.fixture.branch(), "update");
  EXPECT_FALSE(s.fixture.hasRef("refs/vesk/previous-release"));
  EXPECT_FALSE(fs::exists(s.fixture.repo().folder() / ".git/index.lock"));
  EXPECT_EQ(s.fixture.updateSentences(), std::vector<std::string>{"Put the close button on the left"});
}

INSTANTIATE_TEST_SUITE_P(UpdateStops, StoppedUpdate, testing::ValuesIn(cells()), test::caseName<Cell>);

// A git that Vesk started and that outlived its command still holds its
// locks in the source: the app's start leaves everything as it is and says
// nothing was recovered; once that git has ended, the next start rolls the
// stopped update back.
TEST(UpdateStops, TheAppsStartWaitsForAGitStillAtWork) {
  Stops s;
  s.stopAt = "replayed";
  s.stopped(s.prepareSame());
  const fs::path indexLock = s.fixture.repo().folder() / ".git/index.lock";
  write(indexLock, "");
  const UpdateStatus before = s.status().value();

  auto git = std::make_optional<SourceGit::AtWork>();
  ASSERT_TRUE(git->descriptor());
  EXPECT_FALSE(UpdateTools::recoverIfInterrupted(s.fixture.repo(), s.steps(), 0.1));
  UpdateTools::letGoOfLock();
  EXPECT_EQ(s.status(), before);
  EXPECT_TRUE(fs::exists(indexLock));
  EXPECT_EQ(s.fixture.branch(), "update");

  git.reset();
  EXPECT_TRUE(UpdateTools::recoverIfInterrupted(s.fixture.repo(), s.steps(), 0.1));
  UpdateTools::letGoOfLock();
  EXPECT_EQ(s.status()->phase, Phase::failed);
  EXPECT_FALSE(fs::exists(indexLock));
  EXPECT_EQ(s.fixture.branch(), "personal");
  EXPECT_FALSE(s.fixture.hasRef("refs/heads/update"));
}

// A git failure inside the recovery is never taken for success: with the
// source's index locked by something that isn't a lock file git left (a
// folder in its place), nothing is said to be recovered and the status stays.
TEST(UpdateStops, AGitFailureInTheRecoveryIsNoRecovery) {
  Stops s;
  s.stopAtBuild(0);
  s.stopped(s.prepareSame());
  const fs::path indexLock = s.fixture.repo().folder() / ".git/index.lock";
  fs::create_directories(indexLock / "in");
  const UpdateStatus before = s.status().value();
  EXPECT_FALSE(UpdateTools::recoverIfInterrupted(s.fixture.repo(), s.steps(), 0.1));
  UpdateTools::letGoOfLock();
  EXPECT_EQ(s.status(), before);
  // The next command says what is wrong.
  auto refused = s.run(s.prepareSame());
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.errors, testing::HasSubstr("index.lock"));
  fs::remove_all(indexLock);
  EXPECT_TRUE(UpdateTools::recoverIfInterrupted(s.fixture.repo(), s.steps(), 0.1));
  UpdateTools::letGoOfLock();
  EXPECT_EQ(s.status()->phase, Phase::failed);
}

// `vesk update repaired` stopped after its commit, then run again: the
// mended change is committed once, not twice.
TEST(UpdateStops, ARepairStoppedAfterItsCommitIsCommittedOnce) {
  Stops s;
  kRows[5].arrange(s);
  ASSERT_EQ(kRows[5].name, "RepairedStoppedAfterItsCommit");
  s.ran(Action{Action::Repaired{}});
  EXPECT_EQ(s.fixture.updateSentences(),
            (std::vector<std::string>{"Put the close button on the left", "Make the title bigger"}));
  EXPECT_EQ(idsOf(s.status()->repaired), std::vector<std::string>{"c1000002"});
  EXPECT_EQ(idsOf(s.status()->needsRepair), std::vector<std::string>{"c1000004"});
  EXPECT_FALSE(fs::exists(UpdateTools::repairMarker()));
}

}  // namespace
}  // namespace vesk
