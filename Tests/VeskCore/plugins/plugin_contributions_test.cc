/*
 * Decodes small plugin manifests and checks what PluginLibrary makes of them: language
 * definitions, language servers with their commands resolved, and grammar files confined to the
 * plugin's folder. The later tests take grammar files further, through PluginGrammars, which
 * parses JSON and property lists and serves them by scope. The first tests build an
 * InstalledPlugin with pluginAt and compare whole structures, so a field that changes unasked
 * shows up too. The PluginGrammars table is shared by the whole process, which is why the
 * GrammarFiles fixture empties it after each test.
 */
#include "VeskCore/plugins/plugin_contributions.h"

#include <gtest/gtest.h>

#include "VeskCore/languages/language_catalog.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace plugin_contributions_test {
namespace {

using test::TempDir;

// The folder's last component becomes the plugin's name, and so the prefix of its server ids.
// EXPECT is used because gtest's ASSERT macros can't stand in a function that returns a value; a
// manifest that fails to decode is reported, and the plugin comes back without it.
InstalledPlugin pluginAt(const std::filesystem::path& folder, const std::string& manifestJSON) {
  InstalledPlugin plugin;
  plugin.name = folder.filename().string();
  plugin.folder = folder;
  plugin.runsFrom = folder;
  auto manifest = PluginManifest::decode(manifestJSON);
  EXPECT_TRUE(manifest) << (manifest ? "" : test::errorOf(manifest).description());
  if (manifest) plugin.manifest = std::move(*manifest);
  return plugin;
}

TEST(PluginContributions, LanguagesForTheTable) {
  TempDir dir;
  // The expectations rest on these two: python takes the path of an id the table knows, zork that
  // of a new one.
  ASSERT_TRUE(LanguageCatalog::language("python"));
  ASSERT_FALSE(LanguageCatalog::language("zork"));
  // The raw string needs its j delimiter, since the block mark "*)" is a parenthesis followed by a
  // quote and would end a plain raw string.
  const auto plugin = pluginAt(dir / "zorkish", R"j({"name": "zorkish", "version": "1.0.0", "apiVersion": 1,
    "languages": [
      {"id": "zork", "extensions": ["ZRK", "z.In"], "fileNames": ["Zorkfile"], "interpreters": ["Zork3"],
       "aliases": ["ZK"], "grammar": "source.zork", "comment": {"line": "#", "block": ["(*", "*)"]},
       "colonOpensBlock": true, "server": {"commands": [["zls"]], "languageID": "zork-lang"}},
      {"id": "python", "comment": {"block": ["a", "b", "c"]}},
      {"id": "named", "name": "Named Lang", "comment": {"line": ";", "block": ["<", ">", "!"]}, "isProse": true},
      {"id": "blocky", "name": "", "comment": {"block": ["{-", "-}"]}}
    ]})j");
  const auto languages = PluginLibrary::languages(plugin);
  ASSERT_EQ(languages.size(), 4u);

  // Extensions, file names and aliases are lowercased, but interpreters keep their case (Zork3).
  // Without a name the id stands in for it, the server id is the plugin's name, a dot and the
  // language's id, and isCertainlyText is set although the manifest doesn't mention it.
  LanguageDefinition zork;
  zork.id = "zork";
  zork.name = "zork";
  zork.grammar = "source.zork";
  zork.extensions = {"zrk", "z.in"};
  zork.fileNames = {"zorkfile"};
  zork.interpreters = {"Zork3"};
  zork.aliases = {"zk"};
  zork.comment = CommentSyntax{"#", CommentSyntax::Block{"(*", "*)"}};
  zork.server = "zorkish.zork";
  zork.lspID = "zork-lang";
  zork.colonOpensBlock = true;
  zork.isCertainlyText = true;
  EXPECT_EQ(languages[0], zork);

  // A known id without a name leaves the name to the table; three block marks are no block.
  EXPECT_EQ(languages[1].name, "");
  // With no line mark and an unusable block, nothing is left to make a comment syntax of. The next
  // language has a line mark, so it keeps that and loses only its block.
  EXPECT_FALSE(languages[1].comment);
  EXPECT_FALSE(languages[1].server);
  EXPECT_EQ(languages[2].name, "Named Lang");
  EXPECT_EQ(languages[2].comment, (CommentSyntax{";", std::nullopt}));
  EXPECT_TRUE(languages[2].isProse);
  // An empty name counts as none.
  EXPECT_EQ(languages[3].name, "blocky");
  EXPECT_EQ(languages[3].comment, (CommentSyntax{std::nullopt, CommentSyntax::Block{"{-", "-}"}}));

  // A plugin whose manifest was never set contributes nothing, and asking for its parts is no
  // error.
  InstalledPlugin bare;
  bare.name = "bare";
  EXPECT_TRUE(PluginLibrary::languages(bare).empty());
  EXPECT_TRUE(PluginLibrary::servers(bare).empty());
  EXPECT_TRUE(PluginLibrary::grammars(bare).empty());
}

