/*
 * Checks the person's keybindings file from its text to its safekeeping on disk. The Keymap
 * functions work on lists of entries: parseUserFile reads them, build lays plugin and personal
 * entries over the defaults, rebound and reset compute a changed list, and merged combines two
 * writers' changes. KeybindingsFile applies the same ideas to a real file, which it must edit
 * without disturbing what it did not change. The last tests run two processes on one file, since
 * each change has to read, merge and write as one step.
 */
#include "VeskCore/settings/keybindings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "children_at_once.h"

#include "VeskCore/core/l10n.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk::Keymap {
// An entry as a failure shows it.
void PrintTo(const Entry& entry, std::ostream* out) { *out << "{" << entry.key << ", " << entry.command << "}"; }
}  // namespace vesk::Keymap

namespace vesk {
namespace keybindings_file_test {
namespace {

using Entry = Keymap::Entry;
using Entries = std::vector<Entry>;

const std::string kListError = "keybindings.json must be a list of { key, command }";
const std::string kMemberError = "Each keybinding needs a \"key\" and a \"command\"";

// Gives the keys of one command as shown to the person, in binding order, so a test can see both
// which keys it has and which came first.
std::vector<std::string> keysOf(const std::vector<Keybinding>& bindings, std::string_view command) {
  std::vector<std::string> keys;
  for (const auto& b : bindings) {
    if (b.command == command) keys.push_back(b.symbol());
  }
  return keys;
}

TEST(KeybindingsFile, ReadsEntriesAsWritten) {
  // Parsing keeps the key as written, so "Cmd+O" is not lowered, and limits such as two presses at
  // most are left to keyProblem. A text with nothing but comments or a byte order mark is an empty
  // list, not an error.
  struct Case {
    const char* name;
    std::string text;
    Entries entries;
  } cases[] = {
      {"empty", "", {}},
      {"only comments", "// nothing yet\n/* still nothing */\n", {}},
      {"only a byte order mark", "\xEF\xBB\xBF", {}},
      {"a byte order mark and comments", "\xEF\xBB\xBF// nothing yet\r", {}},
      {"a byte order mark before the list", "\xEF\xBB\xBF[{\"key\": \"cmd+o\", \"command\": \"quickOpen\"}]",
       {{"cmd+o", "quickOpen"}}},
      {"the new file", Keymap::defaultFileContents(), {}},
      {"keys as written, other members ignored",
       R"([{"key": "Cmd+O", "command": "quickOpen", "when": "editorTextFocus"}])",
       {{"Cmd+O", "quickOpen"}}},
      {"trailing comma", "[\n  {\"key\": \"cmd+o\", \"command\": \"quickOpen\"},\n]\n", {{"cmd+o", "quickOpen"}}},
      {"no limits on form", R"([{"key": "a b c", "command": "x"}, {"key": "p", "command": "-y"}])",
       {{"a b c", "x"}, {"p", "-y"}}},
  };
  for (const auto& c : cases) {
    auto read = Keymap::parseUserFile(c.text);
    if (!read) {
      ADD_FAILURE() << c.name << ": " << test::errorOf(read).description();
      // A read that failed holds no entries to compare, so the row ends here and the next one
      // still runs.
      continue;
    }
    EXPECT_EQ(*read, c.entries) << c.name;
  }
}

TEST(KeybindingsFile, FirstBadElementFailsTheWholeRead) {
  using Kind = Keymap::ParseError::Kind;
  // An object at the top is well-formed but not a list, so it is a badEntry, while a lone 42
  // counts as invalidJSON. One unreadable key fails the read even when a good entry stands before
  // it.
  struct Case {
    const char* name;
    const char* text;
    Kind kind;
    std::string description;  // empty: only the kind is checked
  } cases[] = {
      {"an object", R"({"key": "cmd+o", "command": "quickOpen"})", Kind::badEntry, kListError},
      {"a list holding a text", R"([{"key": "cmd+o", "command": "quickOpen"}, "cmd+p"])", Kind::badEntry, kListError},
      {"key as a number", R"([{"key": 5, "command": "quickOpen"}])", Kind::badEntry, kMemberError},
      {"no command", R"([{"key": "cmd+o"}])", Kind::badEntry, kMemberError},
      {"unreadable key", R"([{"key": "cmd+o", "command": "a"}, {"key": "cmd+", "command": "b"}])", Kind::badEntry,
       "Can't read the key \"cmd+\""},
      {"not JSON", R"([{"key": cmd+o}])", Kind::invalidJSON, ""},
      {"a lone value", "42", Kind::invalidJSON, ""},
  };
  for (const auto& c : cases) {
    auto read = Keymap::parseUserFile(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(test::errorOf(read).kind, c.kind) << c.name;
    if (!c.description.empty()) {
      EXPECT_EQ(test::errorOf(read).description(), c.description) << c.name;
    } else {
      // The rest of the message comes from the JSON reader, so only the start that this code adds
      // is compared.
      EXPECT_TRUE(test::errorOf(read).description().starts_with("Invalid JSON: ")) << c.name;
    }
  }
}

TEST(KeybindingsFile, MergesDefaultsPluginsAndThePersonsEntries) {
  const auto defaults = Keymap::build({}, {});
  // The sizes further down count from this number, so a new default shortcut changes them all: 82
  // and 83 here are 81 plus one and plus two.
  ASSERT_EQ(defaults.size(), 81u);
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    EXPECT_EQ(defaults[i].strokes, *Keymap::parseStrokes(Keymap::defaults()[i].key)) << i;
    EXPECT_EQ(defaults[i].command, Keymap::defaults()[i].command) << i;
  }

  // An unbind entry removes only that command's binding of that key.
  EXPECT_TRUE(keysOf(Keymap::build({{"cmd+b", "-toggleSidebar"}}, {}), "toggleSidebar").empty());
  // The key cmd+p belongs to quickOpen, not to toggleSidebar, so this entry has nothing to remove.
  EXPECT_EQ(Keymap::build({{"cmd+p", "-toggleSidebar"}}, {}), defaults);

  // A new key goes to its command alone and adds to its keys.
  auto taken = Keymap::build({{"cmd+p", "find"}}, {});
  EXPECT_TRUE(keysOf(taken, "quickOpen").empty());
  EXPECT_EQ(keysOf(taken, "find"), (std::vector<std::string>{"⌘F", "⌘P"}));
  // A personal binding is appended and not put in the place of the one it displaces, so it comes
  // last.
  EXPECT_EQ(taken.back().command, "find");

  // The later of two entries for one key wins; unreadable keys are skipped.
  auto later = Keymap::build({{"cmd+j", "a"}, {"CMD+J", "b"}, {"cmd+", "c"}}, {});
  EXPECT_TRUE(keysOf(later, "a").empty());
  EXPECT_EQ(keysOf(later, "b"), (std::vector<std::string>{"⌘J"}));
  // Only the cmd+j of "b" is added: "CMD+J" is the same key and replaces "a", and "cmd+" does not
  // read.
  EXPECT_EQ(later.size(), 82u);

  // Plugins never take a key in use or one with a problem.
  Entries plugins = {
      {"cmd+p", "plugin.taken"},       {"cmd+k", "plugin.prefix"},  {"cmd+k cmd+x", "plugin.chord"},
      {"ctrl+shift+y", "plugin.new"},  {"shift+x", "plugin.bare"},  {"cmd+", "plugin.unreadable"},
      {"ctrl+shift+y", "plugin.again"},
  };
  // Two of the seven get in. The keys cmd+p and cmd+k are in use, shift+x lacks a modifier that
  // counts, "cmd+" does not read, and the second ctrl+shift+y finds its key taken by the first.
  // The chord cmd+k cmd+x is let in because clearTerminal on cmd+k does not stand in the way of
  // chords.
  auto withPlugins = Keymap::build({}, plugins);
  ASSERT_EQ(withPlugins.size(), 83u);
  EXPECT_EQ(withPlugins[81].command, "plugin.chord");
  EXPECT_EQ(withPlugins[82].command, "plugin.new");

  // The person's entries may take keys from plugins.
  auto over = Keymap::build({{"ctrl+shift+y", "find"}}, plugins);
  EXPECT_TRUE(keysOf(over, "plugin.new").empty());
  EXPECT_EQ(over.back().command, "find");
}

TEST(KeybindingsFile, SettingRemovingAndResettingOneCommand) {
  auto set = Keymap::rebound({}, "quickOpen", "cmd+o");
  ASSERT_TRUE(set);
  // The default key has to be unbound explicitly, because the defaults are not in the person's
  // file; leaving the entry out would bring cmd+p back.
  EXPECT_EQ(*set, (Entries{{"cmd+p", "-quickOpen"}, {"cmd+o", "quickOpen"}}));

  auto removed = Keymap::rebound({}, "quickOpen", std::nullopt);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (Entries{{"cmd+p", "-quickOpen"}}));
  EXPECT_TRUE(keysOf(Keymap::build(*removed, {}), "quickOpen").empty());

