/*
 * Exercises PluginPackage from both ends on real folders, links and zip files in a temporary
 * directory: a plugin folder is exported to a package, and packages, other zips and plain folders
 * are opened again. The tests share a fixture whose options send scratch work to a folder that can
 * be inspected and whose validator returns whatever findings the test has set. Failures are
 * compared as whole sentences, so a change of wording in the code under test has to be made here
 * as well. An opening that succeeds from an archive owns a scratch folder until it is discarded,
 * and the fixture tests that handle archives end by checking that the scratch folder is empty.
 */
#include "VeskCore/plugins/plugin_package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "VeskCore/plugins/plugin_tree.h"
#include "archive_helpers.h"
#include "support/expected_error.h"

namespace vesk {
namespace plugin_package_test {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Holds the temporary directory, the stubbed validator's state and the helpers. Each test gets a
// new instance, so findings start empty and the validator raises nothing until a test fills them.
class PluginPackageTest : public testing::Test {
 protected:
  PluginPackage::Options options() {
    PluginPackage::Options o;
    o.scratchBase = dir / "scratch";
    // The lambda reads findings through this at the moment it is called, so a test may change
    // findings and go on using options it built earlier. It hands back a copy. The options must
    // not outlive the fixture.
    o.validate = [this](const PluginManifest&, const fs::path&, std::string_view version) {
      validatedWith = std::string(version);
      return findings;
    };
    return o;
  }

  // A plugin folder "<name>" with a manifest and the files given.
  fs::path plugin(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files = {},
                  const std::string& extra = "") {
    // The extra text goes into the manifest as raw JSON members, so it has to bring its own
    // leading comma, as in , "title": "Foo Tools".
    dir.write(name + "/.vesk-plugin/plugin.json", test::manifestText(name, "1.2.0", extra));
    for (const auto& [path, contents] : files) dir.write(name + "/" + path, contents);
    return dir / name;
  }

  // The sentence of a failed export or open.
  template <class T>
  std::string failureOf(const tl::expected<T, PluginPackage::Failure>& result) {
    // The marker for success lets a table hold passing and failing cases in the same column, and
    // makes an unexpected success readable in a failed comparison.
    return result ? std::string("(succeeded)") : test::errorOf(result).description();
  }

  // Looks below the fixture's own scratch base alone. A test that points scratchBase somewhere
  // else gets no check of that other place from here.
  void expectNoScratchLeft() { EXPECT_EQ(test::everythingIn(dir / "scratch"), std::vector<std::string>()); }

