/*
 * Checks how a flat command list, a set of key bindings and a set of changed ids become the
 * sections and rows of a shortcut list. One fixture list goes through ShortcutIndex::sections with
 * different filters, typed queries and captured presses, and small helpers reduce the result to
 * plain ids for comparison. Most bindings come from Keymap::build with two empty lists, so the
 * expected ids rest on the default key table. The last tests cover which commands hold a key,
 * which commands a list of entries touches, and how a filter is read from its raw text.
 */
#include "VeskCore/settings/keyboard_pane.h"

#include <gtest/gtest.h>

#include "VeskCore/settings/keybindings_file.h"

namespace vesk {
namespace keyboard_pane_test {
namespace {

using Ids = std::vector<std::string>;

// The commands as an app might offer them, in its order.
std::vector<ShortcutCommand> appCommands() {
  // In the general group quickOpen alone carries the name 通用, and the tests expect it as shownName
  // for that whole section. Its English title sits beside the Chinese one so that a search for
  // "QUICK open" can find it.
  std::vector<ShortcutCommand> list = {
      {"quickOpen", "快速打开", "general", "Quick Open", "通用"},
      {"commandPalette", "Command Palette", "general"},
      {"toggleSidebar", "Toggle Sidebar", "general"},
      {"splitRight", "Split Right", "layout", std::nullopt, "Layout"},
      {"splitDown", "Split Down", "layout", std::nullopt, "Layout"},
  };
  for (int n = 1; n <= 9; ++n) {
    list.push_back({"focusGroup" + std::to_string(n), "Focus Group " + std::to_string(n), "layout"});
  }
  // Ten falls outside the 1 to 9 family and must keep its own row. Its id also begins with
  // focusGroup1, so a search for that id finds both commands.
  list.push_back({"focusGroup10", "Focus Group 10", "layout"});
  list.push_back({"clearTerminal", "Clear Terminal", "terminal"});
  // The title contains the text cmd+k, which tells typed search from captured search: typing cmd+k
  // finds this command by its words, pressing the keys does not.
  list.push_back({"explainKeys", "Explain cmd+k chords", "terminal"});
  list.push_back({"goToDefinition", "Go to Definition", "code"});
  list.push_back({"findReferences", "Find References", "code"});
  list.push_back({"showHover", "Show Hover", "code"});
  for (int n = 1; n <= 9; ++n) {
    list.push_back({"switchWorkspace" + std::to_string(n), "Workspace " + std::to_string(n), "workspaces"});
  }
  return list;
}

// A folded family gives a single id here, such as family:focusGroup.
Ids rowIds(const ShortcutSection& section) {
  Ids ids;
  for (const auto& row : section.rows) ids.push_back(row.id());
  return ids;
}

// Families are opened up into their members, so this result looks the same whether or not rows
// were folded.
Ids commandIds(const std::vector<ShortcutSection>& sections) {
  Ids ids;
  for (const auto& section : sections) {
    for (const auto& command : section.commands()) ids.push_back(command.id);
  }
  return ids;
}

// The text must parse, because the optional result is dereferenced straight away.
std::vector<KeyStroke> keys(const char* text) { return *Keymap::parseStrokes(text); }

TEST(KeyboardPane, FoldsNumberedFamiliesWhenListingAll) {
  auto sections = ShortcutIndex::sections(appCommands(), Keymap::build({}, {}), {}, ShortcutFilter::all, "", {});
  // ASSERT ends the test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(sections.size(), 5u);
  EXPECT_EQ(sections[0].name, "general");
  EXPECT_EQ(sections[0].shownName, "通用");
  EXPECT_EQ(sections[1].name, "layout");
  EXPECT_EQ(rowIds(sections[1]), (Ids{"splitRight", "splitDown", "family:focusGroup", "focusGroup10"}));
  const auto& family = std::get<ShortcutRow::Family>(sections[1].rows[2].held);
  EXPECT_EQ(family.title, "Focus Group 1 to 9");
  ASSERT_EQ(family.members.size(), 9u);
  EXPECT_EQ(family.members[0].id, "focusGroup1");
  EXPECT_EQ(family.members[8].id, "focusGroup9");
  // Two splits, nine folded members and focusGroup10 make 12 commands, although the section has 4
  // rows.
  EXPECT_EQ(sections[1].commands().size(), 12u);
  EXPECT_EQ(rowIds(sections[4]), (Ids{"family:switchWorkspace"}));
  // The members are titled "Workspace 1" and so on, so this family title is not simply their
  // shared text plus a range, as it is for Focus Group.
  EXPECT_EQ(std::get<ShortcutRow::Family>(sections[4].rows[0].held).title, "Switch to Workspace 1 to 9");

  // Spaces alone are no search: the same sections.
  EXPECT_EQ(ShortcutIndex::sections(appCommands(), Keymap::build({}, {}), {}, ShortcutFilter::all, " \t ", {}),
            sections);
}

TEST(KeyboardPane, FiltersWithoutASearch) {
  const auto commands = appCommands();
  const auto defaults = Keymap::build({}, {});

  // With a single changed id, the four sections left without commands must disappear rather than
  // come back empty.
  auto changed = ShortcutIndex::sections(commands, defaults, {"focusGroup3"}, ShortcutFilter::changed, "", {});
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(rowIds(changed[0]), (Ids{"focusGroup3"}));

  // A family member alone in its section stays a row of its own.
  std::vector<Keybinding> one = {{keys("cmd+2"), "focusGroup2"}, {keys("cmd+p"), "quickOpen"}};
  auto alone = ShortcutIndex::sections(commands, one, {}, ShortcutFilter::assigned, "", {});
  // The bindings name focusGroup2 first, yet the result follows the order of the command list.
  EXPECT_EQ(commandIds(alone), (Ids{"quickOpen", "focusGroup2"}));
  EXPECT_EQ(rowIds(alone[1]), (Ids{"focusGroup2"}));

  // A command the person unbound from all its keys has none.
  auto unbound = Keymap::build({{"cmd+b", "-toggleSidebar"}}, {});
  auto assigned = ShortcutIndex::sections(commands, unbound, {}, ShortcutFilter::assigned, "", {});
  EXPECT_EQ(rowIds(assigned[0]), (Ids{"quickOpen", "commandPalette"}));
}

TEST(KeyboardPane, SearchesByKeysAndByWords) {
  const auto commands = appCommands();
  const auto defaults = Keymap::build({}, {});
  struct Case {
    const char* name;
    const char* query;
    std::vector<KeyStroke> captured;
    ShortcutFilter filter;
    Ids found;
  } cases[] = {
      {"captured presses win over text and filter", "quick", keys("cmd+k"), ShortcutFilter::changed,
       {"splitDown", "clearTerminal", "showHover"}},
      {"typed keys, plus the word in texts", "cmd+k", {}, ShortcutFilter::all,
       {"splitDown", "clearTerminal", "explainKeys", "showHover"}},
      {"a key without modifier matches symbols only", "f12", {}, ShortcutFilter::all,
       {"goToDefinition", "findReferences"}},
      {"every word must be found", "split down", {}, ShortcutFilter::all, {"splitDown"}},
      {"English title in any language", "QUICK open", {}, ShortcutFilter::all, {"quickOpen"}},
      {"by id", "focusGroup1", {}, ShortcutFilter::all, {"focusGroup1", "focusGroup10"}},
      {"searching ignores the filter and never folds", "focus group", {}, ShortcutFilter::changed,
       {"focusGroup1", "focusGroup2", "focusGroup3", "focusGroup4", "focusGroup5", "focusGroup6", "focusGroup7",
        "focusGroup8", "focusGroup9", "focusGroup10"}},
      {"nothing found", "zebra", {}, ShortcutFilter::all, {}},
  };
  for (const auto& c : cases) {
    auto sections = ShortcutIndex::sections(commands, defaults, {}, c.filter, c.query, c.captured);
    EXPECT_EQ(commandIds(sections), c.found) << c.name;
    // The id comparison above cannot notice a folded family, so the kind of each row is checked as
    // well.
    for (const auto& section : sections) {
      for (const auto& row : section.rows) {
        EXPECT_TRUE(std::holds_alternative<ShortcutCommand>(row.held)) << c.name;
      }
    }
  }
}

TEST(KeyboardPane, HoldersAndChangedCommands) {
  const auto defaults = Keymap::build({}, {});
  // The second argument is the command being asked for, and it is left out of its own answer.
  // Three defaults share cmd+enter, so two remain here and all three when the name matches none of
  // them.
  EXPECT_EQ(ShortcutIndex::holders("cmd+enter", "promotePeek", defaults), (Ids{"insertLineBelow", "composeToAgent"}));
  EXPECT_EQ(ShortcutIndex::holders("Cmd+Enter", "nobody", defaults),
            (Ids{"promotePeek", "insertLineBelow", "composeToAgent"}));
  EXPECT_TRUE(ShortcutIndex::holders("cmd+", "x", defaults).empty());
  // The whole sequence has to match: clearTerminal on cmd+k alone does not count as a holder of
  // this chord.
  EXPECT_TRUE(ShortcutIndex::holders("cmd+k cmd+j", "x", defaults).empty());

  // A leading minus is dropped from the command name, so quickOpen, once bound and once unbound,
  // appears a single time in the set.
  EXPECT_EQ(ShortcutIndex::changedCommands({{"cmd+b", "-toggleSidebar"}, {"cmd+o", "quickOpen"}, {"cmd+p", "-quickOpen"}}),
            (std::unordered_set<std::string>{"toggleSidebar", "quickOpen"}));
}

TEST(KeyboardPane, FiltersByRawValue) {
  EXPECT_EQ(ShortcutFilter::make("assigned"), ShortcutFilter(ShortcutFilter::assigned));
  // Raw values are matched with exact case.
  EXPECT_EQ(ShortcutFilter::make("Assigned"), std::nullopt);
  EXPECT_EQ(ShortcutFilter(ShortcutFilter::assigned).title(), "With Shortcuts");
  ASSERT_EQ(ShortcutFilter::allCases().size(), 3u);
  EXPECT_EQ(ShortcutFilter::allCases()[2].rawValue(), "changed");
}

}  // namespace
}  // namespace keyboard_pane_test
}  // namespace vesk