TEST(PluginContributions, ServersWithTheirProgramsInThePlugin) {
  TempDir dir;
  const auto folder = dir / "tools";
  // The commands cover each way to name a program: below ${plugin}/, relative with a slash, a bare
  // name, absolute, below the home folder, a placeholder look-alike, and an empty list.
  const auto plugin = pluginAt(folder, R"j({"name": "tools", "title": "Tool Box", "version": "1.0.0", "apiVersion": 1,
    "languages": [
      {"id": "one", "name": "One", "extensions": ["one"], "server": {
        "commands": [["${plugin}/bin/ls", "--stdio"], ["bin/ls2"], ["ls3"], ["/usr/bin/ls4"], ["~/bin/ls5"],
                     ["${plugin}x/ls6"], []],
        "rootMarkers": ["one.toml"], "localBins": ["node_modules/.bin"]}},
      {"id": "nothing", "extensions": ["no"]},
      {"id": "two", "extensions": ["two"], "server": {"commands": [["two-ls"]], "installHint": "brew install two"}}
    ]})j");
  const auto servers = PluginLibrary::servers(plugin);
  // Three languages give two servers, because "nothing" declares none.
  ASSERT_EQ(servers.size(), 2u);
  const std::string base = folder.string();
  LanguageServerDefinition one;
  one.id = "tools.one";
  one.language = "One";
  // A leading ${plugin}/ and a relative path with a slash both end up below the plugin's folder;
  // bare, absolute and ~ names stay as written. ${plugin}x/ls6 is not the placeholder, as no slash
  // follows it, so it counts as an ordinary relative path. The empty command is kept, which leaves
  // the positions of the others unchanged.
  one.commands = {{base + "/bin/ls", "--stdio"}, {base + "/bin/ls2"}, {"ls3"}, {"/usr/bin/ls4"}, {"~/bin/ls5"},
                  {base + "/${plugin}x/ls6"}, {}};
  one.rootMarkers = {"one.toml"};
  one.localBins = {"node_modules/.bin"};
  // Without an installHint the text is made from the plugin's title, "Tool Box", and not from its
  // name, "tools".
  one.installHint = "See the Tool Box plugin";
  EXPECT_EQ(servers[0], one);
  EXPECT_EQ(servers[1].id, PluginLibrary::serverID("tools", "two"));
  // The language has no name, so its id is shown instead.
  EXPECT_EQ(servers[1].language, "two");
  EXPECT_EQ(servers[1].installHint, "brew install two");
}

TEST(PluginContributions, GrammarsThatClimbOrLinkOutAreDropped) {
  TempDir dir;
  const auto folder = dir / "plugins" / "gram";
  // These writes come first because they create the folders the links are placed in.
  // outside/b.json really exists, so the entries that reach it are dropped for where they lead and
  // not for a missing file.
  dir.write("plugins/gram/syntaxes/a.json", "{}");
  dir.write("outside/b.json", "{}");
  std::filesystem::create_directory_symlink(dir / "outside", folder / "out");
  std::filesystem::create_directory_symlink(folder / "syntaxes", folder / "in");
  const auto plugin = pluginAt(folder, R"j({"name": "gram", "version": "1.0.0", "apiVersion": 1, "grammars": [
      {"scope": "source.a", "path": "syntaxes/a.json", "injectTo": ["source.js"]},
      {"scope": "source.up", "path": "../../outside/b.json"},
      {"scope": "source.out", "path": "out/b.json"},
      {"scope": "source.abs", "path": "/etc/passwd"},
      {"scope": "source.home", "path": "~/x.json"},
      {"scope": "source.empty", "path": ""},
      {"scope": "source.in", "path": "in/./a.json"},
      {"scope": "source.missing", "path": "syntaxes/none/../missing.json"},
      {"scope": "source.climbsBack", "path": "syntaxes/../../gram/syntaxes/a.json"}
    ]})j");
  const auto grammars = PluginLibrary::grammars(plugin);
  // Four of the nine entries remain, in manifest order and with their paths resolved. What counts
  // is where a path ends: in leads back to syntaxes, and climbsBack leaves the folder for plugins
  // and returns through gram. A file that doesn't exist is still listed, so whoever loads it has
  // to cope with that.
  const std::vector<PluginGrammars::Entry> expected = {
      {"source.a", folder / "syntaxes/a.json", {"source.js"}},
      {"source.in", folder / "syntaxes/a.json", {}},
      {"source.missing", folder / "syntaxes/missing.json", {}},
      {"source.climbsBack", folder / "syntaxes/a.json", {}},
  };
  EXPECT_EQ(grammars, expected);
}