  TempDir dir;
  // What the validator reports at its next call, for exports and openings alike. Errors refuse the
  // plugin; warnings alone let it through.
  std::vector<PluginIssue> findings;
  std::string validatedWith;
};

// The paths left out come from the plugin's folder: printed, their hidden characters show as marks.
TEST(PluginPackageExported, ShowsLeftOutPathsWithTheirHiddenCharactersMarked) {
  // Sent raw to a terminal, the escape sequence would erase the line and the carriage return would
  // put "fine" at its start, so the listed path would vanish from view. The text must show both
  // characters as code points instead.
  const PluginPackage::Exported exported{"p", "1.0.0", "/out/p.veskplugin", 2, {".env", "a/.env.\x1b[2K\rfine"}};
  EXPECT_EQ(exported.text(),
            "Exported p 1.0.0 to /out/p.veskplugin, 2 files.\n"
            "Left out, in case they hold secrets: .env, a/.env.<U+001B>[2K<U+000D>fine\n"
            "Its settings aren't in it. To bring it in, double-click it or run vesk plugin import.\n");
}

TEST_F(PluginPackageTest, ExportsTheHeaderAndTheFolderByTheCopyRules) {
  const fs::path folder = plugin("foo", {{"lib/a.js", "alpha"},
                                         {"bin/run", "#!/bin/sh\n"},
                                         {".env", "SECRET=1"},
                                         {"config/.env.local", "SECRET=2"},
                                         {".envrc", "use nix"},
                                         {".git/config", "[core]"},
                                         {"node_modules/x/index.js", "x"},
                                         {".venv/bin/python", "p"},
                                         {"lib/node_modules/y.js", "y"},
                                         {".DS_Store", "junk"},
                                         {"lib/.DS_Store", "junk"},
                                         {"lib/__MACOSX/z", "junk"}});
  ASSERT_EQ(::chmod((folder / "bin/run").c_str(), 0755), 0);
  // The target is relative to the link's own folder, so it means lib/a.js and stays inside the
  // plugin.
  fs::create_symlink("a.js", folder / "lib/b.js");
  // Nothing in the test creates out/deeper, so the export has to make the missing parent folders
  // itself.
  const fs::path file = dir / "out/deeper/foo-1.2.0.veskplugin";

  auto exported = PluginPackage::exportTo(folder, file, options());
  ASSERT_TRUE(exported) << failureOf(exported);
  // The 6 are .envrc, the manifest, bin/run, lib/a.js, the link lib/b.js and
  // lib/node_modules/y.js. A link counts as a file; the package's own vesk-package.json does not.
  EXPECT_EQ(*exported, (PluginPackage::Exported{"foo", "1.2.0", file, 6, {".env", "config/.env.local"}}));
  EXPECT_EQ(exported->text(),
            "Exported foo 1.2.0 to " + file.string() + ", 6 files.\n"
            "Left out, in case they hold secrets: .env, config/.env.local\n"
            "Its settings aren't in it. To bring it in, double-click it or run vesk plugin import.\n");
  EXPECT_EQ(validatedWith, "0.5.0");
  expectNoScratchLeft();

  std::vector<std::string> files;
  for (const std::string& name : test::zipListing(file)) {
    // Names ending in a slash are the zip's folder entries. They are skipped so that the list can
    // be compared with files alone.
    if (!name.ends_with("/")) files.push_back(name);
  }
  // The comparison shouldn't depend on the order in which entries were packed. Sorting is by byte,
  // which puts names starting with a dot before those starting with a letter.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"plugin/.envrc", "plugin/.vesk-plugin/plugin.json", "plugin/bin/run",
                                             "plugin/lib/a.js", "plugin/lib/b.js", "plugin/lib/node_modules/y.js",
                                             "vesk-package.json"}));

  // unzip -p writes the entry to standard output, so the header is checked from the raw archive
  // before PluginPackage::open has any part in it.
  const auto header = test::runProgram("/usr/bin/unzip", {"-p", file.string(), "vesk-package.json"});
  auto decoded = PluginPackage::Header::fromJSON(*JSONValue::decode(header.out));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->format, 1);
  EXPECT_EQ(decoded->name, "foo");
  EXPECT_EQ(decoded->files, 6);
  EXPECT_EQ(decoded->exportedBy, "0.5.0");
  EXPECT_LT(header.out.find("\"exportedBy\""), header.out.find("\"version\"")) << "keys sorted";

  // What arrives is what was packed: links as links, the executable flag kept, the same hash.
  auto opened = PluginPackage::open(file, options());
  ASSERT_TRUE(opened) << failureOf(opened);
  EXPECT_EQ(opened->name, "foo");
  EXPECT_EQ(opened->title, "foo");
  EXPECT_EQ(opened->version, "1.2.0");
  EXPECT_EQ(opened->hash, decoded->hash);
  // Must be an ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(opened->scratch);
  EXPECT_EQ(opened->folder, *opened->scratch / "plugin");
  EXPECT_EQ(fs::read_symlink(opened->folder / "lib/b.js"), "a.js");
  struct stat status {};
  ASSERT_EQ(::stat((opened->folder / "bin/run").c_str(), &status), 0);
  // 0100 is the owner's execute bit, set by the chmod above; it has to survive both packing and
  // unpacking.
  EXPECT_NE(status.st_mode & 0100, 0u);
  // An opened archive keeps its scratch folder until this call, so everything read from
  // opened->folder must be read before it.
  opened->discard();
  expectNoScratchLeft();
}

