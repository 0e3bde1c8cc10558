/*
 * Checks the small values that describe a change to Vesk: their display texts, their JSON form and
 * their files. The JSON tests write a value, compare keys or the exact text and read it back, then
 * spoil or drop a field and expect nothing. The texts shown for a ready copy run as a table of
 * cases through one helper. Tests that need files each make their own temporary folder, so they
 * share no state.
 */
#include <gtest/gtest.h>

#include "VeskCore/copies/change_draft.h"
#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/personal_change.h"
#include "VeskCore/copies/ready_copy.h"
#include "case_name.h"
#include "support/json_print.h"
#include "support/temp_dir.h"

namespace vesk {
namespace change_values_test {
namespace {

namespace fs = std::filesystem;

// The text has to be a valid date. The optional is dereferenced unchecked, which on an empty one
// is undefined behaviour rather than a failed test.
Date at(const char* text) { return *parseISODate(text); }

// Files and lines choose singular or plural apart from each other, and zero takes the plural: 1
// and 0 give "1 file, 0 lines", 2 and 1 give "2 files, 1 line".
TEST(PersonalChange, SizeTexts) {
  struct Case {
    std::int64_t files, lines;
    const char* text;
  } cases[] = {{1, 1, "1 file, 1 line"},   {1, 0, "1 file, 0 lines"},    {0, 0, "0 files, 0 lines"},
               {2, 1, "2 files, 1 line"},  {3, 12, "3 files, 12 lines"}, {1, 7, "1 file, 7 lines"}};
  for (const auto& c : cases) EXPECT_EQ(PersonalChange::size(c.files, c.lines), c.text) << c.files << " " << c.lines;

  // A change can touch a file and still count no lines; size() without arguments must then agree
  // with size(1, 0).
  PersonalChange binary{"c-1", "Add a logo", "abc", at("2024-01-01T00:00:00Z"), std::nullopt, 1, 0, 0, true, false,
                        std::nullopt, {}};
  EXPECT_EQ(binary.lines(), 0);
  EXPECT_EQ(binary.size(), "1 file, 0 lines");
}

TEST(PersonalChange, JSONLeavesAbsentFieldsOutAndReadsBackEqual) {
  PersonalChange change{"c-1", "Make tabs blue", "0123abcd", at("2024-05-01T09:30:00Z"), std::nullopt, 2, 10, 3,
                        true, true, std::nullopt, {"a.swift", "b.swift"}};
  EXPECT_FALSE(change.needsRedo);
  JSONValue json = change.json();
  // The lookup yields a pointer, null when the key is absent, so fields without a value must leave
  // no key behind.
  for (const char* key : {"surface", "repairedFor", "from", "madeOn"}) EXPECT_EQ(json[key], nullptr) << key;
  EXPECT_EQ(*json["date"], JSONValue("2024-05-01T09:30:00Z"));
  EXPECT_EQ(PersonalChange::fromJSON(json), change);

  // Filling the optional fields shows that none is lost on the way, which the first round trip
  // couldn't. needsRedo now differs from its default too, so a reader that skipped it would be
  // caught.
  change.surface = "tabs";
  change.from = "Ada";
  change.madeOn = "1.4";
  change.needsRedo = true;
  change.repairedFor = "1.5";
  EXPECT_EQ(PersonalChange::fromJSON(change.json()), change);

  // needsRedo is required when reading, though it defaults when made.
  JSONValue::Object missing = change.json().objectValue();
  missing.erase("needsRedo");
  EXPECT_EQ(PersonalChange::fromJSON(JSONValue(missing)), std::nullopt);
  JSONValue::Object wrong = change.json().objectValue();
  // The number 2 becomes the text "2", which must be refused and not converted.
  wrong["files"] = JSONValue("2");
  EXPECT_EQ(PersonalChange::fromJSON(JSONValue(wrong)), std::nullopt);
}

TEST(ChangeDraft, CompactFileRoundTrip) {
  test::TempDir dir;
  // The quotes in the sentence check escaping. The two empty optionals leave no key, so the file
  // holds four keys, sorted by name and without spaces.
  ChangeDraft draft{"c-7", "Bigger \"find\" box", std::nullopt, "i-1", at("2024-05-01T09:30:00Z"), std::nullopt};
  ASSERT_TRUE(draft.save(dir / "draft.json"));
  EXPECT_EQ(test::readFile(dir / "draft.json"),
            R"({"id":"c-7","item":"i-1","sentence":"Bigger \"find\" box","startedAt":"2024-05-01T09:30:00Z"})");
  EXPECT_EQ(ChangeDraft::load(dir / "draft.json"), draft);

