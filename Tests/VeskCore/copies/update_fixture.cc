/*
 * Builds a source repository in a private support folder and brings it to the point where an
 * update can be replayed, with build steps that log what they were asked. The constructor points
 * VESK_HOME at the fixture and prepares release 1.4.0. A test then commits personal changes, calls
 * commitNextRelease, and may call replayed(), which needs nextRelease to be set. The steps write
 * into CountedSteps, so that object and the repository must outlive them.
 */
#include "update_fixture.h"

#include <gtest/gtest.h>

#include "VeskCore/copies/change_build.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/your_vesk.h"
#include "support/expected_error.h"

namespace vesk::test {

namespace fs = std::filesystem;

namespace {

const char* const kThemeSwift = "struct Theme {\n    var tabs = \"blue\"\n}\n";

// Sets VESK_HOME and hands the fixture back, so the constructor can do both inside repo_'s
// initializer, before prepared runs. It relies on home_ being declared before repo_: the optional
// has to exist when it is filled.
SourceFixture& madeIn(SourceFixture& fixture, std::optional<ScopedEnv>& home) {
  home.emplace("VESK_HOME", (fixture / "support").c_str());
  return fixture;
}

}  // namespace

UpdateTools::BuildSteps CountedSteps::steps(const SourceRepo& repo) {
  UpdateTools::BuildSteps out;
  // beforeBuild gets the number of builds already logged, so the first build is 0. It runs before
  // HEAD is read, so a commit it makes is the one logged.
  out.fastBuild = [this](const SourceRepo& at) {
    if (beforeBuild) beforeBuild(at, built.size());
    // If git can't answer, "?" keeps one entry per build, so the indexes still match.
    built.push_back(SourceGit::askedChecked({"rev-parse", "HEAD"}, at.folder().string()).value_or("?"));
    Tool::Options options;
    options.directory = at.folder().string();
    return Tool::shell("if grep -rq BREAKS-BUILD Sources; then echo 'App.swift:1: error: it breaks'; exit 1; fi",
                       options);
  };
  out.trimmedBuildOutput = [](const std::string& output) { return ChangeTools::trimmedBuildOutput(output); };
  // Answers the scripts that failed, so an empty list means they passed. With checkBreaks set it
  // returns before logging, and checkRuns doesn't grow.
  out.runChecks = [this](const std::vector<fs::path>& scripts, const SourceRepo& at,
                         bool) -> tl::expected<std::vector<fs::path>, ChangeFailure> {
    if (checkBreaks) return tl::unexpected(ChangeFailure(*checkBreaks));
    std::vector<std::string> names;
    std::vector<fs::path> failed;
    for (const auto& script : scripts) {
      names.push_back(script.filename().string());
      Tool::Options options;
      options.directory = at.folder().string();
      if (!Tool::run("/bin/bash", {script.string()}, options).ok()) failed.push_back(script);
    }
    checkRuns.push_back(names);
    return failed;
  };
  // Works through its own copy of runChecks: a single check is logged in checkRuns too, and
  // replacing out.runChecks later doesn't change it.
  out.runCheck = [run = out.runChecks](const std::string& id, const SourceRepo& at,
                                       bool echo) -> tl::expected<std::optional<bool>, ChangeFailure> {
    fs::path script = at.folder() / "checks" / (id + ".sh");
    // Three answers: nothing when the change has no script, true when it passed, false when it
    // failed.
    if (!fs::exists(script)) return std::nullopt;
    auto failed = run({script}, at, echo);
    if (!failed) return tl::unexpected(test::errorOf(failed));
    return failed->empty();
  };
  out.makeCopy = [this, &repo](const SourceRepo&, const ReadyCopy& note,
                                bool) -> tl::expected<void, ChangeFailure> {
    // Logged before copyFails is looked at, so a failed attempt counts as well.
    copies.push_back(note);
    releaseAtCopy.push_back(SourceFixture::git(repo, {"rev-parse", "release"}));
    if (copyFails) return tl::unexpected(ChangeFailure(*copyFails));
    fs::create_directories(YourVesk::ready() / "Contents/MacOS");
    std::FILE* app = std::fopen((YourVesk::ready() / "Contents/MacOS/Vesk").c_str(), "wb");
    // The app's whole content is the commit it was made from, so a test can tell which one was
    // copied.
    std::fputs(note.commit.c_str(), app);
    std::fclose(app);
    if (auto saved = note.save(YourVesk::readyNote()); !saved) {
      return tl::unexpected(ChangeFailure(test::errorOf(saved).description()));
    }
    return {};
  };
  out.tellTheApp = [this] { ++told; };
  return out;
}

UpdateFixture::UpdateFixture()
    : repo_(madeIn(source_, home_).prepared("source", source_.archive("release-1.4.0"), "1.4.0")) {
  fs::remove_all(YourVesk::root());
  oldRelease = rev("release");
}

void UpdateFixture::commitFourChanges() {
  source_.commitChange(repo_, "Put the close button on the left", kFine,
                       {{"Sources/App/Tabs.swift", "struct Tabs {\n    var count = 0\n    var closeButton = \"left\"\n}\n"},
                        {"checks/c1000001.sh", "grep -q left Sources/App/Tabs.swift\n"}});
  // Sets fontSize to 15 where the next release sets 14, which makes the two conflict.
  source_.commitChange(repo_, "Make the title bigger", kConflicting,
                       {{"Sources/App/App.swift", "struct App {\n    var title = \"Vesk\"\n    var tabColor = \"grey\"\n"
                                                  "    var fontSize = 15\n\n    func start() {\n        print(title)\n"
                                                  "    }\n}\n"}});
  // The same text commitNextRelease writes, so nothing of this change is left to add.
  source_.commitChange(repo_, "Make the tabs blue", kRetired, {{"Sources/App/Theme.swift", kThemeSwift}});
  source_.commitChange(repo_, "Add a clock", kBreaking,
                       {{"Sources/App/Clock.swift", "struct Clock {} // BREAKS-BUILD\n"}});
}

std::string UpdateFixture::commitFile(const std::string& id, const std::string& sentence, const std::string& file,
                                      const std::string& contents) {
  return source_.commitChange(repo_, sentence, id, {{file, contents}});
}

std::string UpdateFixture::commitNextRelease(const std::map<std::string, std::optional<std::string>>& extra) {
  const std::string was = branch();
  // Works on a passing branch started at release, so release itself doesn't move.
  git({"checkout", "-q", "-B", "next-release-work", "release"});
  std::map<std::string, std::optional<std::string>> files{
      {"Sources/App/App.swift", "struct App {\n    var title = \"Vesk\"\n    var tabColor = \"grey\"\n"
                                "    var fontSize = 14\n\n    func start() {\n        print(title)\n    }\n}\n"},
      {"Sources/App/Theme.swift", kThemeSwift}};
  // An extra file with the path of a default one replaces it.
  for (const auto& [path, contents] : extra) files[path] = contents;
  nextRelease = source_.commitMessage(repo_, "Vesk 1.5.0", files);
  // The ref must exist before the branch is deleted, as it is what keeps the commit reachable.
  git({"update-ref", "refs/vesk/next-release", nextRelease});
  // Git won't delete the branch that is checked out, so this comes first. A detached HEAD ends up
  // on personal.
  git({"checkout", "-q", was.empty() ? "personal" : was});
  git({"branch", "-D", "next-release-work"});
  return nextRelease;
}

UpdateStatus UpdateFixture::status() const {
  return UpdateStatus{.version = "1.5.0", .newRelease = nextRelease, .phase = UpdateStatus::Phase::replaying,
                      .app = "/tmp/waiting/Vesk.app"};
}

UpdateStatus UpdateFixture::replayed() {
  UpdateStatus out = status();
  auto done = UpdateTools::replay(nextRelease, out, repo_);
  EXPECT_TRUE(done) << test::errorOf(done).description();
  return out;
}

// False both when git couldn't be run and when the name doesn't resolve.
bool UpdateFixture::hasRef(const std::string& name) const {
  auto found = repo_.asked({"rev-parse", "-q", "--verify", name}, false);
  return found && found->ok();
}

std::string UpdateFixture::branch() const {
  auto head = repo_.asked({"symbolic-ref", "-q", "--short", "HEAD"}, false);
  return head && head->ok() ? SourceGit::trimmed(head->output) : std::string();
}

std::vector<std::string> UpdateFixture::updateSentences() const {
  std::vector<std::string> out;
  std::string log = git({"log", "--reverse", "--format=%s", "refs/vesk/next-release..update"});
  for (std::string_view line : SourceGit::pieces(log, '\n')) {
    // Skipping blank pieces makes an empty log an empty list.
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> sentencesOf(const std::vector<UpdateStatus::Named>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.sentence);
  return out;
}

}  // namespace vesk::test