// The manifest by itself is the smallest plugin, which gives the count of 1 that needs "file" and
// not "files".
TEST_F(PluginPackageTest, CountsOneFileInTheSingular) {
  dir.write("one/.vesk-plugin/plugin.json", test::manifestText("one"));
  auto exported = PluginPackage::exportTo(dir / "one", dir / "one.veskplugin", options());
  ASSERT_TRUE(exported) << failureOf(exported);
  EXPECT_EQ(exported->files, 1);
  EXPECT_TRUE(exported->text().starts_with("Exported one 1.2.0 to " + (dir / "one.veskplugin").string() + ", 1 file.\n"));
}

TEST_F(PluginPackageTest, AChangedByteIsDamage) {
  const fs::path folder = plugin("foo", {{"lib/a.js", "alpha"}});
  ASSERT_TRUE(PluginPackage::exportTo(folder, dir / "foo.veskplugin", options()));
  ASSERT_EQ(test::runProgram("/usr/bin/unzip", {"-q", (dir / "foo.veskplugin").string(), "-d", (dir / "x").string()}).exitCode, 0);
  dir.write("x/plugin/lib/a.js", "alphA");
  // Zipping again gives the altered file a matching checksum in the zip, and alphA is as long as
  // alpha. The header still carries the hash of the old contents, so that hash is what reveals the
  // change.
  test::zipFolder(dir / "changed.veskplugin", dir / "x", {"vesk-package.json", "plugin"});
  auto opened = PluginPackage::open(dir / "changed.veskplugin", options());
  EXPECT_EQ(failureOf(opened), "changed.veskplugin is damaged, or something in it changed after it was exported.");
  expectNoScratchLeft();
}

// One header and the sentence that opening must give for it. The word HASH in the header stands
// for the real tree hash, which is known once the test has written the plugin. The label becomes
// part of the test's name, so it may hold letters and digits but no spaces.
struct HeaderCase {
  std::string label;
  std::string header;  // "" for none at all
  bool withPlugin = true;
  std::string sentence;
};

// GoogleTest finds this operator when it prints a parameter, so a failing case shows its label
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const HeaderCase& c) { return out << c.label; }

class PackageHeader : public PluginPackageTest, public testing::WithParamInterface<HeaderCase> {};

TEST_P(PackageHeader, IsReadBeforeThePlugin) {
  const HeaderCase& c = GetParam();
  dir.write("pkg/plugin/.vesk-plugin/plugin.json", test::manifestText("foo"));
  // Taken while the plugin folder still exists: the noPlugin case deletes it a few lines down but
  // still needs a well-formed header, so that the missing plugin is the one thing wrong.
  const std::string hash = PluginTree::treeHash(PluginTree::hashes(dir / "pkg/plugin", PluginTree::list(dir / "pkg/plugin")));
  std::string header = c.header;
  // Headers without the placeholder, such as {"format": 2}, go in unchanged.
  if (auto at = header.find("HASH"); at != std::string::npos) header.replace(at, 4, hash);
  dir.write("pkg/vesk-package.json", header);
  if (!c.withPlugin) fs::remove_all(dir / "pkg/plugin");
  // Zipping "." from inside pkg puts vesk-package.json and plugin at the archive's top, with no
  // pkg folder around them.
  test::zipFolder(dir / "foo.veskplugin", dir / "pkg", {"."});
  auto opened = PluginPackage::open(dir / "foo.veskplugin", options());
  EXPECT_EQ(failureOf(opened), c.sentence);
  // Only the good case reaches the discard. For the others, open must have cleared its scratch
  // folder itself, which the next line checks.
  if (opened) opened->discard();
  expectNoScratchLeft();
}

