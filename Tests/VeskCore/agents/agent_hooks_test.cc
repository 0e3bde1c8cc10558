#include "VeskCore/agents/agent_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "VeskCore/agents/toml_scan.h"
#include "config_fixtures.h"
#include "VeskCore/core/l10n.h"
#include "support/json_print.h"
#include "support/expected_error.h"

namespace vesk {
namespace agent_hooks_test {
namespace {

using test::readBack;
using test::TempDir;

const AgentIdentity kClaude = AgentIdentity::claude();
const AgentIdentity kCodex = AgentIdentity::codex();
const AgentIdentity kGrok = AgentIdentity::grok();

const std::vector<std::string> kClaudeEvents = {"SessionStart", "UserPromptSubmit", "PermissionRequest", "PostToolUse",
                                                "Notification", "Stop", "StopFailure"};
const std::vector<std::string> kCodexEvents = {"SessionStart", "UserPromptSubmit", "PostToolUse", "PermissionRequest"};

const std::string kVesk = R"({"type": "command", "command": "vesk hook claude 2>/dev/null || true", "async": true})";

JSONValue json(std::string_view text) {
  auto value = JSONValue::decode(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JSONValue();
}

JSONValue veskGroup() { return json(R"({"hooks": [)" + kVesk + "]}"); }

std::string installed(const AgentIdentity& agent, std::string_view text) {
  auto result = AgentHooks::installing(agent, text);
  EXPECT_TRUE(result) << test::errorOf(result).description();
  return result ? *result : "<failed>";
}

std::string removed(const AgentIdentity& agent, std::string_view text) {
  auto result = AgentHooks::removing(agent, text);
  EXPECT_TRUE(result) << test::errorOf(result).description();
  return result ? *result : "<failed>";
}

// Whether the text is the value written out whole: sorted, pretty, one final line feed.
bool isRendered(const std::string& text) {
  auto value = JSONValue::decode(text);
  return value && text == *value->encode({.pretty = true}) + "\n";
}

TEST(AgentHooks, FixedTexts) {
  EXPECT_EQ(AgentHooks::claudeCommand.size(), 36u);
  EXPECT_EQ(AgentHooks::claudeCommand, AgentCatalog::profile("claude")->hookCommand());
  EXPECT_EQ(AgentHooks::claudeEvents(), kClaudeEvents);
  EXPECT_EQ(AgentHooks::codexStart.size(), 58u);
  EXPECT_EQ(AgentHooks::codexEnd.size(), 24u);
  EXPECT_EQ(AgentHooks::codexNotify.size(), 51u);
  EXPECT_EQ(AgentCatalog::profile("codex")->hookEvents, kCodexEvents);

  const std::string middle =
      "\n[[hooks.SessionStart]]\n[[hooks.SessionStart.hooks]]\ntype = \"command\"\n"
      "command = \"vesk hook codex 2>/dev/null || true\"\n\n"
      "[[hooks.UserPromptSubmit]]\n[[hooks.UserPromptSubmit.hooks]]\ntype = \"command\"\n"
      "command = \"vesk hook codex 2>/dev/null || true\"\n\n"
      "[[hooks.PostToolUse]]\n[[hooks.PostToolUse.hooks]]\ntype = \"command\"\n"
      "command = \"vesk hook codex 2>/dev/null || true\"\n\n"
      "[[hooks.PermissionRequest]]\n[[hooks.PermissionRequest.hooks]]\ntype = \"command\"\n"
      "command = \"vesk hook codex 2>/dev/null || true\"\n";
  EXPECT_EQ(middle.size(), 488u);
  EXPECT_EQ(AgentHooks::codexBlock(), std::string(AgentHooks::codexStart) + middle + std::string(AgentHooks::codexEnd));
  EXPECT_EQ(AgentHooks::codexBlock().size(), 570u);
}

TEST(AgentHooks, WhereEachAgentKeepsItsHooks) {
  const std::filesystem::path home = "/home/ana";
  struct Case {
    const char* name;
    AgentIdentity agent;
    AgentHooks::Environment environment;
    std::filesystem::path expected;
  } cases[] = {
      {"claude at home", kClaude, {}, "/home/ana/.claude/settings.json"},
      {"claude's variable", kClaude, {{"CLAUDE_CONFIG_DIR", "/cfg/c"}}, "/cfg/c/settings.json"},
      {"codex at home", kCodex, {{"CLAUDE_CONFIG_DIR", "/cfg/c"}}, "/home/ana/.codex/config.toml"},
      {"codex's variable", kCodex, {{"CODEX_HOME", "/cfg/x/"}}, "/cfg/x/config.toml"},
      {"grok at home", kGrok, {}, "/home/ana/.grok/hooks/vesk.json"},
      {"grok's variable", kGrok, {{"GROK_HOME", "/g"}}, "/g/hooks/vesk.json"},
      {"an empty variable counts as unset", kClaude, {{"CLAUDE_CONFIG_DIR", ""}}, "/home/ana/.claude/settings.json"},
      {"an agent without hooks", AgentIdentity::other(), {{"CODEX_HOME", "/x"}}, "/home/ana"},
      {"an unknown id", AgentIdentity{"nobody"}, {}, "/home/ana"},
  };
  // The process's own variable plays no part: only the map given counts.
  test::ScopedEnv processValue("CODEX_HOME", "/from/the/process");
  for (const auto& c : cases) {
    EXPECT_EQ(AgentHooks::configURL(c.agent, c.environment, home).lexically_normal(), c.expected.lexically_normal())
        << c.name;
  }
}

// Installed means the agent runs Vesk's hook on every event, read as the
// agent reads the file: a section commented out, or a command that only
// stands in a comment or a string, runs nothing.
TEST(AgentHooks, InstalledMeansTheHooksRunAsTheAgentReadsThem) {
  const std::string claudeAll = installed(kClaude, "{}");
  const std::string codexAll = installed(kCodex, "a = 1\n");
  std::string commentedOut;
  for (std::size_t at = 0; at < codexAll.size();) {
    std::size_t end = codexAll.find('\n', at);
    commentedOut += "# " + codexAll.substr(at, end - at + 1);
    at = end + 1;
  }
  std::string oneEventLess = claudeAll;
  oneEventLess.replace(oneEventLess.find("\"Stop\""), 6, "\"Stap\"");
  std::string personsOwn = claudeAll;
  for (std::size_t at = 0; (at = personsOwn.find("|| true\"", at)) != std::string::npos; at += 9) {
    personsOwn.replace(at, 8, "|| true #\"");
  }
  struct Case {
    const char* name;
    AgentIdentity agent;
    std::string text;
    bool installed;
  } cases[] = {
      {"claude hooks on every event", kClaude, claudeAll, true},
      {"claude command in another key", kClaude, R"({"x": "vesk hook claude"})", false},
      {"claude command in a comment", kClaude, "// vesk hook claude\n{}", false},
      {"claude hooks on all events but one", kClaude, oneEventLess, false},
      {"another agent's command", kClaude, R"({"hooks": {"Stop": [{"hooks": [{"command": "vesk hook codex"}]}]}})",
       false},
      {"claude commands of the person's holding Vesk's words", kClaude, personsOwn, false},
      {"grok file with the command changed", kGrok, [] {
         std::string text = AgentHooks::ownFile(kGrok);
         text.replace(text.find("|| true"), 7, "|| exit 0");
         return text;
       }(), false},
      {"codex section", kCodex, codexAll, true},
      {"codex section commented out", kCodex, commentedOut, false},
      {"codex start marker alone", kCodex, "a = 1\n" + std::string(AgentHooks::codexStart), false},
      {"codex section inside a string", kCodex, "a = '''\n" + AgentHooks::codexBlock() + "\n'''\n", false},
      {"codex notify line alone", kCodex, std::string(AgentHooks::codexNotify), false},
      {"codex text that is not TOML", kCodex, codexAll + "[[\n", false},
      {"grok file", kGrok, AgentHooks::ownFile(kGrok), true},
      {"grok without its command", kGrok, "{}", false},
      {"no hooks for other", AgentIdentity::other(), "vesk hook other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentHooks::isInstalled(c.agent, c.text), c.installed) << c.name;

  // Turning on after the section was commented out adds it again, and
  // turning off takes out only that one.
  const std::string on = installed(kCodex, commentedOut);
  EXPECT_EQ(on, std::string(AgentHooks::codexNotify) + commentedOut + "\n" + AgentHooks::codexBlock() + "\n");
  EXPECT_TRUE(AgentHooks::isInstalled(kCodex, on));
  EXPECT_EQ(removed(kCodex, on), commentedOut);
}

TEST(AgentHooksClaude, FixturesTakeTheHooksKeepTheRestAndGiveTheirBytesBack) {
  TempDir dir;
  test::ReadBack files;
  auto fixtures = test::configFixtures("claude");
  ASSERT_GE(fixtures.size(), 10u);
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    const auto& fixture = fixtures[i];
    SCOPED_TRACE(fixture.name);
    const std::string with = installed(kClaude, fixture.text);
    EXPECT_TRUE(AgentHooks::isInstalled(kClaude, with));
    EXPECT_FALSE(AgentHooks::isInstalled(kClaude, fixture.text));
    EXPECT_EQ(installed(kClaude, with), with) << "a second install changes nothing";
    EXPECT_EQ(removed(kClaude, with), fixture.text);
    // Only the file's own line breaks and indentation appear.
    if (fixture.text.find("\r\n") != std::string::npos) {
      for (std::size_t at = with.find('\n'); at != std::string::npos; at = with.find('\n', at + 1)) {
        ASSERT_EQ(with[at - 1], '\r') << with;
      }
    }
    if (fixture.name.starts_with("tabs")) {
      EXPECT_EQ(with.find("\n  "), std::string::npos) << with;
    }
    EXPECT_FALSE(isRendered(with)) << "kept its own form:\n" << with;
    files.emplace_back("json", dir.write(std::to_string(i) + "-before.json", fixture.text));
    files.emplace_back("json", dir.write(std::to_string(i) + "-after.json", with));
  }

  // Read back as the agent reads it: the hooks added, everything else as it was.
  auto values = readBack(files);
  for (std::size_t i = 0; i < files.size(); i += 2) {
    SCOPED_TRACE(fixtures[i / 2].name);
    const JSONValue& before = values[files[i].second.string()];
    const JSONValue& after = values[files[i + 1].second.string()];
    for (const auto& [key, value] : before.objectValue()) {
      if (key != "hooks") {
        EXPECT_EQ(*after[key], value) << key;
      }
    }
    const JSONValue* oldHooks = before["hooks"];
    for (const auto& [event, list] : after["hooks"]->objectValue()) {
      const JSONValue::Array& groups = *list.arrayValue();
      bool ours = std::find(kClaudeEvents.begin(), kClaudeEvents.end(), event) != kClaudeEvents.end();
      const JSONValue* old = oldHooks ? (*oldHooks)[event] : nullptr;
      std::size_t kept = old ? old->arrayValue()->size() : 0;
      ASSERT_EQ(groups.size(), kept + (ours ? 1 : 0)) << event;
      for (std::size_t g = 0; g < kept; ++g) EXPECT_EQ(groups[g], (*old->arrayValue())[g]) << event;
      if (ours) {
        EXPECT_EQ(groups.back(), veskGroup()) << event;
      }
    }
  }
}

TEST(AgentHooksClaude, AnEmptyFileGetsTheWholeObjectWrittenOut) {
  for (std::string text : {"", "  \r\n\t\n"}) {
    const std::string with = installed(kClaude, text);
    EXPECT_TRUE(isRendered(with)) << with;
    EXPECT_NE(with.find("2>/dev/null"), std::string::npos) << "slashes unescaped";
    const JSONValue value = json(with);
    ASSERT_EQ(value.objectValue().size(), 1u);
    ASSERT_EQ(value["hooks"]->objectValue().size(), 7u);
    for (const auto& event : kClaudeEvents) EXPECT_EQ(*(*value["hooks"])[event], JSONValue(JSONValue::Array{veskGroup()}));
    // Inside the handler the keys stand sorted.
    EXPECT_LT(with.find("\"async\""), with.find("\"command\""));
    EXPECT_LT(with.find("\"command\""), with.find("\"type\""));
  }
}

TEST(AgentHooksClaude, InstallingAppendsAfterThePersonsGroupsInTheirOwnLayout) {
  const std::string text = "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"say hi\"}]}]}, "
                           "\"model\":  \"opus\"}";
  std::string events;
  for (const auto& e : kClaudeEvents) {
    if (e != "Stop") events += ", \"" + e + "\": [{\"hooks\": [" + kVesk + "]}]";
  }
  EXPECT_EQ(installed(kClaude, text),
            "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"say hi\"}]}, {\"hooks\": [" +
                kVesk + "]}]" + events + "}, \"model\":  \"opus\"}");

  // A handler of the person's whose command only holds Vesk's words is
  // theirs: installing adds Vesk's group beside it, and removing leaves it.
  for (const std::string command : {"/opt/vesk hook claude --x", "vesk hook claude",
                                    "vesk hook claude 2>/dev/null || true; say done",
                                    " vesk hook claude 2>/dev/null || true"}) {
    SCOPED_TRACE(command);
    const std::string own = R"({"hooks": {"Stop": [{"hooks": [{"command": ")" + command + R"("}]}]}})";
    EXPECT_FALSE(AgentHooks::isInstalled(kClaude, own));
    const std::string with = installed(kClaude, own);
    EXPECT_EQ(json(with)["hooks"]->operator[]("Stop")->arrayValue()->size(), 2u);
    EXPECT_EQ(removed(kClaude, with), own);
    EXPECT_EQ(removed(kClaude, own), own);
  }
}

// Hooks of a shape no careful edit can extend are refused with a sentence:
// written out whole, the file would lose the person's spelling of numbers
// (a 20-digit integer, -0.0, 1e2), key order and spacing.
TEST(AgentHooksClaude, OddShapesAreRefusedAndEveryValueKept) {
  const std::string numbers = R"("big": 12345678901234567890, "zero": -0.0, "e": 1e2, "b": 1, "a": 2)";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"hooks is a text", "{" + numbers + R"(, "hooks": "off"})"},
      {"hooks is an array", R"({"z": 1, "hooks": [1]})"},
      {"hooks is null", R"({"hooks": null})"},
      {"Stop is a string", "{" + numbers + R"(, "hooks": {"Stop": "afplay x", "Other": [{"a": 1}]}})"},
      {"Stop holds numbers", R"({"hooks": {"Stop": [1, {"hooks": []}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = AgentHooks::installing(kClaude, c.text);
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(test::errorOf(result).kind, AgentHooks::Failure::Kind::hooksElsewhere);
    EXPECT_EQ(test::errorOf(result).description(),
              "The file already sets hooks in a form Vesk can't add to, so Vesk left it alone.");
  }

  // Of duplicate keys, the last is the one that counts, and is edited in place.
  const std::string twice = R"({"hooks": {"Stop": [1]}, "hooks": {}})";
  const std::string with = installed(kClaude, twice);
  EXPECT_TRUE(with.starts_with(R"({"hooks": {"Stop": [1]}, "hooks": {"SessionStart": )")) << with;
  // Numbers beside hooks that can be extended keep their spelling.
  const std::string plain = "{" + numbers + R"(, "hooks": {}})";
  EXPECT_TRUE(installed(kClaude, plain).starts_with("{" + numbers + ", ")) << installed(kClaude, plain);
}

TEST(AgentHooksClaude, RemovingTakesOutOnlyVesksHandlers) {
  const std::string user = R"({"type": "command", "command": "say hi"})";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"a shared group keeps the person's handler",
       R"({"hooks": {"Stop": [{"matcher": "", "hooks": [)" + user + ", " + kVesk + "]}]}}",
       R"({"hooks": {"Stop": [{"matcher": "", "hooks": [)" + user + "]}]}}"},
      {"a group of Vesk's alone goes", R"({"hooks": {"Stop": [{"hooks": [)" + user + "]}, {\"hooks\": [" + kVesk + "]}]}}",
       R"({"hooks": {"Stop": [{"hooks": [)" + user + "]}]}}"},
      {"an event left without groups goes",
       R"({"hooks": {"Stop": [{"hooks": [)" + kVesk + "]}], \"Other\": [{\"hooks\": [" + user + "]}]}}",
       R"({"hooks": {"Other": [{"hooks": [)" + user + "]}]}}"},
      {"an empty hooks goes", "{\n  \"a\": 1,\n  \"hooks\": {\"Stop\": [{\"hooks\": [" + kVesk + "]}]}\n}\n",
       "{\n  \"a\": 1\n}\n"},
      {"an event whose list was empty goes", R"({"hooks": {"Stop": [], "X": [{"hooks": []}]}})",
       R"({"hooks": {"X": [{"hooks": []}]}})"},
      {"handlers without a command stay", R"({"hooks": {"Stop": [{"hooks": [{}, {"command": 5}, )" + kVesk + "]}]}}",
       R"({"hooks": {"Stop": [{"hooks": [{}, {"command": 5}]}]}})"},
      {"lists of other shapes stay", R"({"hooks": {"Stop": "x", "N": [1, 2], "M": [{"hooks": [)" + kVesk + "]}]}}",
       R"({"hooks": {"Stop": "x", "N": [1, 2]}})"},
      {"no hooks, byte for byte", "{ \"a\" :1 ,\n\n \"b\":[ ] }", "{ \"a\" :1 ,\n\n \"b\":[ ] }"},
      {"hooks that are no object", R"({"hooks": [1]})", R"({"hooks": [1]})"},
      {"an empty text", "", ""},
      {"an empty object", " {} ", " {} "},
  };
  for (const auto& c : cases) EXPECT_EQ(removed(kClaude, c.text), c.expected) << c.name;

