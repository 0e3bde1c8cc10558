/*
 * Checks how PluginFileMark::list turns a plugin's JSON answer into a map from absolute path to
 * badge, colour and tooltip. Small helpers build the JSON and the expected marks, and a table runs
 * through accepted and ignored shapes. Separate tests cover the limit on the number of marks and
 * the cutting of very long badges.
 */
#include "VeskCore/plugins/plugin_file_marks.h"

#include <gtest/gtest.h>

namespace vesk {
namespace plugin_file_marks_test {
namespace {

using Marks = std::map<std::string, PluginFileMark>;

// A decoding failure is recorded without stopping the caller, and a default value is returned so
// that the remaining table rows still run.
JSONValue json(std::string_view text) {
  auto value = JSONValue::decode(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : JSONValue();
}

// A badge of std::nullopt stands for a mark that has a colour but no badge; the trailing arguments
// default to absent so that rows state just what they expect.
PluginFileMark mark(std::optional<std::string> badge, std::optional<std::string> color = std::nullopt,
                    std::optional<std::string> tooltip = std::nullopt) {
  return PluginFileMark{std::move(badge), std::move(color), std::move(tooltip)};
}

// Each row pairs an answer and a folder with the exact map expected, so an extra mark fails as
// much as a lost one. An entry needs a badge or a colour to count: a tooltip alone gives nothing,
// and an empty badge counts as absent.
TEST(PluginFileMark, ReadsTheShapesOfAnAnswer) {
  const std::optional<std::string> folder = "/w";
  // Badges that aren't strings are turned into text first and then cut to two characters: 2.5
  // becomes "2.", true becomes "tr", and 3.0 becomes "3" because a whole number loses its
  // fraction. Characters are counted as a reader sees them, so a flag made of two code points
  // counts once and two flags fit. Relative paths are joined to the folder before dots are
  // resolved, which is how "../up" in /w ends as /up; without a folder they are dropped.
  struct Case {
    const char* name;
    const char* answer;
    std::optional<std::string> folder;
    Marks marks;
  } cases[] = {
      {"files with a relative path", R"({"files": {"src/a.py": {"badge": "solved", "color": "green"}}})", folder,
       {{"/w/src/a.py", mark("so", "green")}}},
      {"items with paths", R"({"items": [{"path": "/x/a", "badge": "M", "tooltip": "changed"}]})", folder,
       {{"/x/a", mark("M", std::nullopt, "changed")}}},
      {"a bare array is items", R"([{"path": "b", "color": "#ff0000"}])", folder, {{"/w/b", mark(std::nullopt, "#ff0000")}}},
      {"items replace files", R"({"files": {"a": {"badge": "F"}}, "items": [{"path": "/w/a", "badge": "I"}]})", folder,
       {{"/w/a", mark("I")}}},
      {"number badge", R"({"files": {"/a": {"badge": 7}}})", folder, {{"/a", mark("7")}}},
      {"boolean badge is cut", R"({"files": {"/a": {"badge": true}}})", folder, {{"/a", mark("tr")}}},
      {"fraction badge", R"({"files": {"/a": {"badge": 2.5}}})", folder, {{"/a", mark("2.")}}},
      {"whole double badge", R"({"files": {"/a": {"badge": 3.0}}})", folder, {{"/a", mark("3")}}},
      {"list badge", R"({"files": {"/a": {"badge": [1]}}})", folder, {{"/a", mark("[1")}}},
      {"two characters, not bytes", R"({"files": {"/a": {"badge": "été"}}})", folder, {{"/a", mark("ét")}}},
      {"a flag is one character", R"({"files": {"/a": {"badge": "🇫🇷🇩🇪x"}}})", folder, {{"/a", mark("🇫🇷🇩🇪")}}},
      {"null badge and no colour", R"({"files": {"/a": {"badge": null}}})", folder, {}},
      {"empty badge and no colour", R"({"files": {"/a": {"badge": ""}}})", folder, {}},
      {"empty badge with a colour", R"({"files": {"/a": {"badge": "", "color": "red"}}})", folder,
       {{"/a", mark(std::nullopt, "red")}}},
      {"tooltip alone", R"({"files": {"/a": {"tooltip": "x"}}})", folder, {}},
      {"colour of another kind", R"({"files": {"/a": {"badge": "x", "color": 1, "tooltip": 2}}})", folder,
       {{"/a", mark("x")}}},
      {"relative path without a folder", R"({"files": {"a": {"badge": "x"}}})", std::nullopt, {}},
      {"absolute path without a folder", R"({"files": {"/a": {"badge": "x"}}})", std::nullopt, {{"/a", mark("x")}}},
      {"dot-dot resolved", R"({"files": {"/w/a/../b/./c/": {"badge": "x"}}})", folder, {{"/w/b/c", mark("x")}}},
      {"relative dot-dot leaves the folder", R"({"files": {"../up": {"badge": "x"}}})", folder, {{"/up", mark("x")}}},
      {"doubled slashes", R"({"items": [{"path": "//w//a", "badge": "x"}]})", folder, {{"/w/a", mark("x")}}},
      {"never above the root", R"({"items": [{"path": "/../../a", "badge": "x"}]})", folder, {{"/a", mark("x")}}},
      {"file value a string", R"({"files": {"/a": "x"}})", folder, {}},
      {"file value empty", R"({"files": {"/a": {}}})", folder, {}},
      {"files not an object", R"({"files": [{"path": "/a", "badge": "x"}]})", folder, {}},
      {"item without a string path", R"({"items": [{"path": 1, "badge": "x"}, {"badge": "y"}, "z", {}]})", folder, {}},
      {"empty path", R"({"items": [{"path": "", "badge": "x"}]})", folder, {}},
      {"keys are case-sensitive", R"({"Files": {"/a": {"badge": "x"}}, "ITEMS": [{"path": "/b", "badge": "y"}]})",
       folder, {}},
      {"string answer", R"("x")", folder, {}},
  };
  // The limit of 100 is far above any row's number of entries, so it never affects these results.
  for (const auto& c : cases) EXPECT_EQ(PluginFileMark::list(json(c.answer), c.folder, 100), c.marks) << c.name;
}

TEST(PluginFileMark, StopsAtTheLimit) {
  const JSONValue answer = json(R"([{"path": "/1", "badge": "a"}, {"path": "/2", "badge": "b"},
      {"path": "/3", "badge": "c"}, {"path": "/4", "badge": "d"}, {"path": "/5", "badge": "e"}])");
  // Five usable entries with a limit of 2 keep the first two in the order of the array.
  EXPECT_EQ(PluginFileMark::list(answer, std::nullopt, 2), (Marks{{"/1", mark("a")}, {"/2", mark("b")}}));
  EXPECT_TRUE(PluginFileMark::list(answer, std::nullopt, 0).empty());

  // Unusable entries don't count; "items" come after "files".
  const JSONValue mixed = json(R"({"files": {"/f": {"badge": "f"}},
      "items": [{"path": "/n", "tooltip": "only"}, {"path": "/i", "badge": "i"}, {"path": "/j", "badge": "j"}]})");
  // With a limit of 2, /f takes the first place, /n is skipped for having just a tooltip, /i takes
  // the second, and /j is left out.
  EXPECT_EQ(PluginFileMark::list(mixed, std::nullopt, 2), (Marks{{"/f", mark("f")}, {"/i", mark("i")}}));
}

TEST(PluginFileMark, CutsLongBadgesWithoutBreakingCharacters) {
  std::string huge(5000, 'x');
  EXPECT_EQ(PluginFileMark::list(JSONValue(JSONValue::Array{JSONValue(JSONValue::Object{
                                     {"path", JSONValue("/a")}, {"badge", JSONValue(huge)}})}),
                                 std::nullopt, 10)
                .at("/a")
                .badge,
            "xx");
  // A character made of many marks is cut at a character boundary and stays valid text.
  std::string marked = "e";
  // Each combining accent is two bytes in UTF-8, so this one visible character grows to 2001
  // bytes. Counting visible characters alone would let it through whole.
  for (int i = 0; i < 1000; ++i) marked += "\u0301";
  const auto marks = PluginFileMark::list(
      JSONValue(JSONValue::Array{JSONValue(JSONValue::Object{{"path", JSONValue("/a")}, {"badge", JSONValue(marked)}})}),
      std::nullopt, 10);
  ASSERT_TRUE(marks.at("/a").badge);
  EXPECT_TRUE(marks.at("/a").badge->starts_with("e\u0301"));
  // U+FFFD is what decoders put in place of broken bytes, so finding it would mean that the cut
  // fell inside a character.
  EXPECT_EQ(marks.at("/a").badge->find("\uFFFD"), std::string::npos);
}

}  // namespace
}  // namespace plugin_file_marks_test
}  // namespace vesk
