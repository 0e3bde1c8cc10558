#include "VeskCore/plugins/extension_import.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "VeskCore/plugins/extension_reading.h"
#include "VeskCore/plugins/plugin_validator.h"
#include "archive_helpers.h"
#include "support/expected_error.h"

namespace vesk {
namespace extension_import_test {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The spaces and the key order matter: the first test expects this back without spaces and with
// "patterns" before "scopeName", which shows that a grammar is encoded again and not copied.
constexpr const char* kGrammarJSON = R"({"scopeName": "source.gleam", "patterns": [{"match": "//.*$", "name": "comment"}]})";
// The text starts right after the opening parenthesis because an XML declaration must be the first
// thing in a document.
constexpr const char* kGrammarPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>scopeName</key><string>source.other</string><key>name</key><string>Other</string></dict></plist>
)";

// One importer setup per test. findings is what the validator will answer, and the validated
// fields hold its latest call, so they are read after an import.
class ExtensionImportTest : public testing::Test {
 protected:
  VSIXImporter::Options options() {
    VSIXImporter::Options o;
    o.scratchBase = dir / "scratch";
    // The lambda holds this, so the options must not outlive the fixture. It reads findings when
    // it is called, so a test may change them up to the import.
    o.validate = [this](const PluginManifest& manifest, const fs::path& folder, std::string_view version) {
      validated = manifest;
      validatedFolder = folder;
      validatedWith = std::string(version);
      return findings;
    };
    return o;
  }

  // Writes the extension's files under "ext/extension" and zips them into "<name>.vsix" as an editor would ship it.
  fs::path vsix(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    // Each archive gets a source folder of its own, such as ext-gleam, so two archives made in one
    // test don't mix their files.
    for (const auto& [path, contents] : files) dir.write("ext-" + name + "/extension/" + path, contents);
    dir.write("ext-" + name + "/extension.vsixmanifest", "<PackageManifest/>");
    // Zipping "." from inside the source folder makes the entries start at extension/ and not at
    // ext-gleam/, and extension/package.json is where the importer looks.
    test::zipFolder(dir / (name + ".vsix"), dir / ("ext-" + name), {"."});
    return dir / (name + ".vsix");
  }

  template <class T>
  std::string failureOf(const tl::expected<T, VSIXImporter::Failure>& result) {
    // A success becomes a text too, so comparing it with an expected sentence fails readably and
    // the error of a successful result is never read.
    return result ? std::string("(succeeded)") : test::errorOf(result).description();
  }