// A TextMate grammar, and the same grammar as XML and binary property lists written by Python's plistlib.
class GrammarFiles : public ::testing::Test {
 protected:
  // The repository entry carries an integer, a fraction and a boolean because property lists store
  // these as separate types, and each must come back equal to its JSON value.
  static constexpr const char* kGrammar = R"j({
    "scopeName": "source.demo", "name": "Demo", "fileTypes": ["demo"],
    "patterns": [{"match": "\\b(if|else)\\b", "name": "keyword.control.demo"}, {"include": "#strings"}],
    "repository": {"strings": {"begin": "\"", "end": "\"", "name": "string.quoted.demo", "priority": 2,
                   "weight": 0.5, "folded": true}}
  })j";

  void SetUp() override {
    dir_.write("demo.json", kGrammar);
    const std::string script =
        "import json, plistlib, sys\n"
        "g = json.load(open(sys.argv[1]))\n"
        "open(sys.argv[2], 'wb').write(plistlib.dumps(g, fmt=plistlib.FMT_XML))\n"
        "open(sys.argv[3], 'wb').write(plistlib.dumps(g, fmt=plistlib.FMT_BINARY))\n";
    // With -c, sys.argv[0] is "-c" itself, so the three paths arrive as argv[1] to argv[3]: the
    // JSON read, then the XML and binary files written.
    const auto run = test::runProgram("/usr/bin/python3", {"-c", script, (dir_ / "demo.json").string(),
                                                           (dir_ / "demo.tmLanguage").string(),
                                                           (dir_ / "demo.bin").string()});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on files that
    // weren't written.
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  // Runs even when an ASSERT ended the test early, so entries pointing into a deleted folder don't
  // reach the next test.
  void TearDown() override { PluginGrammars::set({}); }

  TempDir dir_;
};

TEST_F(GrammarFiles, PropertyListsReadAsTheirJSON) {
  const auto json = PluginGrammars::parse(kGrammar);
  ASSERT_TRUE(json);
  const std::string xml = test::readFile(dir_ / "demo.tmLanguage");
  const std::string binary = test::readFile(dir_ / "demo.bin");
  // Makes sure the two files really are in the forms meant; otherwise the comparisons below would
  // not show that both formats are parsed.
  ASSERT_TRUE(xml.starts_with("<?xml"));
  ASSERT_TRUE(binary.starts_with("bplist00"));
  EXPECT_EQ(PluginGrammars::parse(xml), json);
  EXPECT_EQ(PluginGrammars::parse(binary), json);

  // Neither an object nor a dictionary.
  EXPECT_FALSE(PluginGrammars::parse("[1, 2]"));
  EXPECT_FALSE(PluginGrammars::parse("not a grammar"));
  EXPECT_FALSE(PluginGrammars::parse(""));
  // A well-formed property list is still refused when its root is an array.
  EXPECT_FALSE(PluginGrammars::parse(R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)"));
}

TEST_F(GrammarFiles, RegisteredGrammarsAsJSON) {
  dir_.write("spaced.json", "\n\t  {\"scopeName\": \"source.spaced\",  \"x\": 1}");
  PluginGrammars::set({
      {"source.xml", dir_ / "demo.tmLanguage", {}},
      {"source.bin", dir_ / "demo.bin", {}},
      {"source.spaced", dir_ / "demo.json", {}},
      {"source.spaced", dir_ / "spaced.json", {"source.x"}},
      {"source.gone", dir_ / "gone.json", {}},
      {"source.folder", dir_.path(), {}},
  });
  // Six entries were given and two share source.spaced, so five remain. The missing file and the
  // folder are counted, since registering doesn't require a readable file.
  EXPECT_EQ(PluginGrammars::all().size(), 5u);
  // The later entry for a scope wins, and a JSON file is returned as written.
  EXPECT_EQ(PluginGrammars::json("source.spaced"), "\n\t  {\"scopeName\": \"source.spaced\",  \"x\": 1}");
  const auto expected = JSONValue::decode(kGrammar);
  for (const char* scope : {"source.xml", "source.bin"}) {
    const auto text = PluginGrammars::json(scope);
    ASSERT_TRUE(text) << scope;
    // The source grammar spans several lines, so the absence of line breaks shows that the
    // property list was written out anew. The text is decoded before comparing, which leaves key
    // order and spacing out of it.
    EXPECT_EQ(text->find('\n'), std::string::npos) << "compact";
    EXPECT_EQ(JSONValue::decode(*text), expected) << scope;
  }
  // A registered file that is missing, a path that is a folder and a scope never registered all
  // give no value.
  EXPECT_FALSE(PluginGrammars::json("source.gone"));
  EXPECT_FALSE(PluginGrammars::json("source.folder"));
  EXPECT_FALSE(PluginGrammars::json("source.unknown"));
  // set replaces the whole table and doesn't add to it, so an empty list clears it and a scope
  // served a moment ago is gone.
  PluginGrammars::set({});
  EXPECT_TRUE(PluginGrammars::all().empty());
  EXPECT_FALSE(PluginGrammars::json("source.xml"));
}

}  // namespace
}  // namespace plugin_contributions_test
}  // namespace vesk
