// Kept work: what a step is about to discard, kept once in a commit of its
// own, and named by every command until the person lets it go.
#include "VeskCore/copies/kept_work.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/copies/change_commands.h"
#include "VeskCore/copies/your_vesk.h"
#include "change_area.h"
#include "support/expected_error.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::ChangeArea;

std::string keptOf(const SourceRepo& repo, const std::string& what, const std::vector<std::string>& atRisk = {}) {
  auto kept = KeptWork::keep(repo, what, atRisk);
  EXPECT_TRUE(kept) << test::errorOf(kept).description();
  return kept && *kept ? **kept : std::string();
}

// A step taken again after a stop keeps what it kept the first time, not a
// second copy that would need letting go of too.
TEST(KeptWork, KeepsTheSameWorkOnce) {
  ChangeArea area;
  area.edit("README.md", "edited\n");
  const std::string first = keptOf(area.repo(), "a step");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(keptOf(area.repo(), "the same step again"), first);
  EXPECT_EQ(KeptWork::all(area.repo()), std::vector<std::string>{first});
  // Other files are other work.
  area.edit("README.md", "edited again\n");
  const std::string second = keptOf(area.repo(), "a step");
  EXPECT_NE(second, first);
  EXPECT_EQ(KeptWork::all(area.repo()).size(), 2u);
  // A commit named already is answered by its name.
  const std::string commit = ChangeArea::git(area.repo(), {"rev-parse", first});
  EXPECT_EQ(KeptWork::name(area.repo(), commit).value_or(""), first);
}

// Only the tips a step moves or deletes are kept, beside a detached HEAD: a
// branch of the person's that nothing touches stays where it is, unkept.
TEST(KeptWork, KeepsTheTipsAtRiskOnly) {
  ChangeArea area;
  const std::string mine =
      ChangeArea::git(area.repo(), {"commit-tree", "-p", "HEAD", "-m", "Mine", "HEAD^{tree}"});
  ChangeArea::git(area.repo(), {"branch", "mine", mine});
  EXPECT_EQ(keptOf(area.repo(), "nothing of theirs at risk"), "");
  const std::string kept = keptOf(area.repo(), "their branch moved", {"refs/heads/mine"});
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(ChangeArea::git(area.repo(), {"merge-base", "--is-ancestor", mine, kept}), "");

  // A detached HEAD on what is kept already holds nothing more; on a commit
  // of its own it is kept.
  ChangeArea::git(area.repo(), {"checkout", "-q", "--detach", mine});
  EXPECT_EQ(keptOf(area.repo(), "a detached HEAD on kept work left"), "");
  const std::string other = ChangeArea::git(area.repo(), {"commit-tree", "-p", mine, "-m", "Other", "HEAD^{tree}"});
  ChangeArea::git(area.repo(), {"checkout", "-q", "--detach", other});
  const std::string detached = keptOf(area.repo(), "a detached HEAD left");
  ASSERT_FALSE(detached.empty());
  EXPECT_EQ(ChangeArea::git(area.repo(), {"rev-parse", detached + "^1"}), other);
}

// Every command names each kept commit, however long ago it was kept and
// whether the run that kept it finished or not, until the person removes it
// the way the sentence says; what a command prints stays as it was.
TEST(KeptWork, EveryCommandNamesItUntilItIsLetGo) {
  ChangeArea area;
  const std::string commit =
      ChangeArea::git(area.repo(), {"commit-tree", "-p", "HEAD", "-m", "Kept by Vesk before a stop", "HEAD^{tree}"});
  const std::string first = "refs/vesk/kept/20240501T080000Z";
  const std::string second = first + "-2";
  ChangeArea::git(area.repo(), {"update-ref", first, commit});
  ChangeArea::git(area.repo(), {"update-ref", second, commit});

  // A text naming the second names neither the first nor more than it.
  EXPECT_EQ(KeptWork::reminder(area.repo(), "as " + second + "."), KeptWork::sentence(area.repo(), first) + "\n");
  EXPECT_EQ(KeptWork::reminder(area.repo(), first + " and " + second), "");

  auto listed = ChangeTools::run(ChangeTools::Action{ChangeTools::Action::List{true}}, {});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.output, "[]\n");
  EXPECT_EQ(listed.errors,
            KeptWork::sentence(area.repo(), first) + "\n" + KeptWork::sentence(area.repo(), second) + "\n");
  auto status = ChangeTools::run(ChangeTools::Action{ChangeTools::Action::Status{}}, {});
  EXPECT_THAT(status.output, testing::HasSubstr(KeptWork::sentence(area.repo(), first)));
  EXPECT_EQ(status.errors, "");

  // The way to let it go, as the sentence writes it.
  const std::string sentence = KeptWork::sentence(area.repo(), first);
  const std::size_t at = sentence.rfind("git -C ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_TRUE(Tool::run("/bin/bash", {"-c", sentence.substr(at, sentence.size() - at - 1)}).ok());
  EXPECT_EQ(KeptWork::all(area.repo()), std::vector<std::string>{second});
  EXPECT_EQ(ChangeTools::run(ChangeTools::Action{ChangeTools::Action::List{false}}, {}).errors,
            KeptWork::sentence(area.repo(), second) + "\n");
}

}  // namespace
}  // namespace vesk