// Files is 1 because the plugin written by the test has nothing but its manifest, and name and
// version match that manifest.
const std::string kGoodHeader =
    R"({"exportedBy": "0.5.0", "files": 1, "format": 1, "hash": "HASH", "name": "foo", "version": "1.2.0"})";

// Some cases also fix which complaint comes first. {"format": 2} lacks a name and a hash, yet the
// answer is the newer format, so the format is judged before the other members are required. A
// format of "1" as text counts as unreadable. In otherName the hash is right, so the name alone is
// what clashes with the manifest.
INSTANTIATE_TEST_SUITE_P(
    Packages, PackageHeader,
    testing::Values(
        HeaderCase{"good", kGoodHeader, true, "(succeeded)"},
        HeaderCase{"newerFormatWithNothingElse", R"({"format": 2})", true,
                   "foo.veskplugin was made by a newer Vesk. Update Vesk to import it."},
        HeaderCase{"notJSON", "format: 1", true, "foo.veskplugin is damaged: its vesk-package.json can't be read."},
        HeaderCase{"formatAsText", R"({"format": "1"})", true,
                   "foo.veskplugin is damaged: its vesk-package.json can't be read."},
        HeaderCase{"missingHash", R"({"exportedBy": "0.5.0", "files": 1, "format": 1, "name": "foo", "version": "1"})",
                   true, "foo.veskplugin is damaged: its vesk-package.json can't be read."},
        HeaderCase{"otherName",
                   R"({"exportedBy": "0.5.0", "files": 1, "format": 1, "hash": "HASH", "name": "bar", "version": "1"})",
                   true, "foo.veskplugin is damaged: it says it's bar, and what's inside is foo."},
        HeaderCase{"noPlugin", kGoodHeader, false, "foo.veskplugin is damaged: it has no plugin inside."}),
    [](const auto& param) { return param.param.label; });

TEST_F(PluginPackageTest, SearchesOtherZipsForTheirPlugin) {
  dir.write("top/.vesk-plugin/plugin.json", test::manifestText("top"));
  test::zipFolder(dir / "top.zip", dir / "top", {"."});
  auto top = PluginPackage::open(dir / "top.zip", options());
  ASSERT_TRUE(top) << failureOf(top);
  EXPECT_EQ(top->name, "top");
  // With the manifest at the archive's top, the plugin's folder is the scratch folder itself; in
  // the next case it is the single folder below, and the README beside it does no harm.
  EXPECT_EQ(top->folder, *top->scratch);
  top->discard();

  dir.write("down/foo-main/.vesk-plugin/plugin.json", test::manifestText("foo"));
  dir.write("down/README.md", "read me");
  test::zipFolder(dir / "down.zip", dir / "down", {"."});
  auto down = PluginPackage::open(dir / "down.zip", options());
  ASSERT_TRUE(down) << failureOf(down);
  EXPECT_EQ(down->folder, *down->scratch / "foo-main");
  down->discard();

  // zeta is written first, while the sentence lists alpha first: the names come out sorted,
  // whatever order they were written in.
  dir.write("two/zeta/.vesk-plugin/plugin.json", test::manifestText("zeta"));
  dir.write("two/alpha/.vesk-plugin/plugin.json", test::manifestText("alpha"));
  test::zipFolder(dir / "two.zip", dir / "two", {"."});
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "two.zip", options())),
            "two.zip holds 2 plugins: alpha, zeta. Import them one at a time.");

  // Here the manifest's plugin folder is deep/er, two folders down, one level past where the
  // search stops.
  dir.write("none/deep/er/.vesk-plugin/plugin.json", test::manifestText("er"));
  test::zipFolder(dir / "none.zip", dir / "none", {"."});
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "none.zip", options())),
            "none.zip has no Vesk plugin in it: no .vesk-plugin/plugin.json at its top or one folder down.");

  // A package must say it is one.
  test::zipFolder(dir / "top.VeskPlugin", dir / "top", {"."});
  // The contents are those of top.zip, which opened above. The extension makes the difference: it
  // demands a header, and its case is ignored, since .VeskPlugin is held to the rule too.
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "top.VeskPlugin", options())),
            "top.VeskPlugin isn't a Vesk plugin: it has no vesk-package.json.");
  expectNoScratchLeft();
}