  // Of repeated keys a reader keeps the last: one that loses all of Vesk's
  // is emptied, so that an earlier one, never read, stays out of sight.
  const std::string twice = R"({"hooks": {"Stop": [{"a": 1}]}, "hooks": {}})";
  EXPECT_EQ(removed(kClaude, installed(kClaude, twice)), twice);
  EXPECT_EQ(removed(kClaude, R"({"hooks": {"Stop": [{"a": 1}]}, "hooks": {"Stop": [{"hooks": [)" + kVesk + "]}]}}"),
            R"({"hooks": {"Stop": [{"a": 1}]}, "hooks": {}})");
  EXPECT_EQ(removed(kClaude, R"({"hooks": {"Stop": [{"a": 1}], "Stop": [{"hooks": [)" + kVesk + R"(]}], "X": 1}})"),
            R"({"hooks": {"Stop": [{"a": 1}], "Stop": [], "X": 1}})");
  EXPECT_EQ(removed(kClaude, R"({"hooks": {"Stop": [{"hooks": [)" + kVesk + R"(]}], "Stop": [{"hooks": [)" + user + "]}]}}"),
            R"({"hooks": {"Stop": [{"hooks": [)" + kVesk + R"(]}], "Stop": [{"hooks": [)" + user + "]}]}}");
}

TEST(AgentHooksClaude, TextsThatAreNoObjectAreLeftAlone) {
  struct Case {
    const char* name;
    std::string text;
    AgentHooks::Failure::Kind kind;
  } cases[] = {
      {"broken", "{\"a\": ", AgentHooks::Failure::Kind::unreadable},
      {"a comment", "{\n  // mine\n  \"a\": 1\n}", AgentHooks::Failure::Kind::unreadable},
      {"a trailing comma", R"({"a": 1,})", AgentHooks::Failure::Kind::unreadable},
      {"a number at the top", "12", AgentHooks::Failure::Kind::unreadable},
      {"a string at the top", "\"x\"", AgentHooks::Failure::Kind::unreadable},
      {"an array at the top", "[{\"hooks\": {}}]", AgentHooks::Failure::Kind::notAnObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& result : {AgentHooks::installing(kClaude, c.text), AgentHooks::removing(kClaude, c.text)}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(test::errorOf(result).kind, c.kind);
      EXPECT_FALSE(test::errorOf(result).description().empty());
      if (c.kind == AgentHooks::Failure::Kind::notAnObject) {
        EXPECT_EQ(test::errorOf(result).description(), "The file isn't a JSON object, so Vesk left it alone.");
      }
    }
  }
  auto broken = AgentHooks::installing(kClaude, "{\n  \"a\": truth\n}");
  ASSERT_FALSE(broken);
  EXPECT_NE(test::errorOf(broken).description().find("line 2, column 11"), std::string::npos) << test::errorOf(broken).description();
}

// A byte order mark the person's editor wrote stays first: the edit is made
// after it, in installing and in removing alike.
TEST(AgentHooksClaude, AByteOrderMarkStaysFirst) {
  const std::string mark = "\xEF\xBB\xBF";
  const std::string plain = "{\n  \"model\": \"opus\"\n}\n";
  const std::string withHooks = installed(kClaude, plain);
  const std::string mixed = R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "mine"}, )" + kVesk + "]}]}}";
  struct Case {
    const char* name;
    std::string text;  // without the mark
    bool installing;
  } cases[] = {
      {"installing into a setting", plain, true},
      {"installing into an empty object", "{}", true},
      {"installing into a file of white space", "\n  \n", true},
      {"installing where the person has hooks", R"({"hooks": {"Stop": [{"hooks": [{"command": "mine"}]}]}})", true},
      {"removing every hook", withHooks, false},
      {"removing from a group of the person's", mixed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.installing ? installed(kClaude, c.text) : removed(kClaude, c.text);
    ASSERT_NE(expected, c.text);
    const std::string marked = c.installing ? installed(kClaude, mark + c.text) : removed(kClaude, mark + c.text);
    EXPECT_EQ(marked, mark + expected);
  }
}

