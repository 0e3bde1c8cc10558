// Carrying with the change tools' own build, checks and copy, run by the
// fixture source tree's scripts (their builds and test copies logged).
#include <gtest/gtest.h>

#include "VeskCore/copies/carry_changes.h"
#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/your_vesk.h"
#include "change_area.h"
#include "support/expected_error.h"

namespace vesk {
namespace carry_tree_scripts_test {
namespace {

namespace fs = std::filesystem;
using test::ChangeArea;

// Writes the files, stages everything and commits on whatever branch is checked out, so the caller
// has to be on the right one first. The message comes from SourceRepo::commitMessage, which ties
// the commit to `id`. Returns the hash of the new commit.
std::string commitChange(ChangeArea& area, const std::string& sentence, const std::string& id,
                         const std::map<std::string, std::string>& files) {
  for (const auto& [path, contents] : files) area.edit(path, contents);
  ChangeArea::git(area.repo(), {"add", "-A"});
  ChangeArea::git(area.repo(), {"commit", "-q", "-m", SourceRepo::commitMessage(sentence, id, std::nullopt)});
  return ChangeArea::git(area.repo(), {"rev-parse", "HEAD"});
}

// A quick build logs one line per product, VeskApp first, and stops at the first failure. Counting
// only the VeskApp lines therefore gives one per build, whether it failed or not.
std::size_t quickBuilds(const std::vector<std::string>& log) {
  std::size_t count = 0;
  for (const auto& line : log) count += line == "quick debug VeskApp";
  return count;
}

// Three changes go onto a next release, and the middle one cannot compile. The first carryOn has
// to find it by building and stop. The second, with that change left out, has to go through to a
// finished copy.
TEST(CarryWithTheTreeScripts, BisectsWithTheQuickBuildAndBuildsTheUpdateCopy) {
  ChangeArea area;
  SourceRepo& repo = area.repo();
  const std::string oldRelease = ChangeArea::git(repo, {"rev-parse", "release"});
  commitChange(area, "Put the close button on the left", "c1000001",
               {{"Sources/App/Tabs.swift", "struct Tabs {\n    var count = 0\n    var closeButton = \"left\"\n}\n"},
                {"checks/c1000001.sh", "grep -q left \"$VESK_SOURCE/Sources/App/Tabs.swift\"\n"}});
  // The #error line makes any quick build that contains this change fail. It has no check script,
  // so only the build can single it out.
  commitChange(area, "Add a clock", "c1000004",
               {{"Sources/App/Clock.swift", "struct Clock {}\n#error(\"no clock yet\")\n"}});
  commitChange(area, "Add a ruler", "c1000005", {{"Sources/App/Ruler.swift", "struct Ruler {}\n"}});

  // The next release is one commit on top of the current one, made on a passing branch. The ref
  // set below keeps that commit reachable once the branch is deleted, and "personal" is checked
  // out first because git won't delete the branch it is on.
  ChangeArea::git(repo, {"checkout", "-q", "-B", "next-work", "release"});
  area.edit("Sources/App/Theme.swift", "struct Theme {}\n");
  ChangeArea::git(repo, {"add", "-A"});
  ChangeArea::git(repo, {"commit", "-q", "-m", "Vesk 1.5.0"});
  const std::string next = ChangeArea::git(repo, {"rev-parse", "HEAD"});
  ChangeArea::git(repo, {"update-ref", "refs/vesk/next-release", next});
  ChangeArea::git(repo, {"checkout", "-q", "personal"});
  ChangeArea::git(repo, {"branch", "-D", "next-work"});

  UpdateStatus status{.version = "1.5.0", .newRelease = next, .phase = UpdateStatus::Phase::replaying, .app = ""};
  ASSERT_TRUE(UpdateTools::replay(next, status, repo));
  auto line = UpdateTools::carryOn(status, repo, ChangeTools::Context{});
  ASSERT_TRUE(line) << test::errorOf(line).description();
  EXPECT_EQ(*line, "Vesk 1.5.0 is almost ready. “Add a clock” has to be redone to fit it.\n");
  // The tip, the bare release and ceil(log2 3) bisection steps; then the tip without the culprit.
  EXPECT_EQ(quickBuilds(area.log("builds.log")), 1u + 1u + 2u + 1u);
  // The first change has a check script, yet no test copy was started: the carrying stopped at the
  // broken build, before any checks.
  EXPECT_TRUE(area.log("test-copies.log").empty());

  // Left out: the rest is checked in one test copy and the update copy built.
  ASSERT_TRUE(UpdateTools::clearRepair(repo));
  // Goes on from the status the first carryOn saved, not from the local one. Moving the culprit
  // from needsRepair to leftOut is what lets the second run pass it by.
  status = UpdateStatus::load(UpdateStatus::file()).value();
  status.leftOut = status.needsRepair;
  status.needsRepair.clear();
  line = UpdateTools::carryOn(status, repo, ChangeTools::Context{});
  ASSERT_TRUE(line) << test::errorOf(line).description();
  EXPECT_EQ(*line, "Vesk 1.5.0 is ready, with your 2 changes. “Add a clock” stays off for now.\n");
  EXPECT_EQ(area.log("test-copies.log").size(), 2u);  // one start, one stop
  auto note = ReadyCopy::load(YourVesk::readyNote());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, ReadyCopy::Kind::update);
  EXPECT_EQ(note->commit, ChangeArea::git(repo, {"rev-parse", "update"}));
  EXPECT_TRUE(fs::exists(YourVesk::ready() / "Contents/MacOS/Vesk"));
  // Getting the copy ready leaves the "release" branch where it was before the update.
  EXPECT_EQ(ChangeArea::git(repo, {"rev-parse", "release"}), oldRelease);
  EXPECT_EQ(UpdateStatus::load(UpdateStatus::file())->phase, UpdateStatus::Phase::ready);
}

}  // namespace
}  // namespace carry_tree_scripts_test
}  // namespace vesk