TEST_F(PluginPackageTest, OpensAPlainFolderInPlace) {
  const fs::path folder = plugin("foo", {{"a.txt", "a"}}, R"(, "title": "Foo Tools")");
  auto opened = PluginPackage::open(folder, options());
  ASSERT_TRUE(opened) << failureOf(opened);
  // A folder is used where it stands: the folder given is the folder returned and scratch is
  // empty. The hash is the one PluginTree gives for the folder, and the title comes from the
  // manifest.
  EXPECT_EQ(*opened, (PluginPackage::Opened{"foo", "Foo Tools", "1.2.0",
                                            PluginTree::treeHash(PluginTree::hashes(folder, PluginTree::list(folder))),
                                            folder, std::nullopt}));
  // With no scratch folder there is nothing to delete, so discard must leave the person's own
  // folder alone.
  opened->discard();
  EXPECT_TRUE(fs::exists(folder / "a.txt"));

  dir.write("plain/a.txt", "a");
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "plain", options())),
            "plain isn't a plugin: it has no .vesk-plugin/plugin.json.");
  dir.write("broken/.vesk-plugin/plugin.json", R"({"name": "broken"})");
  // A manifest that can't be accepted gives its own sentence, without the folder's name in front.
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "broken", options())), "version is missing");
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "nowhere/x.veskplugin", options())),
            "There's nothing at " + (dir / "nowhere/x.veskplugin").string() + ".");
  dir.write("text.veskplugin", "not a zip at all");
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "text.veskplugin", options())),
            "text.veskplugin won't open: it isn't a zip, or it's damaged.");
  expectNoScratchLeft();
}

TEST_F(PluginPackageTest, RefusesAPluginWithErrorsEitherWay) {
  const fs::path folder = plugin("foo");
  // A warning stands between the two errors to show that the sentence joins the errors in order
  // with "; " and leaves the warning out.
  findings = {{PluginIssue::Severity::error, "a is wrong"},
              {PluginIssue::Severity::warning, "w is odd"},
              {PluginIssue::Severity::error, "b is wrong"}};
  EXPECT_EQ(failureOf(PluginPackage::exportTo(folder, dir / "foo.veskplugin", options())),
            "foo has errors: a is wrong; b is wrong");
  EXPECT_FALSE(fs::exists(dir / "foo.veskplugin"));
  EXPECT_EQ(failureOf(PluginPackage::open(folder, options())), "foo has errors: a is wrong; b is wrong");
  findings = {{PluginIssue::Severity::warning, "w is odd"}};
  EXPECT_TRUE(PluginPackage::exportTo(folder, dir / "foo.veskplugin", options()));
  // The package was just exported with a warning only, so this refusal shows that opening runs the
  // validator again and doesn't rely on the check made at export.
  findings = {{PluginIssue::Severity::error, "a is wrong"}};
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "foo.veskplugin", options())), "foo has errors: a is wrong");
  expectNoScratchLeft();
}