  auto zoom = Keymap::rebound({}, "zoomIn", std::nullopt);
  ASSERT_TRUE(zoom);
  // Each default key of the command needs an unbind entry of its own, and zoomIn has two.
  EXPECT_EQ(*zoom, (Entries{{"cmd+=", "-zoomIn"}, {"cmd+shift+=", "-zoomIn"}}));

  // Other entries of the same key go; unbind entries of it stay.
  auto moved = Keymap::rebound({{"cmd+o", "find"}, {"cmd+o", "-find"}, {"Cmd+O", "goToLine"}}, "quickOpen", "cmd+o");
  ASSERT_TRUE(moved);
  // Keys are compared by meaning, so "Cmd+O" goes along with "cmd+o". The entry for "-find" stays,
  // since it takes a key away and does not claim it.
  EXPECT_EQ(*moved, (Entries{{"cmd+o", "-find"}, {"cmd+p", "-quickOpen"}, {"cmd+o", "quickOpen"}}));

  // Setting again replaces the command's own entries.
  auto again = Keymap::rebound(*set, "quickOpen", "cmd+shift+o");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Entries{{"cmd+p", "-quickOpen"}, {"cmd+shift+o", "quickOpen"}}));

  // A key that does not read is refused: stored, it would make the file unreadable.
  Entries before = {{"cmd+j", "find"}};
  auto refused = Keymap::rebound(before, "quickOpen", "cmd+");
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::errorOf(refused).english(), "Can't read the key \"cmd+\". Write it like cmd+shift+p.");

  // Both kinds of entry for the command go, the binding and the unbinding, which is what lets its
  // default key return.
  EXPECT_EQ(Keymap::reset({{"cmd+o", "quickOpen"}, {"cmd+j", "find"}, {"cmd+p", "-quickOpen"}}, "quickOpen"),
            (Entries{{"cmd+j", "find"}}));
  EXPECT_EQ(Keymap::build(Keymap::reset(*set, "quickOpen"), {}), Keymap::build({}, {}));
}

