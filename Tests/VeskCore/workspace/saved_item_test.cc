#include <gtest/gtest.h>

#include "workspace_fixtures.h"
#include "support/expected_error.h"

namespace vesk {
namespace saved_item_test {
namespace {

using testing::group;
using testing::json;
using testing::laidOut;
using testing::Strings;
using testing::tabsOf;
using testing::text;

// Loads a layout file's "layout", "focusedGroup", "items" and "closed" the
// way the store does, and writes them back from savedForm.
Workspace load(const JSONValue& file) {
  Workspace w("w-1", "Home", {});
  auto layout = PaneNode::fromJSON(*file["layout"]);
  EXPECT_TRUE(layout) << test::errorOf(layout).description();
  w.layout = *layout;
  w.setFocusedGroup(*file["focusedGroup"]->stringValue());
  std::vector<SavedItem> items, closed;
  for (const auto& record : *file["items"]->arrayValue()) items.push_back(SavedItem::fromJSON(record));
  for (const auto& record : *file["closed"]->arrayValue()) closed.push_back(SavedItem::fromJSON(record));
  w.take(items, closed);
  return w;
}

JSONValue save(const Workspace& w) {
  auto form = w.savedForm();
  JSONValue::Array items, closed;
  for (const auto& s : form.items) items.push_back(s.jsonValue());
  for (const auto& s : form.closed) closed.push_back(s.jsonValue());
  return JSONValue(JSONValue::Object{{"items", JSONValue(std::move(items))},
                                     {"closed", JSONValue(std::move(closed))},
                                     {"layout", form.layout.jsonValue()}});
}

std::string file(const std::string& layout, const std::string& items, const std::string& closed = "[]",
                 const std::string& focused = "g-1") {
  return R"({"focusedGroup":")" + focused + R"(","layout":)" + layout + R"(,"items":)" + items + R"(,"closed":)" +
         closed + "}";
}

std::string groupJSON(const std::string& id, const std::string& tabs, const std::string& active) {
  return R"({"group":{"_0":{"id":")" + id + R"(","tabs":)" + tabs + R"(,"active":")" + active + R"(","mru":[")" +
         active + R"("]}}})";
}

const char* kA = R"({"id":"a","content":{"file":{"_0":{"path":"/a"}}},"isPreview":false})";
const char* kB = R"({"id":"b","content":{"terminal":{"_0":{"cwd":"/p"}}},"isPreview":false})";
// A kind this build does not know, with members in no particular order.
const char* kK1 = R"({"isPreview":false,"id":"k1","content":{"notebook":{"_0":{"cells":[{"a":1.5},null]}}},"zz":true})";
// A known kind whose spec does not read.
const char* kK2 = R"({"id":"k2","content":{"file":{"path":"/no-wrapper"}},"isPreview":false})";

TEST(SavedItems, RecordsReadAsKnownOrKept) {
  EXPECT_TRUE(SavedItem::fromJSON(json(kA)).item());
  for (const char* kept : {kK1, kK2, R"("text")", R"(null)", R"({"id":"x","content":{},"isPreview":false})",
                           R"({"id":"x","content":{"settings":{}}})"}) {
    SavedItem s = SavedItem::fromJSON(json(kept));
    ASSERT_TRUE(s.raw()) << kept;
    EXPECT_EQ(text(s.jsonValue()), text(json(kept)));
  }
  KeptItem k{json(R"({"id":"k","x":1})"), "g", 2, false};
  EXPECT_EQ(k.id(), "k");
  EXPECT_EQ(KeptItem{json(R"({"id":3})")}.id(), std::nullopt);
  EXPECT_EQ(KeptItem{json(R"(["id"])")}.id(), std::nullopt);
  EXPECT_EQ(text(k.jsonValue()), R"({"closed":false,"group":"g","index":2,"raw":{"id":"k","x":1}})");
  auto back = KeptItem::fromJSON(k.jsonValue());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
  EXPECT_EQ(back->hash(), k.hash());
  EXPECT_FALSE(KeptItem::fromJSON(json(R"({"raw":1})")));
  EXPECT_FALSE(KeptItem::fromJSON(json(R"({"closed":true})")));
}

