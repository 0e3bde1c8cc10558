/*
 * Checks which themes are found in the folders of installed editors and terminals, and which theme
 * each editor has in use. Tests build a home and an Applications folder inside a temporary folder
 * and pass those paths in, so what is installed on the machine plays no part. extensionThemes() is
 * given one folder of extensions, while available() gathers the folders of the apps and drops
 * repeated names. Lists are compared in order.
 */
#include "VeskCore/settings/theme_discovery.h"

#include <gtest/gtest.h>

#include "VeskCore/settings/theme_import.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace theme_discovery_test {
namespace {

namespace fs = std::filesystem;
using ThemeDiscovery::Found;

// The build has to define VESK_TEST_FIXTURES as a string holding the fixtures folder.
const fs::path kFixtures = fs::path(VESK_TEST_FIXTURES) / "themes";

// A home folder and a folder standing in for /Applications.
class ThemeDiscoveryTest : public ::testing::Test {
 protected:
  // Only builds the path. The folder comes into being when a test writes something below it.
  std::string home() const { return (dir_ / "home").string(); }
  std::string apps() const { return (dir_ / "Applications").string(); }

  // Writes one extension and returns its full path, from which tests build the expected theme
  // paths. With nls left empty no texts file is written, which is a different case from a broken
  // one.
  std::string extension(const std::string& folder, const std::string& package, const std::string& nls = "") {
    dir_.write(folder + "/package.json", package);
    if (!nls.empty()) dir_.write(folder + "/package.nls.json", nls);
    return (dir_ / folder).string();
  }
  // The folder passed in is the parent of the extensions: a test writes "a/ext" and then asks for
  // "a". The app name given here comes back in the from field of each find.
  std::vector<Found> finds(const std::string& folder) {
    return ThemeDiscovery::extensionThemes((dir_ / folder).string(), "VS Code");
  }

  // GoogleTest makes a new fixture object for each test, so no files carry over. Within one test,
  // cases use folders of their own to stay apart.
  test::TempDir dir_;
};

// Neither folder exists here, and a missing one counts as nothing found, not as an error.
TEST_F(ThemeDiscoveryTest, NothingInstalled) {
  EXPECT_TRUE(ThemeDiscovery::available(home(), apps()).empty());
  EXPECT_TRUE(ThemeDiscovery::inUse(home()).empty());
}

TEST_F(ThemeDiscoveryTest, RealExtensionFolders) {
  const fs::path installed = dir_ / "home/.vscode/extensions/vscode.theme-defaults-1.0.0";
  // Only the parent is made, because fs::copy creates the last folder itself but not the ones
  // above it.
  fs::create_directories(installed.parent_path());
  fs::copy(kFixtures / "theme-defaults", installed, fs::copy_options::recursive);
  const fs::path bundled = dir_ / "Applications/Visual Studio Code.app/Contents/Resources/app/extensions/theme-red";
  fs::create_directories(bundled.parent_path());
  fs::copy(kFixtures / "theme-red", bundled, fs::copy_options::recursive);

  auto found = ThemeDiscovery::available(home(), apps());
  std::vector<std::string> rows;
  for (const Found& f : found) {
    // dark has three states, and "-" stands for a theme whose extension does not say.
    rows.push_back(f.from + "|" + f.name + "|" + (f.dark ? (*f.dark ? "dark" : "light") : "-"));
  }
  // The theme from inside the app bundle comes before those from the home folder.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "VS Code|Red|dark", "VS Code|Light 2026|light", "VS Code|Dark 2026|dark", "VS Code|Dark+|dark",
                      "VS Code|Dark Modern|dark", "VS Code|Light+|light", "VS Code|Light Modern|light",
                      "VS Code|Dark (Visual Studio)|dark", "VS Code|Light (Visual Studio)|light",
                      "VS Code|Dark High Contrast|dark", "VS Code|Light High Contrast|light"}));
  // The EXPECT above does not end the test, so this ASSERT is what protects the indexing that
  // follows.
  ASSERT_EQ(found.size(), 11u);
  EXPECT_EQ(found[0].path, (bundled / "themes/Red-color-theme.json").string());
  // The id holds the app as well as the path, so one file found for two apps would still have two
  // ids.
  EXPECT_EQ(found[0].id(), "VS Code/" + found[0].path);
  EXPECT_EQ(found[4].path, (installed / "themes/dark_modern.json").string());

  // A find's path is what the importer reads.
  auto imported = ThemeImport::read(found[4].path);
  ASSERT_TRUE(imported) << test::errorOf(imported).description();
  EXPECT_EQ(imported->name, "Dark Modern");
  EXPECT_EQ(imported->editor.background, "#1f1f1f");
}

