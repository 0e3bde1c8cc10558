// A branch of the person's that happens to be named "update", with no update
// of Vesk's under way: the change commands go on as without it, the update
// commands that would need the name refuse, and every command leaves the
// branch and its commits where they are and names it as the person's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/copies/change_commands.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/tool.h"
#include "VeskCore/core/shell_quote.h"
#include "case_name.h"
#include "stops_fixture.h"

namespace vesk {
namespace persons_update_branch_test {
namespace {

namespace fs = std::filesystem;
using test::Outcome;
using test::UpdateFixture;
using testing::HasSubstr;
using testing::Not;
using ChangeAction = ChangeTools::Action;
using UpdateAction = UpdateTools::Action;

// The source with its four changes, releases behind a feed, the plain app's
// facts, and the person's branch "update" one commit past "personal".
struct World {
  test::Stops s;
  test::ScopedEnv scripts{"VESK_FIXTURE_STATE", (s.dir / "fixture-state").c_str()};
  std::string said;
  std::string theirs;

  World() {
    CopyState facts;
    facts.plainPath = s.installed.string();
    facts.plainBundleID = "com.example.vesk";
    facts.plainVersion = "1.4.0";
    EXPECT_TRUE(facts.save(YourVesk::stateFile()));
    theirs = git({"commit-tree", "-p", "personal", "-m", "My own update of the docs", "personal^{tree}"});
    git({"branch", "update", theirs});
  }

  std::string git(const std::vector<std::string>& arguments) { return s.fixture.git(arguments); }
  const SourceRepo& repo() { return s.fixture.repo(); }
  Outcome heard(Outcome outcome) {
    said += outcome.output + outcome.errors;
    return outcome;
  }
  Outcome change(const ChangeAction& action) { return heard(ChangeTools::run(action, {})); }
  Outcome update(const UpdateAction& action) { return heard(s.run(action)); }
  void ran(const Outcome& outcome) { ASSERT_EQ(outcome.code, 0) << outcome.output << outcome.errors; }
};

struct Row {
  std::string name;
  std::function<void(World&)> arrange;
  std::function<Outcome(World&)> run;
  int code;
  bool checkedOut = false;  // the person has their branch checked out
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

void nothing(World&) {}

Outcome changeStart(World& w) { return w.change(ChangeAction{ChangeAction::Start{"Round the tabs", std::nullopt}}); }
Outcome updateCheck(World& w) { return w.update(w.s.check()); }
Outcome updateStatus(World& w) { return w.update(UpdateAction{UpdateAction::Status{}}); }
Outcome updatePrepare(World& w) { return w.update(w.s.prepareSame()); }
// The desktop app's start, then where the update stands as it shows it.
Outcome appStart(World& w) {
  (void)w.s.appStart();
  return updateStatus(w);
}

const Row kRows[] = {
    {"ChangeStart", nothing, changeStart, 0},
    {"ChangeOff", nothing,
     [](World& w) { return w.change(ChangeAction{ChangeAction::Off{UpdateFixture::kRetired, false}}); }, 0},
    {"ChangeOn",
     [](World& w) { w.ran(w.change(ChangeAction{ChangeAction::Off{UpdateFixture::kRetired, false}})); },
     [](World& w) { return w.change(ChangeAction{ChangeAction::On{UpdateFixture::kRetired}}); }, 0},
    {"ChangeRevise", nothing, [](World& w) { return w.change(ChangeAction{ChangeAction::Revise{std::nullopt}}); }, 0},
    {"ChangeDrop", [](World& w) { w.ran(changeStart(w)); },
     [](World& w) { return w.change(ChangeAction{ChangeAction::Drop{}}); }, 0},
    {"ChangeImport",
     [](World& w) {
       w.ran(w.change(ChangeAction{ChangeAction::Share{UpdateFixture::kFine, (w.s.dir / "fine.veskchange").string()}}));
     },
     [](World& w) {
       return w.change(ChangeAction{ChangeAction::ImportShared{(w.s.dir / "fine.veskchange").string()}});
     },
     0},
    {"UpdateCheck", nothing, updateCheck, 1},
    {"UpdateCheckWithNoFeed", nothing,
     [](World& w) { return w.update(UpdateAction{UpdateAction::Check{std::string()}}); }, 0},
    {"UpdatePrepare", nothing, updatePrepare, 1},
    {"UpdateStatus", nothing, updateStatus, 0},
    {"TheAppStarts", nothing, appStart, 0},
    {"UpdateCheckOnTheirBranch", nothing, updateCheck, 1, true},
    {"UpdatePrepareOnTheirBranch", nothing, updatePrepare, 1, true},
    {"UpdateStatusOnTheirBranch", nothing, updateStatus, 0, true},
    {"TheAppStartsOnTheirBranch", nothing, appStart, 0, true},
};

class PersonsUpdateBranch : public testing::TestWithParam<Row> {};

TEST_P(PersonsUpdateBranch, IsLeftWhereItIsAndNamedAsTheirs) {
  const Row& row = GetParam();
  World w;
  row.arrange(w);
  if (testing::Test::HasFatalFailure()) return;
  if (row.checkedOut) w.git({"checkout", "-q", "update"});

  const Outcome outcome = row.run(w);
  EXPECT_EQ(outcome.code, row.code) << outcome.output << outcome.errors;
  EXPECT_THAT(w.said, Not(HasSubstr("An update is being got ready")));
  EXPECT_EQ(w.git({"rev-parse", "refs/heads/update"}), w.theirs) << "said: " << w.said;
  if (row.checkedOut) {
    EXPECT_EQ(w.git({"symbolic-ref", "HEAD"}), "refs/heads/update");
  }
  EXPECT_THAT(outcome.output + outcome.errors, HasSubstr("The source has a branch named update that is yours"));
  EXPECT_THAT(outcome.output + outcome.errors,
              HasSubstr("git -C " + ShellQuote::quote(YourVesk::source().string()) + " branch -m update my-update"));
  EXPECT_TRUE(KeptWork::all(w.repo()).empty()) << "said: " << w.said;
  EXPECT_FALSE(UpdateStatus::load(UpdateStatus::file())) << "said: " << w.said;
}

INSTANTIATE_TEST_SUITE_P(PersonsUpdateBranch, PersonsUpdateBranch, testing::ValuesIn(kRows), test::caseName<Row>);

// The way on that the refusal names, typed as the person would: their branch
// takes the new name with its commits, and the update is got ready.
TEST(PersonsUpdateBranch, RenamedAsTheRefusalSaysTheUpdateGoesOn) {
  World w;
  const Outcome refused = w.update(w.s.prepareSame());
  ASSERT_EQ(refused.code, 1) << refused.output;
  const std::size_t at = refused.errors.find("git -C ");
  ASSERT_NE(at, std::string::npos) << refused.errors;
  const std::string typed = refused.errors.substr(at, refused.errors.find(" my-update", at) + 10 - at);
  ASSERT_TRUE(Tool::run("/bin/bash", {"-c", typed}).ok()) << typed;

  const Outcome prepared = w.update(w.s.prepareSame());
  EXPECT_EQ(prepared.code, 0) << prepared.errors;
  EXPECT_THAT(prepared.output + prepared.errors, Not(HasSubstr("branch named update")));
  EXPECT_EQ(w.git({"rev-parse", "refs/heads/my-update"}), w.theirs);
  EXPECT_TRUE(UpdateStatus::load(UpdateStatus::file()));
}

}  // namespace
}  // namespace persons_update_branch_test
}  // namespace vesk
