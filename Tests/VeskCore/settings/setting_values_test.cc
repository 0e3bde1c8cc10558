/*
 * Pins down how the settings catalog turns typed text into stored JSON values, shows values back
 * to a person, describes what is allowed, picks where the settings window opens, words its agent
 * prompts and searches its texts. Most tests walk a table of cases and compare strings, with small
 * helpers folding a value or an error into one comparable string. Bounds and search are checked by
 * looping over the catalog itself, so a setting added there is covered or shifts an expectation.
 * Plugin definitions and the interface language are process-wide state, so the tests that change
 * them put them back before they end.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "VeskCore/core/l10n.h"
#include "VeskCore/settings/settings_schema.h"
#include "support/expected_error.h"

namespace vesk {
namespace setting_values_test {
namespace {

// Scans the catalog for an exact key and returns a reference into it. A missing key throws, which
// fails the calling test by name instead of handing back something to dereference.
const SettingDefinition& byKey(std::string_view key) {
  for (const auto& d : SettingsSchema::all()) {
    if (d.key == key) return d;
  }
  throw std::runtime_error("no setting " + std::string(key));
}

// Folds both outcomes of parsing into one string, so a single table can mix accepted and refused
// input. A refusal starts with "error: "; an accepted value is its JSON text followed by its kind
// number.
std::string typed(std::string_view text, std::string_view key) {
  auto value = SettingsSchema::value(text, key);
  if (!value) return "error: " + test::errorOf(value).description();
  // The kind is part of the string because JSON text alone may not tell an integer 10 from a real
  // 10.
  return SettingsSchema::json(*value) + " (" + std::to_string(static_cast<int>(value->kind())) + ")";
}

constexpr int kInt = static_cast<int>(JSONValue::Kind::integer);
constexpr int kReal = static_cast<int>(JSONValue::Kind::real);

// Builds what typed() returns for an accepted value. The JSON is copied as it stands, so it has to
// be spelled the way the schema writes it: no spaces between tokens and object members in sorted
// order. Number cases pass the kind to fix integer or real by hand; a negative kind means it is
// taken from the decoded text.
std::string is(std::string json, int kind = -1) {
  if (kind < 0) {
    // The result is used without a check, so callers that leave out the kind must pass valid JSON.
    auto value = JSONValue::decode(json);
    kind = static_cast<int>(value->kind());
  }
  return json + " (" + std::to_string(kind) + ")";
}

// Besides plain cases, the table fixes how lists are read. Text that decodes as a JSON array is
// kept untrimmed, so " x" keeps its space, and is refused if an element isn't a string. Text that
// doesn't decode is split at commas: "[a, b" gives "[a" and "b". An empty piece is dropped but a
// piece of spaces stays as "", so "a, b,,c " gives three items and "a,  ,b" also gives three.
TEST(SettingValues, TypedTextBecomesTheValueToStore) {
  struct Case {
    const char* name;
    std::string text, key, expected;
  } cases[] = {
      {"choice, trimmed", "  dark\n", "theme", is(R"("dark")")},
      {"choice is case-sensitive", "Dark", "theme", "error: theme is one of: system, light, dark"},
      {"menu", "zh-Hans", "language", is(R"("zh-Hans")")},
      {"menu refuses", "fr", "language", "error: language is one of: system, en, zh-Hans, zh-Hant"},
      {"whole number is an integer", "14", "terminal.fontSize", is("14", kInt)},
      {"fraction", "14.5", "terminal.fontSize", is("14.5", kReal)},
      {"exponent", "1e1", "terminal.fontSize", is("10", kInt)},
      {"below", "7", "terminal.fontSize", "error: terminal.fontSize is a number from 8 to 32"},
      {"above", "33", "terminal.fontSize", "error: terminal.fontSize is a number from 8 to 32"},
      {"not a number", "abc", "window.zoomLevel", "error: window.zoomLevel is a number from -6 to 16"},
      {"a unit after it", "12px", "window.zoomLevel", "error: window.zoomLevel is a number from -6 to 16"},
      {"nan", "nan", "window.zoomLevel", "error: window.zoomLevel is a number from -6 to 16"},
      {"empty number", "", "window.zoomLevel", "error: window.zoomLevel is a number from -6 to 16"},
      {"negative bound", "-6", "window.zoomLevel", is("-6", kInt)},
      {"step not consulted", "1500", "terminal.scrollback", is("1500", kInt)},
      {"half a step", "2.5", "window.zoomLevel", is("2.5", kReal)},
      {"text, trimmed", " /bin/zsh ", "terminal.shell", is(R"("/bin/zsh")")},
      {"empty text", "", "terminal.shell", is(R"("")")},
      {"font", "JetBrains Mono", "code.fontFamily", is(R"("JetBrains Mono")")},
      {"toggle yes", "Yes", "web.forceDark", is("true")},
      {"toggle off", "OFF", "web.forceDark", is("false")},
      {"toggle refuses", "0", "web.forceDark", "error: web.forceDark is on or off"},
      {"list split at commas", "a, b,,c ", "files.exclude", is(R"(["a","b","c"])")},
      {"list piece of spaces", "a,  ,b", "files.exclude", is(R"(["a","","b"])")},
      {"list as JSON", R"([" x", "y"])", "files.exclude", is(R"([" x","y"])")},
      {"list of numbers refused", "[1, 2]", "files.exclude", "error: files.exclude is a comma-separated list"},
      {"list of mixed refused", R"(["a", null])", "files.exclude", "error: files.exclude is a comma-separated list"},
      {"list not JSON", "[a, b", "files.exclude", is(R"(["[a","b"])")},
      {"empty list", "", "files.exclude", is("[]")},
      {"empty presets", "[]", "terminal.presets", is("[]")},
      {"preset without a command", R"([{"name":"Shell"}])", "terminal.presets",
       R"(error: terminal.presets is a JSON list like [{"name":"Shell","command":""}])"},
      {"preset with more members", R"([{"name":"Shell","command":"","enabled":false}])", "terminal.presets",
       is(R"([{"command":"","enabled":false,"name":"Shell"}])")},
      {"presets not a list", R"({"name":"Shell","command":""})", "terminal.presets",
       R"(error: terminal.presets is a JSON list like [{"name":"Shell","command":""}])"},
      {"empty command map", "{}", "terminal.resume", is("{}")},
      {"command map", R"({"claude": "claude -c"})", "run.commands", is(R"({"claude":"claude -c"})")},
      {"command map with a number", R"({"claude": 1})", "terminal.resume",
       R"(error: terminal.resume is a JSON object like {"claude":"claude --continue"})"},
      {"unknown key", "x", "nope", "error: No setting called \"nope\". Run vesk settings to see them all."},
      {"unknown plugin key", "x", "plugin.none.key",
       "error: No setting called \"plugin.none.key\". Run vesk settings to see them all."},
      {"keys are exact", "dark", " theme", "error: No setting called \" theme\". Run vesk settings to see them all."},
  };
  for (const auto& c : cases) EXPECT_EQ(typed(c.text, c.key), c.expected) << c.name;
}

// Every number setting takes its minimum and its maximum as typed, and
// refuses a whole step, or any fraction, past either.
TEST(SettingValues, NumberBoundsAreInclusive) {
  using Number = SettingDefinition::Kind::Number;
  for (const auto& definition : SettingsSchema::all()) {
    // Null for a setting of another kind, which the next line skips.
    const auto* number = std::get_if<Number>(&definition.kind.held);
    if (!number) continue;
    SCOPED_TRACE(definition.key);
    // Uses the same format() as the typed values below, so the bounds in the message are spelled
    // as a person would type them.
    const std::string refusal = "error: " + definition.key + " is a number from " +
                                SettingsSchema::format(number->min) + " to " + SettingsSchema::format(number->max);
    for (double edge : {number->min, number->max}) {
      // The edge goes through text and back, so this also fails if format() writes a bound that
      // the parser can't read. The assertion after it has to stop the test, because the value is
      // dereferenced next.
      auto value = SettingsSchema::value(SettingsSchema::format(edge), definition.key);
      ASSERT_TRUE(value) << test::errorOf(value).description();
      EXPECT_EQ(value->numberValue(), edge);
    }
    // For a range of 8 to 32 this tries 7, about 7.999, about 32.001 and 33. The close pair needs
    // format() to keep the small fraction: rounded to 8 or 32, the text would be accepted.
    for (double past : {number->min - 1, number->min - 0.001, number->max + 0.001, number->max + 1}) {
      EXPECT_EQ(typed(SettingsSchema::format(past), definition.key), refusal) << past;
    }
  }
}

// Display text is for reading, not for parsing back. Arrays made up of strings are joined with
// commas, while a mixed array falls back to JSON. An empty string gets a visible "(empty)", but
// null and an empty array show nothing. The 1e20 case lies beyond the 64-bit integer range, so
// whole doubles can't be printed by converting them to such an integer.
TEST(SettingValues, Display) {
  struct Case {
    const char* name;
    JSONValue value;
    std::string shown;
  } cases[] = {
      {"on", JSONValue(true), "on"},
      {"off", JSONValue(false), "off"},
      {"integer", JSONValue(-12), "-12"},
      {"whole double", JSONValue::fromDouble(12.0), "12"},
      {"fraction", JSONValue::fromDouble(12.5), "12.5"},
      {"large whole double", JSONValue::fromDouble(1e20), "100000000000000000000"},
      {"string", JSONValue("SF Mono"), "SF Mono"},
      {"empty string", JSONValue(""), "(empty)"},
      {"strings", JSONValue(JSONValue::Array{JSONValue("a"), JSONValue("b")}), "a, b"},
      {"empty array", JSONValue(JSONValue::Array{}), ""},
      {"mixed array", JSONValue(JSONValue::Array{JSONValue("a"), JSONValue(1)}), R"(["a",1])"},
      {"object", JSONValue(JSONValue::Object{{"b", JSONValue(1)}, {"a", JSONValue("x/y")}}), R"({"a":"x/y","b":1})"},
      {"null", JSONValue(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsSchema::display(c.value), c.shown) << c.name;
  // JSON has no spelling for infinity, so it is written as null.
  EXPECT_EQ(SettingsSchema::json(JSONValue::fromDouble(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(SettingsSchema::format(-6), "-6");
  EXPECT_EQ(SettingsSchema::format(200000), "200000");
  // 0.1 has no exact binary form; the short spelling is expected, not its long expansion.
  EXPECT_EQ(SettingsSchema::format(0.1), "0.1");
}

TEST(SettingValues, AllowedValues) {
  struct Case {
    const char* key;
    std::string allowed;
  } cases[] = {
      {"theme", "system, light, dark"},
      {"language", "system, en, zh-Hans, zh-Hant"},
      {"terminal.scrollback", "a number from 1000 to 200000"},
      {"terminal.shell", "text"},
      {"files.exclude", "a comma-separated list"},
      {"web.forceDark", "on or off"},
      {"code.fontFamily", "a font name"},
      {"terminal.presets", "a JSON list of {\"name\",\"command\"}"},
      {"run.commands", "a JSON object of tool name to command"},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsSchema::allowedValues(byKey(c.key).kind), c.allowed) << c.key;
}

// An exact setting key gives that setting, then a pane's name in any of the letter cases tried,
// with or without the space in "Your Vesk". Other text becomes a search and is passed on
// unchanged: the trailing space in "terminal " is enough to miss the pane and is kept in the
// query.
TEST(SettingValues, WhereTheSettingsWindowOpens) {
  using Target = SettingsSchema::OpenTarget;
  struct Case {
    const char* text;
    Target target;
  } cases[] = {
      {"terminal.shell", Target{Target::Setting{"terminal.shell"}}},
      {"Terminal", Target{Target::Pane{SettingsPane::terminal}}},
      {"Your Vesk", Target{Target::Pane{SettingsPane::yourVesk}}},
      {"yourvesk", Target{Target::Pane{SettingsPane::yourVesk}}},
      {"YOURVESK", Target{Target::Pane{SettingsPane::yourVesk}}},
      {"terminal ", Target{Target::Search{"terminal "}}},
      {"font size", Target{Target::Search{"font size"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsSchema::openTarget(c.text), c.target) << c.text;
}

TEST(SettingValues, AgentPrompts) {
  // Only the opening and the closing of the general prompt are fixed, so the text between them can
  // change without touching this test.
  EXPECT_TRUE(SettingsSchema::agentPrompt().starts_with("Help me with my Vesk settings and keyboard shortcuts"));
  EXPECT_TRUE(SettingsSchema::agentPrompt().ends_with("Turn agents on and off with `vesk agents`. Don't edit any settings file."));
  // The prompt for one setting is compared whole, since the key has to appear in the label and in
  // both commands.
  EXPECT_EQ(SettingsSchema::agentPrompt(byKey("terminal.shell")),
            "Explain the Vesk setting \"Shell\" (terminal.shell). Run `vesk settings explain terminal.shell` to see its "
            "current value and options, and change it with `vesk settings set terminal.shell <value>` if I ask. Don't "
            "edit any settings file.");
}

// Makes a number setting with just the fields these tests use. Its range of 1 to 65535 gives both
// an accepted value, 3000, and a refused one, 0.
SettingDefinition pluginSetting(std::string key) {
  SettingDefinition d;
  d.key = std::move(key);
  d.pane = SettingsPane::plugins;
  d.title = "Port";
  d.explanation = "Where the preview listens.";
  d.kind = SettingDefinition::Kind{SettingDefinition::Kind::Number{1, 65535, 1}};
  // Ignores the settings passed in and reports a fixed number.
  d.value = [](const VeskSettings&) { return JSONValue(8080); };
  return d;
}

TEST(SettingValues, PluginSettingsAreFoundOnlyUnderTheirPrefix) {
  // The second definition takes a built-in key on purpose, to show that looking up "theme" still
  // finds the built-in one on the general pane.
  SettingsSchema::replacePluginDefinitions({pluginSetting("plugin.preview.port"), pluginSetting("theme")});
  EXPECT_EQ(typed("3000", "plugin.preview.port"), is("3000", kInt));
  EXPECT_EQ(typed("0", "plugin.preview.port"), "error: plugin.preview.port is a number from 1 to 65535");
  // A plugin's definition never stands in for a built-in one.
  EXPECT_EQ(SettingsSchema::definition("theme")->pane, SettingsPane::general);
  // std::get throws if the target is a pane or a search, so this checks the kind of target as well
  // as the key.
  EXPECT_EQ(std::get<SettingsSchema::OpenTarget::Setting>(SettingsSchema::openTarget("plugin.preview.port").held).key,
            "plugin.preview.port");

  // Replaced as a whole while others look keys up: each sees all of one list or of the other.
  std::atomic<bool> done = false;
  // Even rounds install the definition and odd rounds install an empty list, so a lookup may
  // rightly find it or not.
  std::thread replacer([&] {
    for (int i = 0; i < 200; ++i) {
      SettingsSchema::replacePluginDefinitions(
          i % 2 ? std::vector<SettingDefinition>{} : std::vector{pluginSetting("plugin.preview.port")});
    }
    // Set after the last replacement, so the reading loop overlaps the writer for as long as it
    // runs.
    done = true;
  });
  while (!done) {
    // Looked up once per round and then tested and read through the same result; a second lookup
    // could land on the other list.
    auto found = SettingsSchema::definition("plugin.preview.port");
    if (found) {
      EXPECT_EQ(found->title, "Port");
    }
  }
  // The thread holds references to locals of this test, so it must finish before they go away.
  replacer.join();
  // Clears the shared list whatever the last round left, so later tests start without plugin
  // settings.
  SettingsSchema::replacePluginDefinitions({});
  EXPECT_FALSE(SettingsSchema::definition("plugin.preview.port"));
}

TEST(SettingsSearch, WordsFoundInTheTextsOfASetting) {
  // Collects matching keys in catalog order, so the expected lists below depend on that order too.
  auto found = [](std::string_view query) {
    std::vector<std::string> keys;
    for (const auto& d : SettingsSchema::all()) {
      if (SettingsSchema::matches(query, d)) keys.push_back(d.key);
    }
    return keys;
  };
  using Keys = std::vector<std::string>;
  struct Case {
    const char* query;
    Keys keys;
  } cases[] = {
      {"font size", {"window.zoomLevel", "terminal.fontSize", "code.fontSize"}},
      {"FONT   Size", {"window.zoomLevel", "terminal.fontSize", "code.fontSize"}},
      {"translucent blurred", {"terminal.translucent"}},
      {"wrap column", {"editor.wordWrap", "editor.wordWrapColumn"}},
      {"zoomLevel", {"window.zoomLevel"}},
      {"scrollback", {"terminal.scrollback"}},
      {"apple intelligence", {"conversations.useMacModel"}},
      {"offer updates", {}},  // each word in a different setting
      {"files explorer", {"explorer.autoReveal", "explorer.compactFolders", "files.exclude"}},
      {"⌘-click", {"terminal.linkOpens"}},
      {"ÉDITOR TERMINAL", {}},
      {"nothing-like-this", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.query), c.keys) << c.query;
  // A query without words filters nothing out, so this number has to follow the size of the
  // catalog.
  EXPECT_EQ(found("").size(), 45u);
  EXPECT_EQ(found(" \t ").size(), 45u);

  // The interface language's texts are searched too.
  L10n::setTables({{"zh-Hans", {{"Scrollback lines", "回滚行数"}}}});
  L10n::setLanguage("zh-Hans");
  EXPECT_EQ(found("回滚"), (Keys{"terminal.scrollback"}));
  // Language and tables are both reset, and the next search proves that the match above came from
  // the table alone.
  L10n::setLanguage(std::nullopt);
  L10n::setTables({});
  EXPECT_TRUE(found("回滚").empty());

  // Case is folded and composed forms compare equal.
  EXPECT_TRUE(SettingsSchema::matches("CAFE\xCC\x81", std::vector<std::string>{"un café"}));
  // Needs full case folding, where one letter may become two: "ß" folds to "ss".
  EXPECT_TRUE(SettingsSchema::matches("strasse", std::vector<std::string>{"Straße"}));
  // Accents still count: "é" is not matched by a plain "e".
  EXPECT_FALSE(SettingsSchema::matches("cafe", std::vector<std::string>{"un café"}));
  // Plain ASCII and other texts fold alike (the Kelvin sign is a K).
  EXPECT_TRUE(SettingsSchema::matches("kelvin", std::vector<std::string>{"\u212Aelvin"}));
  // The same pair the other way round, with the non-ASCII letter in the query and plain ASCII in
  // the text.
  EXPECT_TRUE(SettingsSchema::matches("\u212Aelvin", std::vector<std::string>{"KELVIN"}));
  // Words may be found in different texts of one setting; the next case fails because "down" is in
  // neither.
  EXPECT_TRUE(SettingsSchema::matches("Split DOWN", std::vector<std::string>{"split", "Down"}));
  EXPECT_FALSE(SettingsSchema::matches("split down", std::vector<std::string>{"split", "up"}));
}

}  // namespace
}  // namespace setting_values_test
}  // namespace vesk