TEST(KeybindingsFile, SavedText) {
  const std::string header = "// Vesk saves your keyboard shortcuts here. Change them in Settings or with vesk keys.\n";
  EXPECT_EQ(Keymap::fileContents({}), header + "[\n]\n");
  // The generated text puts "command" before "key". An entry added to an existing file has them
  // the other way round, as the tests on real files show.
  EXPECT_EQ(Keymap::fileContents({{"cmd+o", "quickOpen"}}),
            header + "[\n  {\"command\":\"quickOpen\",\"key\":\"cmd+o\"}\n]\n");
  // A quote and a backslash are legal in an entry but must be escaped in JSON; reading the text
  // back shows that they come out unchanged.
  Entries odd = {{"cmd+/", "a\"b"}, {"cmd+k cmd+\\", "-splitDown"}};
  EXPECT_EQ(Keymap::fileContents(odd),
            header + "[\n  {\"command\":\"a\\\"b\",\"key\":\"cmd+/\"},\n  {\"command\":\"-splitDown\",\"key\":\"cmd+k cmd+\\\\\"}\n]\n");
  auto back = Keymap::parseUserFile(Keymap::fileContents(odd));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, odd);

  // Text that is not UTF-8 has no JSON form: such an entry is left out, never
  // written under a repaired key nor as a null that would spoil the file.
  Entries notUTF8 = {{"cmd+o", "quickOpen"}, {"cmd+\xff", "find"}, {"cmd+j", "f\xc3"}, {"cmd+k cmd+x", "x"}};
  EXPECT_EQ(Keymap::fileContents(notUTF8), header + "[\n  {\"command\":\"quickOpen\",\"key\":\"cmd+o\"},\n"
                                                     "  {\"command\":\"x\",\"key\":\"cmd+k cmd+x\"}\n]\n");
  EXPECT_EQ(Keymap::fileContents({{"cmd+\xff", "find"}}), header + "[\n]\n");

  // Pins the text of a new file by bytes and line ends, so any rewording of its example has to be
  // followed here.
  EXPECT_EQ(Keymap::defaultFileContents().size(), 277u);
  EXPECT_EQ(std::count(Keymap::defaultFileContents().begin(), Keymap::defaultFileContents().end(), '\n'), 7);
}