TEST(AgentHooksCodex, FixturesGainAReadableSectionAndGiveTheirBytesBack) {
  TempDir dir;
  test::ReadBack files;
  auto fixtures = test::configFixtures("codex");
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    const auto& fixture = fixtures[i];
    SCOPED_TRACE(fixture.name);
    const std::string with = installed(kCodex, fixture.text);
    EXPECT_TRUE(with.ends_with("\n\n" + AgentHooks::codexBlock() + "\n")) << with;
    EXPECT_EQ(installed(kCodex, with), with);
    EXPECT_EQ(removed(kCodex, with), fixture.text);
    files.emplace_back("toml", dir.write(std::to_string(i) + "-before.toml", fixture.text));
    files.emplace_back("toml", dir.write(std::to_string(i) + "-after.toml", with));
  }
  auto values = readBack(files);
  const JSONValue ours = json(R"(["vesk", "hook", "codex"])");
  const JSONValue handler = json(R"([{"type": "command", "command": "vesk hook codex 2>/dev/null || true"}])");
  for (std::size_t i = 0; i < files.size(); i += 2) {
    SCOPED_TRACE(fixtures[i / 2].name);
    const JSONValue& before = values[files[i].second.string()];
    const JSONValue& after = values[files[i + 1].second.string()];
    for (const auto& [key, value] : before.objectValue()) {
      if (key != "hooks") {
        EXPECT_EQ(*after[key], value) << key;
      }
    }
    EXPECT_EQ(*after["notify"], before["notify"] ? *before["notify"] : ours);
    for (const auto& event : kCodexEvents) {
      const JSONValue* tables = (*after["hooks"])[event];
      ASSERT_TRUE(tables && tables->arrayValue()) << event;
      EXPECT_EQ(*tables->arrayValue()->back()["hooks"], handler) << event;
    }
    if (const JSONValue* own = before["hooks"]) {
      EXPECT_EQ(*(*after["hooks"])["Stop"], *(*own)["Stop"]);
    }
  }
}