TEST(SavedItems, UnreadableRecordsRoundTripInTheirSlots) {
  std::string layout = groupJSON("g-1", R"(["k1","a","k2","b"])", "a");
  Workspace w = load(json(file(layout, std::string("[") + kK1 + "," + kA + "," + kK2 + "," + kB + "]")));
  EXPECT_EQ(tabsOf(w, "g-1"), Strings({"a", "b"}));
  EXPECT_EQ(testing::itemIDs(w.items), Strings({"a", "b"}));
  ASSERT_TRUE(w.kept);
  ASSERT_EQ(w.kept->size(), 2u);
  EXPECT_EQ((*w.kept)[0], (KeptItem{json(kK1), "g-1", 0, false}));
  EXPECT_EQ((*w.kept)[1], (KeptItem{json(kK2), "g-1", 2, false}));
  EXPECT_EQ(w.group("g-1")->active(), "a");
  EXPECT_EQ(w.focusedGroup(), "g-1");

  JSONValue saved = save(w);
  EXPECT_EQ(text(*saved["layout"]), text(json(layout)));
  EXPECT_EQ(text(*saved["items"]), text(json(std::string("[") + kA + "," + kB + "," + kK1 + "," + kK2 + "]")));

  // Loading the saved form again and saving it changes nothing.
  JSONValue again = save(load(json(file(text(*saved["layout"]), text(*saved["items"])))));
  EXPECT_EQ(text(again), text(saved));
}

TEST(SavedItems, KeptRecordsReinsertedInReadingOrder) {
  std::string layout = groupJSON("g-1", R"(["k1","a","k2","b"])", "a");
  Workspace w = load(json(file(layout, std::string("[") + kK2 + "," + kA + "," + kK1 + "," + kB + "]")));
  EXPECT_EQ((*w.kept)[0].index, 2);
  EXPECT_EQ((*w.kept)[1].index, 0);
  EXPECT_EQ(w.savedForm().layout.group()->tabs, Strings({"k1", "a", "b", "k2"}));
}

TEST(SavedItems, PlacesThatAreGoneOrMissing) {
  Workspace w = laidOut(PaneNode(group("g-1", {"a", "b"})), "g-1");
  w.kept = std::vector<KeptItem>{
      KeptItem{json(R"({"id":"gone"})"), "g-old", 1, false},      // its group is gone: first group, index 1
      KeptItem{json(R"({"id":"noplace"})"), std::nullopt, std::nullopt, false},  // at the end
      KeptItem{json(R"({"id":"neg"})"), "g-1", -4, false},        // damaged index: first place
      KeptItem{json(R"({"id":"a"})"), "g-1", 0, false},           // already a tab: not again
      KeptItem{json(R"("no id")"), "g-1", 0, false},              // written back, no tab
      KeptItem{json(R"({"id":"closed"})"), "g-1", 0, true},       // closed: never a tab
  };
  auto form = w.savedForm();
  EXPECT_EQ(form.layout.group()->tabs, Strings({"neg", "a", "gone", "b", "noplace"}));
  EXPECT_EQ(form.layout.group()->active(), "a");
  ASSERT_EQ(form.items.size(), 7u);
  EXPECT_EQ(text(form.items[6].jsonValue()), R"("no id")");
  ASSERT_EQ(form.closed.size(), 1u);
  EXPECT_EQ(text(form.closed[0].jsonValue()), R"({"id":"closed"})");
  // savedForm changes nothing.
  EXPECT_EQ(tabsOf(w, "g-1"), Strings({"a", "b"}));

  // No kept records: the workspace's own lists and layout.
  Workspace plain = laidOut(PaneNode(group("g-1", {"a"})), "g-1");
  plain.closed.push_back(testing::fileTab("c", "/c"));
  auto own = plain.savedForm();
  EXPECT_EQ(own.layout, plain.layout);
  ASSERT_EQ(own.closed.size(), 1u);
  EXPECT_EQ(*own.closed[0].item(), plain.closed[0]);

  // A layout without groups: the records are written back, no tab is placed.
  Workspace bare = laidOut(testing::split("s", SplitAxis::vertical, {}, {}), "g");
  bare.kept = std::vector<KeptItem>{KeptItem{json(R"({"id":"k"})"), std::nullopt, std::nullopt, false}};
  auto bareForm = bare.savedForm();
  EXPECT_EQ(bareForm.items.size(), 1u);
  EXPECT_TRUE(bareForm.layout.groups().empty());
}

