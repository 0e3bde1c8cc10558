/*
 * Checks how the JSON a plugin's provider answers with becomes tree rows and status content.
 * PluginTreeItem::list turns an answer into nested rows under a row budget, a depth limit and a
 * menu limit, and gives each row an id built from its parent's. PluginStatusContent::from yields
 * content or nothing. Both read plugin data leniently: a member of the wrong kind counts as
 * absent, and a row or status without a string title or text is dropped. The helpers build answers
 * and flatten the resulting trees so that they can be compared.
 */
#include "VeskCore/plugins/plugin_provider_answers.h"

#include <gtest/gtest.h>

namespace vesk {
namespace plugin_provider_answers_test {
namespace {

// Text that doesn't parse fails the test here and gives a default value, so the remaining cases of
// a table still run.
JSONValue json(std::string_view text) {
  auto value = JSONValue::decode(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : JSONValue();
}

// The ids of the rows, depth first, children in brackets.
std::string ids(const std::vector<PluginTreeItem>& rows) {
  std::string out;
  for (const auto& row : rows) {
    // The space goes only between rows, so no rows at all give "", which is what the cases for
    // unusable answers expect.
    out += (out.empty() ? "" : " ") + row.id;
    if (!row.children.empty()) out += " [" + ids(row.children) + "]";
  }
  return out;
}

// An id is the parent's id, a slash and the row's own id, or its position in the list when it has
// none. One already taken anywhere in the tree gets # and the position: in "a", "a", "a#1" the
// second becomes "/a#1", so the third, at position 2, becomes "/a#1#2". The budget counts kept
// rows, parents before children: with 3, "r" and its first two children use it up and "s" is lost.
TEST(PluginTreeItem, ReadsTheRowsOfAnAnswer) {
  struct Case {
    const char* name;
    const char* answer;
    std::size_t limit;
    const char* ids;
  } cases[] = {
      {"items of an object", R"({"items": [{"title": "a"}, {"title": "b"}]})", 100, "/0 /1"},
      {"an array is the row list", R"([{"title": "a"}])", 100, "/0"},
      {"items missing", R"({"rows": [{"title": "a"}]})", 100, ""},
      {"items not an array", R"({"items": {"title": "a"}})", 100, ""},
      {"a string answer", R"("rows")", 100, ""},
      {"a number answer", "5", 100, ""},
      {"unusable elements keep their positions",
       R"([1, {"title": 2}, {}, "x", {"title": "kept"}, null, {"id": "z", "title": "named"}])", 100, "/4 /z"},
      {"ids of any kind", R"([{"id": 7, "title": "a"}, {"id": null, "title": "b"}, {"id": true, "title": "c"}])",
       100, "/7 / /true"},
      {"repeated sibling ids", R"([{"id": "p", "title": "p", "children": [{"id": "a", "title": "1"}, {"id": "a", "title": "2"}]}])",
       100, "/p [/p/a /p/a#1]"},
      {"an id equal to a position", R"([{"title": "a"}, {"id": "0", "title": "b"}])", 100, "/0 /0#1"},
      {"a given id equal to a lengthened one", R"([{"id": "a", "title": "1"}, {"id": "a", "title": "2"},
       {"id": "a#1", "title": "3"}])", 100, "/a /a#1 /a#1#2"},
      {"a lengthened id equal to a given one", R"([{"id": "a#1", "title": "1"}, {"id": "a", "title": "2"},
       {"id": "a", "title": "3"}])", 100, "/a#1 /a /a#2"},
      {"a top-level id holding a slash, after the child", R"([{"id": "p", "title": "p", "children": [{"id": "a", "title": "c"}]},
       {"id": "p/a", "title": "t"}])", 100, "/p [/p/a] /p/a#1"},
      {"a top-level id holding a slash, before the child", R"([{"id": "p/a", "title": "t"},
       {"id": "p", "title": "p", "children": [{"id": "a", "title": "c"}]}])", 100, "/p/a /p [/p/a#0]"},
      {"the budget goes depth first", R"([{"title": "r", "children": [{"title": "1"}, {"title": "2"}, {"title": "3"},
       {"title": "4"}, {"title": "5"}]}, {"title": "s"}])", 3, "/0 [/0/0 /0/1]"},
      {"limit zero", R"([{"title": "a"}])", 0, ""},
      {"skipped rows cost nothing", R"([{"x": 1}, {"title": "a"}, 3, {"title": "b"}])", 2, "/1 /3"},
      {"children not an array", R"([{"title": "a", "children": {"title": "b"}}])", 100, "/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(PluginTreeItem::list(json(c.answer), c.limit)), c.ids) << c.name;
}

// One row per level down to `levels` below the top.
JSONValue nested(std::size_t levels) {
  // Built from the inside out: each pass wraps the row so far as the only child of a new one, so
  // nested(11) holds 12 rows.
  JSONValue row(JSONValue::Object{{"title", JSONValue("deepest")}});
  for (std::size_t i = 0; i < levels; ++i) {
    row = JSONValue(JSONValue::Object{{"title", JSONValue("level")}, {"children", JSONValue(JSONValue::Array{row})}});
  }
  return JSONValue(JSONValue::Array{row});
}

std::size_t depth(const std::vector<PluginTreeItem>& rows) {
  if (rows.empty()) return 0;
  // Following the first child is enough, as nested puts a single row on each level.
  return 1 + depth(rows.front().children);
}