TEST_F(ThemeDiscoveryTest, NamesFromTheExtensionsTexts) {
  const std::string package =
      R"({"contributes": {"themes": [{"label": "%themeLabel%", "uiTheme": "vs-dark", "path": "./themes/dusk.json"}]}})";
  // A label between percent signs is a key into package.nls.json. The expected path also shows
  // that the leading "./" is removed.
  std::string x = extension("a/ext", package, R"({"themeLabel": "Harbor Dusk"})");
  EXPECT_EQ(finds("a"), (std::vector<Found>{{"Harbor Dusk", x + "/themes/dusk.json", "VS Code", true}}));

  // A text may also be an object, in which case its message is used.
  extension("b/ext", package, R"({"themeLabel": {"message": "Harbor Dusk", "comment": []}})");
  EXPECT_EQ(finds("b").at(0).name, "Harbor Dusk");

  extension("c/ext",
            R"({"contributes": {"themes": [{"id": "dusk", "label": "%themeLabel%", "path": "themes/dusk.json"}]}})");
  // Without a texts file the label cannot be resolved, and the id takes its place.
  EXPECT_EQ(finds("c").at(0).name, "dusk");
  // With no uiTheme the kind stays unknown and is not taken to be dark.
  EXPECT_EQ(finds("c").at(0).dark, std::nullopt);

  extension("d/ext", package, "not json");
  // An unreadable texts file does not cost the theme its place. This entry has no id either, so
  // the raw label is kept.
  EXPECT_EQ(finds("d").at(0).name, "%themeLabel%");

  x = extension("e/ext", R"({"contributes": {"themes": [{"path": "themes/harbor-color-theme.json"}]}})");
  // With neither label nor id, the file name is used, ending included.
  EXPECT_EQ(finds("e"), (std::vector<Found>{{"harbor-color-theme.json", x + "/themes/harbor-color-theme.json", "VS Code",
                                              std::nullopt}}));

  // A path ending in "/" is named by its last component that is not empty,
  // so that two such finds are not taken for one.
  extension("home/.vscode/extensions/f",
            R"({"contributes": {"themes": [{"path": "themes/dusk/"}, {"path": "./themes/dawn//"}]}})");
  std::vector<std::string> names;
  // Goes through available() because that is where finds of one name are merged: two empty names
  // would leave a single row.
  for (const Found& f : ThemeDiscovery::available(home(), apps())) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dusk", "dawn"}));
}

TEST_F(ThemeDiscoveryTest, KindsAndBrokenEntries) {
  extension("a/ext", R"({"contributes": {"themes": [
    {"label": "Vs", "uiTheme": "vs", "path": "1.json"},
    {"label": "HcLight", "uiTheme": "hc-light", "path": "2.json"},
    {"label": "HcBlack", "uiTheme": "hc-black", "path": "3.json"},
    {"label": "Other", "uiTheme": "sepia", "path": "../outside/4.json"},
    {"label": "No path"},
    {"label": "Bad path", "path": 5}
  ]}})");
  std::vector<std::pair<std::string, std::optional<bool>>> seen;
  for (const Found& f : finds("a")) seen.emplace_back(f.name, f.dark);
  // "vs" and "hc-light" are light, and a word that is not known, such as "sepia", counts as dark.
  // The entries with no path or a path that is not a string drop out alone, leaving the other
  // four.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::optional<bool>>>{
                      {"Vs", false}, {"HcLight", false}, {"HcBlack", true}, {"Other", true}}));
  // The ".." is resolved on the path text: a/ext/../outside becomes a/outside. No theme file is
  // written in this test, so a find does not mean that the file exists.
  EXPECT_EQ(finds("a").at(3).path, (dir_ / "a/outside/4.json").string());

  // A list member that is not an object costs the extension all its themes, "Fine" included,
  // unlike an object with a bad path, which is skipped alone.
  extension("b/spoilt", R"({"contributes": {"themes": [{"label": "Fine", "path": "x.json"}, "not an object"]}})");
  extension("b/no-themes", R"({"contributes": {"iconThemes": []}})");
  extension("b/not-json", "{");
  extension("b/.hidden", R"({"contributes": {"themes": [{"label": "Hidden", "path": "x.json"}]}})");
  extension("b/fine", R"({"contributes": {"themes": [{"label": "Fine", "path": "x.json"}]}})");
  dir_.write("b/a-file", "not a folder");
  auto kept = finds("b");
  ASSERT_EQ(kept.size(), 1u);
  // The path is compared because the spoilt extension uses the label "Fine" too, so a name could
  // not tell which of them was kept.
  EXPECT_EQ(kept[0].path, (dir_ / "b/fine/x.json").string());
}