TEST(KeybindingsFile, KeyProblems) {
  const auto defaults = Keymap::build({}, {});
  // Without the defaults only the form of the key is judged; with them its clashes are too. A
  // function key needs no modifier, but "fx" is not one, and only the first press of a chord must
  // have a modifier. Two commands may share a key, as cmd+p shows, but a bound key may not begin a
  // chord. The exceptions are clearTerminal and a command's own bindings.
  struct Case {
    const char* name;
    const char* key;
    const char* command;
    bool againstDefaults;
    std::optional<std::string> english;
  } cases[] = {
      {"three presses", "cmd+j cmd+k cmd+l", "x", false, "A shortcut can be at most two key presses."},
      {"no modifier", "shift+x", "x", false, "A shortcut needs ⌘, ⌃ or ⌥, or typing that key would stop working."},
      {"f and a letter", "fx", "x", false, "A shortcut needs ⌘, ⌃ or ⌥, or typing that key would stop working."},
      {"unreadable", "cmd+", "x", false, "Can't read the key \"cmd+\". Write it like cmd+shift+p."},
      {"function key", "f5", "x", true, std::nullopt},
      {"shifted function key", "shift+f9", "x", true, std::nullopt},
      {"bare second press", "cmd+j x", "x", true, std::nullopt},
      {"starts a chord", "cmd+k", "find", true, "⌘K already starts ⌘K ⌘\\ (splitDown)."},
      {"a bound key begins it", "cmd+p cmd+x", "x", true, "⌘P is already quickOpen, so it can't start a longer shortcut."},
      {"clearTerminal is ignored", "cmd+k cmd+x", "x", true, std::nullopt},
      {"clearTerminal is exempt", "cmd+p cmd+x", "clearTerminal", true, std::nullopt},
      {"own binding skipped", "cmd+p cmd+x", "quickOpen", true, std::nullopt},
      {"sharing a key", "cmd+p", "find", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<Keybinding> none;
    const auto& bindings = c.againstDefaults ? defaults : none;
    EXPECT_EQ(Keymap::problem(c.key, c.command, bindings), c.english) << c.name;
    // No language is set in this test, so the shown text is the same as the English one.
    EXPECT_EQ(Keymap::shownProblem(c.key, c.command, bindings), c.english) << c.name;
  }
  auto found = Keymap::keyProblem("cmd+k", "find", defaults);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (Keymap::KeyProblem{Keymap::KeyProblem::StartsLonger{"⌘K", "⌘K ⌘\\", "splitDown"}}));
}

TEST(KeybindingsFile, ShownTextsUseTheInterfaceLanguage) {
  L10n::setTables({{"zh-Hans",
                    {{"%@ already starts %@ (%@).", "%@ 已是 %@（%@）的开头。"},
                     {"Can't read the key \"%@\"", "无法读取按键“%@”"}}}});
  L10n::setLanguage("zh-Hans");
  auto problem = Keymap::keyProblem("cmd+k", "find", Keymap::build({}, {}));
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->shown(), "⌘K 已是 ⌘K ⌘\\（splitDown）的开头。");
  // The English text must not follow the interface language, whereas shown() and the read error's
  // description do.
  EXPECT_EQ(problem->english(), "⌘K already starts ⌘K ⌘\\ (splitDown).");
  auto read = Keymap::parseUserFile(R"([{"key": "cmd+", "command": "b"}])");
  ASSERT_FALSE(read);
  EXPECT_EQ(test::errorOf(read).description(), "无法读取按键“cmd+”");
  // The language and its tables are shared by the whole process, and other tests here compare
  // English messages.
  L10n::setLanguage(std::nullopt);
  L10n::setTables({});
}

