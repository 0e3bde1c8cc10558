/*
 * Checks the workspace record on its own: what a new one holds, the name it shows, which folder a
 * path falls under, how focus and lookups resolve, and the trip to JSON and back. The record may
 * hold states that do not fit together, such as a focus naming no group or a tab without an item,
 * and the lookups then answer with a fallback or null. A saved record passes through jsonValue,
 * text, json and fromJSON in that order, and must come out equal and with the same hash.
 */
#include <gtest/gtest.h>

#include "workspace_fixtures.h"
#include "support/expected_error.h"

namespace vesk {
namespace workspace_record_test {
namespace {

using testing::group;
using testing::json;
using testing::laidOut;
using testing::split;
using testing::Strings;
using testing::text;

TEST(WorkspaceRecord, NewWorkspace) {
  Workspace w("w-1", "Home", {"/p"});
  auto groups = w.groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups[0]->id.starts_with("g-"));
  // The "g-" prefix and six more characters.
  EXPECT_EQ(groups[0]->id.size(), 8u);
  EXPECT_TRUE(groups[0]->tabs.empty());
  EXPECT_EQ(groups[0]->active(), std::nullopt);
  EXPECT_EQ(w.focused(), groups[0]);
  EXPECT_EQ(w.focusedGroup(), groups[0]->id);
  // The only group has the focus without being listed here, so readers of groupMRU must accept an
  // empty list.
  EXPECT_TRUE(w.groupMRU.empty());
  EXPECT_EQ(w.activeItem(), nullptr);
  EXPECT_EQ(w.kept, std::nullopt);
  EXPECT_EQ(w.starts, std::nullopt);
  EXPECT_EQ(w.hiddenStartSuggestions, std::nullopt);
  JSONValue written = w.jsonValue();
  const auto& members = written.objectValue();
  for (const char* absent : {"remote", "peek", "heldPeek", "kept", "starts", "hiddenStartSuggestions"}) {
    EXPECT_FALSE(members.contains(absent)) << absent;
  }
  // Only the members that are always written; with the six optional ones set, the round trip test
  // below counts 17.
  EXPECT_EQ(members.size(), 11u);
  EXPECT_NE(Workspace("w-1", "Home", {}).focusedGroup(), Workspace("w-1", "Home", {}).focusedGroup());
}

TEST(WorkspaceRecord, ShownName) {
  // The brackets show which names went through the lookup; a name that comes back bare was used as
  // it stands.
  auto marked = [](std::string_view english) { return "<" + std::string(english) + ">"; };
  auto shown = [&](std::string name, Strings folders = {}, std::optional<std::string> remote = std::nullopt) {
    Workspace w("w", std::move(name), std::move(folders));
    w.remote = std::move(remote);
    return w.shownName(marked);
  };
  EXPECT_EQ(shown("Home"), "<Home>");
  // One folder or a remote is enough to stop the translation, even for the name "Home".
  EXPECT_EQ(shown("Home", {"/p"}), "Home");
  EXPECT_EQ(shown("Home", {}, "me@server"), "Home");
  EXPECT_EQ(shown("Home 3"), "<Home 3>");  // the format, looked up, with 3 put in
  // The number is parsed and printed anew, so the plus sign is lost while a minus stays.
  EXPECT_EQ(shown("Home +3"), "<Home 3>");
  EXPECT_EQ(shown("Home -2"), "<Home -2>");
  // The rest after exactly one space must be a whole number that fits: twenty nines exceed the
  // 64-bit range, and a trailing space or a second one also leaves the name alone.
  for (const char* plain : {"Home x", "Home ", "Homestead", "Home 3 ", "Home  3", "Home 99999999999999999999", "home"}) {
    EXPECT_EQ(shown(plain), plain);
  }
  Workspace english("w", "Home 12", {});
  EXPECT_EQ(english.shownName(), "Home 12");
  // A translation that moves the number keeps it in its place.
  EXPECT_EQ(english.shownName([](std::string_view t) { return t == "Home %lld" ? std::string("%lld 号") : std::string(t); }),
            "12 号");
}

TEST(WorkspaceRecord, FoldersOfPaths) {
  Workspace w("w", "n", {"/a", "/a/b"});
  // Both folders contain the file; the deeper one wins, and the relative path is cut from it.
  EXPECT_EQ(w.folder("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(w.relativePath("/a/b/c.txt"), "c.txt");
  // "/a/b" is a prefix of this text but not a parent of the path, so a match has to end at a
  // slash.
  EXPECT_EQ(w.folder("/a/bc"), "/a");
  EXPECT_EQ(w.relativePath("/a/bc"), "bc");
  // Nothing would be left of the folder itself, so the path is returned whole.
  EXPECT_EQ(w.relativePath("/a"), "/a");
  EXPECT_EQ(w.folder("/z/q"), std::nullopt);
  EXPECT_EQ(w.relativePath("/z/q"), "/z/q");
  // Each slash after the folder is dropped, not just one; otherwise the result would look
  // absolute.
  EXPECT_EQ(w.relativePath("/a//x"), "x");

  // The folder is answered in its stored spelling, and with a trailing slash it no longer covers
  // the bare "/a".
  Workspace slash("w", "n", {"/a/"});
  EXPECT_EQ(slash.folder("/a/x"), "/a/");
  EXPECT_EQ(slash.relativePath("/a/x"), "x");
  EXPECT_EQ(slash.folder("/a"), std::nullopt);

  Workspace twice("w", "n", {"/x/", "/x"});
  EXPECT_EQ(twice.folder("/x/y"), "/x/");
}

TEST(WorkspaceRecord, FocusAssignmentAndLookups) {
  Workspace w = laidOut(split("s", SplitAxis::horizontal,
                              {PaneNode(group("g-1", {"a", "b"}, "b")), PaneNode(group("g-2", {"c", "b"}, "c"))},
                              {0.5, 0.5}),
                        "g-2");
  // Seeded with g-1 twice: taking the focus removes both old entries before putting one in front,
  // and repeating it changes nothing.
  w.groupMRU = {"g-2", "g-1", "g-1"};
  w.setFocusedGroup("g-1");
  EXPECT_EQ(w.groupMRU, Strings({"g-1", "g-2"}));
  w.setFocusedGroup("g-1");
  EXPECT_EQ(w.groupMRU, Strings({"g-1", "g-2"}));

  // Tab "b" sits in both groups, and a lookup still answers a single one.
  EXPECT_EQ(w.groupContaining("b")->id, "g-1");
  EXPECT_EQ(w.groupContaining("c")->id, "g-2");
  EXPECT_EQ(w.groupContaining("zz"), nullptr);
  EXPECT_EQ(w.group("g-2")->tabs, Strings({"c", "b"}));
  EXPECT_EQ(w.group("g-9"), nullptr);
  EXPECT_EQ(w.activeItem()->id, "b");
  EXPECT_EQ(w.item("c")->id, "c");
  EXPECT_EQ(w.item("zz"), nullptr);

  // A focus naming no group falls back to the first group.
  w.setFocusedGroup("g-gone");
  EXPECT_EQ(w.focused()->id, "g-1");

  // An active tab naming no item.
  std::erase_if(w.items, [](const Item& i) { return i.id == "b"; });
  // The group's remaining tab "a" does not stand in for the missing item.
  EXPECT_EQ(w.activeItem(), nullptr);

  // A layout without any group (read from a damaged file).
  w.layout = split("s", SplitAxis::vertical, {}, {});
  // With no first group to fall back on, the answer is null, which callers have to check.
  EXPECT_EQ(w.focused(), nullptr);
  EXPECT_EQ(w.activeItem(), nullptr);
}

TEST(WorkspaceRecord, JSONRoundTripAndRequiredMembers) {
  Workspace w = laidOut(PaneNode(group("g-1", {"a"})), "g-1");
  w.remote = "me@host";
  w.closed.push_back(testing::fileTab("c", "/c"));
  w.expandedFolders = {"/p/src"};
  w.recentFiles = {"/p/a.txt"};
  w.peek = testing::fileTab("p", "/p", true);
  w.heldPeek = "p";
  ReviewComment note;
  note.id = "c-aaaaaa";
  note.path = "/a";
  note.text = "why";
  note.created = SecondsSince2001{1.5};
  w.review.push_back(note);
  w.kept = std::vector<KeptItem>{KeptItem{json(R"({"id":"k","x":[1]})"), "g-1", 0, false}};
  w.starts = std::vector<StartEntry>{StartEntry{"s-abcdef", "web", "npm run dev", "/p"}};
  // JSON text may hold a control character such as \x01 only escaped, so this covers escaping in
  // both directions.
  w.hiddenStartSuggestions = Strings{"/p\x01npm start"};

  JSONValue written = w.jsonValue();
  EXPECT_EQ(written.objectValue().size(), 17u);
  auto back = Workspace::fromJSON(json(text(written)));
  ASSERT_TRUE(back) << test::errorOf(back).description();
  EXPECT_EQ(*back, w);
  EXPECT_EQ(back->hash(), w.hash());

  // One member is removed at a time from a complete record, so the error can only name that key.
  for (const char* required : {"id", "name", "folders", "items", "layout", "focusedGroup", "groupMRU", "closed",
                               "expandedFolders", "recentFiles", "review"}) {
    JSONValue missing = written;
    missing.mutableObject()->erase(required);
    auto read = Workspace::fromJSON(missing);
    ASSERT_FALSE(read) << required;
    EXPECT_EQ(test::errorOf(read).description(), "No value associated with key \"" + std::string(required) + "\"");
  }
  // An explicit null reads like an absent member; the result differs from w because w had each of
  // these set.
  for (const char* optional : {"remote", "peek", "heldPeek", "kept", "starts", "hiddenStartSuggestions"}) {
    JSONValue missing = written;
    (*missing.mutableObject())[optional] = nullptr;
    auto read = Workspace::fromJSON(missing);
    ASSERT_TRUE(read) << optional;
    EXPECT_NE(*read, w) << optional;
  }
  // One malformed entry fails the whole read instead of being skipped, here and for the note
  // below.
  JSONValue wrong = written;
  (*wrong.mutableObject())["closed"] = json(R"([{"id":"x"}])");
  EXPECT_FALSE(Workspace::fromJSON(wrong));
  JSONValue badNote = written;
  (*badNote.mutableObject())["review"] = json(R"([{"id":"c","path":"/a","text":"t","created":1}])");
  EXPECT_FALSE(Workspace::fromJSON(badNote));

  // Read as it stands: a focus naming no group, tabs without items.
  auto loose = Workspace::fromJSON(json(
      R"({"id":"w","name":"n","folders":[],"items":[],"layout":{"group":{"_0":{"id":"g","tabs":["t"],"mru":[]}}},)"
      R"("focusedGroup":"nowhere","groupMRU":[],"closed":[],"expandedFolders":[],"recentFiles":[],"review":[],"extra":1})"));
  ASSERT_TRUE(loose);
  // The stored name is kept for focusedGroup, while focused falls back to the group that exists;
  // the unknown member "extra" is ignored.
  EXPECT_EQ(loose->focusedGroup(), "nowhere");
  EXPECT_EQ(loose->focused()->id, "g");
}

TEST(WorkspaceRecord, EqualityCoversOptionalPresence) {
  Workspace a("w", "n", {});
  Workspace b = a;
  // An empty list is not the same as no list: presence alone has to count in both equality and
  // hash.
  b.hiddenStartSuggestions = Strings{};
  EXPECT_NE(a, b);
  EXPECT_NE(a.hash(), b.hash());
  b.hiddenStartSuggestions.reset();
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Workspace>{}(a), std::hash<Workspace>{}(b));
}

}  // namespace
}  // namespace workspace_record_test
}  // namespace vesk
