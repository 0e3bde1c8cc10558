/*
 * Checks how plugin settings are kept on disk and in memory, and how a manifest's declared
 * settings become catalog entries. The SettingsStore fixture points the config and support folders
 * into a temporary folder, so a test can write files behind the store's back, call the store, then
 * compare its return value, what it reads back, the raw file, the mode bits and the notices heard.
 * Because values stay cached for the process, a file has to be prepared before the store first
 * reads that plugin. Two tests run as root and hand their body to another user, since file
 * permissions would not stop root. The last tests cover plugin keys and the process-wide list of
 * plugin definitions.
 */
#include "VeskCore/plugins/plugin_settings_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/plugins/plugin_setting_definitions.h"
#include "notice_collector.h"
#include "support/lacking.h"
#include "support/as_nobody.h"
#include "support/expected_error.h"
#include "support/temp_dir.h"

namespace vesk {
namespace plugin_settings_store_test {
namespace {

using Notice = PluginDamagedFiles::Notice;
using test::TempDir;

// The store keeps each plugin's values for the whole process, so every test
// uses plugin names of its own.
std::string fresh(const char* base) {
  // The counter is shared by the whole test binary, so two calls with the same base still differ:
  // if the first call gives "damaged-0", the next gives "damaged-1". The result has to remain a
  // valid plugin name, so a base needs lower-case letters, digits or inner dashes.
  static std::atomic<int> counter{0};
  return std::string(base) + "-" + std::to_string(counter++);
}

// Fixture that gives a test its own config and support folders and an empty notice list. The
// store's cache is not reset between tests; only the unique names from fresh keep them apart.
class SettingsStore : public ::testing::Test {
 protected:
  SettingsStore()
      : config_("VESK_CONFIG_HOME", (dir_ / "config").c_str()), support_("VESK_HOME", (dir_ / "support").c_str()) {
    // Starts a new list of notices, so what an earlier test caused does not count in this one.
    test::NoticeCollector::shared().listen();
  }

  // Builds the expected path by hand instead of asking PluginSettingsStore::file, so a change of
  // the store's layout shows up as a failure here. The name is not checked: "../escape" would give
  // a path outside the folder.
  static std::filesystem::path settingsFile(const std::string& plugin) {
    return VeskPaths::configDirectory() / "plugin-settings" / (plugin + ".json");
  }
  // Writes the raw text past the store, which lets tests plant broken JSON. Values the store has
  // already read do not change through this.
  static void writeSettings(const std::string& plugin, std::string_view text) {
    std::filesystem::create_directories(settingsFile(plugin).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk before the store looks.
    std::ofstream(settingsFile(plugin)) << text;
  }
  static std::vector<Notice> notices() { return test::NoticeCollector::shared().notices(); }

  // Has to stay the first member: members are initialized in declaration order and the two below
  // take their paths from it. It is also destroyed last.
  TempDir dir_;
  test::ScopedEnv config_;
  test::ScopedEnv support_;
};

PluginManifest::Setting setting(std::string key, PluginManifest::Setting::Kind type,
                                std::optional<JSONValue> defaultValue = std::nullopt) {
  PluginManifest::Setting s;
  s.key = std::move(key);
  // Reads s.key, not key, which was moved from on the line above.
  s.title = "Title of " + s.key;
  s.type = type;
  s.defaultValue = std::move(defaultValue);
  return s;
}

// Follows one plugin from no file at all, through two sets, to an empty object, checking the
// return values, the cache and the file at each stage.
TEST_F(SettingsStore, SetsReadsAndWritesPrivately) {
  const std::string plugin = fresh("writer");
  // Reading a plugin that has no file gives an empty object and must not create the file as a side
  // effect.
  EXPECT_TRUE(PluginSettingsStore::values(plugin).empty());
  EXPECT_FALSE(std::filesystem::exists(settingsFile(plugin)));

  // "mode" is set before "count" on purpose: the file is later expected to hold "count" first,
  // which proves that keys are sorted and not kept in the order they were set.
  EXPECT_TRUE(PluginSettingsStore::set(plugin, "mode", JSONValue("fast")));
  EXPECT_TRUE(PluginSettingsStore::set(plugin, "count", JSONValue(3)));
  EXPECT_EQ(PluginSettingsStore::values(plugin),
            (JSONValue::Object{{"count", JSONValue(3)}, {"mode", JSONValue("fast")}}));
  EXPECT_EQ(PluginSettingsStore::value(plugin, "mode"), JSONValue("fast"));
  EXPECT_EQ(PluginSettingsStore::value(plugin, "none"), std::nullopt);

  // Pretty-printed with sorted keys; readable by anyone as JSON.
  auto written = JSONValue::decode(test::readFile(settingsFile(plugin)));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, JSONValue(PluginSettingsStore::values(plugin)));
  EXPECT_LT(test::readFile(settingsFile(plugin)).find("count"), test::readFile(settingsFile(plugin)).find("mode"));
  // A line break in the text is enough to tell the pretty-printed form from the one-line form.
  EXPECT_NE(test::readFile(settingsFile(plugin)).find('\n'), std::string::npos);