  TempDir dir;
  std::vector<PluginIssue> findings;
  // Empty until the validator is called, so comparing it with a manifest also proves that the call
  // happened.
  std::optional<PluginManifest> validated;
  fs::path validatedFolder;
  std::string validatedWith;
};

TEST_F(ExtensionImportTest, CarriesALanguageAndItsGrammarAcross) {
  // The comment and the trailing commas are deliberate input: strict JSON allows neither, and the
  // import must still succeed.
  const fs::path file = vsix("gleam", {{"package.json", R"({
      // an editor's package file, with comments
      "name": "Gleam", "displayName": "Gleam Language", "version": "2.1.0-next.3",
      "description": "Gleam support",
      "contributes": {
        "languages": [{"id": "gleam", "aliases": ["Gleam", "GLM"], "extensions": [".gleam", ""],
                       "configuration": "./language-configuration.json"}],
        "grammars": [{"language": "gleam", "scopeName": "source.gleam",
                      "path": "./syntaxes/gleam.tmLanguage.json", "injectTo": ["source.md"]}],
      },
    })"},
                                       {"language-configuration.json",
                                        R"({"comments": {"lineComment": "//", "blockComment": ["/*", "*/"]},})"},
                                       {"syntaxes/gleam.tmLanguage.json", kGrammarJSON},
                                       {"LICENSE.md", "MIT"},
                                       {"COPYING", "GPL"}});
  auto report = ExtensionImportTest::failureOf(VSIXImporter::importFile(file, dir / "plugins", options()));
  ASSERT_EQ(report, "(succeeded)");
  const fs::path plugin = dir / "plugins/gleam";

  auto manifest = PluginManifest::load(plugin);
  ASSERT_TRUE(manifest) << test::errorOf(manifest).description();
  PluginManifest expected = PluginManifest::make("gleam", "2.1.0-next.3", 1);
  expected.title = "Gleam Language";
  expected.description = "Gleam support";
  expected.vesk = ">=0.5.0";
  // The path is a new one: syntaxes/gleam.tmLanguage.json becomes grammars/gleam.json, while the
  // scope name and injectTo stay as they were.
  expected.grammars = {{"source.gleam", "grammars/gleam.json", std::vector<std::string>{"source.md"}}};
  PluginManifest::Language language;
  language.id = "gleam";
  language.name = "Gleam";
  // Given as ".gleam" and "": the dot goes and the empty extension is dropped.
  language.extensions = std::vector<std::string>{"gleam"};
  // Aliases are put in lower case, while the name above keeps the first alias as it was written,
  // "Gleam".
  language.aliases = std::vector<std::string>{"gleam", "glm"};
  language.grammar = "source.gleam";
  // These marks aren't in package.json. They come from the file that the language's
  // "configuration" names.
  language.comment = PluginManifest::Language::Comment{"//", std::vector<std::string>{"/*", "*/"}};
  expected.languages = {language};
  EXPECT_EQ(*manifest, expected);
  // The validator saw the same manifest that was loaded from disk above, so nothing changed
  // between the check and the finished plugin.
  EXPECT_EQ(validated, expected);
  EXPECT_EQ(validatedWith, "0.5.0");
  EXPECT_EQ(test::readFile(plugin / "grammars/gleam.json"),
            R"({"patterns":[{"match":"//.*$","name":"comment"}],"scopeName":"source.gleam"})");
  EXPECT_EQ(test::readFile(plugin / "IMPORT-REPORT.md"),
            "# Importing Gleam Language\n\nFrom a VS Code extension, version 2.1.0-next.3. Only languages and grammars "
            "come across by themselves.\n\nNothing was left behind.\n");
  // The list is exact, so an extra file fails it. Of the two licence files LICENSE.md is carried
  // over and COPYING isn't.
  EXPECT_EQ(test::everythingIn(plugin), (std::vector<std::string>{".vesk-plugin", ".vesk-plugin/plugin.json",
                                                                  "IMPORT-REPORT.md", "LICENSE.md", "grammars",
                                                                  "grammars/gleam.json"}));
  EXPECT_EQ(test::everythingIn(dir / "plugins"), (std::vector<std::string>{"gleam", "gleam/.vesk-plugin",
                                                                           "gleam/.vesk-plugin/plugin.json",
                                                                           "gleam/IMPORT-REPORT.md", "gleam/LICENSE.md",
                                                                           "gleam/grammars", "gleam/grammars/gleam.json"}));
  // everythingIn gives an empty list for a missing folder as well, so this holds whether the
  // scratch folder was emptied or removed.
  EXPECT_EQ(test::everythingIn(dir / "scratch"), std::vector<std::string>());
}

TEST_F(ExtensionImportTest, ListsWhatDidNotComeAcross) {
  // Twelve commands, with a comma before each but the first. The report gives one line with their
  // number and doesn't name them.
  std::string commands = "[";
  for (int i = 0; i < 12; ++i) commands += std::string(i ? "," : "") + "{\"command\": \"c" + std::to_string(i) + "\"}";
  commands += "]";
  // Two grammar files here share the base name "a", one JSON and one a property list. The grammar
  // paths also cover a missing file, an unreadable one and one that leads out of the extension.
  const fs::path file = vsix("mixed", {{"package.json", R"({"name": "My Lang!", "version": "2.x", "main": "./out/main.js",
      "extensionDependencies": ["ms.one", "ms.two"],
      "contributes": {
        "keybindings": [{"key": "ctrl+k"}], "commands": )" + commands + R"(, "configuration": {"a": 1, "b": 2},
        "grammars": [{"scopeName": "source.a", "path": "syntaxes/a.tmLanguage.json"},
                     {"scopeName": "source.other", "path": "syntaxes/a.tmLanguage"},
                     {"scopeName": "source.missing", "path": "syntaxes/missing.json"},
                     {"scopeName": "source.bad", "path": "syntaxes/bad.json"},
                     {"scopeName": "source.outside", "path": "../../../etc/passwd"},
                     {"path": "syntaxes/a.json"}],
        "languages": [{"id": "mylang", "extensions": ["ml"], "firstLine": "^#!", "filenamePatterns": ["*.ml"]},
                      {"id": "mylang", "extensions": ["twice"]},
                      {"id": "nofiles"},
                      {"id": "python"},
                      {"aliases": ["no id"]}]}})"},
                                       {"syntaxes/a.tmLanguage.json", R"({"scopeName": "source.a"})"},
                                       {"syntaxes/a.tmLanguage", kGrammarPlist},
                                       {"syntaxes/bad.json", "neither JSON nor a list"}});
  auto report = VSIXImporter::importFile(file, dir / "plugins", options());
  ASSERT_TRUE(report) << test::errorOf(report).description();
  EXPECT_EQ(report->name, "my-lang");
  EXPECT_EQ(report->folder, (dir / "plugins/my-lang").string());
  // python stays although it gives no extensions, while nofiles is dropped for that. The second
  // mylang and the entry without an id are in neither this list nor the dropped one.
  EXPECT_EQ(report->languages, (std::vector<std::string>{"mylang", "python"}));
  EXPECT_EQ(report->grammars, (std::vector<std::string>{"source.a", "source.other"}));
  const std::vector<std::string> dropped = {
      "grammar source.missing: syntaxes/missing.json isn't in the extension",
      "grammar source.bad: syntaxes/bad.json isn't JSON or a property list",
      "grammar source.outside: ../../../etc/passwd isn't in the extension",
      "language mylang: its filenamePatterns, which Vesk doesn't read",
      "language mylang: its firstLine, which Vesk doesn't read",
      "language nofiles: it doesn't say which files it's for",
      "contributes.commands: 12 entries",
      "contributes.configuration: 2 entries",
      "contributes.keybindings: 1 entry",
      "its code (./out/main.js), which isn't run here. A language server it starts can go in the language's \"server\"",
      "the extensions it needs: ms.one, ms.two"};
  // The order counts: grammars, languages, other contributions by name, then the code and the
  // needed extensions. The package lists keybindings before commands, and the report turns that
  // round. An object counts by its keys, so configuration has 2 entries.
  EXPECT_EQ(report->dropped, dropped);
  EXPECT_TRUE(fs::exists(dir / "plugins/my-lang/grammars/a.json"));
  // a.json was taken by the first grammar, so the second gets "-2". Its property list is written
  // as JSON.
  EXPECT_EQ(test::readFile(dir / "plugins/my-lang/grammars/a-2.json"), R"({"name":"Other","scopeName":"source.other"})");

  auto manifest = PluginManifest::load(dir / "plugins/my-lang");
  ASSERT_TRUE(manifest);
  // "2.x" isn't a full version, so 0.0.0 takes its place, in the import report too.
  EXPECT_EQ(manifest->version, "0.0.0");
  EXPECT_EQ(manifest->title, std::nullopt);
  ASSERT_TRUE(manifest->languages);
  // Python was fourth in the package and is second here, since the repeated mylang and nofiles are
  // gone.
  EXPECT_EQ(manifest->languages->at(1).id, "python");
  EXPECT_EQ(manifest->languages->at(1).extensions, std::nullopt);

  std::string lines;
  for (const std::string& line : dropped) lines += "  " + line + "\n";
  EXPECT_EQ(report->text(), "Imported my-lang to " + (dir / "plugins/my-lang").string() +
                                ". It's off: vesk plugin enable my-lang asks the person using Vesk.\n"
                                "Languages: mylang, python\nGrammars: source.a, source.other\n"
                                "Didn't come across, and an agent would need to port:\n" + lines);
  // The same lines in the file's form: "- " in front and a newline between them, where text()
  // indents by two spaces and ends each line.
  std::string listed;
  for (const std::string& line : dropped) listed += std::string(listed.empty() ? "" : "\n") + "- " + line;
  EXPECT_EQ(test::readFile(dir / "plugins/my-lang/IMPORT-REPORT.md"),
            "# Importing my-lang\n\nFrom a VS Code extension, version 0.0.0. Only languages and grammars come across by "
            "themselves.\n\n## What didn't come across\n\n" + listed + "\n");
}

TEST_F(ExtensionImportTest, NamesAPluginAfterTheExtension) {
  struct Case {
    std::string given;
    std::string name;
  };
  // "my lang!" shows both steps: the space turns into a dash, and nothing is left of the mark at
  // the end. Dashes go from the ends but stay doubled inside, so "--a--b--" gives "a--b".
  for (const Case& c : std::vector<Case>{{"my lang!", "my-lang"},
                                         {"scope/name", "scope-name"},
                                         {"--a--b--", "a--b"},
                                         {"ünicode", "nicode"},
                                         {"x½", "x½"},
                                         {"!!!", ""}}) {
    EXPECT_EQ(ExtensionReading::pluginName(c.given), c.name) << c.given;
  }
  EXPECT_TRUE(PluginValidator::isValidName("a-1"));
  EXPECT_FALSE(PluginValidator::isValidName("-a"));
  // pluginName let this name through above, so making a name doesn't yet make it valid.
  EXPECT_FALSE(PluginValidator::isValidName("x½"));
  EXPECT_FALSE(PluginValidator::isValidName(std::string(65, 'a')));
  // Both endings come off together, giving "x" and not "x.tmLanguage".
  EXPECT_EQ(ExtensionReading::grammarBaseName("syntaxes/x.tmLanguage.json"), "x");
  EXPECT_EQ(ExtensionReading::grammarBaseName("./x.tmLanguage"), "x");
  EXPECT_EQ(ExtensionReading::grammarBaseName("a.json"), "a");

  // No character of this name survives, so the import stops, and the sentence quotes the name as
  // given.
  const fs::path file = vsix("marks", {{"package.json", R"({"name": "!!!", "contributes": {}})"}});
  EXPECT_EQ(failureOf(VSIXImporter::importFile(file, dir / "plugins", options())),
            "Can't make a plugin name from \"!!!\".");
  // A name that isn't a string counts as no name, and "extension" is used. The import succeeds
  // without any "contributes".
  const fs::path unnamed = vsix("unnamed", {{"package.json", R"({"name": 7})"}});
  auto report = VSIXImporter::importFile(unnamed, dir / "plugins", options());
  ASSERT_TRUE(report) << test::errorOf(report).description();
  EXPECT_EQ(report->name, "extension");
}

TEST_F(ExtensionImportTest, LeavesNothingBehindWhenItFails) {
  const fs::path file = vsix("lang", {{"package.json", R"({"name": "lang", "contributes": {"languages": [
      {"id": "lang", "filenamePatterns": ["*.lang"]}]}})"}});
  // The error stops the import and its text ends the sentence. The warning isn't mentioned.
  findings = {{PluginIssue::Severity::error, "language lang needs files"}, {PluginIssue::Severity::warning, "fine"}};
  EXPECT_EQ(failureOf(VSIXImporter::importFile(file, dir / "plugins", options())),
            "What came across isn't a valid plugin: language lang needs files");
  // The plugin is built and validated under a dotted name beside its destination, so a plugin that
  // fails the check never appears under its own name.
  EXPECT_EQ(validatedFolder, dir / "plugins/.importing-lang");
  EXPECT_EQ(test::everythingIn(dir / "plugins"), std::vector<std::string>());

