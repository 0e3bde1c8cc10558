// Kept work: what a step is about to discard, kept once in a commit of its
// own, and named by every command until the person lets it go.
#include "VeskCore/copies/kept_work.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/copies/change_commands.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/update_recovery.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/shell_quote.h"
#include "change_area.h"
#include "source_fixture.h"
#include "support/expected_error.h"

namespace vesk {
namespace kept_work_test {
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

// Every "git -C …" command a text tells the person to run, as they would
// paste it: up to the sentence's end or its brackets.
std::vector<std::string> pastedCommands(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find("git -C "); at != std::string::npos; at = text.find("git -C ", at + 1)) {
    std::size_t end = text.size();
    for (const char* stop : {" (", ")", ". ", "\n"}) end = std::min(end, text.find(stop, at));
    std::string command = text.substr(at, end - at);
    if (command.ends_with('.')) command.pop_back();
    out.push_back(command);
  }
  return out;
}

// Refs under refs/vesk/kept/ that Vesk didn't make are the person's: named
// as theirs, left where they are, and no command a text offers runs what
// their names hold.
TEST(KeptWork, RefsOfThePersonsAreNamedAsTheirsAndNeverRun) {
  ChangeArea area;
  const std::string commit =
      ChangeArea::git(area.repo(), {"commit-tree", "-p", "HEAD", "-m", "Mine", "HEAD^{tree}"});
  const std::string hostile = "refs/vesk/kept/x;touch${IFS}$HOME/PWNED;#";
  const std::string plain = "refs/vesk/kept/mine";
  const std::string vesks = "refs/vesk/kept/20240501T080000Z";
  for (const auto& ref : {hostile, vesks}) ChangeArea::git(area.repo(), {"update-ref", ref, commit});
  // Their ref at what a step would keep: the step keeps it under a ref of
  // Vesk's all the same, not answered by theirs.
  area.edit("README.md", "edited\n");
  const std::string first = keptOf(area.repo(), "a step");
  const std::string theirs = ChangeArea::git(area.repo(), {"rev-parse", first});
  ChangeArea::git(area.repo(), {"update-ref", plain, theirs});
  ChangeArea::git(area.repo(), {"update-ref", "-d", first});
  const std::string again = keptOf(area.repo(), "a step");
  EXPECT_THAT(again, testing::MatchesRegex("refs/vesk/kept/[0-9]{8}T[0-9]{6}Z(-[0-9]+)?"));
  ChangeArea::git(area.repo(), {"update-ref", "-d", again});

  for (const auto& ref : {hostile, plain}) {
    EXPECT_EQ(KeptWork::sentence(area.repo(), ref),
              "The ref " + ShellQuote::quote(ref) + " among Vesk's kept refs isn't one Vesk made: it's yours, left "
              "as it is.");
  }
  auto status = ChangeTools::run(ChangeTools::Action{ChangeTools::Action::Status{}}, {});
  EXPECT_THAT(status.output, testing::HasSubstr(KeptWork::sentence(area.repo(), hostile)));
  EXPECT_THAT(status.output, testing::HasSubstr(KeptWork::sentence(area.repo(), vesks)));
  const fs::path home = area.dir() / "home";
  fs::create_directories(home);
  Tool::Options options;
  options.environment = {{"HOME", home.string()}};
  const auto commands = pastedCommands(status.output);
  EXPECT_FALSE(commands.empty()) << status.output;
  for (const auto& command : commands) (void)Tool::run("/bin/bash", {"-c", command}, options);
  EXPECT_FALSE(fs::exists(home / "PWNED")) << status.output;
  EXPECT_EQ(ChangeArea::git(area.repo(), {"rev-parse", hostile}), commit);
  EXPECT_EQ(ChangeArea::git(area.repo(), {"rev-parse", plain}), theirs);
}

// However many kept refs there are, a command names the newest few, how
// many there are and the one command that lists them all, and stays quick.
TEST(KeptWork, ManyKeptRefsAreNamedBriefly) {
  ChangeArea area;
  const std::string commit =
      ChangeArea::git(area.repo(), {"commit-tree", "-p", "HEAD", "-m", "Kept by Vesk before a stop", "HEAD^{tree}"});
  std::string input;
  std::vector<std::string> refs;
  for (int n = 0; n < 5000; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "refs/vesk/kept/20240501T%02d%02d%02dZ", n / 3600, n / 60 % 60, n % 60);
    refs.emplace_back(name);
    input += "create " + refs.back() + " " + commit + "\n";
  }
  Tool::Options options;
  options.directory = area.repo().folder().string();
  options.input = input;
  ASSERT_TRUE(Tool::run(SourceGit::executable, {"update-ref", "--stdin"}, options).ok());