  struct stat status {};
  ASSERT_EQ(stat(settingsFile(plugin).c_str(), &status), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits along with the permissions, so a stray
  // special bit would fail too. Only the owner may read or write the file.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(settingsFile(plugin).parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // Removing the last key leaves an empty object, not a missing file.
  EXPECT_TRUE(PluginSettingsStore::set(plugin, "mode", std::nullopt));
  // std::nullopt erases the key. That differs from storing JSONValue(), a null that counts as a
  // stored value when settings are resolved.
  EXPECT_TRUE(PluginSettingsStore::set(plugin, "count", std::nullopt));
  EXPECT_EQ(JSONValue::decode(test::readFile(settingsFile(plugin))), JSONValue(JSONValue::Object{}));
  EXPECT_TRUE(notices().empty());
}

TEST_F(SettingsStore, TightensAnOpenFolder) {
  const std::string plugin = fresh("folder");
  std::filesystem::create_directories(settingsFile(plugin).parent_path());
  // chmod sets the mode exactly, whereas a mode given at creation would be cut by the umask. The
  // folder already exists, so set has to correct its mode and not merely create it with the right
  // one.
  ASSERT_EQ(chmod(settingsFile(plugin).parent_path().c_str(), 0777), 0);
  EXPECT_TRUE(PluginSettingsStore::set(plugin, "a", JSONValue(true)));
  struct stat status {};
  ASSERT_EQ(stat(settingsFile(plugin).parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(SettingsStore, ReadsTheFileOnceAndKeepsUndeclaredKeys) {
  const std::string plugin = fresh("reader");
  writeSettings(plugin, R"({"mode": "slow", "old": [1, 2]})");
  // This first read fills the cache, which is what makes the later change on disk invisible to
  // value.
  EXPECT_EQ(PluginSettingsStore::values(plugin),
            (JSONValue::Object{{"mode", JSONValue("slow")}, {"old", JSONValue(JSONValue::Array{JSONValue(1), JSONValue(2)})}}));
  // Another writer's change is not seen by reads, but a set reads the file
  // again under the lock and changes only its own key, losing nothing.
  writeSettings(plugin, R"({"mode": "other", "theirs": true})");
  EXPECT_EQ(PluginSettingsStore::value(plugin, "mode"), JSONValue("slow"));
  EXPECT_TRUE(PluginSettingsStore::set(plugin, "new", JSONValue(1)));
  // The set started from the file, not from the cache {mode: slow, old: [1, 2]}. So "mode" becomes
  // "other", "theirs" survives, "old" is gone, and "new" is added. The cache must take over the
  // same merged object, which the last line checks.
  const JSONValue::Object both{{"mode", JSONValue("other")}, {"new", JSONValue(1)}, {"theirs", JSONValue(true)}};
  EXPECT_EQ(JSONValue::decode(test::readFile(settingsFile(plugin))), JSONValue(both));
  EXPECT_EQ(PluginSettingsStore::values(plugin), both);
}

TEST_F(SettingsStore, TwoProcessesSettingAtOnceLoseNothing) {
  const std::string plugin = fresh("racing");
  // Done before the fork so that both processes start with {first: 0} in their cache. A set that
  // wrote back its cache, without reading the file again under the lock, would then drop the other
  // side's keys.
  EXPECT_TRUE(PluginSettingsStore::set(plugin, "first", JSONValue(0)));
  constexpr int kEach = 40;
  const pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < kEach; ++i) {
      // A failed expectation in the child would be recorded only in the child's copy of the test
      // state, so failure travels by exit status. _exit also skips destructors and exit handlers,
      // which belong to the parent's run.
      if (!PluginSettingsStore::set(plugin, "child-" + std::to_string(i), JSONValue(i))) _exit(1);
    }
    _exit(0);
  }
  for (int i = 0; i < kEach; ++i) EXPECT_TRUE(PluginSettingsStore::set(plugin, "parent-" + std::to_string(i), JSONValue(i)));
  int status = 0;
  // The file may be judged only after the child has ended, since it could still be adding keys.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto written = JSONValue::decode(test::readFile(settingsFile(plugin)));
  ASSERT_TRUE(written);
  // 40 keys from the child, 40 from the parent and "first" make 81. The key prefixes differ, so
  // none of them overwrites another.
  EXPECT_EQ(written->objectValue().size(), 2u * kEach + 1);
}

// A link where the settings file belongs is replaced by the file; what it
// points to is never written or tightened.
TEST_F(SettingsStore, ReplacesALinkInsteadOfWritingThroughIt) {
  const std::string plugin = fresh("linked");
  const auto target = dir_.write("elsewhere/shared.json", R"({"keep": 1})");
  // Wider than the 0600 the store gives its own files, so a chmod that followed the link would be
  // noticed below.
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  std::filesystem::create_directories(settingsFile(plugin).parent_path());
  std::filesystem::create_symlink(target, settingsFile(plugin));
  // What the link leads to is no settings of the plugin's: never read, never handed to it.
  EXPECT_TRUE(PluginSettingsStore::values(plugin).empty());
  EXPECT_TRUE(PluginSettingsStore::set(plugin, "a", JSONValue(2)));
  // is_symlink looks at the path itself without following it, so this shows that the link was
  // replaced by a regular file. The stat below, which does follow links, therefore describes the
  // new file.
  EXPECT_FALSE(std::filesystem::is_symlink(settingsFile(plugin)));
  EXPECT_EQ(JSONValue::decode(test::readFile(settingsFile(plugin))), JSONValue(JSONValue::Object{{"a", JSONValue(2)}}));
  struct stat status {};
  ASSERT_EQ(stat(settingsFile(plugin).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(test::readFile(target), R"({"keep": 1})");
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

// A link in the settings folder's place is neither read, written nor tightened through.
TEST_F(SettingsStore, LeavesALinkInTheFoldersPlaceAlone) {
  const std::string plugin = fresh("folderlink");
  const auto elsewhere = dir_.path() / "elsewhere";
  // The file behind the link carries exactly the name the store would look for, so following the
  // folder link would find {"keep": 1} and the empty result below would fail.
  dir_.write("elsewhere/" + plugin + ".json", R"({"keep": 1})");
  ASSERT_EQ(chmod(elsewhere.c_str(), 0755), 0);
  std::filesystem::create_directories(VeskPaths::configDirectory());
  std::filesystem::create_directory_symlink(elsewhere, settingsFile(plugin).parent_path());
  EXPECT_TRUE(PluginSettingsStore::values(plugin).empty());
  // With a link in the folder's place set refuses, while remove reports success although the file
  // behind the link stays: as far as the store is concerned there is nothing of the plugin's to
  // remove.
  EXPECT_FALSE(PluginSettingsStore::set(plugin, "a", JSONValue(2)));
  EXPECT_TRUE(PluginSettingsStore::remove(plugin));
  struct stat status {};
  ASSERT_EQ(stat(elsewhere.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(test::readFile(elsewhere / (plugin + ".json")), R"({"keep": 1})");
  EXPECT_TRUE(std::filesystem::is_symlink(settingsFile(plugin).parent_path()));
}

// Damaged means anything but a JSON object at the top level: "array" and "string" are valid JSON
// and still count, as does a file of no bytes. The file is renamed, not deleted, so its text can
// be recovered.
TEST_F(SettingsStore, MovesADamagedFileAside) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"array", "[1, 2]"},
      {"not JSON", "{\"a\": "},
      {"string", "\"x\""},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    // Empties the list for this round; otherwise the second case would see two notices where one
    // is expected.
    test::NoticeCollector::shared().listen();
    const std::string plugin = fresh("damaged");
    writeSettings(plugin, c.text);
    EXPECT_TRUE(PluginSettingsStore::values(plugin).empty()) << c.name;
    const std::string kept = settingsFile(plugin).string() + ".damaged";
    EXPECT_EQ(test::readFile(kept), c.text) << c.name;
    EXPECT_FALSE(std::filesystem::exists(settingsFile(plugin))) << c.name;
    // The notice names the plugin and the place of the kept copy, for example
    // "damaged-4.json.damaged" for the plugin "damaged-4".
    EXPECT_EQ(notices(), (std::vector<Notice>{{Notice::Kind::settings(plugin), kept}})) << c.name;
    // Once only: the empty values are kept, and the next set writes a good file.
    EXPECT_TRUE(PluginSettingsStore::values(plugin).empty()) << c.name;
    EXPECT_EQ(notices().size(), 1u) << c.name;
    EXPECT_TRUE(PluginSettingsStore::set(plugin, "a", JSONValue(1)));
    EXPECT_EQ(JSONValue::decode(test::readFile(settingsFile(plugin))), JSONValue(JSONValue::Object{{"a", JSONValue(1)}}))
        << c.name;
  }
}

TEST_F(SettingsStore, ASecondDamagedCopyGetsATimeStamp) {
  const std::string plugin = fresh("twice");
  writeSettings(plugin, "[]");
  // Takes the usual name beforehand. The store must not overwrite this older copy, so it has to
  // choose a longer name that starts with ".damaged-".
  std::ofstream(settingsFile(plugin).string() + ".damaged") << "older";
  EXPECT_TRUE(PluginSettingsStore::values(plugin).empty());
  // Stops the test here when no notice came, because the lines below index the list and
  // dereference keptAt.
  ASSERT_EQ(notices().size(), 1u);
  ASSERT_TRUE(notices()[0].keptAt);
  EXPECT_TRUE(notices()[0].keptAt->starts_with(settingsFile(plugin).string() + ".damaged-"));
  EXPECT_EQ(test::readFile(*notices()[0].keptAt), "[]");
  EXPECT_EQ(test::readFile(settingsFile(plugin).string() + ".damaged"), "older");
}

TEST_F(SettingsStore, ADamagedFileThatCannotBeMovedIsNeverWrittenOver) {
  if (geteuid() != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::root) << "to become nobody";
  const std::string plugin = fresh("stuck");
  writeSettings(plugin, "[\"damaged\"]");
  // The folder belongs to nobody but can't be written, so the file can't be moved until nobody opens it again.
  // The support folder, where the approvals lock is, is nobody's as a person's own is.
  const auto folder = settingsFile(plugin).parent_path();
  // The temporary and config folders are opened to others so that nobody can pass through them to
  // the settings folder. Without this the test would fail on the path and not on the rename.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(VeskPaths::configDirectory().c_str(), 0755), 0);
  std::filesystem::create_directories(VeskPaths::supportDirectory());
  ASSERT_EQ(chown(VeskPaths::supportDirectory().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(settingsFile(plugin).c_str(), 65534, 65534), 0);
  // Mode 0555 still lets the folder be listed and entered, so the file can be read and found
  // damaged, but renaming an entry needs write permission on the folder.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);

  // The body answers with a number that tells which step went wrong, and 0 when all steps passed.
  // The store must not have read this plugin earlier, as cached values would keep it from opening
  // the file here.
  const int answer = test::asNobody([&] {
    std::vector<Notice> heard;
    PluginDamagedFiles::listen([&](const Notice& n) { heard.push_back(n); });
    if (!PluginSettingsStore::values(plugin).empty()) return 1;
    // The damage is still announced, but without a path, because no copy was set aside.
    if (heard != std::vector<Notice>{Notice{Notice::Kind::settings(plugin), std::nullopt}}) return 2;
    // Writable again, but the damaged file stays: the change lives in memory only.
    if (chmod(folder.c_str(), 0700) != 0) return 3;
    // False means the change did not reach the disk. The value is kept in memory all the same, as
    // the next line shows, so a caller has to look at the result to know that it will not last.
    if (PluginSettingsStore::set(plugin, "a", JSONValue(1))) return 9;
    if (PluginSettingsStore::value(plugin, "a") != JSONValue(1)) return 4;
    if (test::readFile(settingsFile(plugin)) != "[\"damaged\"]") return 5;
    // After remove the next set writes the file again.
    if (!PluginSettingsStore::remove(plugin)) return 6;
    if (std::filesystem::exists(settingsFile(plugin))) return 6;
    if (!PluginSettingsStore::set(plugin, "b", JSONValue(2))) return 10;
    if (JSONValue::decode(test::readFile(settingsFile(plugin))) != JSONValue(JSONValue::Object{{"b", JSONValue(2)}})) return 7;
    return heard.size() == 1 ? 0 : 8;
  });
  EXPECT_EQ(answer, 0);
}

// A read that fails is no damage: the file is neither set aside nor written over.
TEST_F(SettingsStore, AFileThatCannotBeReadStaysAsItIs) {
  if (geteuid() != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::root) << "to become nobody";
  const std::string plugin = fresh("unread");
  writeSettings(plugin, R"({"a": 1})");
  // The folders are nobody's; the file, root's alone, nobody can't open.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(VeskPaths::configDirectory().c_str(), 0755), 0);
  std::filesystem::create_directories(VeskPaths::supportDirectory());
  ASSERT_EQ(chown(VeskPaths::supportDirectory().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(settingsFile(plugin).parent_path().c_str(), 65534, 65534), 0);
  // The file stays root's while its folder is nobody's, so opening it fails but renaming or
  // replacing it would be possible. That it is still in place at the end is therefore the store's
  // choice and not the work of the permissions.
  ASSERT_EQ(chmod(settingsFile(plugin).c_str(), 0600), 0);

  const int answer = test::asNobody([&] {
    std::vector<Notice> heard;
    PluginDamagedFiles::listen([&](const Notice& n) { heard.push_back(n); });
    if (!PluginSettingsStore::values(plugin).empty()) return 1;
    // Kept in memory alone, and said so.
    if (PluginSettingsStore::set(plugin, "b", JSONValue(2))) return 4;
    if (PluginSettingsStore::value(plugin, "b") != JSONValue(2)) return 2;
    return heard.empty() ? 0 : 3;
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(test::readFile(settingsFile(plugin)), R"({"a": 1})");
  // The settings file must be the only entry: neither a ".damaged" copy nor a leftover temporary
  // file may lie beside it.
  for (const auto& entry : std::filesystem::directory_iterator(settingsFile(plugin).parent_path())) {
    EXPECT_EQ(entry.path(), settingsFile(plugin));
  }
}

TEST_F(SettingsStore, RemoveForgetsValuesAndFile) {
  const std::string plugin = fresh("removed");
  EXPECT_TRUE(PluginSettingsStore::set(plugin, "a", JSONValue(1)));
  ASSERT_TRUE(std::filesystem::exists(settingsFile(plugin)));
  EXPECT_TRUE(PluginSettingsStore::remove(plugin));
  EXPECT_FALSE(std::filesystem::exists(settingsFile(plugin)));
  // Empty because remove dropped the cached values too; had it deleted only the file, {"a": 1}
  // would still be returned here.
  EXPECT_TRUE(PluginSettingsStore::values(plugin).empty());
  EXPECT_TRUE(PluginSettingsStore::remove(plugin));  // nothing there: no harm
  EXPECT_TRUE(notices().empty());
}

// The file is removed under the approvals lock only; when that can't be
// taken, remove says so and the values stay, in memory as on disk.
TEST_F(SettingsStore, RemoveWithoutTheLockFailsAndKeepsTheValues) {
  const std::string plugin = fresh("unremoved");
  EXPECT_TRUE(PluginSettingsStore::set(plugin, "a", JSONValue(1)));
  ASSERT_TRUE(std::filesystem::exists(settingsFile(plugin)));
  // A file where the support folder, and so the lock, would be.
  std::filesystem::remove_all(VeskPaths::supportDirectory());
  // A plain file at this path keeps the folder from being created, and with it the lock. This
  // works for root too, which mere permissions would not stop.
  std::ofstream(VeskPaths::supportDirectory()) << "not a folder";

  const std::string why = test::errorOf(PluginSettingsStore::remove(plugin)).description();
  // The error has to name the path that stood in the way, so that the reader of the message knows
  // what to clear.
  EXPECT_NE(why.find(VeskPaths::supportDirectory().string()), std::string::npos) << why;
  EXPECT_EQ(JSONValue::decode(test::readFile(settingsFile(plugin))), JSONValue(JSONValue::Object{{"a", JSONValue(1)}}));
  EXPECT_EQ(PluginSettingsStore::values(plugin), (JSONValue::Object{{"a", JSONValue(1)}}));

  // A missing support folder is made for the lock.
  std::filesystem::remove(VeskPaths::supportDirectory());
  EXPECT_TRUE(PluginSettingsStore::remove(plugin));
  EXPECT_FALSE(std::filesystem::exists(settingsFile(plugin)));
  EXPECT_TRUE(PluginSettingsStore::values(plugin).empty());
}

// A bad name is turned away before a path is made of it: file gives nothing, set fails, values is
// empty, and remove succeeds because there can be nothing to remove.
TEST_F(SettingsStore, NamesThatAreNoPluginNamesNeverBecomePaths) {
  // The last name has 65 characters, one more than the longest name accepted at the end of this
  // test.
  const char* names[] = {"../escape", "a/b", "", "-dash", "Upper", "a b", ".hidden", "..", "a\nb",
                         "x0123456789012345678901234567890123456789012345678901234567890123"};
  for (const char* name : names) {
    EXPECT_FALSE(PluginSettingsStore::isValidName(name)) << name;
    EXPECT_EQ(PluginSettingsStore::file(name), std::nullopt) << name;
    EXPECT_FALSE(PluginSettingsStore::set(name, "a", JSONValue(1))) << name;
    EXPECT_TRUE(PluginSettingsStore::values(name).empty()) << name;
    EXPECT_TRUE(PluginSettingsStore::remove(name)) << name;
  }
  // Joined to the settings folder, "../escape" would land one level up, at escape.json in the
  // config folder. The next line looks one level higher still.
  EXPECT_FALSE(std::filesystem::exists(VeskPaths::configDirectory() / "escape.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.json"));
  // Nothing was written anywhere under the test's folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.is_regular_file() && entry.path().extension() == ".json") << entry.path();
  }
  // The accepted edge cases: a single letter, a leading digit, inner dashes, and a name of exactly
  // 64 characters.
  for (const char* name : {"a", "0", "my-plugin-2", "x012345678901234567890123456789012345678901234567890123456789012"}) {
    EXPECT_TRUE(PluginSettingsStore::isValidName(name)) << name;
  }
}

// For a declared key the stored value wins over the manifest's default, and null stands in when
// there is neither. Keys in the file that the manifest does not declare are left out.
TEST_F(SettingsStore, ResolvesDeclaredSettings) {
  const std::string plugin = fresh("resolved");
  auto manifest = PluginManifest::make(plugin, "1.0.0", 1);
  writeSettings(plugin, R"({"stored": "mine", "storedNull": null, "undeclared": 1})");
  EXPECT_TRUE(PluginSettingsStore::resolved(manifest).empty());  // no settings declared

  using Kind = PluginManifest::Setting::Kind;
  // Traced: "stored" gives "mine"; "storedNull" stays null, since a stored null beats the default;
  // "defaulted" gives 5; "nothing" gives null. "twice" is declared two times and the later
  // default, false, wins.
  manifest.settings = {setting("stored", Kind::text, JSONValue("default")),
                       setting("storedNull", Kind::text, JSONValue("default")),
                       setting("defaulted", Kind::number, JSONValue(5)),
                       setting("nothing", Kind::number),
                       setting("twice", Kind::toggle, JSONValue(true)),
                       setting("twice", Kind::toggle, JSONValue(false))};
  EXPECT_EQ(PluginSettingsStore::resolved(manifest), (JSONValue::Object{{"stored", JSONValue("mine")},
                                                                        {"storedNull", JSONValue()},
                                                                        {"defaulted", JSONValue(5)},
                                                                        {"nothing", JSONValue()},
                                                                        {"twice", JSONValue(false)}}));
}

// Covers the step from manifest settings to catalog definitions: one definition for each declared
// setting, in the same order, with gaps in the manifest filled in.
TEST_F(SettingsStore, DefinesCatalogEntriesForPluginSettings) {
  const std::string plugin = fresh("defined");
  using Kind = PluginManifest::Setting::Kind;
  auto manifest = PluginManifest::make(plugin, "1.0.0", 1);
  EXPECT_TRUE(SettingsSchema::definitions(manifest).empty());

  auto choice = setting("lang", Kind::choice);
  // The second member is an optional title. "rust" has none, so the definition is expected to show
  // the value itself as its title.
  choice.options = std::vector<PluginManifest::Setting::Option>{{"python3", "Python"}, {"rust", std::nullopt}};
  choice.explanation = "What solutions are written in.";
  auto number = setting("count", Kind::number);
  auto bounded = setting("size", Kind::number, JSONValue(4));
  bounded.min = 1;
  bounded.max = 9;
  bounded.step = 0.5;
  auto text = setting("name", Kind::text);
  text.placeholder = "Your name";
  manifest.settings = {choice, number, bounded, text, setting("words", Kind::list), setting("on", Kind::toggle)};

  auto definitions = SettingsSchema::definitions(manifest);
  // Has to be an ASSERT, since the checks below index the list up to 5.
  ASSERT_EQ(definitions.size(), 6u);
  for (const auto& d : definitions) {
    EXPECT_EQ(d.pane, SettingsPane::plugins) << d.key;
    EXPECT_EQ(d.group, plugin) << d.key;  // no title: the name
    EXPECT_FALSE(d.note) << d.key;
    EXPECT_FALSE(d.titleIsEnough) << d.key;
    EXPECT_FALSE(d.applies) << d.key;
    EXPECT_FALSE(d.shownElsewhere) << d.key;
  }
  EXPECT_EQ(definitions[0].key, "plugin." + plugin + ".lang");
  EXPECT_EQ(definitions[0].title, "Title of lang");
  EXPECT_EQ(definitions[0].explanation, "What solutions are written in.");
  EXPECT_EQ(definitions[1].explanation, "");
  // get_if gives null when the definition is of another kind, so the assertion after it checks the
  // kind and guards the dereference. The pointer leads into definitions, which must not be changed
  // while it is in use.
  const auto* options = std::get_if<SettingDefinition::Kind::Choice>(&definitions[0].kind.held);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->options, (std::vector<SettingDefinition::Option>{{"python3", "Python"}, {"rust", "rust"}}));
  const auto* count = std::get_if<SettingDefinition::Kind::Number>(&definitions[1].kind.held);
  ASSERT_TRUE(count);
  // "count" declares no bounds and gets 0 to 1000000 in steps of 1, while "size" below keeps its
  // own 1, 9 and 0.5.
  EXPECT_EQ(std::tuple(count->min, count->max, count->step), std::tuple(0.0, 1000000.0, 1.0));
  const auto* size = std::get_if<SettingDefinition::Kind::Number>(&definitions[2].kind.held);
  ASSERT_TRUE(size);
  EXPECT_EQ(std::tuple(size->min, size->max, size->step), std::tuple(1.0, 9.0, 0.5));
  ASSERT_TRUE(std::get_if<SettingDefinition::Kind::Text>(&definitions[3].kind.held));
  EXPECT_EQ(std::get<SettingDefinition::Kind::Text>(definitions[3].kind.held).placeholder, "Your name");
  EXPECT_TRUE(std::get_if<SettingDefinition::Kind::List>(&definitions[4].kind.held));
  EXPECT_TRUE(std::get_if<SettingDefinition::Kind::Toggle>(&definitions[5].kind.held));

  // Values: the stored one, else the manifest default, else the empty value of the kind.
  const VeskSettings ignored;
  // In the order of the manifest. A choice without a default gives an empty string, not its first
  // option, and "size" gives its default 4.
  const JSONValue empties[] = {JSONValue(""), JSONValue(0), JSONValue(4), JSONValue(""), JSONValue(JSONValue::Array{}),
                               JSONValue(false)};
  for (std::size_t i = 0; i < definitions.size(); ++i) EXPECT_EQ(definitions[i].value(ignored), empties[i]) << i;
  EXPECT_EQ(PluginSettingsStore::resolved(manifest).at("count"), JSONValue());  // resolved: null
  EXPECT_TRUE(PluginSettingsStore::set(plugin, "count", JSONValue(12)));
  // The definitions were made before this set and still show 12, so value looks in the store at
  // the time of the call and does not hold a copy.
  EXPECT_EQ(definitions[1].value(ignored), JSONValue(12));

  // A title replaces the plugin's name as the group, which the loop above saw when there was none.
  manifest.title = "Shown Title";
  EXPECT_EQ(SettingsSchema::definitions(manifest)[0].group, "Shown Title");
}

TEST(PluginSettingKeys, SplitsAndJoinsPluginKeys) {
  EXPECT_EQ(SettingsSchema::pluginKey("lc", "mode"), "plugin.lc.mode");
  using Split = std::optional<std::pair<std::string, std::string>>;
  // After the prefix "plugin." the first dot ends the plugin's name and the rest is the key, dots
  // included, so "plugin.lc.a.b.c" splits into "lc" and "a.b.c". Empty parts are passed on as they
  // are; only a missing prefix or a missing second dot gives no result.
  struct Case {
    const char* name;
    const char* key;
    Split split;
  } cases[] = {
      {"plain", "plugin.lc.mode", Split{{"lc", "mode"}}},
      {"key with dots", "plugin.lc.a.b.c", Split{{"lc", "a.b.c"}}},
      {"empty plugin", "plugin..mode", Split{{"", "mode"}}},
      {"empty key", "plugin.lc.", Split{{"lc", ""}}},
      {"no second dot", "plugin.lc", std::nullopt},
      {"other prefix", "editor.font", std::nullopt},
      {"prefix alone", "plugin.", std::nullopt},
      {"case matters", "Plugin.lc.mode", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsSchema::splitPluginKey(c.key), c.split) << c.name;
}

TEST(PluginSettingKeys, InstallsPluginDefinitionsAfterTheCatalog) {
  auto manifest = PluginManifest::make("installed", "1.0.0", 1);
  manifest.settings = {setting("a", PluginManifest::Setting::Kind::toggle)};
  SettingsSchema::setPluginDefinitions(SettingsSchema::definitions(manifest));
  ASSERT_EQ(SettingsSchema::fromPlugins().size(), 1u);
  const auto everything = SettingsSchema::everything();
  // Plugin definitions are added after the built-in ones, so the front of the list stays the
  // catalog's and the new entry is the last.
  ASSERT_EQ(everything.size(), SettingsSchema::all().size() + 1);
  EXPECT_EQ(everything.back().key, "plugin.installed.a");
  EXPECT_EQ(everything.front().key, SettingsSchema::all().front().key);
  // The catalog's own lookup finds it.
  EXPECT_TRUE(SettingsSchema::definition("plugin.installed.a"));
  // Setting a list replaces the one before it. The list is shared by the process, so it is emptied
  // here to keep this plugin out of later tests.
  SettingsSchema::setPluginDefinitions({});
  EXPECT_TRUE(SettingsSchema::fromPlugins().empty());
}

}  // namespace
}  // namespace plugin_settings_store_test
}  // namespace vesk