TEST(KeybindingsFile, LoadMakesTheFileAndSaveWritesItBack) {
  test::TempDir dir;
  auto path = dir / "config" / "keybindings.json";
  auto loaded = KeybindingsFile::load(path);
  ASSERT_TRUE(loaded) << test::errorOf(loaded).description();
  EXPECT_TRUE(loaded->created);
  EXPECT_TRUE(loaded->user.empty());
  EXPECT_EQ(test::readFile(path), Keymap::defaultFileContents());

  // A save is given both the list that was read and the changed one; the difference between them
  // is what gets written.
  auto user = *Keymap::rebound(loaded->user, "quickOpen", "cmd+o");
  ASSERT_TRUE(KeybindingsFile::save(path, loaded->user, user));
  auto again = KeybindingsFile::load(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->user, user);
  // The example above the list stays; the entry goes into the list.
  std::string lines;
  for (std::size_t k = 0; k < user.size(); ++k) {
    lines += "  {\"key\": \"" + user[k].key + "\", \"command\": \"" + user[k].command + "\"}";
    lines += k + 1 < user.size() ? ",\n" : "\n";
  }
  std::string expected = Keymap::defaultFileContents();
  // The last bracket closes the list, so the new lines land after the comments and before it.
  expected.insert(expected.rfind(']'), lines);
  EXPECT_EQ(test::readFile(path), expected);
}

// A save is made against what its caller read: only the caller's own
// changes since then reach the file, whatever another writer saved meanwhile.
TEST(KeybindingsFile, ASaveMergesTheCallersChangesIntoTheFile) {
  const Entry a{"cmd+1", "a"}, b{"cmd+2", "b"}, c{"cmd+3", "c"}, d{"cmd+4", "d"};
  // The caller's changes are the difference between base and mine, applied to current. With base
  // {a}, mine {a, b} and current {a, c}, only b was added, so the result is {a, c, b}. What both
  // sides did alike is done once, and taking out an entry removes each copy of it.
  struct Case {
    const char* name;
    Entries base, mine, current, expected;
  } cases[] = {
      {"nothing changed anywhere", {a}, {a}, {a}, {a}},
      {"one added", {a}, {a, b}, {a}, {a, b}},
      {"another writer's entry stays", {a}, {a, b}, {a, c}, {a, c, b}},
      {"one taken out", {a, b}, {a}, {a, b, c}, {a, c}},
      {"taken out here and there", {a, b}, {a}, {a}, {a}},
      {"added here and there", {a}, {a, b}, {a, b}, {a, b}},
      {"taken out by the other writer, untouched here", {a, b}, {a, b}, {a}, {a}},
      {"the file's order first, new ones after", {}, {d, a}, {c, b}, {c, b, d, a}},
      {"an entry the file holds twice, taken out", {a}, {}, {a, b, a}, {b}},
  };
  for (const auto& row : cases) EXPECT_EQ(Keymap::merged(row.base, row.mine, row.current), row.expected) << row.name;
}

// A file that does not read is never replaced: not at load, not at save.
TEST(KeybindingsFile, AFileThatDoesNotReadIsLeftAlone) {
  // Bytes that are not UTF-8 give the kind unreadable, while text that decodes but is no list of
  // bindings gives notKeybindings.
  struct Case {
    const char* name;
    std::string bytes;
    KeybindingsFileFailure::Kind kind;
  } cases[] = {
      {"bad key", "[\n  // mine\n  {\"key\": \"hyper+x\", \"command\": \"find\"}\n]\n",
       KeybindingsFileFailure::Kind::notKeybindings},
      {"not JSON", "[ {\"key\": \"cmd+o\" \"command\": \"find\"} ]", KeybindingsFileFailure::Kind::notKeybindings},
      {"not UTF-8", "[{\"key\": \"cmd+o\", \"command\": \"f\xff\"}]", KeybindingsFileFailure::Kind::unreadable},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto path = dir.write("keybindings.json", c.bytes);
    auto loaded = KeybindingsFile::load(path);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(test::errorOf(loaded).kind, c.kind) << c.name;
    EXPECT_NE(test::errorOf(loaded).description().find(path.string()), std::string::npos) << c.name;

    auto saved = KeybindingsFile::save(path, {}, {{"cmd+o", "quickOpen"}});
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(test::errorOf(saved).kind, c.kind) << c.name;
    // Compares the bytes themselves, so even a rewrite with the same meaning would fail.
    EXPECT_EQ(test::readFile(path), c.bytes) << c.name;
  }
}

