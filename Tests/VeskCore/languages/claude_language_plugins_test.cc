/*
 * Checks how language servers are gathered from the plugins installed for Claude Code. The fixture
 * writes an installed-plugins file and marketplace files into a temporary home folder, then asks
 * for the servers found there. An installed key such as "alpha@tools" names a plugin and a
 * marketplace, and that marketplace's file declares the plugin's servers. The tests cover the
 * order and content of the result, clashing file extensions, marketplace names that would lead to
 * other folders, and input that yields no server.
 */
#include "VeskCore/languages/claude_language_plugins.h"

#include <gtest/gtest.h>

#include "VeskCore/languages/language_server_catalog.h"
#include "support/temp_dir.h"

namespace vesk {
namespace claude_language_plugins_test {
namespace {

// A home folder with the agent's installed plugins and their marketplaces.
class AgentPlugins : public ::testing::Test {
 protected:
  void installed(const std::string& json) { home.write(".claude/plugins/installed_plugins.json", json); }
  void market(const std::string& name, const std::string& json) {
    home.write(".claude/plugins/marketplaces/" + name + "/.claude-plugin/marketplace.json", json);
  }
  // Reads the files anew on each call, so a test can rewrite one and ask again.
  std::vector<LanguageServerDefinition> servers() {
    return ClaudeLanguagePlugins::servers(LanguageServerCatalog::builtIn(), home.path().string());
  }

  test::TempDir home;
};

// Keeps order and duplicates, since the tests check both.
std::vector<std::string> ids(const std::vector<LanguageServerDefinition>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

TEST_F(AgentPlugins, ServersOfInstalledPlugins) {
  // The values after the keys differ on purpose ([], {}, 1): the key alone decides. "gone" has no
  // entry in its marketplace and adds nothing.
  installed(R"({"version": 2, "plugins": {"zeta@tools": [], "alpha@tools": {}, "gone@tools": {}, "beta@more": 1}})");
  // Of alpha's eight servers three remain. no-map, empty-map and bad-map have no usable extension
  // map, number-command has no command string, and gopls-again is well formed but still left out,
  // its command being gopls. The second "zeta" entry is ignored because the first one with that
  // name counts.
  market("tools", R"({"plugins": [
    {"name": "alpha", "lspServers": {
      "zed": {"command": "zed-ls", "args": ["--stdio", "-v"], "extensionToLanguage": {".Foo": "foo", "BAR": "bar"}},
      "gopls-again": {"command": "gopls", "extensionToLanguage": {".go": "go"}},
      "no-map": {"command": "nomap-ls"},
      "empty-map": {"command": "empty-ls", "extensionToLanguage": {}},
      "bad-map": {"command": "bad-ls", "extensionToLanguage": {"x": 1}},
      "args-string": {"command": "str-ls", "args": "--stdio", "extensionToLanguage": {"s": "s"}},
      "args-mixed": {"command": "mix-ls", "args": ["a", 2], "extensionToLanguage": {"m": "m"}},
      "number-command": {"command": 7, "extensionToLanguage": {"n": "n"}}
    }},
    {"name": "zeta", "lspServers": {"shared": {"command": "zeta-ls", "extensionToLanguage": {"z": "zeta"}}}},
    {"name": "zeta", "lspServers": {"later": {"command": "later-ls", "extensionToLanguage": {"l": "l"}}}}
  ]})");
  // This server shares the name "shared" with zeta's. Both are kept under the same id, so ids in
  // the result can repeat, and the commands checked at the end tell them apart.
  market("more", R"({"plugins": [{"name": "beta", "lspServers": {"shared": {"command": "beta-ls",
    "extensionToLanguage": {"b": "beta"}}}}]})");

  auto found = servers();
  // By plugin key (alpha@tools, beta@more, zeta@tools), then by server name.
  EXPECT_EQ(ids(found), (std::vector<std::string>{"claude-args-mixed", "claude-args-string", "claude-zed",
                                                  "claude-shared", "claude-shared"}));
  const auto& zed = found[2];
  // The language is the server's name without the "claude-" of the id; it does not come from the
  // extension map.
  EXPECT_EQ(zed.language, "zed");
  EXPECT_EQ(zed.commands, (std::vector<std::vector<std::string>>{{"zed-ls", "--stdio", "-v"}}));
  // Extensions lose their leading dot and become lower case: ".Foo" is stored as "foo" and "BAR"
  // as "bar".
  EXPECT_EQ(zed.extraExtensions, (std::map<std::string, std::string>{{"bar", "bar"}, {"foo", "foo"}}));
  EXPECT_EQ(zed.installHint, "It comes from the Claude Code plugin alpha. See its README.");
  EXPECT_TRUE(zed.rootMarkers.empty());
  EXPECT_TRUE(zed.localBins.empty());
  EXPECT_FALSE(zed.managed);
  // Arguments that are not a list of strings are dropped as a whole: ["a", 2] does not leave "a"
  // behind. The server itself stays.
  EXPECT_EQ(found[0].commands, (std::vector<std::vector<std::string>>{{"mix-ls"}}));
  EXPECT_EQ(found[1].commands, (std::vector<std::vector<std::string>>{{"str-ls"}}));
  EXPECT_EQ(found[3].commands.front().front(), "beta-ls");
  EXPECT_EQ(found[4].commands.front().front(), "zeta-ls");
}