  // An existing plugin folder is never touched.
  findings.clear();
  // With findings cleared, the existing folder is the one reason left to refuse. The user's file
  // must still be there afterwards.
  dir.write("plugins/lang/mine.txt", "mine");
  EXPECT_EQ(failureOf(VSIXImporter::importFile(file, dir / "plugins", options())),
            (dir / "plugins/lang").string() + " already exists. Remove it first with vesk plugin remove lang.");
  EXPECT_EQ(test::everythingIn(dir / "plugins"), (std::vector<std::string>{"lang", "lang/mine.txt"}));

  // vsix() still adds extension.vsixmanifest here, so that file alone doesn't make an extension.
  const fs::path bare = vsix("bare", {{"README.md", "no package file"}});
  EXPECT_EQ(failureOf(VSIXImporter::importFile(bare, dir / "plugins", options())),
            "It has no readable extension/package.json, so it isn't a VS Code extension.");
  EXPECT_EQ(failureOf(VSIXImporter::importFile(dir / "missing.vsix", dir / "plugins", options())),
            "No file at " + (dir / "missing.vsix").string() + ".");
  dir.write("text.vsix", "not a zip");
  EXPECT_EQ(failureOf(VSIXImporter::importFile(dir / "text.vsix", dir / "plugins", options())),
            (dir / "text.vsix").string() + " isn't a .vsix: it won't open as a zip.");
  // Checked once at the end, so it covers each failed import above.
  EXPECT_EQ(test::everythingIn(dir / "scratch"), std::vector<std::string>());
}