// Stands in for another program saving the keybindings file in place: the
// change's first read finds the start of its text, the next the whole.
class SavedInPlaceMeanwhile : public FileCalls {
 public:
  SavedInPlaceMeanwhile(std::filesystem::path file, std::string whole)
      : file_(std::move(file)), whole_(std::move(whole)) {}
  // Only read-only opens of this one file are counted, as the counter stands last in the
  // condition. The first finds 20 characters, which end right after "cmd+1", and the second finds
  // the whole text. Later opens leave the file as it is, so the saved change is not written over.
  int open(const char* path, int flags, mode_t mode) const override {
    if (path == file_.string() && (flags & O_ACCMODE) == O_RDONLY && ++reads_ <= 2) {
      // The stream is a temporary that closes at the end of the statement, so the text is in the
      // file before the real open below.
      std::ofstream(file_, std::ios::binary | std::ios::trunc) << (reads_ == 1 ? whole_.substr(0, 20) : whole_);
    }
    return FileCalls::open(path, flags, mode);
  }

 private:
  std::filesystem::path file_;
  std::string whole_;
  // Mutable because open is const in the interface but has to count its calls.
  mutable int reads_ = 0;
};

// A change that reads the file while another program is saving it waits
// for the whole text and is made there, not refused as a file to mend.
TEST(KeybindingsFile, AChangeMadeWhileAnotherProgramSavesWaitsForItsWholeText) {
  test::TempDir dir;
  const auto path = dir.write("keybindings.json", "[]\n");
  const std::string theirs = "[\n  {\"key\": \"cmd+1\", \"command\": \"theirs\"}\n]\n";
  const SavedInPlaceMeanwhile editor(path, theirs);
  auto changed = KeybindingsFile::rebind(path, "ours", "cmd+2", &editor);
  ASSERT_TRUE(changed) << test::errorOf(changed).description();
  const std::string now = test::readFile(path);
  EXPECT_NE(now.find("\"theirs\""), std::string::npos) << now;
  EXPECT_NE(now.find("\"ours\""), std::string::npos) << now;
}