  const std::string all = "There are 5000 kept refs; the newest 3 follow. git -C " +
                          ShellQuote::quote(area.repo().folder().string()) +
                          " for-each-ref refs/vesk/kept/ lists them all.\n";
  std::string newest;
  for (std::size_t i = refs.size() - 3; i < refs.size(); ++i) newest += KeptWork::sentence(area.repo(), refs[i]) + "\n";
  const auto began = std::chrono::steady_clock::now();
  auto status = ChangeTools::run(ChangeTools::Action{ChangeTools::Action::Status{}}, {});
  EXPECT_EQ(status.output, "Running: Plain Vesk\nChanges: 0\n" + all + newest);
  EXPECT_EQ(status.errors, "");
  auto listed = ChangeTools::run(ChangeTools::Action{ChangeTools::Action::List{false}}, {});
  EXPECT_EQ(listed.errors, all + newest);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  // A text naming some of them leaves those out of the reminder.
  EXPECT_EQ(KeptWork::reminder(area.repo(), "kept as " + refs.back() + "."),
            "There are 4999 kept refs; the newest 3 follow. git -C " +
                ShellQuote::quote(area.repo().folder().string()) + " for-each-ref refs/vesk/kept/ lists them all.\n" +
                KeptWork::sentence(area.repo(), refs[4996]) + "\n" + KeptWork::sentence(area.repo(), refs[4997]) +
                "\n" + KeptWork::sentence(area.repo(), refs[4998]) + "\n");
}

// A commit the person edited by hand carries the change's message unchanged
// (an amend with --no-edit): only its files tell it from the change. Every
// step that moves the source off it keeps it under a ref its answer names.
struct HandEdit {
  std::string name;
  std::vector<std::vector<std::string>> steps;  // git runs before the amend
  std::map<std::string, std::string> environment;
};

struct Step {
  std::string name;
  // Runs the step; answers what it said.
  std::function<std::string(const SourceRepo&)> run;
};

std::string performed(const ChangeTools::Action& action) {
  auto text = ChangeTools::perform(action, {});
  return text ? *text : "(failed: " + test::errorOf(text).description() + ")";
}

const std::vector<HandEdit> kHandEdits{
    {"AmendOnADetachedHead", {{"checkout", "-q", "--detach", "personal"}}, {}},
    {"RebaseStoppedAtEdit",
     {{"rebase", "-q", "-i", "release"}},
     {{"GIT_SEQUENCE_EDITOR", "sed -i -e 's/^pick/edit/'"}}},
    {"AmendOnABranchNamedUpdate", {{"checkout", "-q", "-b", "update", "personal"}}, {}},
};

const std::vector<Step> kSteps{
    {"ChangeStart",
     [](const SourceRepo&) { return performed(ChangeTools::Action{ChangeTools::Action::Start{"Next thing", {}}}); }},
    {"ChangeDrop",
     [](const SourceRepo&) {
       EXPECT_TRUE(ChangeTools::save(ChangeDraft{"c1234567", "Bigger fonts", std::nullopt, std::nullopt,
                                                 Date(std::chrono::seconds(0)), std::nullopt}));
       return performed(ChangeTools::Action{ChangeTools::Action::Drop{}});
     }},
    {"UpdateGivenUp",
     [](const SourceRepo& repo) {
       auto kept = UpdateTools::putBackOnPersonal(repo);
       EXPECT_TRUE(kept) << test::errorOf(kept).description();
       return kept && *kept ? KeptWork::sentence(repo, **kept) : std::string();
     }},
};

