/*
 * Checks the list of agents worked out from the terminal presets, and the edits that find, switch,
 * add, remove and update its entries. An edit takes the presets and returns a changed list or a
 * Problem, so the tests compare whole lists, which also shows that other presets keep their place
 * and content. Only the test of the interface language touches global state, and it puts that back
 * before it asserts.
 */
#include "VeskCore/agents/agent_roster.h"

#include <gtest/gtest.h>

#include "VeskCore/core/l10n.h"
#include "support/expected_error.h"

namespace vesk {
namespace agent_roster_test {
namespace {

using AgentRoster::Presets;
using AgentRoster::Problem;

const AgentIdentity kClaude = AgentIdentity::claude();
const AgentIdentity kCodex = AgentIdentity::codex();
const AgentIdentity kGrok = AgentIdentity::grok();

// The entry expected for a built-in agent that no preset customises: the profile's command serves
// both as the id and as the command line. The agent must be in the catalog, since the profile
// found is dereferenced at once.
AgentEntry builtIn(const AgentIdentity& agent, bool on = false) {
  const AgentProfile* profile = AgentCatalog::profile(agent.rawValue);
  return AgentEntry{profile->command, profile->title, profile->command, on, agent};
}

// Unwraps an edit that must succeed. On a Problem it records the failure and returns an empty
// list, so the test goes on to its own comparison instead of reading a value that is not there.
Presets changed(const tl::expected<Presets, Problem>& result) {
  // The streamed text is evaluated only when the expectation fails, so errorOf is not called on a
  // result that holds a value.
  EXPECT_TRUE(result) << test::errorOf(result).description();
  return result ? *result : Presets{};
}

// The counterpart for edits that must be refused. The placeholder equals no expected message, so
// an edit that wrongly succeeds also fails the caller's comparison.
std::string problem(const tl::expected<Presets, Problem>& result) {
  EXPECT_FALSE(result);
  return result ? "<no problem>" : test::errorOf(result).description();
}

// The tool is the first word, reduced to the last part of its path and lowercased, accented
// letters included. Only a space ends the word: a tab stays inside it, so "aider\t--model x" gives
// "aider\t--model". A slash at the end is passed over, and a command of nothing but spaces has no
// tool.
TEST(AgentRoster, TheToolOfACommand) {
  struct Case {
    const char* command;
    std::optional<std::string> tool;
  } cases[] = {
      {"claude", "claude"},
      {"  /opt/bin/Claude --resume x", "claude"},
      {"/usr/local/bin/", "bin"},
      {"aider\t--model x", "aider\t--model"},
      {"ÉCLAIR run", "éclair"},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentRoster::tool(c.command), c.tool) << c.command;
}

TEST(AgentRoster, EntriesFromThePresets) {
  // The default presets: one per built-in agent and a shell, which is no agent.
  EXPECT_EQ(AgentRoster::entries(AgentCatalog::defaultPresets()),
            (std::vector<AgentEntry>{builtIn(kClaude, true), builtIn(kCodex, true), builtIn(kGrok, true)}));
  // Built-in agents are listed without any preset too, switched off.
  EXPECT_EQ(AgentRoster::entries({}), (std::vector<AgentEntry>{builtIn(kClaude), builtIn(kCodex), builtIn(kGrok)}));

  // Both aider presets share one tool and fold into one entry, which takes its title, command and
  // switch from the first. The Claude preset is matched to the built-in by its tool, despite the
  // path and the capital. Entries follow the order of the presets, and built-ins without one come
  // after.
  const Presets presets = {
      {"Shell", "", true},
      {"Aider", "aider --model sonnet", true},
      {"Aider again", "/usr/bin/aider", false},
      {"My Claude", "/usr/local/bin/Claude --dangerously-skip-permissions", false},
  };
  EXPECT_EQ(AgentRoster::entries(presets),
            (std::vector<AgentEntry>{
                {"aider", "Aider", "aider --model sonnet", true, std::nullopt},
                {"claude", "My Claude", "/usr/local/bin/Claude --dangerously-skip-permissions", false, kClaude},
                builtIn(kCodex),
                builtIn(kGrok),
            }));
  auto entry = AgentRoster::entries(presets)[1];
  EXPECT_EQ(entry.profile(), AgentCatalog::profile("claude"));
  EXPECT_FALSE(entry.isCustom());
  EXPECT_TRUE(AgentRoster::entries(presets)[0].isCustom());
}

// What is typed is trimmed and compared without regard to case with an entry's id, its title and a
// built-in's own title. So "claude code" still finds the preset renamed My Claude.
TEST(AgentRoster, FindingByWhatAPersonTypes) {
  const Presets presets = {
      {"My Claude", "/usr/local/bin/Claude -c", true},
      {"", "nameless", true},
      {"Aider", "aider", true},
  };
  struct Case {
    const char* typed;
    // Blanks trim to an empty name, which matches the preset whose title is empty; its id is the
    // tool, nameless.
    std::optional<std::string> id;
  } cases[] = {
      {"claude", "claude"},
      {"  MY CLAUDE\t", "claude"},
      {"claude code", "claude"},
      {"Aider", "aider"},
      {"Codex", "codex"},
      {"", "nameless"},
      {"  ", "nameless"},
      {"gemini", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = AgentRoster::find(c.typed, presets);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.typed;
  }
  // A blank name finds nothing when no entry's name is empty.
  EXPECT_FALSE(AgentRoster::find(" ", {{"Aider", "aider", true}}));
}

TEST(AgentRoster, SwitchingOnAndOff) {
  const Presets none;
  // Codex has no preset and so is off already: switching it off adds nothing, while switching it
  // on needs a preset to hold the switch.
  EXPECT_EQ(changed(AgentRoster::setEnabled(false, "codex", none)), none);
  EXPECT_EQ(changed(AgentRoster::setEnabled(true, "Codex", none)), (Presets{{"Codex", "codex", true}}));
  const Presets presets = {{"Shell", "", true}, {"Aider", "aider", true}, {"Claude", "claude --x", true}};
  EXPECT_EQ(changed(AgentRoster::setEnabled(false, "aider", presets)),
            (Presets{{"Shell", "", true}, {"Aider", "aider", false}, {"Claude", "claude --x", true}}));
  // The message quotes the name as typed, spaces included, although the search trims it.
  EXPECT_EQ(problem(AgentRoster::setEnabled(true, " gemini ", presets)),
            "No agent called \" gemini \". Run vesk agents to see them all.");
}

TEST(AgentRoster, Adding) {
  const Presets presets = {{"Shell", "", true}, {"Aider", "aider", false}};
  EXPECT_EQ(changed(AgentRoster::add(" Gemini ", "  gemini --yolo ", presets)),
            (Presets{{"Shell", "", true}, {"Aider", "aider", false}, {"Gemini", "gemini --yolo", true}}));
  // Without a name, the built-in's title or the tool itself.
  EXPECT_EQ(changed(AgentRoster::add("", "opencode", presets)).back(), (TerminalPreset{"opencode", "opencode", true}));
  // A listed program is switched on as it stands; the name and command given are not used.
  EXPECT_EQ(changed(AgentRoster::add("Other name", "/bin/aider --x", presets)),
            (Presets{{"Shell", "", true}, {"Aider", "aider", true}}));
  // Claude counts as listed even without a preset, so it gets one with its own title and command,
  // not the name and model given here.
  EXPECT_EQ(changed(AgentRoster::add("Mine", "claude --model opus", presets)).back(),
            (TerminalPreset{"Claude Code", "claude", true}));
  // The agent of that id is the one switched on, even when another's name is that word.
  const Presets confusing = {{"aider", "tool-a", false}, {"Aider itself", "aider", false}};
  EXPECT_EQ(changed(AgentRoster::add("", "aider", confusing)),
            (Presets{{"aider", "tool-a", false}, {"Aider itself", "aider", true}}));

  EXPECT_EQ(problem(AgentRoster::add("x", "  ", presets)), "An agent needs a command to run.");
  // A name clashes with any preset, whatever the case of its letters, even one such as Shell that
  // is no agent.
  EXPECT_EQ(problem(AgentRoster::add("shell", "gemini", presets)), "There's already something called shell.");
}

TEST(AgentRoster, Removing) {
  const Presets presets = {
      {"Aider", "aider --a", true}, {"Shell", "", true}, {"Aider 2", "aider --b", true}, {"Claude", "claude", true}};
  // Every preset of the tool goes, not just the first, or Aider 2 would bring the agent back into
  // the list.
  EXPECT_EQ(changed(AgentRoster::remove("aider", presets)), (Presets{{"Shell", "", true}, {"Claude", "claude", true}}));
  // A built-in agent is only switched off, and again changes nothing.
  const Presets off = changed(AgentRoster::remove("Claude Code", presets));
  EXPECT_EQ(off.back(), (TerminalPreset{"Claude", "claude", false}));
  EXPECT_EQ(changed(AgentRoster::remove("claude", off)), off);
  // Grok has no preset here, so there is nothing to switch off.
  EXPECT_EQ(changed(AgentRoster::remove("grok", presets)), presets);
  EXPECT_EQ(problem(AgentRoster::remove("nobody", presets)),
            "No agent called \"nobody\". Run vesk agents to see them all.");
}

TEST(AgentRoster, Updating) {
  const Presets presets = {{"Shell", "", true}, {"Aider", "aider", false}, {"Claude", "claude", true}};
  // Name and command are trimmed, while the preset keeps its place and stays switched off.
  EXPECT_EQ(changed(AgentRoster::update("aider", " Aider Pro ", " aider --pro ", presets)),
            (Presets{{"Shell", "", true}, {"Aider Pro", "aider --pro", false}, {"Claude", "claude", true}}));
  // An unchanged name belongs to the agent being changed.
  EXPECT_EQ(changed(AgentRoster::update("aider", "aider", "aider2", presets))[1], (TerminalPreset{"aider", "aider2", false}));
  // A built-in without a preset gets one, switched off.
  EXPECT_EQ(changed(AgentRoster::update("codex", "Codex", "codex --full-auto", presets)).back(),
            (TerminalPreset{"Codex", "codex --full-auto", false}));

  struct Case {
    const char* name;
    // The id must match exactly here: "Aider" is refused, though find would accept it. The tool of
    // the new command is compared, so /bin/claude is caught as claude.
    std::string id, newName, command, says;
  } cases[] = {
      {"no such id", "Aider", "A", "aider", "No agent called \"Aider\"."},
      {"no name", "aider", " \t", "aider", "An agent needs a name."},
      {"no command", "aider", "A", " ", "An agent needs a command to run."},
      {"the tool of another agent", "aider", "A", "/bin/claude", "claude is already in the list."},
      {"the name of another preset", "aider", "shell", "aider", "There's already something called shell."},
      {"the name of another agent", "aider", "CLAUDE", "aider", "There's already something called CLAUDE."},
  };
  for (const auto& c : cases) EXPECT_EQ(problem(AgentRoster::update(c.id, c.newName, c.command, presets)), c.says) << c.name;
}

TEST(AgentRoster, ProblemsInTheInterfaceLanguage) {
  L10n::setTables({{"zh-Hans", {{"There's already something called %@.", "已有名为 %@ 的项目。"}}}});
  L10n::setLanguage("zh-Hans");
  auto result = AgentRoster::add("Shell", "x", {{"Shell", "", true}});
  // The language is put back before the assertions, because a failed ASSERT returns at once and
  // would leave later tests in Chinese.
  L10n::setLanguage(std::nullopt);
  L10n::setTables({});
  ASSERT_FALSE(result);
  // A Problem carries the English text and the text shown, both made when the edit fails, so
  // resetting the language afterwards does not alter it.
  EXPECT_EQ(test::errorOf(result), (Problem{"There's already something called Shell.", "已有名为 Shell 的项目。"}));
  // A name that itself holds the placeholder is put in as it stands, not filled in a second time.
  EXPECT_EQ(test::errorOf(AgentRoster::remove("%@x", {})).shown, "No agent called \"%@x\". Run vesk agents to see them all.");
}

}  // namespace
}  // namespace agent_roster_test
}  // namespace vesk