// The checks run beside the copy, yet their failure is the one given, whatever the copy met.
TEST_F(PluginPackageTest, AnExportGivesTheChecksFailureBeforeTheCopys) {
  // One way for the copy to go wrong while the checks run: spoil changes the plugin folder, bound
  // changes the options. Each case is exported twice, with an error from the checks and then
  // without.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;  // null: nothing else is wrong
    std::function<void(PluginPackage::Options&)> bound;
    std::string copysFailure;  // with no error from the checks
  };
  const std::vector<Case> cases = {
      {"nothing else", nullptr, nullptr, ""},
      {"a pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0); }, nullptr,
       "foo holds something that isn't a file, a folder or a link: pipe."},
      {"a link out", [](const fs::path& f) { fs::create_symlink("/etc/passwd", f / "out"); }, nullptr,
       "foo has a link that leads outside its folder: out."},
      {"too many files", nullptr, [](PluginPackage::Options& o) { o.limits.entries = 1; },
       "It's too big to export: 3 files, 0 MB, and the most is 1 files, 500 MB. Whatever is rebuilt from a lockfile "
       "can stay out of it."},
      {"no scratch folder", nullptr, [this](PluginPackage::Options& o) { o.scratchBase = dir / "missing/deeper"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // plugin() only adds files, so without this the pipe or the link of an earlier case would
    // still be there.
    fs::remove_all(dir / "foo");
    const fs::path folder = plugin("foo", {{"a.txt", "a"}, {"b.txt", "b"}});
    if (c.spoil) c.spoil(folder);
    // Built anew for each case, so that a limit or scratch base set by one bound doesn't carry
    // over to the next.
    auto o = options();
    if (c.bound) c.bound(o);
    findings = {{PluginIssue::Severity::error, "a is wrong"}};
    EXPECT_EQ(failureOf(PluginPackage::exportTo(folder, dir / "foo.veskplugin", o)), "foo has errors: a is wrong");
    EXPECT_FALSE(fs::exists(dir / "foo.veskplugin"));
    // The same options serve the second export, because the validator reads findings afresh.
    findings.clear();
    auto exported = PluginPackage::exportTo(folder, dir / "foo.veskplugin", o);
    // An empty copysFailure has two meanings. With neither spoil nor bound the export must
    // succeed; in the "no scratch folder" case the outcome without errors is left open, and only
    // the checks' precedence is tested.
    if (!c.copysFailure.empty()) {
      EXPECT_EQ(failureOf(exported), c.copysFailure);
    } else if (c.spoil == nullptr && c.bound == nullptr) {
      EXPECT_TRUE(exported) << failureOf(exported);
    }
    // Clears the package of a successful export, so the next case's check that no file appeared
    // starts from none. Removing a file that isn't there is not an error.
    fs::remove(dir / "foo.veskplugin");
  }
  expectNoScratchLeft();
}

TEST_F(PluginPackageTest, ReplacesAPackageOnlyInItsLastStep) {
  const fs::path folder = plugin("foo", {{"a.txt", "a"}});
  const fs::path file = dir / "out/foo.veskplugin";
  dir.write("out/foo.veskplugin", "the old package");
  // 0600 differs from the usual mode of a new file, so finding it again after the export shows
  // that the mode was carried over.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(PluginPackage::exportTo(folder, file, options()));
  const std::string exported = test::readFile(file);
  // PK are the first bytes of a zip, which tells the new package from the old text.
  EXPECT_TRUE(exported.starts_with("PK"));
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "an existing file keeps its permissions";

  // Failing at the checks, at packing and at the final step all leave the old file whole.
  findings = {{PluginIssue::Severity::error, "broken now"}};
  EXPECT_FALSE(PluginPackage::exportTo(folder, file, options()));
  findings.clear();
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(failureOf(PluginPackage::exportTo(folder, file, options())),
            "foo holds something that isn't a file, a folder or a link: pipe.");
  fs::remove(folder / "pipe");
  EXPECT_EQ(test::readFile(file), exported);
  // Also shows that the failed exports left no half-written file beside the package.
  EXPECT_EQ(test::everythingIn(dir / "out"), std::vector<std::string>{"foo.veskplugin"});

  // A folder where the package would go is never replaced.
  dir.write("out/taken.veskplugin/keep.txt", "mine");
  auto onFolder = PluginPackage::exportTo(folder, dir / "out/taken.veskplugin", options());
  ASSERT_FALSE(onFolder);
  ASSERT_TRUE(test::errorOf(onFolder).system);
  // The checks and the packing pass here, and the system refuses to rename a file over a folder.
  // The recorded call shows that the failure came at that last step.
  EXPECT_EQ(test::errorOf(onFolder).system->call, "rename");
  EXPECT_EQ(test::readFile(dir / "out/taken.veskplugin/keep.txt"), "mine");
  EXPECT_EQ(test::everythingIn(dir / "out"),
            (std::vector<std::string>{"foo.veskplugin", "taken.veskplugin", "taken.veskplugin/keep.txt"}));
  expectNoScratchLeft();
}

TEST_F(PluginPackageTest, RefusesLinksLeadingOutOfThePlugin) {
  dir.write("elsewhere.txt", "outside");
  const fs::path folder = plugin("foo", {{"lib/a.txt", "a"}});
  fs::create_symlink("a.txt", folder / "lib/fine");
  // From foo/lib, two steps up lead to the temporary directory, where elsewhere.txt does exist.
  // The link is refused for where it leads and not for being broken.
  fs::create_symlink("../../elsewhere.txt", folder / "lib/out");
  EXPECT_EQ(failureOf(PluginPackage::exportTo(folder, dir / "foo.veskplugin", options())),
            "foo has a link that leads outside its folder: lib/out.");
  EXPECT_EQ(failureOf(PluginPackage::open(folder, options())), "foo has a link that leads outside its folder: lib/out.");
  fs::remove(folder / "lib/out");
  // This one points at a file inside the plugin, but by its full path, and is refused all the
  // same: the path would not hold once the plugin is moved or unpacked elsewhere.
  fs::create_symlink(folder / "lib/a.txt", folder / "lib/absolute");
  EXPECT_EQ(failureOf(PluginPackage::exportTo(folder, dir / "foo.veskplugin", options())),
            "foo has a link that leads outside its folder: lib/absolute.");
  EXPECT_FALSE(fs::exists(dir / "foo.veskplugin"));

  // Inside the archive, but outside the plugin found in it.
  fs::remove(folder / "lib/absolute");
  // From foo/lib this climbs to the folder holding foo. Once foo is moved into bundle, that is
  // bundle/README.md: within the archive, yet one level above the plugin. The rename keeps the
  // link's text as it is.
  fs::create_symlink("../../README.md", folder / "lib/readme");
  dir.write("bundle/README.md", "read me");
  fs::rename(folder, dir / "bundle/foo");
  test::zipFolder(dir / "bundle.zip", dir / "bundle", {"."});
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "bundle.zip", options())),
            "foo has a link that leads outside its folder: lib/readme.");
  expectNoScratchLeft();
}