struct HandCase {
  HandEdit hand;
  Step step;
};

void PrintTo(const HandCase& c, std::ostream* out) { *out << c.hand.name << " then " << c.step.name; }

// Each hand edit before each step that moves the source off it; a branch of
// the person's named "update" is at risk only where an update is given up.
std::vector<HandCase> handCases() {
  std::vector<HandCase> out;
  for (std::size_t hand = 0; hand < 2; ++hand) {
    for (const auto& step : kSteps) out.push_back({kHandEdits[hand], step});
  }
  out.push_back({kHandEdits[2], kSteps[2]});
  return out;
}

class HandEditedChange : public ::testing::TestWithParam<HandCase> {};

TEST_P(HandEditedChange, IsKeptUnderARefTheAnswerNames) {
  const auto& [hand, step] = GetParam();
  ChangeArea area;
  test::SourceFixture fixture;
  fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "blue\n"}});
  for (const auto& arguments : hand.steps) test::SourceFixture::git(area.repo(), arguments, hand.environment);
  area.edit("a.txt", "my own blue\n");
  ChangeArea::git(area.repo(), {"commit", "-q", "-a", "--amend", "--no-edit"});
  const std::string amended = ChangeArea::git(area.repo(), {"rev-parse", "HEAD"});

  const std::string said = step.run(area.repo());
  std::vector<std::string> holding;
  for (const auto& ref : KeptWork::all(area.repo())) {
    if (ChangeArea::git(area.repo(), {"merge-base", "--is-ancestor", amended, ref}).empty()) holding.push_back(ref);
  }
  ASSERT_FALSE(holding.empty()) << said;
  EXPECT_THAT(said, testing::HasSubstr(KeptWork::sentence(area.repo(), holding.front())));
  EXPECT_EQ(ChangeArea::git(area.repo(), {"show", holding.front() + ":a.txt"}), "my own blue");
}

INSTANTIATE_TEST_SUITE_P(Cases, HandEditedChange, testing::ValuesIn(handCases()),
                         [](const testing::TestParamInfo<HandCase>& c) {
                           return c.param.hand.name + "_" + c.param.step.name;
                         });

// A change replayed unchanged onto another commit holds nothing of its own:
// nothing is kept for it, on the same base or on one that moved around it.
TEST(KeptWork, AnUnchangedReplayIsFoundElsewhere) {
  ChangeArea area;
  test::SourceFixture fixture;
  fixture.commitMessage(area.repo(), "Vesk 1.4.0", {{"a.txt", "one\ntwo\n"}});
  const std::string blue = fixture.commitChange(area.repo(), "Blue tabs", "c-blue", {{"a.txt", "one\ntwo\nblue\n"}});
  const std::string base = ChangeArea::git(area.repo(), {"rev-parse", "personal^"});
  // The same base, made again at another time.
  ChangeArea::git(area.repo(), {"checkout", "-q", "--detach", base});
  ChangeArea::git(area.repo(), {"cherry-pick", "--allow-empty-message", blue});
  ASSERT_NE(ChangeArea::git(area.repo(), {"rev-parse", "HEAD"}), blue);
  EXPECT_EQ(keptOf(area.repo(), "a replay left"), "");
  // A base where the lines around the change differ.
  ChangeArea::git(area.repo(), {"checkout", "-q", "--detach", base});
  area.edit("a.txt", "zero\none\ntwo\n");
  ChangeArea::git(area.repo(), {"commit", "-q", "-a", "-m", "Vesk 1.5.0"});
  ChangeArea::git(area.repo(), {"branch", "-f", "release", "HEAD"});
  ChangeArea::git(area.repo(), {"cherry-pick", "--allow-empty-message", blue});
  EXPECT_EQ(ChangeArea::git(area.repo(), {"show", "HEAD:a.txt"}), "zero\none\ntwo\nblue");
  EXPECT_EQ(keptOf(area.repo(), "a replay on a new release left"), "");
}

}  // namespace
}  // namespace kept_work_test
}  // namespace vesk