TEST_F(ThemeDiscoveryTest, OneThemeOfANamePerApp) {
  const std::string package = R"({"contributes": {"themes": [{"label": "Same", "uiTheme": "vs-dark", "path": "t.json"}]}})";
  extension("Applications/Cursor.app/Contents/Resources/app/extensions/same", package);
  // Cursor now has "Same" both in its bundle and in the home folder, and the bundled one is kept.
  // VS Code keeps its own, since names are compared within one app.
  extension("home/.cursor/extensions/same-1.0", package);
  extension("home/.vscode/extensions/same-1.0", package);
  // A Ghostty theme is a plain file named after the theme. The bundled "Harbor Night" wins over
  // the one in the home folder, and .DS_Store is not taken for a theme.
  dir_.write("Applications/Ghostty.app/Contents/Resources/ghostty/themes/Harbor Night", "background = #000000");
  dir_.write("home/.config/ghostty/themes/Harbor Night", "background = #111111");
  dir_.write("home/.config/ghostty/themes/.DS_Store", "");
  dir_.write("home/.config/ghostty/themes/Dawn", "background = #ffffff");

  std::vector<std::string> rows;
  for (const Found& f : ThemeDiscovery::available(home(), apps())) {
    // Cuts off the temporary folder, whose name differs between runs. This needs found paths to
    // start with exactly the text of dir_.path().
    rows.push_back(f.from + "|" + f.name + "|" + f.path.substr(dir_.path().string().size()));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Cursor|Same|/Applications/Cursor.app/Contents/Resources/app/extensions/same/t.json",
                      "VS Code|Same|/home/.vscode/extensions/same-1.0/t.json",
                      "Ghostty|Harbor Night|/Applications/Ghostty.app/Contents/Resources/ghostty/themes/Harbor Night",
                      "Ghostty|Dawn|/home/.config/ghostty/themes/Dawn"}));
}

TEST_F(ThemeDiscoveryTest, ThemesInUse) {
  // Editor settings may hold comments and a trailing comma, which strict JSON forbids, so this
  // file has both kinds of comment and the comma.
  dir_.write("home/Library/Application Support/Code/User/settings.json", R"({
    // my settings
    "editor.fontSize": 14,
    "workbench.colorTheme": "Harbor Light", /* chosen */
  })");
  dir_.write("home/Library/Application Support/Cursor/User/settings.json", R"({"workbench.colorTheme": 3})");
  // A theme that is not a string leaves Cursor out of the map altogether instead of adding an
  // empty name.
  EXPECT_EQ(ThemeDiscovery::inUse(home()), (std::map<std::string, std::string>{{"VS Code", "Harbor Light"}}));

  dir_.write("home/Library/Application Support/Cursor/User/settings.json",
             "{\"workbench.colorTheme\": \"Dark\xff Modern\",}");
  // The Cursor file was rewritten after the first call, so this call has to read it again. The
  // byte ff is not valid UTF-8 and comes back as one U+FFFD, with the rest of the name intact.
  auto both = ThemeDiscovery::inUse(home());
  EXPECT_EQ(both.at("Cursor"), "Dark\uFFFD Modern");
  EXPECT_EQ(both.size(), 2u);
}

}  // namespace
}  // namespace theme_discovery_test
}  // namespace vesk
