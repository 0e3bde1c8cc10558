/*
 * Checks the saved state that decides whether the plain or a personal copy of Vesk runs, and how
 * it recovers from damage and failed starts. Saving writes state.json and a last-good twin;
 * loading turns to the twin when the main file is damaged, but not when it is missing. Changes go
 * through a read-modify-write call that has to hold up when several threads use it at once. The
 * fall-back tests pair a state with bundles on disk and check both, since falling back can swap
 * the bundles as well as edit the state.
 */
#include "VeskCore/copies/copy_state.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"

#include "VeskCore/core/iso_date.h"
#include "support/temp_dir.h"

namespace vesk {
namespace copy_state_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Meant for valid literals: an empty result is dereferenced unchecked, which is undefined
// behaviour.
Date at(const char* text) { return *parseISODate(text); }

// Gives the optional fields a value, so that a round trip shows any that gets lost and the
// fall-back tests can tell what was kept from what was cleared.
CopyState fullState() {
  CopyState state;
  state.active = CopyState::Active::personal;
  state.plainPath = "/Applications/Vesk.app";
  state.plainBundleID = "com.example.vesk";
  state.plainVersion = "1.4";
  state.trial = CopyState::Trial{"Make tabs blue", "c-1", "i-abc123", at("2024-05-01T09:30:00Z"),
                                 CopyState::Active::personal, true, false};
  state.attempts = 1;
  state.lastAttempt = at("2024-05-01T09:31:00Z");
  state.notice = "Hello";
  state.rejectedChange = "c-0";
  state.repairsAllowed = true;
  state.news = CopyState::News{"Vesk 1.4", "Faster", true};
  state.rolledBack = "1.5";
  return state;
}

TEST(CopyStateFile, SavesSortedKeysAndItsLastGoodCopyByteForByte) {
  test::TempDir dir;
  auto file = dir / "your-vesk/state.json";
  ASSERT_TRUE(CopyState().save(file));
  // Even a default state writes active and attempts, the two keys that decoding insists on.
  EXPECT_EQ(test::readFile(file), "{\n  \"active\" : \"plain\",\n  \"attempts\" : 0\n}");
  EXPECT_EQ(test::readFile(dir / "your-vesk/state.last-good.json"), test::readFile(file));

  auto state = fullState();
  ASSERT_TRUE(state.save(file));
  std::string text = test::readFile(file);
  EXPECT_EQ(test::readFile(dir / "your-vesk/state.last-good.json"), text);
  EXPECT_NE(text.find("\"startedAt\" : \"2024-05-01T09:30:00Z\""), std::string::npos);
  // Sorted keys give equal states equal bytes, which lets other tests compare whole files.
  EXPECT_LT(text.find("\"active\""), text.find("\"attempts\""));
  EXPECT_LT(text.find("\"rejectedChange\""), text.find("\"repairsAllowed\""));
  EXPECT_EQ(CopyState::load(file), state);
}

TEST(CopyStateFile, AbsentFieldsHaveNoKey) {
  CopyState state;
  state.trial = CopyState::Trial{"s", std::nullopt, std::nullopt, at("2024-01-01T00:00:00Z"),
                                 CopyState::Active::plain, false, true};
  std::string text = state.encoded();
  // The quotes around change and item limit the match to whole keys. Looking for null shows that
  // an empty field is left out and not written as null.
  for (const char* key : {"plainPath", "notice", "news", "\"change\"", "\"item\"", "null"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(CopyState::decode(text), state);
}

struct DecodeCase {
  const char* name;
  const char* text;
  bool decodes;
};

class CopyStateDecoding : public testing::TestWithParam<DecodeCase> {};

// Decoding is all or nothing: one bad field refuses the whole text, and no half-filled state comes
// out.
TEST_P(CopyStateDecoding, ReadsOrRefusesTheWholeFile) {
  EXPECT_EQ(CopyState::decode(GetParam().text).has_value(), GetParam().decodes) << GetParam().text;
}

constexpr const char* kTrial =
    R"("trial":{"sentence":"s","startedAt":"2024-01-01T00:00:00Z","previous":"plain","hasPreviousCopy":false,"firstPersonal":false)";

// A null in an optional field counts as absent, and unknown keys are passed over, so a file with
// extra keys still loads. A missing active or attempts, a capital in "Personal", a number given as
// text, a date without a zone or on 30 February, and a trial or news entry that is itself
// incomplete or wrong each refuse the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyStateDecoding,
    testing::Values(
        DecodeCase{"least", R"({"active":"plain","attempts":0})", true},
        DecodeCase{"nullsAndUnknownKeys", R"({"active":"personal","attempts":3,"notice":null,"later":{"x":1}})", true},
        DecodeCase{"dateWithOffset", R"({"active":"plain","attempts":0,"lastAttempt":"2024-01-01T02:00:00+02:00"})", true},
        DecodeCase{"trialWithoutTurnedOffFlag", "{\"active\":\"plain\",\"attempts\":0,\"trial\":{\"sentence\":\"s\","
                                                 "\"startedAt\":\"2024-01-01T00:00:00Z\",\"previous\":\"plain\","
                                                 "\"hasPreviousCopy\":false,\"firstPersonal\":false}}",
                   true},
        DecodeCase{"noAttempts", R"({"active":"plain"})", false},
        DecodeCase{"noActive", R"({"attempts":0})", false},
        DecodeCase{"capitalActive", R"({"active":"Personal","attempts":0})", false},
        DecodeCase{"attemptsAsText", R"({"active":"plain","attempts":"1"})", false},
        DecodeCase{"dateWithoutZone", R"({"active":"plain","attempts":0,"lastAttempt":"2024-01-01T00:00:00"})", false},
        DecodeCase{"impossibleDate", R"({"active":"plain","attempts":0,"lastAttempt":"2024-02-30T00:00:00Z"})", false},
        DecodeCase{"trialWithOtherPrevious", "{\"active\":\"plain\",\"attempts\":0,\"trial\":{\"sentence\":\"s\","
                                              "\"startedAt\":\"2024-01-01T00:00:00Z\",\"previous\":\"none\","
                                              "\"hasPreviousCopy\":false,\"firstPersonal\":false}}",
                   false},
        DecodeCase{"newsWithoutRetired", R"({"active":"plain","attempts":0,"news":{"title":"t"}})", false},
        DecodeCase{"notAnObject", R"(["plain"])", false},
        DecodeCase{"cutShort", R"({"active":"plain","atte)", false}),
    test::caseName<DecodeCase>);

// The save leaves a last-good copy behind, and only state.json is removed. A missing file means
// that there is no state, so the copy must not bring the old one back.
TEST(CopyStateLoad, MissingFileIsNothingEvenBesideALastGoodCopy) {
  test::TempDir dir;
  ASSERT_TRUE(fullState().save(dir / "state.json"));
  fs::remove(dir / "state.json");
  EXPECT_EQ(CopyState::load(dir / "state.json"), std::nullopt);
}

TEST(CopyStateLoad, DamagedFileIsSetAsideAndTheLastGoodCopyRead) {
  test::TempDir dir;
  auto file = dir / "state.json";
  ASSERT_TRUE(fullState().save(file));
  CopyState changed = fullState();
  // The two saves differ in attempts, 1 and then 2, so the load below shows that the last-good
  // copy follows the latest save and not the first.
  changed.attempts = 2;
  ASSERT_TRUE(changed.save(file));
  dir.write("state.json", R"({"active":"plain"})");  // no attempts: damaged

  EXPECT_EQ(CopyState::load(file), changed);
  // The damaged file was renamed, not copied, so state.json stays missing until the next save.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(test::readFile(dir / "state.json.damaged"), R"({"active":"plain"})");

  // The next save writes a new state.json and leaves the damaged bytes alone.
  ASSERT_TRUE(CopyState().save(file));
  EXPECT_EQ(test::readFile(dir / "state.json.damaged"), R"({"active":"plain"})");
}

// The damaged bytes are set aside even when there is nothing to fall back on.
TEST(CopyStateLoad, DamagedFileWithoutALastGoodCopyIsNothing) {
  test::TempDir dir;
  dir.write("state.json", "{not json");
  EXPECT_EQ(CopyState::load(dir / "state.json"), std::nullopt);
  EXPECT_EQ(test::readFile(dir / "state.json.damaged"), "{not json");
}

// Two processes changing the state at once (the app counting a start, a
// command recording an update) each keep their change, and the last-good
// copy holds the state as it stands.
TEST(CopyStateChange, ChangesMadeAtOnceAreAllKept) {
  test::TempDir dir;
  auto file = dir / "state.json";
  ASSERT_TRUE(CopyState().save(file));
  constexpr int kWriters = 3, kEach = 20;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The threads use file by reference, so they have to be joined before it goes out of scope, as
    // well as before the total is read.
    writers.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        // Reading, editing and saving must happen as one step. If two threads both read 5 and both
        // wrote 6, one count would be lost and the total would fall short of 3 * 20 = 60.
        EXPECT_TRUE(CopyState::change(file, [](std::optional<CopyState> state) {
          // The state is empty when none could be read, so it is checked before use.
          if (state) ++state->attempts;
          return state;
        }));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(CopyState::load(file));
  EXPECT_EQ(CopyState::load(file)->attempts, kWriters * kEach);
  EXPECT_EQ(test::readFile(dir / "state.last-good.json"), test::readFile(file));
}

TEST(CopyStateSave, FailuresAreReportedAndTheLastGoodCopyStaysGood) {
  test::TempDir dir;
  dir.write("blocker", "a file where a folder should be");
  // The parent is a plain file, so the folder can't be made.
  EXPECT_FALSE(CopyState().save(dir / "blocker/state.json"));

  auto file = dir / "state.json";
  ASSERT_TRUE(fullState().save(file));
  std::string good = test::readFile(dir / "state.last-good.json");
  fs::remove(file);
  // A folder with something in it now has the file's name, and a file can't be renamed over that.
  // The last-good copy must still hold the full state, so a save may not update it when the main
  // file fails.
  fs::create_directories(file / "in-the-way");  // the rename over it fails
  EXPECT_FALSE(CopyState().save(file));
  EXPECT_EQ(test::readFile(dir / "state.last-good.json"), good);
}

TEST(CopyStateRules, CrashLoopingAndTrialExpiry) {
  CopyState state;
  // Two attempts are the limit: one is an ordinary start, the second already counts as a loop.
  state.attempts = 1;
  EXPECT_FALSE(state.isCrashLooping());
  state.attempts = 2;
  EXPECT_TRUE(state.isCrashLooping());

  CopyState::Trial trial{"s", std::nullopt, std::nullopt, at("2024-01-01T00:00:00Z"), CopyState::Active::plain, false, false};
  EXPECT_FALSE(trial.wasTurnedOff);
  // The limit itself is still inside the trial: at exactly 600 seconds it runs on, one millisecond
  // later it has expired.
  EXPECT_FALSE(trial.hasExpired(trial.startedAt + 600s));
  EXPECT_TRUE(trial.hasExpired(trial.startedAt + 600001ms));
}

// A temporary home for the current and previous bundles. dir comes first because the two paths are
// initialised from it.
struct FallBackArea {
  test::TempDir dir;
  fs::path current = dir / "copies/current/Vesk.app";
  fs::path previous = dir / "copies/previous/Vesk.app";
  void make(const fs::path& where, const std::string& name) const {
    // TempDir::write is given a path inside the folder, so the full path is cut back first, here
    // to something like copies/current/Vesk.app.
    dir.write(where.lexically_relative(dir.path()).string() + "/Contents/marker", name);
  }
  std::string marker(const fs::path& where) const { return test::readFile(where / "Contents/marker"); }
};

// A state in the middle of a trial whose starts keep failing: two attempts are enough to count as
// crash looping. The arguments set what the trial remembers of the time before it.
CopyState tryingState(bool previousPersonal, bool hasPreviousCopy) {
  CopyState state = fullState();
  state.trial->previous = previousPersonal ? CopyState::Active::personal : CopyState::Active::plain;
  state.trial->hasPreviousCopy = hasPreviousCopy;
  state.attempts = 2;
  return state;
}

TEST(CopyStateFallBack, BackToTheEarlierPersonalCopy) {
  FallBackArea area;
  area.make(area.current, "failing");
  area.make(area.previous, "earlier");
  auto state = tryingState(true, true);
  state.fallBack(area.current, area.previous);
  EXPECT_EQ(state.active, CopyState::Active::personal);
  // The bundles are exchanged, so the failing copy is kept as previous and not deleted.
  EXPECT_EQ(area.marker(area.current), "earlier");
  EXPECT_EQ(area.marker(area.previous), "failing");
  // The change on trial takes the place of "c-0", the one rejected earlier.
  EXPECT_EQ(state.rejectedChange, "c-1");
  // The escaped bytes are curly quotation marks in UTF-8, put around the trial's sentence.
  EXPECT_EQ(state.notice, "\xE2\x80\x9CMake tabs blue\xE2\x80\x9D kept Vesk from starting, so Vesk went back. Nothing is lost.");
  EXPECT_EQ(state.trial, std::nullopt);
  // Attempts must start again from 0. Left at 2, the restored copy would be taken for crash
  // looping at once.
  EXPECT_EQ(state.attempts, 0);
  EXPECT_EQ(state.lastAttempt, std::nullopt);
  // Everything else is as it was.
  auto kept = fullState();
  EXPECT_EQ(state.plainPath, kept.plainPath);
  EXPECT_EQ(state.plainBundleID, kept.plainBundleID);
  EXPECT_EQ(state.plainVersion, kept.plainVersion);
  EXPECT_EQ(state.repairsAllowed, kept.repairsAllowed);
  EXPECT_EQ(state.news, kept.news);
  EXPECT_EQ(state.rolledBack, kept.rolledBack);
}

// The first two flags are what the trial claims, the last two what is really on disk; the cases
// set them against each other.
struct PlainCase {
  const char* name;
  bool previousPersonal, hasPreviousCopy, previousOnDisk, currentOnDisk;
};

class CopyStateFallBackToPlain : public testing::TestWithParam<PlainCase> {};

TEST_P(CopyStateFallBackToPlain, NothingMoves) {
  const auto& c = GetParam();
  FallBackArea area;
  if (c.currentOnDisk) area.make(area.current, "failing");
  if (c.previousOnDisk) area.make(area.previous, "earlier");
  auto state = tryingState(c.previousPersonal, c.hasPreviousCopy);
  // Going back to a personal copy needs three things: the trial began from one, a previous copy
  // was kept, and the swap works. If one is lacking, the plain app is the way out.
  state.fallBack(area.current, area.previous);
  EXPECT_EQ(state.active, CopyState::Active::plain);
  // Markers are read just for the bundles this case made.
  if (c.currentOnDisk) {
    EXPECT_EQ(area.marker(area.current), "failing");
  }
  if (c.previousOnDisk) {
    EXPECT_EQ(area.marker(area.previous), "earlier");
  }
  EXPECT_EQ(state.attempts, 0);
}

// Each row breaks one condition. In noPreviousCopyKept a bundle lies in the previous place, but
// the trial says that none was kept, so it must not be used. In swapFails the current bundle is
// missing, so there is nothing to exchange with.
INSTANTIATE_TEST_SUITE_P(Cases, CopyStateFallBackToPlain,
                         testing::Values(PlainCase{"previousCopyMissing", true, true, false, true},
                                         PlainCase{"noPreviousCopyKept", true, false, true, true},
                                         PlainCase{"plainBeforeTheTrial", false, true, true, true},
                                         PlainCase{"swapFails", true, true, true, false}),
                         test::caseName<PlainCase>);

// With no trial there is no sentence to quote and no change to reject, so the notice uses a
// general wording, rejectedChange stays empty and the plain app becomes active.
TEST(CopyStateFallBack, WithoutATrial) {
  FallBackArea area;
  CopyState state;
  state.active = CopyState::Active::personal;
  state.attempts = 5;
  state.fallBack(area.current, area.previous);
  EXPECT_EQ(state.active, CopyState::Active::plain);
  EXPECT_EQ(state.rejectedChange, std::nullopt);
  EXPECT_EQ(state.notice, "Your latest change kept Vesk from starting, so Vesk went back. Nothing is lost.");
  EXPECT_EQ(state.attempts, 0);
}

}  // namespace
}  // namespace copy_state_test
}  // namespace vesk