TEST_F(PluginPackageTest, HoldsAnExportToTheLimits) {
  const fs::path folder = plugin("foo", {{"a.txt", "a"}, {"b.txt", "b"}});
  auto o = options();
  // The manifest counts too, so two files of content make 3.
  o.limits.entries = 2;
  EXPECT_EQ(failureOf(PluginPackage::exportTo(folder, dir / "foo.veskplugin", o)),
            "It's too big to export: 3 files, 0 MB, and the most is 2 files, 500 MB. Whatever is rebuilt from a "
            "lockfile can stay out of it.");
  // Past the limit the rest is counted, not copied.
  o.limits.entries = 1;
  // The total is still 3 with a limit of 1, so counting goes on to the end instead of stopping at
  // the first file too many.
  EXPECT_EQ(failureOf(PluginPackage::exportTo(folder, dir / "foo.veskplugin", o)),
            "It's too big to export: 3 files, 0 MB, and the most is 1 files, 500 MB. Whatever is rebuilt from a "
            "lockfile can stay out of it.");
  // Exactly at the limit passes; the bound is inclusive.
  o.limits.entries = 3;
  EXPECT_TRUE(PluginPackage::exportTo(folder, dir / "foo.veskplugin", o));
  expectNoScratchLeft();
}

// Names are charged by what they cost as a plugin's folder or an archive is
// listed, before anything keeps them: past the bound an export, the opening
// of a folder and the unpacking of a zip are refused with a sentence naming
// it and the bound, whatever the validator said.
TEST_F(PluginPackageTest, LongNamesAreChargedAsTheyAreListed) {
  // About 1 KB a path, four folders deep: 160 KB of names in 160 files.
  const std::string deep =
      std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/" + std::string(200, 'd');
  std::vector<std::pair<std::string, std::string>> files;
  // The number keeps the names distinct, and the longest part, 203 characters, stays under the
  // usual limit of 255 for a single name. The files are empty, so their names are the only thing
  // with any size.
  for (int i = 0; i < 160; ++i) files.emplace_back(deep + std::to_string(i), "");
  const fs::path folder = plugin("foo", files);
  auto o = options();
  // Passes under the default bound, which shows that the names are fine in themselves, and
  // supplies the archive opened further down.
  ASSERT_TRUE(PluginPackage::exportTo(folder, dir / "foo.veskplugin", o));
  const std::string past =
      "the names of its files and folders come to more than 64 KB, the most a plugin's names may come to.";
  // 65,536 bytes, against at least 160 × 954 = 152,640 characters of file paths.
  o.limits.names = 64u << 10;
  // Exported under another name, so that foo.veskplugin stays available for the opening below.
  EXPECT_EQ(failureOf(PluginPackage::exportTo(folder, dir / "bar.veskplugin", o)), "foo can't be exported: " + past);
  EXPECT_FALSE(fs::exists(dir / "bar.veskplugin"));
  EXPECT_EQ(failureOf(PluginPackage::open(folder, o)), "foo can't be opened: " + past);
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "foo.veskplugin", o)), "foo.veskplugin won't be unpacked: " + past);
  expectNoScratchLeft();
}

