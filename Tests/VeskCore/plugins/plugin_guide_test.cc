/*
 * Keeps the plugin guide true to the code it describes. Helpers split the guide into lines, join
 * wrapped prose and pull out fenced JSON; the tests then check its layout, decode its example
 * manifest and answers with the real parsers, and look for sentences built from the real limits. A
 * change to a limit, a parser or the manifest format can therefore require a change to the guide's
 * text.
 */
#include "VeskCore/plugins/plugin_guide.h"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "VeskCore/core/version.h"
#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/plugins/plugin_file_marks.h"
#include "VeskCore/plugins/plugin_limits.h"
#include "VeskCore/plugins/plugin_manifest.h"
#include "VeskCore/plugins/plugin_network.h"
#include "VeskCore/plugins/plugin_pattern.h"
#include "VeskCore/plugins/plugin_provider_answers.h"
#include "VeskCore/plugins/plugin_template.h"
#include "VeskCore/plugins/plugin_version.h"
#include "VeskCore/settings/keymap.h"
#include "support/expected_error.h"

namespace vesk {
namespace plugin_guide_test {
namespace {

// Text after the last line feed is a line too, even when empty: "a\nb\n" gives "a", "b" and "".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// The text with its lines joined, so that wrapping doesn't matter: each run
// of line feeds and spaces becomes one space.
std::string flat(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == '\n' || c == ' ';
    // Drops a blank when the output already ends in one, so a line feed followed by indentation
    // leaves a single space.
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// A number as the guide writes it: thousands separated by commas.
std::string grouped(int n) {
  std::string digits = std::to_string(n);
  // Works from the right so that earlier insertions don't shift later positions: 1234567 becomes
  // 1234,567 and then 1,234,567. The number must not be negative, or the sign would be counted as
  // a digit.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

TEST(PluginGuide, HoldsTheExampleManifestOnceInsideItsFence) {
  const std::string& guide = PluginGuide::markdown();
  // The same address on both calls shows that the guide is one lasting string, which makes holding
  // a reference to it sound.
  EXPECT_EQ(&guide, &PluginGuide::markdown());
  const std::string& example = PluginGuide::exampleManifest();
  const std::size_t at = guide.find(example);
  ASSERT_NE(at, std::string::npos);
  // Searching again from one character further on proves that the example appears once.
  EXPECT_EQ(guide.find(example, at + 1), std::string::npos);
  EXPECT_TRUE(guide.substr(0, at).ends_with("## The manifest\n\n```json\n"));
  EXPECT_TRUE(guide.substr(at + example.size()).starts_with("\n```\n"));
  EXPECT_FALSE(guide.ends_with("\n"));
  EXPECT_FALSE(example.ends_with("\n"));
  EXPECT_TRUE(guide.starts_with("# Writing a Vesk plugin\n"));
}

TEST(PluginGuide, HasItsSectionsInOrder) {
  std::vector<std::string> headings;
  bool inFence = false;
  for (const std::string& line : lines(PluginGuide::markdown())) {
    // Fence lines toggle the state before the heading check, so a line starting with "#" inside a
    // code block isn't taken for a heading.
    if (line.starts_with("```")) inFence = !inFence;
    if (!inFence && line.starts_with("#")) headings.push_back(line);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"# Writing a Vesk plugin", "## How one gets to the person",
                                                "## The manifest", "## Panels", "## Porting a VS Code extension",
                                                "## Handing it to someone"}));
}

TEST(PluginGuide, ProseIsHardWrapped) {
  bool inFence = false;
  for (const std::string& line : lines(PluginGuide::markdown())) {
    if (line.starts_with("```")) inFence = !inFence;
    if (!inFence) {
      // size() counts bytes, so a character outside ASCII uses up more than one of the 120.
      EXPECT_LE(line.size(), 120u) << line;
    }
  }
}

// Decoding proves the form; the rest follows the references between sections. The optional
// sections read here are dereferenced directly, so the example must keep each of them filled in.
TEST(PluginGuide, TheExampleManifestIsAWorkingManifest) {
  const std::string& example = PluginGuide::exampleManifest();
  for (const std::string& line : lines(example)) {
    const std::size_t indent = line.find_first_not_of(' ');
    // A blank line fails too: find_first_not_of then gives npos, the largest size_t, which is odd.
    EXPECT_EQ(indent % 2, 0u) << line;
  }
  auto manifest = PluginManifest::decode(example);
  ASSERT_TRUE(manifest) << test::errorOf(manifest).description();
  EXPECT_EQ(manifest->apiVersion, PluginManifest::currentAPI);
  EXPECT_EQ(manifest->version, "1.0.0");
  EXPECT_EQ(PluginVersionRange::contains(kVersion, *manifest->vesk), true);
  EXPECT_EQ(manifest->agent->claude, ".");

  // What it refers to exists, and it keeps the guide's own rules.
  std::set<std::string> commands, panels, processes;
  for (const auto& c : *manifest->commands) {
    commands.insert(c.id);
    if (c.terminal) {
      EXPECT_FALSE(PluginTemplate::hasQuotedValue(*c.terminal)) << c.id;
    }
    if (c.key) {
      EXPECT_TRUE(Keymap::parseStrokes(*c.key)) << c.id;
    }
    // Collects the panels that commands open. Declared panels are erased from this set further
    // down, which checks the references in both directions.
    if (c.panel) panels.insert(*c.panel);
    if (c.process) processes.insert(*c.process);
  }
  for (const auto& p : *manifest->panels) {
    // erase returns how many it removed, so 0 means that no command opens this panel or that its
    // id was declared twice. Anything left after the loop is a panel that a command names but the
    // manifest doesn't declare.
    EXPECT_TRUE(panels.erase(p.id)) << p.id;
    for (const auto& c : *p.allow->commands) EXPECT_TRUE(commands.contains(c)) << c;
    for (const auto& n : *p.allow->network) EXPECT_TRUE(PluginNetwork::source(n)) << n;
    for (const auto& id : *p.allow->processes) processes.insert(id);
  }
  EXPECT_TRUE(panels.empty());
  for (const auto& s : *manifest->sidebar) {
    for (const auto& b : *s.buttons) EXPECT_TRUE(commands.contains(b.command)) << b.command;
    for (const auto& m : *s.menu) EXPECT_TRUE(commands.contains(m.command)) << m.command;
    // Sidebar and file mark providers name processes as well, and these join the ones from
    // commands and panels. The set must be complete before the declared processes are erased from
    // it.
    processes.insert(*s.provider->process);
    EXPECT_GE(*s.refresh->every, PluginLimits::kShortestRefreshSeconds);
  }
  for (const auto& s : *manifest->statusBar) {
    EXPECT_TRUE(commands.contains(*s.command));
    EXPECT_GE(*s.refresh->every, PluginLimits::kShortestRefreshSeconds);
  }
  for (const auto& b : *manifest->fileButtons) {
    EXPECT_TRUE(commands.contains(b.command));
    // The path is an absolute one in a folder named after the plugin, so the first pattern has to
    // match the kind of file the example is about.
    EXPECT_TRUE(PluginPattern::matches(b.patterns.front(), "/w/" + manifest->name + "/two-sum/solution.py"));
  }
  for (const auto& m : *manifest->fileMarks) processes.insert(*m.provider->process);
  // The same two-way check as for panels: a declared process that nothing uses fails here, and a
  // used one that isn't declared is left over for the next check.
  for (const auto& p : *manifest->processes) EXPECT_TRUE(processes.erase(p.id)) << p.id;
  EXPECT_TRUE(processes.empty());
  EXPECT_EQ(manifest->processes->front().idleMinutes, PluginLimits::kDefaultIdleMinutes);
}

// The fenced JSON of the guide, in order.
std::vector<std::string> jsonFences(const std::string& guide) {
  std::vector<std::string> fences;
  std::optional<std::string> open;
  for (const std::string& line : lines(guide)) {
    // The closing line is tested first, while a block is open. Other fences never open one, so
    // their lines are passed over, and a JSON block that is never closed is not returned.
    if (open && line == "```") {
      fences.push_back(*open);
      open.reset();
    } else if (open) {
      *open += line + "\n";
    } else if (line == "```json") {
      open = std::string();
    }
  }
  return fences;
}

TEST(PluginGuide, ItsExampleAnswersReadAsTheyShould) {
  const auto fences = jsonFences(PluginGuide::markdown());
  // The later checks go by position: the manifest, a sidebar answer, a status bar answer and file
  // marks. A JSON block added to the guide shifts them and has to be reflected here.
  ASSERT_EQ(fences.size(), 4u);
  // jsonFences ends each line with a line feed, including the last, while the example manifest has
  // none at its end.
  EXPECT_EQ(fences[0], PluginGuide::exampleManifest() + "\n");
  auto sidebar = JSONValue::decode(fences[1]);
  ASSERT_TRUE(sidebar);
  const auto rows = PluginTreeItem::list(*sidebar, 100);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "/two-sum");
  EXPECT_EQ(rows[0].children.size(), 1u);
  EXPECT_EQ(rows[0].color, "green");
  auto status = JSONValue::decode(fences[2]);
  ASSERT_TRUE(status);
  EXPECT_TRUE(PluginStatusContent::from(*status));
  auto marks = JSONValue::decode(fences[3]);
  ASSERT_TRUE(marks);
  // The folder "/w" lets a relative path in the example count; without a folder it would be
  // dropped.
  EXPECT_EQ(PluginFileMark::list(*marks, "/w", 10).size(), 1u);
}

// Every limit the guide states is the number the code keeps to.
TEST(PluginGuide, StatesTheLimitsOfTheCode) {
  // Joined lines let a statement be found even where the guide wraps in the middle of it.
  const std::string guide = flat(PluginGuide::markdown());
  // Each statement takes its number from the constant, so changing a limit fails here until the
  // guide says the same. The process line limit is held in bytes, and shifting it right by 20 bits
  // gives whole megabytes of 1,048,576 bytes.
  const std::string statements[] = {
      fmt::format("at least {} seconds", PluginLimits::kShortestRefreshSeconds),
      fmt::format("at most every {} seconds", PluginLimits::kShortestChangeRefreshSeconds),
      fmt::format("Lines over {} characters aren't coloured", grouped(PluginLimits::kLongestHighlightedLine)),
      fmt::format("A pattern gets {} ms a line", PluginLimits::kHighlightMillisecondsPerLine),
      fmt::format("slow on a line of {} characters", PluginLimits::kSlowPatternLineLength),
      fmt::format("({} unless given)", PluginLimits::kDefaultIdleMinutes),
      fmt::format("at most every {} ms", PluginLimits::kPanelEventMilliseconds),
      fmt::format("up to {} MB", PluginLimits::kLongestProcessLine >> 20),
      fmt::format("ends by itself {} times in {} minutes", PluginLimits::kProcessEndsAllowed,
                  PluginLimits::kProcessEndsWindowMinutes),
      fmt::format("up to {} paths", grouped(PluginLimits::kMostEventPaths)),
      fmt::format("at most {} levels deep", PluginTreeItem::kDepthLimit),
      fmt::format("the plugin interface it was written for ({})", PluginManifest::currentAPI),
      fmt::format("colours {} languages without plugins",
                  LanguageCatalog::parseTable(LanguageCatalog::builtInTable()).size()),
  };
  for (const std::string& statement : statements) EXPECT_NE(guide.find(statement), std::string::npos) << statement;
  // The guide puts these two limits in words, which can't be formatted from a number. The constant
  // and the wording are therefore pinned side by side and must change together.
  EXPECT_EQ(PluginLimits::kEventGatherMilliseconds, 500);  // "half a second"
  EXPECT_NE(guide.find("gathered for half a second"), std::string::npos);
  EXPECT_EQ(PluginFileMark::kBadgeLength, 2u);  // "one or two characters"
  EXPECT_NE(guide.find("A badge is one or two characters"), std::string::npos);
}

TEST(PluginGuide, NamesTheProductAsItsCommandsAndVariablesDo) {
  const std::string guide = flat(PluginGuide::markdown());
  for (const char* text : {"vesk plugin validate <name>", "vesk plugin test <name>", "vesk plugin enable <name>",
                           "vesk plugin reload", "vesk plugin logs <name>", "~/.config/vesk/plugins/<name>",
                           "VESK_PLUGIN_DIR", "VESK_PLUGIN_SETTINGS", "window.vesk", "vesk plugin export my-thing",
                           "my-thing-1.0.0.veskplugin", "vesk --skill",
                           "There is no VS Code API here, and no way to run an extension's code unchanged."}) {
    EXPECT_NE(guide.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace plugin_guide_test
}  // namespace vesk
