// An update command stopped part-way, as a killed process leaves it, and the
// commands run after it: the four personal changes of UpdateFixture on
// 1.4.0, releases 1.5.0 and 1.6.0 as signed zips (1.5.0 also behind a real
// feed), the source at your-vesk/source, and the update commands with the
// real steps but the test's own builds. A stop is an exception thrown at a
// named stop point or step, so that nothing after it in that command runs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/release_checks.h"
#include "VeskCore/copies/stop_points.h"
#include "VeskCore/copies/update_commands.h"
#include "VeskCore/copies/update_current.h"
#include "VeskCore/copies/update_lock.h"
#include "VeskCore/copies/update_prepare.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/json_value.h"
#include "release_fixture.h"
#include "release_server.h"
#include "support/expected_error.h"
#include "support/temp_dir.h"
#include "update_fixture.h"

namespace vesk::test {

using Action = UpdateTools::Action;
using Outcome = PluginTools::Outcome;
using Phase = UpdateStatus::Phase;
namespace fs = std::filesystem;

// Thrown from a step like a kill: nothing after it in that command runs.
struct Stopped {};

inline std::vector<std::string> idsOf(const std::vector<UpdateStatus::Named>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.id);
  return out;
}

inline void write(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// What a kill leaves that an unwound stop doesn't: the marker of the run,
// from when it began.
inline void leftByAKill() {
  const fs::path marker = ChangeTools::ChangeLock::runFile();
  write(marker, "");
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 5;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
}

// A file the killed run left while it ran: stamped a second after the run's
// marker, where a file made just now could share the next command's clock tick.
inline void leftByTheKilledRun(const fs::path& path, const std::string& contents) {
  write(path, contents);
  struct stat marker {};
  ASSERT_EQ(::lstat(ChangeTools::ChangeLock::runFile().c_str(), &marker), 0);
  struct timespec times[2] = {marker.st_mtim, marker.st_mtim};
  times[0].tv_sec += 1;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Stops the work at the named place once, as a kill there would.
class StopAt {
 public:
  explicit StopAt(std::string at) : armed_(std::make_shared<bool>(true)) {
    StopPoints::setHook([at = std::move(at), armed = armed_](std::string_view name) {
      if (*armed && name == at) {
        *armed = false;
        throw Stopped{};
      }
    });
  }
  ~StopAt() { StopPoints::setHook({}); }
  bool reached() const { return !*armed_; }

 private:
  std::shared_ptr<bool> armed_;
};

inline const char* const kReleaseApp =
    "struct App {\n    var title = \"Vesk\"\n    var tabColor = \"grey\"\n"
    "    var fontSize = 14\n\n    func start() {\n        print(title)\n    }\n}\n";

// The four personal changes on 1.4.0, releases 1.5.0 and 1.6.0 as signed
// zips, 1.5.0 also behind a feed, and the commands with the real steps.
struct Stops {
  UpdateFixture fixture;
  TempDir dir;
  BundleSignature::SigningKey maker = *BundleSignature::SigningKey::generate();
  fs::path installed = dir / "Applications/Vesk.app";
  fs::path same = dir / "Downloads/1.5.0/Vesk.zip";
  fs::path newer = dir / "Downloads/1.6.0/Vesk.zip";
  fs::path served = dir / "served";
  std::unique_ptr<ReleaseServer> server;
  std::string feed;
  std::string personal;
  // Where the next command stops: "replayed", "build <n>" (counted over the
  // whole test), "check" or "copy".
  std::optional<std::string> stopAt;
  // For an install stopped part-way: where personal and release end.
  std::string switchedPersonal, switchedRelease;

  // `withFeed` false: only release 1.5.0, no 1.6.0 and no feed (quicker).
  explicit Stops(bool withFeed = true) {
    fixture.commitFourChanges();
    personal = fixture.rev("personal");
    makeApp(installed, AppSpec{.version = "1.4.0"}, &maker);
    makeRelease("1.5.0", {}, same);
    fs::create_directories(YourVesk::source().parent_path());
    fs::create_directory_symlink(fixture.repo().folder(), YourVesk::source());
    if (!withFeed) return;
    makeRelease("1.6.0", {{"NEW16.txt", "new in 1.6\n"}}, newer);
    fs::create_directories(served);
    fs::copy_file(same, served / "Vesk.zip");
    server = std::make_unique<ReleaseServer>(served);
    JSONValue::Object entry{{"version", "1.5.0"},
                            {"url", server->url("/Vesk.zip")},
                            {"sha256", *SourceRepo::digest(served / "Vesk.zip")}};
    std::ofstream(served / "feed.json") << *JSONValue(entry).encode();
    feed = server->url("/feed.json");
  }
  ~Stops() { UpdateTools::letGoOfLock(); }

  void makeRelease(const std::string& version, const std::map<std::string, std::string>& extra, const fs::path& zip) {
    const fs::path app = dir / ("build/" + version + "/Vesk.app");
    makeApp(app, AppSpec{.version = version});
    std::map<std::string, std::string> files{{"Sources/App/App.swift", kReleaseApp},
                                             {"Sources/App/Theme.swift", "struct Theme {\n    var tabs = \"blue\"\n}\n"}};
    files.insert(extra.begin(), extra.end());
    fs::copy_file(fixture.source().archive("release-" + version, files),
                  app / "Contents/Resources" / YourVesk::sourceArchive, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(BundleSignature::sign(app, maker));
    fs::create_directories(zip.parent_path());
    zipApp(app, zip);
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
      EXPECT_TRUE(made) << errorOf(made).description();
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

}  // namespace vesk::test