TEST(AgentHooksCodex, TheNotifyLineAndTheSection) {
  const std::string notify(AgentHooks::codexNotify);
  const std::string block = AgentHooks::codexBlock();
  struct Case {
    const char* name;
    std::string text;
    std::string installed;
    std::string removedAgain;  // of `installed`
  } cases[] = {
      {"one setting", "model = \"o3\"\n", notify + "model = \"o3\"\n\n" + block + "\n", "model = \"o3\"\n"},
      {"empty", "", notify + "\n" + block + "\n", ""},
      {"no final line feed", "a = 1", notify + "a = 1\n\n" + block + "\n", "a = 1\n"},
      {"an own notify line", "  notify=[\"x\"]\n", "  notify=[\"x\"]\n\n" + block + "\n", "  notify=[\"x\"]\n"},
      {"a quoted notify key", "\"notify\" = []\n", "\"notify\" = []\n\n" + block + "\n", "\"notify\" = []\n"},
      {"a dotted notify key", "notify.x = 1\n", "notify.x = 1\n\n" + block + "\n", "notify.x = 1\n"},
      // A key that merely begins with "notify" is another setting.
      {"notifications", "[tui]\nnotifications = true\n", notify + "[tui]\nnotifications = true\n\n" + block + "\n",
       "[tui]\nnotifications = true\n"},
      {"a byte order mark", "\xEF\xBB\xBFmodel = \"o3\"\n", "\xEF\xBB\xBF" + notify + "model = \"o3\"\n\n" + block + "\n",
       "\xEF\xBB\xBFmodel = \"o3\"\n"},
      // A byte order mark is no part of the first line's key.
      {"a byte order mark and an own notify line", "\xEF\xBB\xBFnotify = [\"x\"]\n",
       "\xEF\xBB\xBFnotify = [\"x\"]\n\n" + block + "\n", "\xEF\xBB\xBFnotify = [\"x\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installed(kCodex, c.text), c.installed);
    EXPECT_EQ(removed(kCodex, c.installed), c.removedAgain);
  }

  // A start marker without its section runs nothing: installing adds the
  // section, and removal takes out that section and the notify line only.
  const std::string half = notify + "a = 1\n\n" + std::string(AgentHooks::codexStart) + "\n[[hooks.Stop]]\n";
  EXPECT_FALSE(AgentHooks::isInstalled(kCodex, half));
  const std::string whole = installed(kCodex, half);
  EXPECT_EQ(whole, half + "\n" + AgentHooks::codexBlock() + "\n");
  EXPECT_EQ(removed(kCodex, whole), half.substr(notify.size()));
  EXPECT_EQ(removed(kCodex, half), half.substr(notify.size()));

  // The person's own tables of an event after Vesk's section: removal takes
  // out Vesk's table alone, wherever it stands among theirs.
  const std::string own = "\n[[hooks.SessionStart]]\n[[hooks.SessionStart.hooks]]\ntype = \"command\"\ncommand = \"mine\"\n";
  EXPECT_EQ(removed(kCodex, installed(kCodex, "a = 1\n") + own), "a = 1\n" + own);

  // The exact notify line goes; one that differs stays.
  const std::string near = "notify = [\"vesk\", \"hook\", \"codex\"] # Added by vesk\n";
  EXPECT_EQ(removed(kCodex, notify + "a = 1\n[t]\n" + near), "a = 1\n[t]\n" + near);
}

// The text of Vesk's lines where installing did not write them, as a whole
// line of settings: in a comment, a string or a table. Removal takes none of
// it, and the person's settings stay byte for byte.
TEST(AgentHooksCodex, RemovalTakesOnlyTheWholeLinesInstallingWrote) {
  const std::string notify(AgentHooks::codexNotify);
  const std::string block = AgentHooks::codexBlock();
  std::string commentedBlock;
  for (std::size_t start = 0; start < block.size();) {
    std::size_t end = std::min(block.find('\n', start), block.size());
    commentedBlock += "# " + block.substr(start, end - start) + "\n";
    start = end + 1;
  }
  struct Case {
    const char* name;
    std::string text;
    std::string removed;
  } cases[] = {
      {"a notify line commented out", "# " + notify + "model = \"o3\"\n", "# " + notify + "model = \"o3\"\n"},
      {"the section commented out", "a = 1\n\n" + commentedBlock + "model = \"o3\"\n",
       "a = 1\n\n" + commentedBlock + "model = \"o3\"\n"},
      {"the lines inside a multi-line string", "note = \"\"\"\n" + notify + block + "\n\"\"\"\nmodel = \"o3\"\n",
       "note = \"\"\"\n" + notify + block + "\n\"\"\"\nmodel = \"o3\"\n"},
      {"the lines inside a literal string", "note = '''\n" + notify + block + "\n'''\n",
       "note = '''\n" + notify + block + "\n'''\n"},
      {"a notify line of a table", "[tui]\n" + notify, "[tui]\n" + notify},
  };
  for (const auto& c : cases) {
    for (const bool crlf : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (crlf ? " CRLF" : ""));
      const std::string text = crlf ? test::withCRLF(c.text) : c.text;
      EXPECT_EQ(removed(kCodex, text), crlf ? test::withCRLF(c.removed) : c.removed);
    }
  }
}