// The archive passes the checks of a package before anything of it is written.
// The extension's own texts in the report show erase-line, carriage returns
// and clipboard escapes as marks, never raw.
TEST(ExtensionImportReport, ShowsTheExtensionsTextsWithTheirHiddenCharactersMarked) {
  const VSIXImporter::Report report{"x", "/p/x", {"ml\x1b[2K"}, {"source.\u200bml"}, {"language ml: its \rcode\t"}};
  EXPECT_EQ(report.text(),
            "Imported x to /p/x. It's off: vesk plugin enable x asks the person using Vesk.\n"
            "Languages: ml<U+001B>[2K\nGrammars: source.<U+200B>ml\n"
            "Didn't come across, and an agent would need to port:\n  language ml: its <U+000D>code<U+0009>\n");
}

TEST_F(ExtensionImportTest, ChecksTheArchiveLikeAPackage) {
  struct Case {
    std::string label;
    JSONValue layout;
    std::string sentence;
  };
  const auto package = test::fileEntry("extension/package.json", R"({"name": "evil"})");
  const std::string at = (dir / "evil.vsix").string();
  // underLink has no package.json, yet the sentence is about the link, so the archive's check
  // comes before the package file is read. In tooMany the one named entry and 3 more make 4.
  for (const Case& c : std::vector<Case>{
           {"traversal", test::crafted({package, test::fileEntry("extension/../../x", "x")}),
            at + " has a file outside itself: extension/../../x."},
           {"underLink", test::crafted({test::linkEntry("extension/l", "."), test::fileEntry("extension/l/x", "x")}),
            at + " has files inside a link: extension/l."},
           // Entry names reach the terminal with their hidden characters as marks.
           {"escapesInAName", test::crafted({package, test::fileEntry("extension/../\x1b]52;c;eA==\x07\rok", "x")}),
            at + " has a file outside itself: extension/../<U+001B>]52;c;eA==<U+0007><U+000D>ok."},
           {"linkOut", test::crafted({package, test::linkEntry("extension/LICENSE", "/etc/passwd")}),
            at + " has a link that leads outside itself: extension/LICENSE."},
           {"tooMany", test::crafted({package}, 3), at + " has too many files: 4, and the most is 3."},
           {"tooBig",
            test::crafted({package, JSONValue(JSONValue::Object{{"name", JSONValue("extension/zeros")},
                                                                 {"zeros", JSONValue(1 << 20)}})}),
            at + " is too big: it unpacks to 1 MB, and the most is 0 MB."}}) {
    // Every case writes to the same path. Removing a file that isn't there is no error, so the
    // first case passes here too.
    fs::remove(dir / "evil.vsix");
    test::craftZip(dir / "evil.vsix", c.layout);
    auto o = options();
    // 1 << 19 is 524,288 bytes, half a megabyte, which the sentence gives as 0 MB. The 1 << 20
    // zeros of tooBig are exactly 1 MB.
    o.limits = {.entries = 3, .bytes = 1 << 19};
    // The other cases get room for many entries, so the file count can't be what refuses them.
    if (c.label != "tooMany") o.limits.entries = 50'000;
    EXPECT_EQ(failureOf(VSIXImporter::importFile(dir / "evil.vsix", dir / "plugins", o)), c.sentence) << c.label;
    // Stricter than an empty listing: the plugins folder must not even have been created. The
    // cases share one temporary folder, so a leftover from an earlier case would show here too.
    EXPECT_FALSE(fs::exists(dir / "plugins")) << c.label;
    EXPECT_EQ(test::everythingIn(dir / "scratch"), std::vector<std::string>()) << c.label;
  }
}

}  // namespace
}  // namespace extension_import_test
}  // namespace vesk
