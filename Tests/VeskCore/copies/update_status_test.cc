#include "VeskCore/copies/update_status.h"

#include <gtest/gtest.h>

#include "VeskCore/copies/release_feed.h"
#include "VeskCore/copies/update_version.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/json_value.h"
#include "case_name.h"
#include "support/temp_dir.h"

namespace vesk {
namespace update_status_test {
namespace {

namespace fs = std::filesystem;
using Phase = UpdateStatus::Phase;
using Named = UpdateStatus::Named;

UpdateStatus status(Phase phase) {
  return UpdateStatus{.version = "1.4.0", .newRelease = "abc123", .phase = phase, .app = "/u/waiting/Vesk.app"};
}

struct LineCase {
  std::string name;
  UpdateStatus status;
  std::string line;
  std::string detail;
};

UpdateStatus with(UpdateStatus s, void (*change)(UpdateStatus&)) {
  change(s);
  return s;
}

class StatusLines : public testing::TestWithParam<LineCase> {};

TEST_P(StatusLines, Read) {
  EXPECT_EQ(GetParam().status.line(), GetParam().line);
  EXPECT_EQ(GetParam().status.readyDetail(), GetParam().detail);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateStatus, StatusLines,
    testing::Values(
        LineCase{"Waiting", status(Phase::waiting), "Vesk 1.4.0 will start when the change being made is finished.",
                 ""},
        LineCase{"WaitingForANewBuild", with(status(Phase::waiting), [](UpdateStatus& s) { s.sameVersion = true; }),
                 "A new build of Vesk will start when the change being made is finished.", ""},
        LineCase{"Replaying", status(Phase::replaying), "Getting Vesk 1.4.0 ready, with your changes.", ""},
        LineCase{"CheckingANewBuild", with(status(Phase::checking), [](UpdateStatus& s) { s.sameVersion = true; }),
                 "Getting the new build of Vesk ready, with your changes.", ""},
        LineCase{"OneNeedsRepair",
                 with(status(Phase::needsRepair),
                      [](UpdateStatus& s) { s.needsRepair = {{"c1", "Make tabs blue", "conflict"}}; }),
                 "Vesk 1.4.0 is almost ready. “Make tabs blue” has to be redone to fit it.", ""},
        LineCase{"TwoNeedRepair",
                 with(status(Phase::needsRepair),
                      [](UpdateStatus& s) { s.needsRepair = {{"c1", "a"}, {"c2", "b"}}; }),
                 "Vesk 1.4.0 is almost ready. “a” and “b” have to be redone to fit it.", ""},
        LineCase{"ReadyAlone", status(Phase::ready), "Vesk 1.4.0 is ready.", ""},
        LineCase{"ReadyWithOne", with(status(Phase::ready), [](UpdateStatus& s) { s.repaired = {{"c1", "a"}}; }),
                 "Vesk 1.4.0 is ready, with your change.", "With your change."},
        LineCase{"ReadyWithThreeAndOneLeftOut",
                 with(status(Phase::ready),
                      [](UpdateStatus& s) {
                        s.carried = {{"c1", "a"}, {"c2", "b"}};
                        s.repaired = {{"c3", "c"}};
                        s.leftOut = {{"c4", "x", "couldn't be repaired"}};
                      }),
                 "Vesk 1.4.0 is ready, with your 3 changes. “x” stays off for now.",
                 "With your 3 changes. “x” stays off for now."},
        LineCase{"ReadyWithOneRetired",
                 with(status(Phase::ready), [](UpdateStatus& s) { s.retired = {{"c1", "Bigger tabs"}}; }),
                 "Vesk 1.4.0 is ready. It does “Bigger tabs” itself now, so your change isn't needed any more.",
                 "It does “Bigger tabs” itself now, so your change isn't needed any more."},
        LineCase{"ReadyWithTwoRetiredAndOneLeftOut",
                 with(status(Phase::ready),
                      [](UpdateStatus& s) {
                        s.retired = {{"c1", "a"}, {"c2", "b"}};
                        s.leftOut = {{"c3", "x"}};
                        s.sameVersion = true;
                      }),
                 "A new build of Vesk is ready. It does “a” and “b” itself now, so those changes aren't needed any "
                 "more. “x” stays off for now.",
                 "It does “a” and “b” itself now, so those changes aren't needed any more. “x” stays off for now."},
        LineCase{"Failed", status(Phase::failed), "Vesk 1.4.0 couldn't be got ready.", ""},
        LineCase{"FailedWithItsMessage",
                 with(status(Phase::failed), [](UpdateStatus& s) { s.message = "The build failed:\nerror: x"; }),
                 "The build failed:\nerror: x", ""}),
    test::caseName<LineCase>);

TEST(UpdateStatus, Names) {
  EXPECT_EQ(status(Phase::ready).name(), "Vesk 1.4.0");
  EXPECT_EQ(status(Phase::ready).inSentence(), "Vesk 1.4.0");
  auto build = status(Phase::ready);
  build.sameVersion = true;
  EXPECT_EQ(build.name(), "A new build of Vesk");
  EXPECT_EQ(build.inSentence(), "the new build of Vesk");
  EXPECT_EQ(build.shownName(), "A new build of Vesk");
  EXPECT_EQ(UpdateStatus::names({{"c1", "a"}, {"c2", "b"}, {"c3", "c"}}), "“a”, “b”, and “c”");
  EXPECT_EQ(UpdateStatus::names({}), "");
}

TEST(UpdateStatus, FileRoundTrip) {
  EXPECT_EQ(UpdateStatus::file(), YourVesk::updates() / "status.json");
  test::TempDir dir;
  auto full = status(Phase::needsRepair);
  full.app = "/Users/p/x";
  full.message = "m";
  full.carried = {{"c1", "a"}};
  full.needsRepair = {{"c2", "b", "it no longer fits"}};
  full.notes = "Faster start.";
  full.sameVersion = true;
  full.installFailedAt = "2024-05-01T09:30:00Z";
  auto file = dir / "updates" / "status.json";
  ASSERT_TRUE(full.save(file));
  std::string text = test::readFile(file);
  EXPECT_NE(text.find("\"app\" : \"\\/Users\\/p\\/x\""), std::string::npos) << text;
  EXPECT_LT(text.find("\"app\""), text.find("\"carried\""));
  EXPECT_EQ(UpdateStatus::load(file), full);

  auto plain = status(Phase::ready);
  ASSERT_TRUE(plain.save(file));
  text = test::readFile(file);
  for (const char* key : {"message", "notes", "sameVersion", "installFailedAt", "why"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(UpdateStatus::load(file), plain);
}

TEST(UpdateStatus, WhatDoesNotLoad) {
  const std::string good = status(Phase::ready).encoded();
  EXPECT_TRUE(UpdateStatus::decode(good));
  auto without = [&](const char* key) {
    auto value = JSONValue::decode(good).value();
    value.mutableObject()->erase(key);
    return value.encode().value();
  };
  for (const char* key : {"retired", "carried", "version", "phase", "app", "newRelease"}) {
    EXPECT_EQ(UpdateStatus::decode(without(key)), std::nullopt) << key;
  }
  std::string paused = good;
  paused.replace(paused.find("\"ready\""), 7, "\"paused\"");
  EXPECT_EQ(UpdateStatus::decode(paused), std::nullopt);
  std::string unknown = good;
  unknown.insert(1, "\"later\" : 1,");
  EXPECT_TRUE(UpdateStatus::decode(unknown));
  std::string badNamed = good;
  badNamed.replace(badNamed.find("\"carried\" : ["), 13, "\"carried\" : [{\"id\":\"c1\"}");
  EXPECT_EQ(UpdateStatus::decode(badNamed), std::nullopt) << badNamed;

  test::TempDir dir;
  EXPECT_EQ(UpdateStatus::load(dir / "missing.json"), std::nullopt);
  EXPECT_EQ(UpdateStatus::load(dir.write("damaged.json", "{\"version\":")), std::nullopt);
}

struct VersionCase {
  std::string name;
  std::string a, b;
  bool newer;
  bool same;
};

class Versions : public testing::TestWithParam<VersionCase> {};

TEST_P(Versions, Compare) {
  EXPECT_EQ(UpdateTools::isNewer(GetParam().a, GetParam().b), GetParam().newer);
  EXPECT_EQ(UpdateTools::isSameVersion(GetParam().a, GetParam().b), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(UpdateTools, Versions,
                         testing::Values(VersionCase{"Equal", "1.4.0", "1.4.0", false, true},
                                         VersionCase{"TenAfterNine", "1.10", "1.9", true, false},
                                         VersionCase{"NineBeforeTen", "1.9", "1.10", false, false},
                                         VersionCase{"MinorRuns", "0.10.0", "0.9.9", true, false},
                                         VersionCase{"TrailingZeroNamesTheSameRelease", "1.2.0", "1.2", false, true},
                                         VersionCase{"LeadingZeros", "1.05", "1.5", false, true},
                                         VersionCase{"Builds", "8", "7", true, false},
                                         VersionCase{"MajorWins", "2", "1.99.99", true, false},
                                         VersionCase{"TextIsNeverNewer", "x", "1.0", false, false},
                                         VersionCase{"NothingIsNewerThanText", "9.9", "", false, false}),
                         test::caseName<VersionCase>);

TEST(ReleaseFeed, ReleaseVersions) {
  for (const char* version : {"1.4.0", "1", "0.10.2", "2024.5.1"}) {
    EXPECT_TRUE(UpdateTools::isReleaseVersion(version)) << version;
  }
  for (const char* version : {"", ".", "..", "1.4.0-beta", "1..2", "1.", ".1", "1.4 ", "1/2", "\xD9\xA1.2", "v1",
                              "1.4.0\n"}) {
    EXPECT_FALSE(UpdateTools::isReleaseVersion(version)) << version;
  }
}

TEST(ReleaseFeed, Entries) {
  auto entry = ReleaseEntry::decode(
      R"({"version":"1.4.0","build":"8","url":"https://example.com/Vesk.zip","sha256":"ab","notes":"n","more":1})");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (ReleaseEntry{"1.4.0", "8", "https://example.com/Vesk.zip", "ab", "n"}));
  EXPECT_EQ(ReleaseEntry::decode(R"({"version":"1.4.0","url":"https://e/x.zip","sha256":"ab"})"),
            (ReleaseEntry{"1.4.0", std::nullopt, "https://e/x.zip", "ab", std::nullopt}));
  for (const char* document : {R"({"version":"1.4.0","url":"https://e/x.zip"})",
                               R"({"version":1.4,"url":"https://e/x.zip","sha256":"ab"})",
                               R"({"version":"1.4.0","url":"https://e/x.zip","sha256":"ab","build":8})",
                               R"(["1.4.0"])", "", "{"}) {
    EXPECT_EQ(ReleaseEntry::decode(document), std::nullopt) << document;
  }
  // The document is read only up to its limit.
  std::string padded = R"({"version":"1.4.0","url":"https://e/x.zip","sha256":"ab","notes":")";
  padded += std::string(ReleaseEntry::kMaxBytes, 'n') + "\"}";
  EXPECT_EQ(ReleaseEntry::decode(padded), std::nullopt);
}

TEST(ReleaseFeed, FeedAddresses) {
  const char* always[] = {"https://example.com/feed.json", "https://example.com", "https://127.0.0.1:8080/feed"};
  const char* never[] = {"http://example.com/feed.json", "https://", "https:///feed", "ftp://example.com/",
                         "https://example.com/a b", "https://example.com/\n", "file:///etc/passwd", "",
                         "-o/tmp/x", "HTTP://127.0.0.1:80/"};
  const char* development[] = {"http://127.0.0.1:8080/feed.json", "http://127.0.0.1:1", "http://127.0.0.1:65535?x"};
  const char* notEvenThen[] = {"http://127.0.0.1:8080@example.com/feed", "http://127.0.0.1:/feed",
                               "http://127.0.0.1:99999/", "http://127.0.0.1:0/", "http://127.0.0.12:80/",
                               "http://localhost:8080/"};
  // The environment has no say: only the caller allows the loopback address.
  test::ScopedEnv env("VESK_DEV_OFFSCREEN", "1");
  for (bool on : {false, true}) {
    for (const char* a : always) EXPECT_TRUE(UpdateTools::isFeedAddress(a, on)) << a;
    for (const char* a : never) EXPECT_FALSE(UpdateTools::isFeedAddress(a, on)) << a;
    for (const char* a : development) EXPECT_EQ(UpdateTools::isFeedAddress(a, on), on) << a << " " << on;
    for (const char* a : notEvenThen) EXPECT_FALSE(UpdateTools::isFeedAddress(a, on)) << a;
  }
  for (const char* a : development) EXPECT_FALSE(UpdateTools::isFeedAddress(a)) << a;
}

}  // namespace
}  // namespace update_status_test
}  // namespace vesk