TEST_F(PluginPackageTest, WordsArchiveProblemsWithTheFileName) {
  // The header {} would be refused as well, but the sentence is about the path: entry names are
  // judged before the header is read. plugin/.. is the archive's top, and the second .. leaves it.
  test::craftZip(dir / "evil.veskplugin", test::crafted({test::fileEntry("vesk-package.json", "{}"),
                                                         test::fileEntry("plugin/../../x", "evil")}));
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "evil.veskplugin", options())),
            "evil.veskplugin has a file outside itself: plugin/../../x.");
  test::craftZip(dir / "many.zip", test::crafted({}, 4));
  auto o = options();
  o.limits.entries = 3;
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "many.zip", o)), "many.zip has too many files: 4, and the most is 3.");
  // The entry declares 600 << 20 bytes, which is 600 MB, but holds next to no data. The refusal
  // goes by the declared size, so it comes without unpacking anything large.
  test::craftZip(dir / "big.zip", test::crafted({JSONValue(JSONValue::Object{
                                      {"name", JSONValue("zeros")}, {"data", JSONValue("0")}, {"declare", JSONValue(600 << 20)}})}));
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "big.zip", options())),
            "big.zip is too big: it unpacks to 600 MB, and the most is 500 MB.");
  // The link's own target, sub, stays inside the archive. What is refused is the entry l/x, which
  // would be written through the link to wherever it points.
  test::craftZip(dir / "linked.zip", test::crafted({test::linkEntry("l", "sub"), test::fileEntry("l/x", "evil")}));
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "linked.zip", options())), "linked.zip has files inside a link: l.");
  test::craftZip(dir / "escaping.zip", test::crafted({test::linkEntry("etc", "/etc")}));
  EXPECT_EQ(failureOf(PluginPackage::open(dir / "escaping.zip", options())),
            "escaping.zip has a link that leads outside itself: etc.");
  expectNoScratchLeft();
}

// Needs no fixture, as the name is built from the two strings without touching the disk.
TEST(PluginPackage, NamesPackagesAfterThePluginAndVersion) {
  EXPECT_EQ(PluginPackage::defaultFileName("foo", "1.2.0"), "foo-1.2.0.veskplugin");
}

}  // namespace
}  // namespace plugin_package_test
}  // namespace vesk