TEST(SavedItems, ClosedRecordsAndCleaning) {
  std::string layout = R"({"split":{"_0":{"id":"s","axis":"horizontal","ratios":[0.5,0.5],"children":[)" +
                       groupJSON("g-1", R"(["a","ghost"])", "ghost") + "," + groupJSON("g-2", R"(["k1"])", "k1") +
                       "]}}}";
  Workspace w = load(json(file(layout, std::string("[") + kA + "," + kK1 + "]", std::string("[") + kK2 + "," + kB + "]",
                               "g-2")));
  // The kept tab's group emptied and was pruned; the ghost tab (no record) is gone.
  EXPECT_TRUE(w.layout.group());
  EXPECT_EQ(tabsOf(w, "g-1"), Strings({"a"}));
  EXPECT_EQ(w.group("g-1")->active(), "a");
  EXPECT_EQ(w.focusedGroup(), "g-1");
  EXPECT_EQ(testing::itemIDs(w.closed), Strings({"b"}));
  ASSERT_EQ(w.kept->size(), 2u);
  EXPECT_EQ((*w.kept)[0], (KeptItem{json(kK1), "g-2", 0, false}));
  EXPECT_EQ((*w.kept)[1], (KeptItem{json(kK2), std::nullopt, std::nullopt, true}));

  JSONValue saved = save(w);
  EXPECT_EQ(text(*saved["closed"]), text(json(std::string("[") + kB + "," + kK2 + "]")));
  // Its group is gone, so the kept tab goes to the first group, at its index.
  EXPECT_EQ(text(*saved["layout"]), text(json(groupJSON("g-1", R"(["k1","a"])", "a"))));
}

TEST(SavedItems, CleanFilesAreLeftAlone) {
  // Everything readable: layout and focus exactly as set, no normalising.
  std::string layout = R"({"split":{"_0":{"id":"s","axis":"horizontal","ratios":[0.3,0.3],"children":[)" +
                       groupJSON("g-1", R"(["a"])", "a") + "," + groupJSON("g-2", R"(["b"])", "b") + "]}}}";
  Workspace w = load(json(file(layout, std::string("[") + kA + "," + kB + "]", "[]", "nowhere")));
  EXPECT_EQ(text(w.layout.jsonValue()), text(json(layout)));
  EXPECT_EQ(w.focusedGroup(), "nowhere");
  EXPECT_EQ(w.kept, std::nullopt);

  // Nothing readable: every tab goes and one new empty group is left.
  Workspace empty = load(json(file(groupJSON("g-1", R"(["k1","k2"])", "k1"), std::string("[") + kK1 + "," + kK2 + "]")));
  EXPECT_TRUE(empty.items.empty());
  ASSERT_TRUE(empty.layout.group());
  EXPECT_NE(empty.layout.group()->id, "g-1");
  EXPECT_TRUE(empty.layout.group()->tabs.empty());
  EXPECT_EQ(empty.focusedGroup(), empty.layout.group()->id);
  JSONValue saved = save(empty);
  EXPECT_EQ(text(*saved["items"]), text(json(std::string("[") + kK1 + "," + kK2 + "]")));
  // Their group is new, so both go to its end in reading order.
  EXPECT_EQ(saved["layout"]->objectValue().at("group").objectValue().at("_0").objectValue().at("tabs"),
            json(R"(["k1","k2"])"));
}

TEST(SavedItems, WorkspaceJSONCarriesKeptRecords) {
  std::string layout = groupJSON("g-1", R"(["k1","a"])", "a");
  Workspace w = load(json(file(layout, std::string("[") + kA + "," + kK1 + "]")));
  auto back = Workspace::fromJSON(json(text(w.jsonValue())));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);
  EXPECT_EQ(text(save(*back)), text(save(w)));
}

}  // namespace
}  // namespace saved_item_test
}  // namespace vesk
