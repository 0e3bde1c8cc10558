/*
 * Checks the path from key text to key strokes and back, then the table of default bindings built
 * on it. KeyStroke::parsing reads one press, Keymap::parseStrokes splits text into a sequence of
 * presses, and description and symbol write strokes out again. The remaining tests cover equality,
 * hashing and the modifier bit set, and then go through the default table for its order, its
 * readability and its use of modifiers. Rows of that table are checked by position, so inserting
 * or moving a default means updating the numbers here.
 */
#include "VeskCore/settings/keymap.h"

#include <map>

#include <gtest/gtest.h>

namespace vesk {
namespace keymap_test {
namespace {

using M = KeyStroke::Modifiers;

TEST(KeyStroke, ReadsOnePress) {
  // An empty stroke means the text must be refused. The plus sign is both separator and key:
  // "cmd++" ends in the key +, while "cmd++x" leaves an empty part between two separators and
  // fails.
  struct Case {
    const char* name;
    const char* text;
    std::optional<KeyStroke> stroke;
  } cases[] = {
      {"mixed case", "Cmd+Shift+P", KeyStroke(M::command() | M::shift(), "p")},
      {"other order", "shift+cmd+p", KeyStroke(M::command() | M::shift(), "p")},
      {"long word", "command+shift+p", KeyStroke(M::command() | M::shift(), "p")},
      {"meta", "meta+x", KeyStroke(M::command(), "x")},
      {"super", "super+x", KeyStroke(M::command(), "x")},
      {"opt", "opt+x", KeyStroke(M::option(), "x")},
      {"alt", "alt+x", KeyStroke(M::option(), "x")},
      {"control", "Control+A", KeyStroke(M::control(), "a")},
      {"repeated word", "cmd+cmd+k", KeyStroke(M::command(), "k")},
      {"plus key", "cmd++", KeyStroke(M::command(), "+")},
      {"plus alone", "+", KeyStroke(M::none(), "+")},
      {"function key", "f12", KeyStroke(M::none(), "f12")},
      {"any key name", "ctrl+`", KeyStroke(M::control(), "`")},
      {"not trimmed", " cmd+p", std::nullopt},
      {"no key", "cmd+", std::nullopt},
      {"empty", "", std::nullopt},
      {"unknown modifier", "hyper+x", std::nullopt},
      {"empty part", "cmd++x", std::nullopt},
      {"two pluses", "++", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyStroke::parsing(c.text), c.stroke) << c.name;
  }
}

TEST(KeyStroke, WritesTextAndSymbols) {
  // The two outputs order modifiers differently: description writes ctrl, shift, alt, cmd, while
  // symbol writes ⌃⌥⇧⌘. So "cmd+alt+shift+l" becomes "shift+alt+cmd+l" but "⌥⇧⌘L". Upper-casing a
  // key may lengthen it, as ß turns into SS.
  struct Case {
    const char* text;
    const char* description;
    const char* symbol;
  } cases[] = {
      {"Cmd+Shift+P", "shift+cmd+p", "⇧⌘P"},
      {"option+command+s", "alt+cmd+s", "⌥⌘S"},
      {"cmd+alt+shift+l", "shift+alt+cmd+l", "⌥⇧⌘L"},
      {"ctrl+shift+tab", "ctrl+shift+tab", "⌃⇧⇥"},
      {"shift+alt+up", "shift+alt+up", "⌥⇧↑"},
      {"cmd+space", "cmd+space", "⌘Space"},
      {"f12", "f12", "F12"},
      {"ctrl+alt+shift+cmd+escape", "ctrl+shift+alt+cmd+escape", "⌃⌥⇧⌘⎋"},
      {"cmd+\\", "cmd+\\", "⌘\\"},
      {"cmd+é", "cmd+é", "⌘É"},
      {"alt+ß", "alt+ß", "⌥SS"},
  };
  for (const auto& c : cases) {
    auto stroke = KeyStroke::parsing(c.text);
    // A failed parse must stop here, since the lines below dereference the stroke.
    ASSERT_TRUE(stroke) << c.text;
    EXPECT_EQ(stroke->description(), c.description) << c.text;
    EXPECT_EQ(stroke->symbol(), c.symbol) << c.text;
  }
  // The constructor lower-cases the key by itself, beyond ASCII too, so strokes built without
  // parsing still compare equal to parsed ones.
  EXPECT_EQ(KeyStroke(M::none(), "P").key, "p");
  EXPECT_EQ(KeyStroke(M::none(), "É").key, "é");
  Keybinding chord{*Keymap::parseStrokes("cmd+k cmd+\\"), "splitDown"};
  EXPECT_EQ(chord.symbol(), "⌘K ⌘\\");
}

TEST(KeyStroke, EqualStrokesHashAlike) {
  auto a = KeyStroke::parsing("Shift+Cmd+P");
  auto b = KeyStroke::parsing("command+shift+p");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Unordered containers need this: equal strokes with different hashes would be missed on lookup.
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_NE(*a, *KeyStroke::parsing("cmd+p"));
}

TEST(KeyStroke, ModifiersAreABitSet) {
  M held = M::command() | M::shift();
  // 9 is 8 + 1, one bit for each of the two modifiers; control alone is 2, as the last check
  // shows.
  EXPECT_EQ(held.rawValue, 9);
  EXPECT_TRUE(held.contains(M::shift()));
  // All bits asked for must be present: command is held but option is not, so the answer is false.
  EXPECT_FALSE(held.contains(M::command() | M::option()));
  EXPECT_TRUE(M::command().isSubset(held));
  held.remove(M::shift());
  held.insert(M::control());
  EXPECT_EQ(held, M::command() | M::control());
  EXPECT_EQ((held & M::control()).rawValue, 2);
}

TEST(Keymap, ParsesPressesSeparatedBySpaces) {
  // The expected value is the number of presses, or nothing when the text must be refused. One
  // unreadable press refuses the whole text, and so does text without any press.
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::size_t> presses;
  } cases[] = {
      {"chord", "cmd+k cmd+\\", 2},
      {"runs of spaces", "cmd+k   cmd+\\", 2},
      {"outer spaces", "  cmd+p  ", 1},
      {"only spaces", "   ", std::nullopt},
      {"empty", "", std::nullopt},
      {"spaced plus", "cmd + p", 3},
      {"four presses", "a b c d", 4},
      {"tab is no separator", "cmd+k\tx", 1},
      {"one bad press", "cmd+k cmd+", std::nullopt},
  };
  for (const auto& c : cases) {
    auto strokes = Keymap::parseStrokes(c.text);
    // Reduces the parsed list to its length while keeping a refusal distinct from a count.
    EXPECT_EQ(strokes ? std::optional(strokes->size()) : std::nullopt, c.presses) << c.name;
  }
  // With spaces around it the plus no longer joins anything, so "cmd" is read as a key name and
  // not as a modifier.
  auto spaced = *Keymap::parseStrokes("cmd + p");
  EXPECT_EQ(spaced[0], KeyStroke(M::none(), "cmd"));
  EXPECT_EQ(spaced[1], KeyStroke(M::none(), "+"));
  EXPECT_EQ(spaced[2], KeyStroke(M::none(), "p"));
}

TEST(Keymap, DefaultPairsInOrder) {
  const auto& table = Keymap::defaults();
  // 63 single rows plus 2 for each of the 9 digits make 81. The assertion also guards the indexing
  // below.
  ASSERT_EQ(table.size(), 81u);
  struct Pair {
    std::size_t number;  // 1-based, as people count the rows
    const char* key;
    const char* command;
  } rows[] = {
      {1, "cmd+p", "quickOpen"},           {2, "cmd+shift+p", "commandPalette"},
      {5, "ctrl+`", "newTerminal"},        {8, "cmd+\\", "splitRight"},
      {9, "cmd+k cmd+\\", "splitDown"},    {14, "cmd+shift+]", "nextTab"},
      {22, "f7", "nextChange"},            {25, "cmd+k cmd+i", "showHover"},
      {28, "cmd+alt+shift+l", "sendReview"}, {32, "cmd+enter", "promotePeek"},
      {33, "cmd+enter", "insertLineBelow"}, {34, "cmd+enter", "composeToAgent"},
      {41, "shift+alt+up", "copyLinesUp"}, {46, "alt+escape", "triggerCompletion"},
      {53, "cmd+shift+=", "zoomIn"},       {56, "cmd+k", "clearTerminal"},
      {63, "cmd+alt+o", "openRecent"},     {64, "cmd+1", "focusGroup1"},
      {65, "ctrl+1", "switchWorkspace1"},  {66, "cmd+2", "focusGroup2"},
      {80, "cmd+9", "focusGroup9"},        {81, "ctrl+9", "switchWorkspace9"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(table[row.number - 1], (Keymap::Entry{row.key, row.command})) << "pair " << row.number;
  }
  // The numbered tail alternates focus and switch for 1 to 9.
  for (int n = 1; n <= 9; ++n) {
    std::string digit = std::to_string(n);
    // For n = 1 this is index 63, the 64th row; for n = 9 it is index 79.
    EXPECT_EQ(table[61 + 2 * n], (Keymap::Entry{"cmd+" + digit, "focusGroup" + digit}));
    // The switch entry directly follows its focus partner, and n = 9 gives index 80, the last row.
    EXPECT_EQ(table[62 + 2 * n], (Keymap::Entry{"ctrl+" + digit, "switchWorkspace" + digit}));
  }
  EXPECT_EQ(&table, &Keymap::defaults());  // built once
}

TEST(Keymap, EveryDefaultKeyReadsAndHoldsAModifier) {
  std::vector<std::string> withoutModifier;
  std::map<std::string, int> keysOf;
  for (const auto& pair : Keymap::defaults()) {
    auto strokes = Keymap::parseStrokes(pair.key);
    ASSERT_TRUE(strokes) << pair.key;
    // A default is either a single press or a chord of two.
    ASSERT_LE(strokes->size(), 2u) << pair.key;
    // Shift is left out on purpose of this mask, so shift+f7 counts as having no modifier.
    const M needed = M::command() | M::control() | M::option();
    // Only the first press of a chord is looked at. Exceptions are collected rather than failed at
    // once, so the list below pins exactly which keys are allowed, in table order.
    if ((strokes->front().modifiers & needed).isEmpty()) withoutModifier.push_back(pair.key);
    ++keysOf[pair.command];
  }
  EXPECT_EQ(withoutModifier, (std::vector<std::string>{"f7", "shift+f7", "f12", "shift+f12"}));
  for (const char* command : {"nextTab", "previousTab", "triggerCompletion", "zoomIn"}) {
    // A command missing from the table would read as 0 here, because operator[] on the map creates
    // the entry.
    EXPECT_EQ(keysOf[command], 2) << command;
  }
}

}  // namespace
}  // namespace keymap_test
}  // namespace vesk