  // With startedAt gone the draft is incomplete, and load gives nothing rather than a draft with
  // gaps.
  dir.write("draft.json", R"({"id":"c-7","sentence":"s"})");
  EXPECT_EQ(ChangeDraft::load(dir / "draft.json"), std::nullopt);
  EXPECT_EQ(test::readFile(dir / "draft.json"), R"({"id":"c-7","sentence":"s"})");  // never repaired
  EXPECT_EQ(ChangeDraft::load(dir / "missing.json"), std::nullopt);
}

// Fixes the change ID, the passed check, the date and the commit, so that a case varies just the
// kind and the two texts.
ReadyCopy note(ReadyCopy::Kind kind, std::string sentence, std::string size) {
  return ReadyCopy{kind, std::move(sentence), "c-1", std::nullopt, std::move(size), true,
                   at("2024-05-01T09:30:00Z"), "0123abcd"};
}

TEST(ReadyCopy, SavesPrettySortedAndLoads) {
  test::TempDir dir;
  // Nothing here makes copies/ready first, so save has to create the folders on the way.
  auto file = dir / "copies/ready/ready.json";
  auto ready = note(ReadyCopy::Kind::toggled, "Turn off: Make tabs blue", "2 changes on");
  ASSERT_TRUE(ready.save(file));
  EXPECT_EQ(test::readFile(file),
            "{\n  \"builtAt\" : \"2024-05-01T09:30:00Z\",\n  \"change\" : \"c-1\",\n  \"checkPassed\" : true,\n"
            "  \"commit\" : \"0123abcd\",\n  \"kind\" : \"toggled\",\n  \"sentence\" : \"Turn off: Make tabs blue\",\n"
            "  \"size\" : \"2 changes on\"\n}");
  EXPECT_EQ(ReadyCopy::load(file), ready);

  // Differs from good.json below in its kind alone, so the refusal comes from "rebuilt" not being
  // a known kind. good.json also shows that change and checkPassed may be left out.
  dir.write("bad.json", R"({"kind":"rebuilt","sentence":"s","size":"","builtAt":"2024-05-01T09:30:00Z","commit":"x"})");
  EXPECT_EQ(ReadyCopy::load(dir / "bad.json"), std::nullopt);
  dir.write("good.json", R"({"kind":"update","sentence":"s","size":"","builtAt":"2024-05-01T09:30:00Z","commit":"x"})");
  EXPECT_TRUE(ReadyCopy::load(dir / "good.json"));

  // A plain file stands where the folder would have to be, so save can't succeed and must say so.
  dir.write("blocker", "x");
  EXPECT_FALSE(ready.save(dir / "blocker/ready.json"));
}

// sentence and size are what the note stores; the shown pair is what the reader must see for them.
struct ShownCase {
  const char* name;
  ReadyCopy::Kind kind;
  const char* sentence;
  const char* size;
  const char* shownSentence;
  const char* shownSize;
};

class ReadyCopyShown : public testing::TestWithParam<ShownCase> {};

TEST_P(ReadyCopyShown, InTheInterfaceLanguage) {
  const auto& c = GetParam();
  auto ready = note(c.kind, c.sentence, c.size);
  EXPECT_EQ(ready.shownSentence(), c.shownSentence);
  EXPECT_EQ(ready.shownSize(), c.shownSize);
}

using K = ReadyCopy::Kind;
// A toggled size loses its " on": "4 changes on" is shown as "4 changes". Sizes that don't hold
// exactly two numbers, such as "about 3" or "1 2 3", come through untouched. "Turn offline mode
// on" begins with the letters of "Turn off" but lacks the colon, so it must not be taken for a
// toggle.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadyCopyShown,
    testing::Values(ShownCase{"changeSize", K::change, "Make tabs blue", "3 files, 12 lines", "Make tabs blue",
                              "3 files, 12 lines"},
                    ShownCase{"changeOneNumber", K::change, "s", "about 3", "s", "about 3"},
                    ShownCase{"changeThreeNumbers", K::change, "s", "1 2 3", "s", "1 2 3"},
                    ShownCase{"toggledOne", K::toggled, "Turn on: Make tabs blue", "1 change on",
                              "Turn on: Make tabs blue", "1 change"},
                    ShownCase{"toggledFour", K::toggled, "Turn off: Make tabs blue", "4 changes on",
                              "Turn off: Make tabs blue", "4 changes"},
                    ShownCase{"updateEmpty", K::update, "Vesk 1.5 is ready", "", "Vesk 1.5 is ready", ""},
                    ShownCase{"almostTurnOff", K::change, "Turn offline mode on", "1 file, 1 line",
                              "Turn offline mode on", "1 file, 1 line"}),
    test::caseName<ShownCase>);

TEST(ChangeFailure, TheTextIsTheWholeOfIt) {
  EXPECT_EQ(ChangeFailure("No change is being made."), ChangeFailure("No change is being made."));
  EXPECT_NE(ChangeFailure("a"), ChangeFailure("b"));
  EXPECT_EQ(ChangeFailure("a").description(), "a");
  // Printing ends the text with a line break, which description() doesn't have.
  EXPECT_EQ(printed(ChangeFailure("No change is being made.")), "No change is being made.\n");
}

}  // namespace
}  // namespace change_values_test
}  // namespace vesk
