#include "VeskCore/copies/update_rollback.h"

#include <gtest/gtest.h>

#include "VeskCore/copies/bundle_info.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/launch_record.h"
#include "VeskCore/copies/your_vesk.h"
#include "bundle_fixture.h"
#include "case_name.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace update_rollback_test {
namespace {

namespace fs = std::filesystem;
using BundleSignature::SigningKey;

// A support folder of its own, an installed app (1.5) and the app kept from
// before the update (1.4), both signed by the maker's key.
struct Installed {
  test::TempDir dir;
  test::ScopedEnv home{"VESK_HOME", (dir / "support").c_str()};
  SigningKey maker = *SigningKey::generate();
  BundleSignature::Trust trust{{maker.publicKey()}, false};
  fs::path installed = dir / "Applications/Vesk.app";
  fs::path kept = UpdateRollback::previous();

  Installed() {
    test::makeBundle(installed, test::BundleSpec{.version = "1.5"});
    test::makeBundle(kept, test::BundleSpec{.version = "1.4"});
    EXPECT_TRUE(BundleSignature::sign(installed, maker));
    EXPECT_TRUE(BundleSignature::sign(kept, maker));
  }
};

TEST(UpdateRollback, KeptAppUnderTheUpdateArea) {
  Installed area;
  EXPECT_EQ(area.kept, area.dir / "support/your-vesk/updates/previous/Vesk.app");
}

struct AvailableCase {
  const char* name;
  test::BundleSpec kept;
  std::optional<std::string> installedIdentifier;
  std::optional<std::string> expected;
  std::optional<std::string> answer;
};

class UpdateRollbackAvailable : public testing::TestWithParam<AvailableCase> {};

TEST_P(UpdateRollbackAvailable, ChecksTheKeptApp) {
  const auto& c = GetParam();
  test::TempDir dir;
  test::makeBundle(dir / "installed/Vesk.app", test::BundleSpec{.identifier = c.installedIdentifier, .version = "1.5"});
  test::makeBundle(dir / "kept/Vesk.app", c.kept);
  EXPECT_EQ(UpdateRollback::available(dir / "installed/Vesk.app", c.expected, dir / "kept/Vesk.app"), c.answer);
}

const std::optional<std::string> kId = "com.example.vesk";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRollbackAvailable,
    testing::Values(AvailableCase{"good", {.version = "1.4"}, kId, std::nullopt, "1.4"},
                    AvailableCase{"expectedVersion", {.version = "1.4"}, kId, "1.4", "1.4"},
                    AvailableCase{"expectedDiffersByATrailingZero", {.version = "1.4"}, kId, "1.4.0", std::nullopt},
                    AvailableCase{"otherIdentifier", {.identifier = "com.other", .version = "1.4"}, kId, std::nullopt,
                                  std::nullopt},
                    AvailableCase{"bothWithoutIdentifier", {.identifier = std::nullopt, .version = "1.4"}, std::nullopt,
                                  std::nullopt, "1.4"},
                    AvailableCase{"onlyOneWithIdentifier", {.identifier = std::nullopt, .version = "1.4"}, kId,
                                  std::nullopt, std::nullopt},
                    AvailableCase{"noVersion", {.version = std::nullopt}, kId, std::nullopt, std::nullopt},
                    AvailableCase{"notExecutable", {.version = "1.4", .executable = false}, kId, std::nullopt,
                                  std::nullopt}),
    test::caseName<AvailableCase>);

TEST(UpdateRollback, GoesBackWithoutAStateFile) {
  Installed area;
  LaunchRecord{3, "1.4", "1.5"}.save(LaunchRecord::file());
  auto left = UpdateRollback::run(area.installed, area.kept, area.trust);
  ASSERT_TRUE(left) << test::errorOf(left).description();
  EXPECT_EQ(*left, "1.5");
  EXPECT_EQ(BundleInfo::version(area.installed), "1.4");
  EXPECT_EQ(BundleInfo::version(area.kept), "1.5");
  EXPECT_EQ(test::readFile(LaunchRecord::file()), R"({"unfinished":0})");
  EXPECT_FALSE(fs::exists(YourVesk::stateFile()));
}

TEST(UpdateRollback, RecordsTheVersionsAndASecondRunGoesForward) {
  Installed area;
  CopyState state;
  state.plainVersion = "1.5";
  ASSERT_TRUE(state.save(YourVesk::stateFile()));

  ASSERT_TRUE(UpdateRollback::run(area.installed, area.kept, area.trust));
  auto after = CopyState::load(YourVesk::stateFile());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->plainVersion, "1.4");
  EXPECT_EQ(after->rolledBack, "1.5");

  auto forward = UpdateRollback::run(area.installed, area.kept, area.trust);
  ASSERT_TRUE(forward);
  EXPECT_EQ(*forward, "1.4");
  EXPECT_EQ(BundleInfo::version(area.installed), "1.5");
  EXPECT_EQ(CopyState::load(YourVesk::stateFile())->rolledBack, "1.4");
}

TEST(UpdateRollback, RefusesAndMovesNothing) {
  {
    Installed area;
    fs::remove_all(area.kept);
    EXPECT_EQ(test::errorOf(UpdateRollback::run(area.installed, area.kept, area.trust)),
              ChangeFailure("There's no earlier Vesk to go back to."));
  }
  {
    // The kept app was replaced by one someone else signed.
    Installed area;
    ASSERT_TRUE(BundleSignature::sign(area.kept, *SigningKey::generate()));
    EXPECT_EQ(test::errorOf(UpdateRollback::run(area.installed, area.kept, area.trust)),
              ChangeFailure("That copy of Vesk wasn't signed by whoever made the one you have."));
    EXPECT_EQ(BundleInfo::version(area.installed), "1.5");
    EXPECT_EQ(BundleInfo::version(area.kept), "1.4");
  }
  {
    // Changed after signing.
    Installed area;
    area.dir.write("support/your-vesk/updates/previous/Vesk.app/Contents/Resources/extra", "x");
    EXPECT_EQ(test::errorOf(UpdateRollback::run(area.installed, area.kept, area.trust)),
              ChangeFailure("That copy of Vesk isn't signed properly."));
    EXPECT_EQ(BundleInfo::version(area.installed), "1.5");
  }
}

TEST(UpdateRollback, TidyRemovesTheKeptAppOnlyOnceANewerOneRuns) {
  test::TempDir dir;
  auto kept = dir / "Vesk.app";
  test::makeBundle(kept, test::BundleSpec{.version = "1.10"});
  UpdateRollback::tidy("1.9", kept);
  UpdateRollback::tidy("1.10", kept);
  EXPECT_TRUE(fs::exists(kept));
  UpdateRollback::tidy("1.11", kept);
  EXPECT_FALSE(fs::exists(kept));

  test::makeBundle(kept, test::BundleSpec{.version = "1.9"});
  UpdateRollback::tidy("1.10", kept);
  EXPECT_FALSE(fs::exists(kept));
  UpdateRollback::tidy("2.0", dir / "missing.app");
}

// The kept app goes only when a later release runs, not the same one written longer.
TEST(UpdateRollback, TidyKeepsTheAppOfTheSameRelease) {
  test::TempDir dir;
  auto kept = dir / "Vesk.app";
  test::makeBundle(kept, test::BundleSpec{.version = "1.4"});
  UpdateRollback::tidy("1.4.0", kept);
  UpdateRollback::tidy("1.4-beta", kept);
  UpdateRollback::tidy("not a version", kept);
  EXPECT_TRUE(fs::exists(kept));
  UpdateRollback::tidy("1.4.1", kept);
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace update_rollback_test
}  // namespace vesk