// Vesk's hooks are the hook tables that run Vesk's command, as the settings
// read, for the switch, installing and removal alike: a section with one
// event commented out still runs the others, so the switch reads on,
// turning on adds no second section, and turning off takes every one of
// them out, with the marker lines; what stands elsewhere of the person's stays.
TEST(AgentHooksCodex, VesksHooksAreTheTablesThatRunItsCommand) {
  const std::string mine = "model = \"o3\"\n";
  const std::string on = installed(kCodex, mine);
  // Each event's four lines of the section put behind "# ".
  const auto commentedOut = [&](const std::string& event) {
    std::string text = on;
    const std::string header = "[[hooks." + event + "]]\n";
    std::size_t at = text.find(header);
    for (int line = 0; line < 4; ++line) {
      text.insert(at, "# ");
      at = text.find('\n', at) + 1;
    }
    return text;
  };
  const std::string vesk = "command = \"vesk hook codex 2>/dev/null || true\"\n";
  const std::string person = "[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"mine\"\n";
  struct Case {
    const char* name;
    std::string text;
    bool refusedToInstall;  // else unchanged
    std::optional<std::string> removed;  // nothing: removal refused
  } cases[] = {
      {"the whole section", on, false, mine},
      {"SessionStart commented out", commentedOut("SessionStart"), true, mine},
      {"UserPromptSubmit commented out", commentedOut("UserPromptSubmit"), true, mine},
      {"PostToolUse commented out", commentedOut("PostToolUse"), true, mine},
      {"PermissionRequest commented out", commentedOut("PermissionRequest"), true, mine},
      // The edited line's table runs a command of the person's now: it stays.
      {"a line of the section edited", [&] {
         std::string text = on;
         text.replace(text.find("|| true"), 7, "|| exit 0");
         return text;
       }(), true, mine + "[[hooks.SessionStart]]\n[[hooks.SessionStart.hooks]]\ntype = \"command\"\n"
                         "command = \"vesk hook codex 2>/dev/null || exit 0\"\n"},
      {"the section cut short", on.substr(0, on.size() - 2), false, mine},
      {"a table of Vesk's under another event", mine + "\n[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ntype = \"command\"\n" + vesk,
       true, mine},
      {"Vesk's handler in a table of the person's", mine + "\n[[hooks.Stop]]\n" + person + "[[hooks.Stop.hooks]]\ntype = \"command\"\n" + vesk,
       true, mine + "\n[[hooks.Stop]]\n" + person},
      {"a table of Vesk's with its handler inline", mine + "[[hooks.Stop]]\nhooks = [{type = \"command\", " + vesk.substr(0, vesk.size() - 1) + "}]\n",
       true, mine},
      {"Vesk's handler inline beside the person's",
       mine + "[[hooks.Stop]]\nhooks = [{command = \"mine\"}, {" + vesk.substr(0, vesk.size() - 1) + "}]\n", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(AgentHooks::isInstalled(kCodex, c.text)) << "the switch reads on while Vesk's hooks run";
    auto turnedOn = AgentHooks::installing(kCodex, c.text);
    if (c.refusedToInstall) {
      EXPECT_EQ(test::errorOf(turnedOn).kind, AgentHooks::Failure::Kind::partlyInstalled);
    } else {
      EXPECT_EQ(turnedOn, c.text);
    }
    auto off = AgentHooks::removing(kCodex, c.text);
    if (!c.removed) {
      EXPECT_EQ(test::errorOf(off).kind, AgentHooks::Failure::Kind::notRemovable);
      continue;
    }
    ASSERT_TRUE(off) << test::errorOf(off).description();
    if (std::string(c.name).find("commented out") == std::string::npos) {
      EXPECT_EQ(*off, *c.removed);
    } else {
      // The commented lines of an event before the last stay, as comments.
      EXPECT_TRUE(off->starts_with(*c.removed)) << *off;
    }
    EXPECT_FALSE(AgentHooks::isInstalled(kCodex, *off)) << *off;
    EXPECT_EQ(off->find("\n" + vesk), std::string::npos) << *off;
    EXPECT_EQ(off->find(AgentHooks::codexStart), std::string::npos) << *off;
    // Off, then on again: one whole section.
    EXPECT_EQ(installed(kCodex, *off).find(AgentHooks::codexStart), installed(kCodex, *off).rfind(AgentHooks::codexStart));
  }
}

// A table of the person's whose command only holds Vesk's words is theirs:
// it is no hook of Vesk's, and turning Vesk's off and on leaves it.
TEST(AgentHooksCodex, APersonsCommandHoldingVesksWordsIsTheirs) {
  for (const std::string command : {"vesk hook codex", "vesk hook codex 2>/dev/null || true; say done"}) {
    SCOPED_TRACE(command);
    const std::string theirs =
        "model = \"o3\"\n\n[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"" + command + "\"\n";
    EXPECT_FALSE(AgentHooks::isInstalled(kCodex, theirs));
    EXPECT_EQ(removed(kCodex, theirs), theirs);
    EXPECT_EQ(removed(kCodex, installed(kCodex, theirs)), theirs);
  }
}

// Settings of the person's own that lean on Vesk's lines would change
// without them: removal refuses and the text stays as it is.
TEST(AgentHooksCodex, RemovalThatWouldChangeThePersonsSettingsIsRefused) {
  using Kind = AgentHooks::Failure::Kind;
  const std::string installedText = installed(kCodex, "model = \"o3\"\n");
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
  } cases[] = {
      // Both extend the last table of Vesk's section.
      {"a setting after the section", installedText + "timeout = 5\n", Kind::notRemovable},
      {"a hook of the person's own in Vesk's group",
       installedText + "[[hooks.SessionStart.hooks]]\ntype = \"command\"\ncommand = \"mine\"\n", Kind::notRemovable},
      {"not TOML", installedText + "model =\n", Kind::notTOML},
      {"a non-ASCII key", installedText + "caf\xC3\xA9 = 1\n", Kind::notTOML},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = AgentHooks::removing(kCodex, c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(test::errorOf(result).kind, c.kind);
  }
  EXPECT_EQ(test::errorOf(AgentHooks::removing(kCodex, installedText + "timeout = 5\n")).description(),
            "Without Vesk's hooks the file wouldn't read as it should, so Vesk left it alone.");
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Distinct keys of 129 parts each, one a line, up to `size` bytes.
std::string manyDeepKeys(std::size_t size) {
  const std::string stem = repeated("a.", 127);
  std::string out;
  for (std::size_t i = 0; out.size() + stem.size() + 32 < size; ++i) out += stem + "k" + std::to_string(i) + ".x = 1\n";
  return out;
}

// Dots in strings and comments nest nothing: a line may hold any number.
TEST(AgentHooksCodex, DotsInStringsAndCommentsDoNotCount) {
  const std::string dots = repeated(".", 10'000);
  for (const std::string& text :
       {"a = \"" + dots + "\" # " + dots + "\n", "a = '" + dots + "'\n",
        "a = \"\"\"\n" + dots + "\n\\\"\"\"\n" + dots + "\"\"\"\n", "a = '''\n" + dots + "'''\n",
        "[" + repeated("a.", 128) + "b]\nx = 1\n"}) {
    EXPECT_TRUE(AgentHooks::installing(kCodex, text)) << text.substr(0, 60);
  }
}

// What a config.toml can already hold its hooks in. Vesk's section is a run
// of [[hooks.Event]] headers: it extends a hooks table made of headers, and
// nothing else. Every refusal leaves the text to the caller as it was.
TEST(AgentHooksCodex, HooksTheSectionCannotExtendAreRefused) {
  using Kind = AgentHooks::Failure::Kind;
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
  } cases[] = {
      {"an inline array for an event of ours", "[hooks]\nSessionStart = [{ type = \"command\", command = \"mine\" }]\n",
       Kind::hooksElsewhere},
      {"an empty inline array for an event of ours", "[hooks]\nPermissionRequest = []\n", Kind::hooksElsewhere},
      {"dotted keys at the top", "hooks.Stop = [{ hooks = [{ type = \"command\", command = \"mine\" }] }]\n",
       Kind::hooksElsewhere},
      {"an inline table", "model = \"o3\"\nhooks = { }\n", Kind::hooksElsewhere},
      {"an inline table with events", "hooks = { Stop = [] }\n[tui]\nx = 1\n", Kind::hooksElsewhere},
      {"an array of hooks tables", "[[hooks]]\nx = 1\n", Kind::hooksElsewhere},
      {"a text", "hooks = \"none\"\n", Kind::hooksElsewhere},
      {"an event of ours as a table", "[hooks.SessionStart]\nx = 1\n", Kind::hooksElsewhere},
      {"an event of ours from dotted keys", "[hooks]\nPostToolUse.x = 1\n", Kind::hooksElsewhere},
      {"an event of ours implied by a deeper header",
       "[[hooks.UserPromptSubmit.hooks]]\ntype = \"command\"\ncommand = \"mine\"\n", Kind::hooksElsewhere},
      {"no TOML: a value missing", "model =\n", Kind::notTOML},
      {"no TOML: a key twice", "a = 1\na = 2\n", Kind::notTOML},
      {"no TOML: an open header", "[hooks\n", Kind::notTOML},
      {"no TOML: a string left open", "model = \"\"\"o3\n", Kind::notTOML},
      // A notify key the line test does not see would be set twice.
      {"a notify key spelled with an escape", "\"\\u006Eotify\" = [\"x\"]\n", Kind::notReadBack},
      // Keys of thousands of parts would overflow the reader's stack: never read.
      {"a key of 100,000 parts", "a" + repeated(".b", 100'000) + " = 1\n", Kind::tooDeep},
      {"a table of 100,000 parts", "[a" + repeated(" . 'b'", 100'000) + "]\n", Kind::tooDeep},
      {"129 dots in one line", "a = { b.c.d = [" + repeated("1.5, ", 127) + "] }\n", Kind::tooDeep},
      // Lines of 128 dots each: allowed one by one, not without number.
      {"1 MiB of keys of 129 parts", manyDeepKeys(1 << 20), Kind::tooDeep},
      {"8 MiB of keys of 129 parts", manyDeepKeys(8 << 20), Kind::tooLarge},
      {"a text too large to read back with Vesk's lines", "a = \"" + std::string((2 << 20) - 10, 'x') + "\"\n",
       Kind::tooLarge},
      // Texts toml++ takes to undefined behaviour or a failed assertion.
      {"a non-ASCII bare key", "caf\xC3\xA9 = 1\n", Kind::notTOML},
      {"a header of a comment", "[#]\n", Kind::notTOML},
      {"a header left open at the line end", "[ \n", Kind::notTOML},
      {"a brace closing an array", "b = [}1]\n", Kind::notTOML},
      {"a date run into a string", "b=1979-05-27T\":u1\"\n", Kind::notTOML},
      {"three quotes as a key", "\"\"\"_x00\xC3\xA9,#\"\"\"Z\nnan1\n", Kind::notTOML},
  };
  for (const auto& c : cases) {
    for (const std::string& text : {c.text, test::withCRLF(c.text)}) {
      SCOPED_TRACE(std::string(c.name) + (text == c.text ? "" : " CRLF"));
      auto result = AgentHooks::installing(kCodex, text);
      ASSERT_FALSE(result);
      EXPECT_EQ(test::errorOf(result).kind, c.kind);
      EXPECT_FALSE(test::errorOf(result).description().empty());
    }
  }
  EXPECT_EQ(test::errorOf(AgentHooks::installing(kCodex, "hooks = { }\n")).description(),
            "The file already sets hooks in a form Vesk can't add to, so Vesk left it alone.");
  EXPECT_EQ(test::errorOf(AgentHooks::installing(kCodex, "a =\n")).description(),
            "The file isn't valid TOML, so Vesk left it alone.");
}

// What the scan refuses before toml++ could see it: nesting that would
// overflow a stack (the parser's or the scan's own), a backslash ending a
// line before non-ASCII (undefined behaviour in toml++), and a multi-line
// string closed by more quotes than it can end with. Each beside a text
// just inside the rule, which passes.
TEST(AgentHooksCodex, TheScanRefusesWhatTheParserCannotTake) {
  using Refusal = TomlScan::Refusal;
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    return "a = " + repeated(open, depth) + repeated(close, depth) + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<Refusal> refusal;
  } cases[] = {
      {"100,000 nested arrays", nested(100'000, "[", "]"), Refusal::tooDeep},
      {"100,000 nested inline tables", nested(100'000, "{ b = ", " }"), Refusal::tooDeep},
      {"arrays nested 99 deep", nested(99, "[", "]"), std::nullopt},
      {"a line-ending backslash before non-ASCII", "a = \"\"\"x\\\n   \xC3\xA9\"\"\"\n", Refusal::notTOML},
      {"a line-ending backslash before a blank line and non-ASCII", "a = \"\"\"x\\  \n\n\xC3\xA9\"\"\"\n",
       Refusal::notTOML},
      {"a line-ending backslash before ASCII", "a = \"\"\"x\\\n   e\xC3\xA9\"\"\"\n", std::nullopt},
      {"six quotes closing a basic string", "a = \"\"\"x\"\"\"\"\"\"\n", Refusal::notTOML},
      {"seven quotes closing a literal string", "a = '''x'''''''\n", Refusal::notTOML},
      {"five quotes closing a basic string", "a = \"\"\"x\"\"\"\"\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const std::string& text : {c.text, test::withCRLF(c.text)}) {
      SCOPED_TRACE(std::string(c.name) + (text == c.text ? "" : " CRLF"));
      auto scanned = TomlScan::scan(text);
      if (!c.refusal) {
        EXPECT_TRUE(scanned);
        EXPECT_TRUE(AgentHooks::installing(kCodex, text));
        continue;
      }
      ASSERT_FALSE(scanned);
      EXPECT_EQ(test::errorOf(scanned), *c.refusal);
      EXPECT_FALSE(AgentHooks::installing(kCodex, text));
    }
  }
}

// Random texts of TOML's pieces, and the fixtures with pieces put in, taken
// out and swapped: under the sanitizers none may reach toml++'s undefined
// behaviour or failed assertions, and a text that gains Vesk's hooks gives
// its bytes back when they are taken out.
TEST(AgentHooksCodex, RandomTextsNeverReachWhatTheParserCannotTake) {
  const std::vector<std::string> pieces = {
      "[", "]", "{", "}", "=", ",", ".", "\"", "'", "\"\"\"", "'''", "#", "\n", "\r\n", " ", "\t", "a", "1", "1.5", "-",
      "+", "_", "e", "x", "true", "nan", "inf", "0x", "1979-05-27", "T07:32:00", "Z", ":", "\\", "\\u", "\xC3\xA9",
      "\xEF\xBB\xBF", "[[", "]]", "\r", "\x01", " 07:32:00", "notify", "hooks", std::string(AgentHooks::codexNotify)};
  std::vector<std::string> seeds;
  for (const auto& fixture : test::configFixtures("codex")) seeds.push_back(fixture.text);
  std::mt19937 random(79);
  auto piece = [&] { return pieces[random() % pieces.size()]; };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    if (round % 2 == 0) {
      for (unsigned n = random() % 14; n > 0; --n) text += piece();
    } else {
      text = seeds[random() % seeds.size()];
      for (unsigned n = 1 + random() % 4; n > 0; --n) {
        const std::size_t at = text.empty() ? 0 : random() % text.size();
        switch (random() % 3) {
          case 0: text.insert(at, piece()); break;
          case 1: text.erase(at, 1 + random() % 3); break;
          default: text.replace(at, 1, piece()); break;
        }
      }
    }
    SCOPED_TRACE(text);
    auto with = AgentHooks::installing(kCodex, text);
    (void)AgentHooks::removing(kCodex, std::string(AgentHooks::codexNotify) + text);
    // A text with Vesk's own lines already loses them: no round trip to check.
    if (!with || text.find(AgentHooks::codexStart) != std::string::npos ||
        text.find(AgentHooks::codexNotify.substr(0, 50)) != std::string::npos) {
      continue;
    }
    auto without = AgentHooks::removing(kCodex, *with);
    ASSERT_TRUE(without) << test::errorOf(without).description();
    // Installing ends the text with a line feed; after a lone byte order mark, the notify line's.
    const std::string_view body = std::string_view(text).substr(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    EXPECT_EQ(*without, body.empty() || body.ends_with('\n') ? text : text + "\n");
  }
}

// A hooks table of headers, with hooks of the person's own for other events
// or for ours as [[tables]], gains Vesk's after them, and Python's reader
// sees every setting as it was.
TEST(AgentHooksCodex, HooksOfHeadersAreExtended) {
  const std::string mine = "type = \"command\"\ncommand = \"mine\"\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"a hooks table with an inline array for another event",
       "[hooks]\nStop = [{ hooks = [{ type = \"command\", command = \"mine\" }] }]\n"},
      {"tables of an event of ours", "[[hooks.SessionStart]]\n[[hooks.SessionStart.hooks]]\n" + mine},
      {"a hooks table and a dotted key for another event", "model = \"o3\"\n[hooks]\nStop.x = 1\n"},
      {"hooks and a table after them", "[hooks]\n[[hooks.PostToolUse]]\nmatcher = \"x\"\n[tui]\nnotifications = true\n"},
      {"other tables called hooks", "[profiles.work]\nhooks = \"x\"\n[mcp_servers.a]\nhooks = { SessionStart = [] }\n"},
  };
  TempDir dir;
  test::ReadBack files;
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string with = installed(kCodex, c.text);
    EXPECT_TRUE(with.ends_with("\n\n" + AgentHooks::codexBlock() + "\n")) << with;
    EXPECT_EQ(removed(kCodex, with), c.text);
    files.emplace_back("toml", dir.write(std::to_string(texts.size()) + "-before.toml", c.text));
    files.emplace_back("toml", dir.write(std::to_string(texts.size()) + "-after.toml", with));
    texts.push_back(c.text);
  }
  auto values = readBack(files);
  const JSONValue handler = json(R"([{"type": "command", "command": "vesk hook codex 2>/dev/null || true"}])");
  for (std::size_t i = 0; i < files.size(); i += 2) {
    SCOPED_TRACE(cases[i / 2].name);
    const JSONValue& before = values[files[i].second.string()];
    const JSONValue& after = values[files[i + 1].second.string()];
    const JSONValue* ownHooks = before["hooks"];
    for (const auto& event : kCodexEvents) {
      const JSONValue* tables = (*after["hooks"])[event];
      ASSERT_TRUE(tables && tables->arrayValue()) << event;
      EXPECT_EQ(*tables->arrayValue()->back()["hooks"], handler) << event;
      // The person's own tables of the event come first, unchanged.
      const JSONValue* own = ownHooks ? (*ownHooks)[event] : nullptr;
      const std::size_t count = own ? own->arrayValue()->size() : 0;
      ASSERT_EQ(tables->arrayValue()->size(), count + 1) << event;
      for (std::size_t k = 0; k < count; ++k) EXPECT_EQ((*tables->arrayValue())[k], (*own->arrayValue())[k]);
    }
    if (ownHooks) {
      for (const auto& [key, value] : ownHooks->objectValue()) {
        if (std::find(kCodexEvents.begin(), kCodexEvents.end(), key) == kCodexEvents.end()) {
          EXPECT_EQ(*(*after["hooks"])[key], value) << key;
        }
      }
    }
  }
  // A setting of nan reads back as itself (Python's JSON could not carry it).
  EXPECT_EQ(installed(kCodex, "limit = nan\n"), std::string(AgentHooks::codexNotify) + "limit = nan\n\n" +
                                                   AgentHooks::codexBlock() + "\n");
  // A byte order mark stays first, before the notify line.
  const std::string marked = "\xEF\xBB\xBFmodel = \"o3\"\n";
  EXPECT_EQ(installed(kCodex, marked),
            "\xEF\xBB\xBF" + std::string(AgentHooks::codexNotify) + "model = \"o3\"\n\n" + AgentHooks::codexBlock() + "\n");
}

// An editor that turned a file's line ends into CR LF after installing must
// not keep the agent calling Vesk: the notify line, the section and the
// empty line before it all go, and the file reads as not installed.
TEST(AgentHooksCodex, RemovalMatchesCRLFLineEnds) {
  for (const auto& fixture : test::configFixtures("codex")) {
    if (fixture.name.ends_with(" CRLF")) continue;
    SCOPED_TRACE(fixture.name);
    const std::string edited = test::withCRLF(installed(kCodex, fixture.text));
    const std::string without = removed(kCodex, edited);
    EXPECT_EQ(without, test::withCRLF(fixture.text));
    EXPECT_FALSE(AgentHooks::isInstalled(kCodex, without));
    EXPECT_EQ(without.find("\"vesk\", \"hook\", \"codex\""), std::string::npos) << without;
  }
  // A file of notify lines sets notify again and again: not TOML, so
  // nothing is taken out of it; nor of one larger than Vesk reads.
  std::string many;
  while (many.size() < 8 << 20) many += many.size() % 2 ? AgentHooks::codexNotify : test::withCRLF(std::string(AgentHooks::codexNotify));
  auto refused = AgentHooks::removing(kCodex, "a = 1\n" + many + "b = 2\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::errorOf(refused).kind, AgentHooks::Failure::Kind::tooLarge);
  auto twice = AgentHooks::removing(kCodex, "a = 1\n" + many.substr(0, 1000) + "b = 2\n");
  ASSERT_FALSE(twice);
  EXPECT_EQ(test::errorOf(twice).kind, AgentHooks::Failure::Kind::notTOML);
  // A notify line of Vesk's at the very end, without its line end, is not a line of Vesk's.
  const std::string cut = "a = 1\r\n" + std::string(AgentHooks::codexNotify.substr(0, 50));
  EXPECT_EQ(removed(kCodex, cut), cut);
}

TEST(AgentHooksOwnFile, GrokGetsAFileOfItsOwn) {
  const std::string file = AgentHooks::ownFile(kGrok);
  EXPECT_EQ(installed(kGrok, "whatever was there"), file);
  EXPECT_EQ(removed(kGrok, file), "");
  EXPECT_TRUE(isRendered(file));
  TempDir dir;
  auto path = dir.write("vesk.json", file);
  auto values = readBack({{"json", path}});
  const JSONValue& hooks = *values[path.string()]["hooks"];
  const std::vector<std::string> events = AgentCatalog::profile("grok")->hookEvents;
  ASSERT_EQ(hooks.objectValue().size(), events.size());
  for (const auto& event : events) {
    EXPECT_EQ(*hooks[event], json(R"([{"hooks": [{"type": "command", "command": "vesk hook grok 2>/dev/null || true"}]}])"))
        << event;
  }
}

TEST(AgentHooks, AnAgentWithoutHooksKeepsItsText) {
  const AgentIdentity other = AgentIdentity::other();
  EXPECT_EQ(installed(other, "{not json"), "{not json");
  EXPECT_EQ(removed(other, "{not json"), "{not json");
  EXPECT_EQ(AgentHooks::summary(other), "");
}

TEST(AgentHooks, SummariesInTheInterfaceLanguage) {
  EXPECT_EQ(AgentHooks::summary(kCodex), AgentHooks::codexBlock());
  EXPECT_EQ(AgentHooks::summary(kClaude),
            "Adds this to each of SessionStart, UserPromptSubmit, PermissionRequest, PostToolUse, Notification, Stop, "
            "StopFailure:\n\nvesk hook claude 2>/dev/null || true\n\nYour other hooks and settings stay.");
  EXPECT_EQ(AgentHooks::summary(kGrok),
            "A file of Vesk's own, which runs this on each of SessionStart, UserPromptSubmit, PostToolUse, "
            "Notification, Stop, StopFailure, StopCancelled:\n\nvesk hook grok 2>/dev/null || true\n\n"
            "None of your files change.");

  L10n::setTables({{"zh-Hans",
                    {{"Adds this to each of %@:\n\n%@\n\nYour other hooks and settings stay.", "加到 %@：\n\n%@"},
                     {"The file isn't a JSON object, so Vesk left it alone.", "不是 JSON 对象。"}}}});
  L10n::setLanguage("zh-Hans");
  const std::string claude = AgentHooks::summary(kClaude);
  const std::string codex = AgentHooks::summary(kCodex);
  const std::string failure = AgentHooks::Failure::notAnObject().description();
  L10n::setLanguage(std::nullopt);
  L10n::setTables({});
  EXPECT_EQ(claude, "加到 SessionStart, UserPromptSubmit, PermissionRequest, PostToolUse, Notification, Stop, "
                    "StopFailure：\n\nvesk hook claude 2>/dev/null || true");
  EXPECT_EQ(codex, AgentHooks::codexBlock());
  EXPECT_EQ(failure, "不是 JSON 对象。");
}

}  // namespace
}  // namespace agent_hooks_test
}  // namespace vesk