TEST(PluginTreeItem, NestsAtMostTwelveLevels) {
  // Rows at depth 0 to 11 are kept: twelve levels, the last without children.
  EXPECT_EQ(depth(PluginTreeItem::list(nested(11), 100)), PluginTreeItem::kDepthLimit);
  // 13 rows, one more than fits: the deepest is dropped and its parent stays, without children.
  EXPECT_EQ(depth(PluginTreeItem::list(nested(12), 100)), PluginTreeItem::kDepthLimit);
  EXPECT_EQ(depth(PluginTreeItem::list(nested(40), 100)), PluginTreeItem::kDepthLimit);
  // Rows dropped below the limit take nothing from the budget: a later sibling still fits.
  JSONValue answer = nested(40);
  answer.mutableArray()->push_back(JSONValue(JSONValue::Object{{"title", JSONValue("after")}}));
  // A budget of 13 leaves exactly one row after the twelve kept ones. If any of the 29 dropped
  // rows were charged, "after" would be missing.
  const auto rows = PluginTreeItem::list(answer, PluginTreeItem::kDepthLimit + 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].title, "after");
}

TEST(PluginTreeItem, ReadsEveryFieldOfARow) {
  // The first row has a usable value in every field, the second a wrong kind in every field but
  // its title.
  const auto rows = PluginTreeItem::list(json(R"({"items": [{
      "id": "r", "title": "Two Sum", "detail": "easy", "symbol": "checkmark", "tooltip": "solved",
      "path": "/w/two_sum.py", "command": "open", "args": {"id": 1}, "color": "green", "symbolColor": "#00ff00",
      "menu": [{"title": "Show", "command": "open", "symbol": "doc"}, {"title": "Bad", "command": 5},
               {"title": "Plain", "command": "submit", "symbol": 3}, {}, "x"]},
      {"title": "wrong kinds", "detail": 1, "symbol": [], "tooltip": null, "path": {}, "command": true,
       "args": [1], "color": 2, "symbolColor": false, "menu": {"title": "x", "command": "y"}}]})"),
                                         10);
  ASSERT_EQ(rows.size(), 2u);
  PluginTreeItem full;
  full.id = "/r";
  full.title = "Two Sum";
  full.detail = "easy";
  full.symbol = "checkmark";
  full.tooltip = "solved";
  full.path = "/w/two_sum.py";
  full.command = "open";
  full.args = {{"id", JSONValue(1)}};
  full.color = "green";
  full.symbolColor = "#00ff00";
  // "Bad" is dropped because its command is a number, while "Plain" loses only its symbol: an
  // entry needs a title and a command, and the symbol is optional.
  full.menu = {{"Show", "open", "doc"}, {"Plain", "submit", std::nullopt}};
  EXPECT_EQ(rows[0], full);
  PluginTreeItem bare;
  bare.id = "/1";
  bare.title = "wrong kinds";
  // Comparing whole rows also shows that no wrongly typed value got through. The id comes from the
  // row's position, 1.
  EXPECT_EQ(rows[1], bare);
}

TEST(PluginTreeItem, LooksAtTheFirstTwentyMenuEntries) {
  JSONValue::Array menu;
  // Titles run from t0 to t24, so the last entry within the limit of twenty is t19.
  for (int i = 0; i < 25; ++i) {
    JSONValue::Object entry{{"title", JSONValue("t" + std::to_string(i))}, {"command", JSONValue("c")}};
    menu.emplace_back(std::move(entry));
  }
  auto rows = PluginTreeItem::list(
      JSONValue(JSONValue::Array{JSONValue(JSONValue::Object{{"title", JSONValue("r")}, {"menu", JSONValue(menu)}})}), 5);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].menu.size(), PluginTreeItem::kMenuLimit);
  EXPECT_EQ(rows[0].menu.back().title, "t19");

  // Unusable entries among the first twenty still count.
  menu[0] = JSONValue(JSONValue::Object{{"title", JSONValue("bad")}, {"command", JSONValue(1)}});
  rows = PluginTreeItem::list(
      JSONValue(JSONValue::Array{JSONValue(JSONValue::Object{{"title", JSONValue("r")}, {"menu", JSONValue(menu)}})}), 5);
  // Entry 0 is unusable but still uses one of the twenty places, so t1 to t19 remain and t20
  // doesn't move up.
  EXPECT_EQ(rows[0].menu.size(), 19u);
}

// Leaves all other fields at their defaults, so an equal result also proves that members of the
// wrong kind were ignored.
PluginStatusContent shown(std::string text) {
  PluginStatusContent content;
  content.text = std::move(text);
  return content;
}

// No content means the status is hidden. Only a string under "text" shows it: "" does, the number
// 12 doesn't, and a symbol alone isn't enough.
TEST(PluginStatusContent, ReadsAStatusAnswer) {
  struct Case {
    const char* name;
    const char* answer;
    std::optional<PluginStatusContent> content;
  } cases[] = {
      {"every field", R"({"text": "12", "symbol": "flame", "tooltip": "days", "command": "open", "args": {"id": 3}})",
       PluginStatusContent{"12", "flame", "days", "open", {{"id", JSONValue(3)}}}},
      {"text alone", R"({"text": "x"})", shown("x")},
      {"empty text is shown", R"({"text": ""})", shown("")},
      {"numeric text hides", R"({"text": 12})", std::nullopt},
      {"no text hides", R"({"symbol": "flame"})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"array", R"([{"text": "x"}])", std::nullopt},
      {"string", R"("x")", std::nullopt},
      {"wrong kinds ignored", R"({"text": "x", "symbol": 1, "tooltip": [], "command": null, "args": "a"})",
       shown("x")},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginStatusContent::from(json(c.answer)), c.content) << c.name;
}

}  // namespace
}  // namespace plugin_provider_answers_test
}  // namespace vesk
