/*
 * Checks which language server serves a file, in which project folder it runs and which program is
 * started for it. A file's language names its server; the extension maps of the servers are asked
 * when the file has no language. The project folder is found by walking up from the file, and the
 * program is then looked for in project, managed and search path folders. File checks go through
 * callbacks, so these tests need neither real projects nor installed servers. Plugins and
 * translations are global state, which the fixture resets after each test.
 */
#include "VeskCore/languages/language_server_catalog.h"

#include <gtest/gtest.h>

#include <set>

#include "VeskCore/core/l10n.h"
#include "VeskCore/languages/language_catalog.h"

namespace vesk {
namespace language_server_catalog_test {
namespace {

// Throws on an unknown id, so a renamed server stops the test with its id in the message. The
// result refers into the catalog's own list, so that list must outlive the call.
const LanguageServerDefinition& builtIn(std::string_view id) {
  for (const auto& d : LanguageServerCatalog::builtIn())
    if (d.id == id) return d;
  throw std::runtime_error("no built-in server " + std::string(id));
}

std::vector<std::string> ids(const std::vector<LanguageServerDefinition>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

// The map leads from an extension to the language id that the server is told. The single command
// is made up and has no arguments.
LanguageServerDefinition pluginServer(std::string id, std::map<std::string, std::string> extensions) {
  LanguageServerDefinition d;
  d.id = std::move(id);
  d.language = "Plugin language";
  d.commands = {{"plugin-server"}};
  d.extraExtensions = std::move(extensions);
  return d;
}

// Restores the catalogs that a test changes.
class ServerCatalog : public ::testing::Test {
 protected:
  // Servers, languages and translations each live in a catalog of their own, so each has to be
  // reset; clearing one does not clear the others.
  void TearDown() override {
    LanguageServerCatalog::setPluginServers({});
    LanguageCatalog::setPluginLanguages({});
    L10n::setTables({});
    L10n::setLanguage(std::nullopt);
  }
};

// The totals are fixed on purpose: adding or removing a server or a program means changing them
// here.
TEST_F(ServerCatalog, BuiltInRows) {
  const auto& rows = LanguageServerCatalog::builtIn();
  ASSERT_EQ(rows.size(), 28u);
  const std::vector<std::string> names = ids(rows);
  EXPECT_EQ(names.front(), "typescript");
  EXPECT_EQ(names.back(), "svelte");
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 28u);
  std::set<std::string> programs;
  // A server may list several command lines as alternatives. The first word of each is the
  // program, and the set counts a shared one once.
  for (const auto& d : rows)
    for (const auto& c : d.commands) programs.insert(c.front());
  EXPECT_EQ(programs.size(), 34u);
  EXPECT_EQ(builtIn("go").installHint, "go install golang.org/x/tools/gopls@latest");
  EXPECT_EQ(builtIn("go").managed->package, "golang.org/x/tools/gopls");
  // The folder for programs depends on the tool that installs the server, as these three show: a
  // Python environment, a Go folder and an npm folder.
  EXPECT_EQ(builtIn("python").managed->binaryFolder(), "venv/bin");
  EXPECT_EQ(builtIn("go").managed->binaryFolder(), "bin");
  EXPECT_EQ(builtIn("json").managed->binaryFolder(), "node_modules/.bin");
  EXPECT_EQ(managedTool("npm"), ManagedServer::Tool::npm);
  EXPECT_EQ(managedTool("pip"), std::nullopt);
  // With no plugin servers set, the full list must equal the shipped one.
  EXPECT_EQ(LanguageServerCatalog::all(), LanguageServerCatalog::shipped());
}

// Servers that come with one install name each other but not themselves: json gives html and css,
// css gives json and html. The same set makes the "Also covers" sentence, which is missing for a
// server that shares with no other.
TEST_F(ServerCatalog, InstallSetsAndTheirLines) {
  EXPECT_EQ(ids(builtIn("json").sharesInstallWith()), (std::vector<std::string>{"html", "css"}));
  EXPECT_EQ(ids(builtIn("css").sharesInstallWith()), (std::vector<std::string>{"json", "html"}));
  EXPECT_TRUE(builtIn("go").sharesInstallWith().empty());
  EXPECT_TRUE(builtIn("rust").sharesInstallWith().empty());
  EXPECT_EQ(builtIn("rust").addLine(), std::nullopt);
  EXPECT_EQ(builtIn("python").addLine(), "Installs basedpyright, 283 MB.");
  EXPECT_EQ(builtIn("typescript").addLine(), "Installs typescript-language-server, 26 MB.");
  EXPECT_EQ(builtIn("json").addLine(), "Installs VS Code's web language servers, 94 MB. Also covers HTML and CSS.");
}

// Four extensions are shown before "and more", and a single one gets the word "files". The plugin
// server gets no line although it maps an extension.
TEST_F(ServerCatalog, FilesLines) {
  EXPECT_EQ(builtIn("typescript").filesLine(), "For .js, .jsx, .ts, .tsx and more.");
  EXPECT_EQ(builtIn("rust").filesLine(), "For .rs files.");
  EXPECT_EQ(pluginServer("claude-x", {{"x", "x"}}).filesLine(), std::nullopt);
}

// The table offers a translation for basedpyright, yet the title must stay: a product's own name
// is not looked up, while the descriptive title of the json server is. A text without an entry,
// such as "Rust", is shown as it is. The extension is put in place of %@ in the translated
// sentence.
TEST_F(ServerCatalog, TranslatedTexts) {
  L10n::setTables({{"zh-Hans",
                    {{"VS Code's web language servers", "网页语言服务器"},
                     {"Shell scripts", "Shell 脚本"},
                     {"basedpyright", "不该翻译"},
                     {"For %@ files.", "用于 %@ 文件。"}}}});
  L10n::setLanguage("zh-Hans");
  EXPECT_EQ(builtIn("json").managed->shownTitle(), "网页语言服务器");
  EXPECT_EQ(builtIn("python").managed->shownTitle(), "basedpyright");
  EXPECT_EQ(builtIn("bash").shownLanguage(), "Shell 脚本");
  EXPECT_EQ(builtIn("rust").shownLanguage(), "Rust");
  EXPECT_EQ(builtIn("rust").filesLine(), "用于 .rs 文件。");
}

// Four steps in order: the server's own map, the language catalog, the bare extension in lower
// case, and an empty string without an extension. The map wins over the catalog for ts but leaves
// tsx alone, and case is ignored throughout.
TEST_F(ServerCatalog, LanguageIDs) {
  auto d = pluginServer("p", {{"ts", "custom-ts"}});
  EXPECT_EQ(d.languageID("/w/x.TS"), "custom-ts");
  EXPECT_EQ(d.languageID("/w/x.tsx"), "typescriptreact");
  EXPECT_EQ(d.languageID("/w/x.py"), "python");
  EXPECT_EQ(d.languageID("/w/x.Qqzz"), "qqzz");
  EXPECT_EQ(d.languageID("/w/noextension"), "");
}

TEST_F(ServerCatalog, DefinitionOfAFile) {
  EXPECT_EQ(LanguageServerCatalog::definition("/w/x.ts")->id, "typescript");
  EXPECT_EQ(LanguageServerCatalog::definition("/w/x.hpp")->id, "c");
  EXPECT_EQ(LanguageServerCatalog::definition("/w/noextension"), std::nullopt);
  EXPECT_EQ(LanguageServerCatalog::definition("/w/x.qqzz"), std::nullopt);

  // A language whose server is gone gets none, even where an extension map would serve it.
  LanguageDefinition foo;
  foo.id = "foo";
  foo.name = "Foo";
  foo.extensions = {"foo"};
  // No server has this id, while the plugin server "first" below does map the extension foo.
  foo.server = "gone";
  LanguageCatalog::setPluginLanguages({foo});
  LanguageServerCatalog::setPluginServers(
      {pluginServer("first", {{"qqzz", "q1"}, {"foo", "foo"}}), pluginServer("second", {{"qqzz", "q2"}})});
  EXPECT_EQ(LanguageServerCatalog::definition("/w/x.foo"), std::nullopt);
  // No language: the first extension map in catalog order.
  EXPECT_EQ(LanguageServerCatalog::definition("/w/x.QQZZ")->id, "first");
  // An app plugin's server hides a built-in one of the same id.
  LanguageServerCatalog::setPluginServers({pluginServer("typescript", {})});
  EXPECT_EQ(LanguageServerCatalog::definition("/w/x.ts")->language, "Plugin language");
  LanguageServerCatalog::setPluginServers({});
  EXPECT_EQ(LanguageServerCatalog::all(), LanguageServerCatalog::shipped());
}

struct RootCase {
  const char* name;
  const char* server;
  const char* path;
  // Folders that may stop the walk. The deepest one that holds the file is the ceiling.
  std::vector<std::string> folders;
  // Stands in for the disk: a path exists exactly when it is listed here.
  std::set<std::string> existing;
  const char* root;
};

class Roots : public ::testing::TestWithParam<RootCase> {};

TEST_P(Roots, WalkUpToTheCeiling) {
  const RootCase& c = GetParam();
  std::vector<std::string> asked;
  auto exists = [&](const std::string& p) {
    // Keeps each path that was asked for, so the test can check the walk as well as its result.
    asked.push_back(p);
    return c.existing.contains(p);
  };
  EXPECT_EQ(LanguageServerCatalog::root(c.path, builtIn(c.server), c.folders, exists), c.root);
  // Joining a marker to the folder "/" with a slash would give a path such as "//Cargo.toml", so
  // two leading slashes betray a lookup there.
  for (const auto& p : asked) EXPECT_FALSE(p.starts_with("//")) << "the root folder is never tested: " << p;
}

// The nearest marker on the way up wins; without one the ceiling is the root, and without a
// ceiling it is the file's own folder. In the first row the walk ends at /w/app and does not see
// the marker in /w. A folder written with a trailing slash does not match and so sets no ceiling.
INSTANTIATE_TEST_SUITE_P(
    Languages, Roots,
    ::testing::Values(
        RootCase{"StopsAtTheDeeperFolder",
                 "typescript",
                 "/w/app/src/x.ts",
                 {"/w", "/w/app"},
                 {"/w/tsconfig.json"},
                 "/w/app"},
        RootCase{"MarkerBesideTheFile", "typescript", "/w/app/src/x.ts", {}, {"/w/app/src/package.json"}, "/w/app/src"},
        RootCase{"MarkerAbove", "python", "/w/p/pkg/mod/x.py", {"/w"}, {"/w/p/setup.py"}, "/w/p"},
        RootCase{"NoMarkersGivesTheCeiling", "bash", "/w/app/src/x.sh", {"/w", "/w/app"}, {}, "/w/app"},
        RootCase{"NoMarkersNoFolderGivesTheFilesFolder", "bash", "/w/app/src/x.sh", {}, {}, "/w/app/src"},
        RootCase{"TrailingSlashIsNoCeiling", "bash", "/w/app/src/x.sh", {"/w/app/"}, {}, "/w/app/src"},
        RootCase{"EqualLengthsTakeTheFirst", "bash", "/w/a/x.sh", {"/w/a", "/w/a"}, {}, "/w/a"},
        RootCase{"FileAtTheTop", "rust", "/x.rs", {}, {"/Cargo.toml"}, "/"},
        RootCase{"OutsideEveryFolder", "rust", "/o/p/q/x.rs", {"/w"}, {}, "/o/p/q"}),
    [](const auto& p) { return std::string(p.param.name); });

// Folders inside a project are offered only when the root lies in a trusted folder. Whole path
// parts are compared, so "/w/ap" does not cover "/w/app". A root with ".." in it and a relative
// root get nothing, even where the text would match.
TEST(LanguageServerTrust, ProjectFoldersOnlyWhenTrusted) {
  const auto& ts = builtIn("typescript");
  EXPECT_TRUE(LanguageServerCatalog::localExecutableFolders(ts, "/w/app", {}).empty());
  EXPECT_TRUE(LanguageServerCatalog::localExecutableFolders(ts, "/w/app", {"/w/other"}).empty());
  EXPECT_TRUE(LanguageServerCatalog::localExecutableFolders(ts, "/w/app", {"/w/ap"}).empty());
  EXPECT_TRUE(LanguageServerCatalog::localExecutableFolders(ts, "/w/app/../evil", {"/w/app"}).empty());
  EXPECT_TRUE(LanguageServerCatalog::localExecutableFolders(ts, "w/app", {"w"}).empty());
  EXPECT_EQ(LanguageServerCatalog::localExecutableFolders(ts, "/w/app", {"/w/app/"}),
            std::vector<std::string>{"/w/app/node_modules/.bin"});
  // Trusting a parent folder covers the project below it. For python the two environments come
  // before the npm folder.
  EXPECT_EQ(LanguageServerCatalog::localExecutableFolders(builtIn("python"), "/w/app", {"/w"}),
            (std::vector<std::string>{"/w/app/.venv/bin", "/w/app/venv/bin", "/w/app/node_modules/.bin"}));
}

TEST(LanguageServerTrust, ProgramSearchOrder) {
  std::set<std::string> executables = {"/w/app/node_modules/.bin/typescript-language-server",
                                       "/m/node_modules/.bin/typescript-language-server",
                                       "/usr/bin/typescript-language-server", "/usr/bin/pylsp", "/w/app/.venv/bin/ty"};
  LanguageServerCatalog::ProgramSearch search;
  search.root = "/w/app";
  // The relative entries stand first as a trap: joined to the root, node_modules/.bin would lead
  // to the project's own program, yet the one in /usr/bin is expected.
  search.searchPath = "node_modules/.bin:.:/usr/bin";
  // Looks into the set by reference, so the erase further down changes what later searches find.
  search.isExecutable = [&](const std::string& p) { return executables.contains(p); };
  using Line = std::vector<std::string>;

  const auto& ts = builtIn("typescript");
  EXPECT_EQ(LanguageServerCatalog::command(ts, search), (Line{"/usr/bin/typescript-language-server", "--stdio"}));
  // Each step adds a place that ranks higher: the managed folder beats the search path, and the
  // project's own folder, once trusted, beats both.
  search.managedFolder = "/m";
  EXPECT_EQ(LanguageServerCatalog::command(ts, search),
            (Line{"/m/node_modules/.bin/typescript-language-server", "--stdio"}));
  search.trustedFolders = {"/w"};
  EXPECT_EQ(LanguageServerCatalog::command(ts, search),
            (Line{"/w/app/node_modules/.bin/typescript-language-server", "--stdio"}));

  // Alternatives in order: pylsp on the PATH before ty in an untrusted project.
  search.trustedFolders = {};
  search.managedFolder.reset();
  EXPECT_EQ(LanguageServerCatalog::command(builtIn("python"), search), (Line{"/usr/bin/pylsp"}));
  search.trustedFolders = {"/w/app"};
  // Even with the project trusted, pylsp wins: one alternative is tried in each place before the
  // next one is. So ty gets its turn only after pylsp is gone.
  EXPECT_EQ(LanguageServerCatalog::command(builtIn("python"), search), (Line{"/usr/bin/pylsp"}));
  executables.erase("/usr/bin/pylsp");
  EXPECT_EQ(LanguageServerCatalog::command(builtIn("python"), search), (Line{"/w/app/.venv/bin/ty", "server"}));
  search.trustedFolders = {};
  // The project's ty is still there, but without trust it is not considered, and no alternative is
  // left.
  EXPECT_EQ(LanguageServerCatalog::command(builtIn("python"), search), std::nullopt);
}

}  // namespace
}  // namespace language_server_catalog_test
}  // namespace vesk
