/*
 * Tests two lookups the update commands start from: the stored status, accepted when it is in the
 * phase asked for, and the commit of a personal change, found by its id. The first works on a
 * status file under a private VESK_HOME, the second on a real git repository.
 */
#include "VeskCore/copies/update_lookups.h"

#include <gtest/gtest.h>

#include <fstream>

#include "VeskCore/copies/your_vesk.h"
#include "source_fixture.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace update_lookups_test {
namespace {

using Phase = UpdateStatus::Phase;

TEST(RequiredPhase, OnlyAStoredStatusInThatPhase) {
  test::TempDir dir;
  test::ScopedEnv home{"VESK_HOME", (dir / "support").c_str()};
  const std::string none = "There's no update waiting for this.";

  auto missing = UpdateTools::requireUpdate(Phase::needsRepair);
  // With no file at all, the answer is the same sentence as for a wrong phase.
  ASSERT_FALSE(missing);
  EXPECT_EQ(test::errorOf(missing).description(), none);

  UpdateStatus status{.version = "1.5.0", .newRelease = "unknown", .phase = Phase::needsRepair, .app = (YourVesk::updates() / "waiting/Vesk.app").string()};
  status.needsRepair.push_back({"c1234567", "Make tabs blue", "conflict"});
  ASSERT_TRUE(status.save(UpdateStatus::file()));
  auto found = UpdateTools::requireUpdate(Phase::needsRepair);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, status);

  auto other = UpdateTools::requireUpdate(Phase::ready);
  ASSERT_FALSE(other);
  EXPECT_EQ(test::errorOf(other).description(), none);

  // JSON cut off before its closing brace. The temporary stream closes at the end of the
  // statement, so the text is on disk before the lookup.
  std::ofstream(UpdateStatus::file()) << "{\"phase\": \"needsRepair\"";
  EXPECT_FALSE(UpdateTools::requireUpdate(Phase::needsRepair));
}

TEST(OldCommit, FindsTheChangeByItsWholeId) {
  test::SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  std::string first = fixture.commitChange(repo, "Make tabs blue", "c1234567", {{"a.txt", "a\n"}});
  // This id is the first one plus a digit, so a loose match could mix them up.
  std::string second = fixture.commitChange(repo, "Bigger font", "c12345678", {{"b.txt", "b\n"}});
  // The same id again: the newest commit wins.
  std::string again = fixture.commitChange(repo, "Make tabs blue", "c1234567", {{"a.txt", "aa\n"}});

  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> commit;  // absent: "Can't find <id>."
  };
  // Ids must be compared as plain text: as a pattern, "c1234567." would match c12345678, and
  // "--all" could be read as an option by git.
  const Case cases[] = {
      {"Newest", "c1234567", again},
      {"Longer", "c12345678", second},
      {"PrefixOfAnId", "c123", std::nullopt},
      {"PatternCharacters", "c1234567.", std::nullopt},
      {"AnyCharacter", ".*", std::nullopt},
      {"OptionShaped", "--all", std::nullopt},
  };
  for (const auto& c : cases) {
    auto commit = UpdateTools::oldCommit(c.id, repo);
    if (c.commit) {
      EXPECT_EQ(commit, *c.commit) << c.name;
    } else {
      ASSERT_FALSE(commit) << c.name;
      EXPECT_EQ(test::errorOf(commit).description(), "Can't find " + c.id + ".") << c.name;
    }
  }
  // Without two different commits, the Newest case would prove nothing.
  EXPECT_NE(first, again);

  // A folder with no repository gives git's own failure, not "Can't find".
  auto broken = UpdateTools::oldCommit("c1234567", SourceRepo(fixture / "nothing"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(test::errorOf(broken).description().starts_with("git log failed: ")) << test::errorOf(broken).description();
}

}  // namespace
}  // namespace update_lookups_test
}  // namespace vesk