TEST_F(AgentPlugins, ExtensionsThatMeetKeepTheFirstInKeyOrder) {
  JSONValue::Object servers;
  auto value = JSONValue::decode(
      R"({"x": {"command": "x-ls", "extensionToLanguage": {"..foo..": "second", ".foo": "first", "FOO": "third"}}})");
  ASSERT_TRUE(value);
  auto made = ClaudeLanguagePlugins::parse(value->objectValue(), "p", {});
  ASSERT_EQ(made.size(), 1u);
  // All three keys reduce to "foo". In byte order "..foo.." comes first, since "." sorts before
  // "f" and "F", so its value "second" wins, whatever the order in the text.
  EXPECT_EQ(made[0].extraExtensions, (std::map<std::string, std::string>{{"foo", "second"}}));
}

TEST_F(AgentPlugins, MarketplaceNamesStayOneFolder) {
  // A valid declaration, so a name that was followed out of its folder would show up as a server.
  const std::string declaring = R"({"plugins": [{"name": "p", "lspServers": {"evil": {"command": "evil-ls",
    "extensionToLanguage": {"e": "e"}}}}]})";
  // Files where a name with ".." or "/" would lead.
  home.write(".claude/plugins/.claude-plugin/marketplace.json", declaring);
  // "a/b" would lead here, and "../.." to the file below, two folders above marketplaces.
  home.write(".claude/plugins/marketplaces/a/b/.claude-plugin/marketplace.json", declaring);
  home.write(".claude/.claude-plugin/marketplace.json", declaring);
  installed(R"({"plugins": {"p@..": {}, "p@a/b": {}, "p@../..": {}, "p@.": {}}})");
  EXPECT_TRUE(servers().empty());
}

TEST_F(AgentPlugins, KeysAndFilesThatGiveNothing) {
  EXPECT_TRUE(servers().empty()) << "no plugin folder";
  EXPECT_TRUE(ClaudeLanguagePlugins::servers({}, (home / "missing").string()).empty());
  // This marketplace is valid and stays in place through the next checks, so an empty result there
  // comes from the installed file or its key.
  market(
      "m",
      R"({"plugins": [{"name": "p", "lspServers": {"s": {"command": "s-ls", "extensionToLanguage": {"s": "s"}}}}]})");
  for (const char* text : {"not json", "[]", R"({"plugins": []})", R"({"other": {}})"}) {
    installed(text);
    EXPECT_TRUE(servers().empty()) << text;
  }
  for (const char* key : {"p", "@m", "p@", "@p@", "p@nomarket"}) {
    installed(std::string(R"({"plugins": {")") + key + R"(": {}}})");
    EXPECT_TRUE(servers().empty()) << key;
  }
  // The counterpart to the failing keys: with a proper key the same marketplace does give its
  // server.
  installed(R"({"plugins": {"p@m": {}}})");
  EXPECT_EQ(servers().size(), 1u);
  // "@p@m" splits into p and m.
  installed(R"({"plugins": {"@p@m": {}}})");
  EXPECT_EQ(servers().size(), 1u);
  // The installed key stays valid from here on, and the marketplace is what varies: servers of the
  // wrong type, entries that are no objects, a plugin list that is no array, another plugin's
  // name.
  for (const char* text : {R"({"plugins": [{"name": "p", "lspServers": "s"}]})", R"({"plugins": [1, {"name": "p"}]})",
                           R"({"plugins": {"name": "p"}})", R"({"plugins": [{"name": "q", "lspServers": {}}]})"}) {
    market("m", text);
    EXPECT_TRUE(servers().empty()) << text;
  }
  // A marketplace file past the size bound is not read.
  market(
      "m",
      R"({"plugins": [{"name": "p", "lspServers": {"s": {"command": "s-ls", "extensionToLanguage": {"s": "s"}}}}]})" +
          std::string(ClaudeLanguagePlugins::maximumFileBytes, ' '));
  // Blanks after the closing brace are still valid JSON, so nothing but the size can keep the
  // server out.
  EXPECT_TRUE(servers().empty());
}

}  // namespace
}  // namespace claude_language_plugins_test
}  // namespace vesk