TEST(KeybindingsFile, EntriesThatWouldNotReadBackAreNotSaved) {
  test::TempDir dir;
  auto path = dir.write("keybindings.json", Keymap::defaultFileContents());
  // The good entry is not saved either: a list with one key that does not read is refused as a
  // whole.
  auto saved = KeybindingsFile::save(path, {}, {{"cmd+o", "quickOpen"}, {"cmd+", "find"}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(test::errorOf(saved).kind, KeybindingsFileFailure::Kind::refused);
  EXPECT_EQ(test::readFile(path), Keymap::defaultFileContents());

  // A file the person made read-only is not replaced behind its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // Putting a new file in its place would need permission only on the folder, so the mode of the
  // file itself has to be respected.
  auto readOnly = KeybindingsFile::rebind(path, "quickOpen", "cmd+o");
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(test::errorOf(readOnly).description(),
            "Vesk didn't save the keybindings file " + path.string() + ": the file is read-only.");
  EXPECT_EQ(test::readFile(path), Keymap::defaultFileContents());
}

// A change in the keyboard pane edits the person's file as they would by
// hand: entries it does not touch keep every byte ("when" and other members,
// comments, spacing, line ends), the command's own entries go with their
// line, and new ones go at the end of the list.
TEST(KeybindingsFile, AChangeKeepsCommentsAndOtherMembers) {
  const std::string mine =
      "// mine\n[\n  // open fast\n  { \"key\": \"cmd+o\", \"command\": \"quickOpen\", \"when\": \"editorFocus\" }, // trailing\n"
      "  { \"key\": \"cmd+b\", \"command\": \"-toggleSidebar\" }\n]\n";
  // Each row gives the bytes before, one change and the exact bytes after. A comma belongs to the
  // entry before it: it goes in front of that line's comment when an entry is added, and is taken
  // out when the last entry goes, unless the list had a trailing comma. New lines take the line
  // ends of the file, CR LF in that row.
  struct Case {
    const char* name;
    std::string before;
    std::function<tl::expected<Entries, KeybindingsFileFailure>(const std::filesystem::path&)> change;
    std::string after;
  };
  const std::vector<Case> cases{
      {"a key set for a new command", mine,
       [](const auto& path) { return KeybindingsFile::rebind(path, "openThing", "cmd+alt+t"); },
       "// mine\n[\n  // open fast\n  { \"key\": \"cmd+o\", \"command\": \"quickOpen\", \"when\": \"editorFocus\" }, // trailing\n"
       "  { \"key\": \"cmd+b\", \"command\": \"-toggleSidebar\" },\n  {\"key\": \"cmd+alt+t\", \"command\": \"openThing\"}\n]\n"},
      {"the last entry reset", mine, [](const auto& path) { return KeybindingsFile::reset(path, "toggleSidebar"); },
       "// mine\n[\n  // open fast\n  { \"key\": \"cmd+o\", \"command\": \"quickOpen\", \"when\": \"editorFocus\" } // trailing\n]\n"},
      {"an entry with a comment after it reset", mine,
       [](const auto& path) { return KeybindingsFile::reset(path, "quickOpen"); },
       "// mine\n[\n  // open fast\n  // trailing\n  { \"key\": \"cmd+b\", \"command\": \"-toggleSidebar\" }\n]\n"},
      {"a trailing comma kept", "[\n  {\"key\": \"cmd+1\", \"command\": \"one\"},\n  {\"key\": \"cmd+2\", \"command\": \"two\"},\n]\n",
       [](const auto& path) { return KeybindingsFile::reset(path, "two"); },
       "[\n  {\"key\": \"cmd+1\", \"command\": \"one\"},\n]\n"},
      {"CR LF line ends", "[\r\n  {\"key\": \"cmd+1\", \"command\": \"one\"} // one\r\n]\r\n",
       [](const auto& path) { return KeybindingsFile::rebind(path, "two", "cmd+2"); },
       "[\r\n  {\"key\": \"cmd+1\", \"command\": \"one\"}, // one\r\n  {\"key\": \"cmd+2\", \"command\": \"two\"}\r\n]\r\n"},
      {"only comments", "// nothing yet\n/* really */",
       [](const auto& path) { return KeybindingsFile::rebind(path, "one", "cmd+1"); },
       "// nothing yet\n/* really */\n[\n  {\"key\": \"cmd+1\", \"command\": \"one\"}\n]\n"},
      {"a byte order mark", "\xEF\xBB\xBF[ /* none */ ]\n",
       [](const auto& path) { return KeybindingsFile::rebind(path, "one", "cmd+1"); },
       "\xEF\xBB\xBF[ /* none */ \n  {\"key\": \"cmd+1\", \"command\": \"one\"}\n]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto path = dir.write("keybindings.json", c.before);
    auto changed = c.change(path);
    ASSERT_TRUE(changed) << test::errorOf(changed).description();
    EXPECT_EQ(test::readFile(path), c.after);
    auto loaded = KeybindingsFile::load(path);
    ASSERT_TRUE(loaded);
    // The list a change returns must be the one that a fresh load finds, since a caller may go on
    // with it without reading again.
    EXPECT_EQ(loaded->user, *changed);
  }
}

// Two processes change one keybindings file at once, edit after edit: every
// edit of both is in the file at the end, and what neither touched (a
// comment, an entry with "when") stays byte for byte.
TEST(KeybindingsFile, TwoWritersKeepEveryEdit) {
  // The keys run from 'a' by this number, so 15 ends at 'o'; beyond 26 they would leave the
  // alphabet.
  constexpr int kEdits = 15;
  const std::string untouched = "  { \"key\": \"cmd+k cmd+z\", \"command\": \"zen\", \"when\": \"always\" }";
  // The writers use different modifiers, so neither takes a key from the other. Taking a key
  // removes its earlier entry, which would look like a lost edit.
  auto keyOf = [](int writer, int i) {
    return std::string(writer == 0 ? "cmd+alt+" : "ctrl+alt+") + static_cast<char>('a' + i);
  };
  struct Row {
    const char* name;
    Entries before;
    std::function<bool(const std::filesystem::path&, int writer, int i)> edit;
    Entries after;
  };
  Entries olds, both, news;
  for (int i = 0; i < kEdits; ++i) {
    olds.push_back({"cmd+shift+" + std::string(1, static_cast<char>('a' + i)), "old" + std::to_string(i)});
    both.push_back({keyOf(0, i), "first" + std::to_string(i)});
    news.push_back({keyOf(0, i), "first" + std::to_string(i)});
  }
  for (int i = 0; i < kEdits; ++i) both.push_back({keyOf(1, i), "second" + std::to_string(i)});
  const std::vector<Row> rows{
      {"both set keys", {},
       [&](const auto& path, int writer, int i) {
         return KeybindingsFile::rebind(path, (writer == 0 ? "first" : "second") + std::to_string(i), keyOf(writer, i))
             .has_value();
       },
       both},
      {"one sets keys, the other resets commands", olds,
       [&](const auto& path, int writer, int i) {
         if (writer == 1) return KeybindingsFile::reset(path, "old" + std::to_string(i)).has_value();
         return KeybindingsFile::rebind(path, "first" + std::to_string(i), keyOf(0, i)).has_value();
       },
       news},
      // Each saves the list it read with its entry added: the save is made
      // against what it read, so the other's entries saved meanwhile stay.
      {"both save what they read with an entry more", {},
       [&](const auto& path, int writer, int i) {
         auto loaded = KeybindingsFile::load(path);
         if (!loaded) return false;
         Entries mine = loaded->user;
         mine.push_back({keyOf(writer, i), (writer == 0 ? "first" : "second") + std::to_string(i)});
         return KeybindingsFile::save(path, loaded->user, mine).has_value();
       },
       both},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    // No comma follows the untouched entry here, as each later entry brings its own in front. The
    // text up to that point can then be compared whole at the end.
    std::string text = "// my shortcuts\n[\n" + untouched;
    for (const Entry& e : row.before) text += ",\n  {\"key\": \"" + e.key + "\", \"command\": \"" + e.command + "\"}";
    text += "\n]\n";
    auto path = dir.write("keybindings.json", text);
    // The children report by exit code: 1 means that an edit failed, 0 that all fifteen went
    // through.
    auto codes = test::inChildrenAtOnce(2, [&](int writer) {
      for (int i = 0; i < kEdits; ++i) {
        if (!row.edit(path, writer, i)) return 1;
      }
      return 0;
    });
    EXPECT_EQ(codes, (std::vector<int>{0, 0}));
    auto loaded = KeybindingsFile::load(path);
    ASSERT_TRUE(loaded);
    Entries expected{{"cmd+k cmd+z", "zen"}};
    expected.insert(expected.end(), row.after.begin(), row.after.end());
    Entries found = loaded->user;
    // The order in which the two writers' entries arrive depends on timing, so both lists are
    // sorted by command. The first entry is left out of the sorting because it must still be
    // first.
    std::sort(found.begin() + 1, found.end(), [](const Entry& a, const Entry& b) { return a.command < b.command; });
    std::sort(expected.begin() + 1, expected.end(), [](const Entry& a, const Entry& b) { return a.command < b.command; });
    EXPECT_EQ(found, expected);
    const std::string after = test::readFile(path);
    EXPECT_TRUE(after.starts_with("// my shortcuts\n[\n" + untouched)) << after;
  }
}

// Two first launches at once: the file is made once, and neither load fails
// on the other's file ("File exists").
TEST(KeybindingsFile, TwoFirstLaunchesAtOnceBothLoad) {
  // Whether the two loads collide is a matter of timing, so the race is run ten times, each in a
  // new folder without the config folder.
  for (int round = 0; round < 10; ++round) {
    test::TempDir dir;
    auto path = dir / "config" / "keybindings.json";
    auto codes = test::inChildrenAtOnce(2, [&](int) {
      auto loaded = KeybindingsFile::load(path);
      if (!loaded) return 2;
      return loaded->created ? 1 : 0;
    });
    std::sort(codes.begin(), codes.end());
    // Which process makes the file varies, hence the sorting. Exactly one may report it as
    // created, and a code of 2 would mean a failed load.
    EXPECT_EQ(codes, (std::vector<int>{0, 1})) << "round " << round;
    EXPECT_EQ(test::readFile(path), Keymap::defaultFileContents());
  }
}

}  // namespace
}  // namespace keybindings_file_test
}  // namespace vesk
