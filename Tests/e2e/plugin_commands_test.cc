// The local plugin commands of the built vesk program, as a person or an
// agent runs them: the starter plugin, validate, test, export, import,
// verify, the skills of `vesk --skill`, and what the app is told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sys/stat.h>

#include "VeskCore/cli/agent_guide.h"
#include "VeskCore/plugins/plugin_library.h"
#include "VeskCore/plugins/plugin_scan.h"
#include "support/program_run.h"
#include "support/stand_in_app.h"
#include "support/temp_dir.h"

namespace vesk::test {
namespace plugin_commands_test {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The version and API numbers are written out, so this text has to change when either does.
constexpr const char* kAppAway =
    "Checked against Vesk 0.5.0, API 1. Vesk isn't running, so grammars weren't compiled and the commands they name "
    "weren't looked up.\n";

// The folders are set in this process too, so the library sees what the program wrote.
class PluginCommands : public ::testing::Test {
 protected:
  // The temp folder is declared before the variables that name paths in it, and has to stay so. No
  // app is started here: a test that wants one makes it, and until then nothing listens at the
  // socket, which is how the commands are seen without the app.
  PluginCommands()
      : config_("VESK_CONFIG_HOME", (dir / "config").c_str()),
        support_("VESK_HOME", (dir / "support").c_str()),
        data_("XDG_DATA_HOME", (dir / "data").c_str()),
        socket_("VESK_SOCKET", (dir / "app.sock").c_str()) {
    fs::create_directories(dir / "work");
  }

  ProgramResult vesk(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    ProgramOptions options;
    options.env = std::move(env);
    for (const char* unset : {"VESK_ITEM_ID", "VESK_SERVER_HELPER", "VESK_PLUGIN_NAME", "VESK_WORKSPACE"}) {
      // emplace leaves a key that's already there, so a value the test passes wins. With
      // VESK_ITEM_ID given as "T-4" that stays, and the other three are left unset.
      options.env.emplace(unset, std::nullopt);
    }
    options.directory = dir / "work";
    return runProgram(builtProgram("vesk"), args, options);
  }

  fs::path plugins() const { return dir / "config/plugins"; }
  std::string socket() const { return (dir / "app.sock").string(); }

  // Scans on every call, so it sees what the last command wrote. An unknown name is recorded as a
  // failure and an empty plugin is returned, so the caller carries on.
  static InstalledPlugin named(const std::string& name) {
    for (const auto& p : PluginLibrary::scan(true)) {
      if (p.name == name) return p;
    }
    ADD_FAILURE() << "no plugin " << name;
    return {};
  }
  // Approved as the app does: as scanned, with the report the person was shown.
  static void approve(const std::string& name) {
    // The approval holds for the plugin as it is at this moment, so files edited later make it
    // differ from what was approved. A failed ASSERT leaves this function but not the test that
    // called it.
    const InstalledPlugin plugin = named(name);
    ASSERT_TRUE(plugin.report) << name;
    ASSERT_TRUE(PluginLibrary::approve(plugin, *plugin.report)) << name;
  }

  TempDir dir;
  ScopedEnv config_, support_, data_, socket_;
};

// The mask drops the file type and keeps the permission bits: 0100755 becomes 0755. A path that
// can't be read gives 0, which matches none of the modes expected here.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST_F(PluginCommands, NewWritesTheStarterPluginByteForByte) {
  auto r = vesk({"plugin", "new", "my-tool"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Made " + (plugins() / "my-tool").string() +
                       ".\nEdit it, then: vesk plugin validate my-tool, vesk plugin test my-tool, vesk plugin enable "
                       "my-tool\nThe manifest and panel API: vesk plugin api\n");
  EXPECT_EQ(r.err, "");

  struct File {
    const char* path;
    std::string text;
    mode_t mode;
  };
  // The starter's files are spelled out here and not taken from the library, so any change to
  // them, even a space, has to be made in both places. The two programs in bin must be executable,
  // the rest plain files.
  const std::vector<File> files{
      {".vesk-plugin/plugin.json",
       "{\n"
       "  \"name\": \"my-tool\",\n"
       "  \"title\": \"My Tool\",\n"
       "  \"version\": \"0.1.0\",\n"
       "  \"apiVersion\": 1,\n"
       "  \"vesk\": \">=0.5.0\",\n"
       "  \"description\": \"What this adds, in one line.\",\n"
       "  \"test\": [\"${plugin}/bin/test\"],\n"
       "  \"commands\": [\n"
       "    { \"id\": \"hello\", \"title\": \"Say Hello\", \"category\": \"my-tool\", \"exec\": [\"${plugin}/bin/hello\", "
       "\"${file}\"] },\n"
       "    { \"id\": \"show\", \"title\": \"Show Panel\", \"category\": \"my-tool\", \"panel\": \"main\" }\n"
       "  ],\n"
       "  \"panels\": [\n"
       "    { \"id\": \"main\", \"title\": \"my-tool\", \"entry\": \"panel/index.html\", \"allow\": { \"commands\": "
       "[\"hello\"], \"agent\": true } }\n"
       "  ]\n"
       "}\n",
       0644},
      {"panel/index.html",
       "<!doctype html>\n<meta charset=\"utf-8\">\n<title>my-tool</title>\n"
       "<link rel=\"stylesheet\" href=\"panel.css\">\n<h1>my-tool</h1>\n<p id=\"where\"></p>\n"
       "<button id=\"hello\">Say Hello</button>\n<button id=\"ask\">Ask My Agent</button>\n"
       "<script src=\"panel.js\"></script>\n",
       0644},
      {"panel/panel.js",
       "vesk.context().then((context) => {\n"
       "  document.getElementById('where').textContent = 'Vesk ' + context.version + ', theme ' + context.theme;\n"
       "});\n"
       "document.getElementById('hello').addEventListener('click', () => vesk.run('hello'));\n"
       "// This waits in your agent's input until you press Return.\n"
       "document.getElementById('ask').addEventListener('click', () => vesk.ask('What does this plugin do?'));\n",
       0644},
      {"panel/panel.css",
       ":root { color-scheme: light dark; font: 13px -apple-system, sans-serif; }\nbody { margin: 24px; }\n", 0644},
      {"bin/hello",
       "#!/bin/sh\n# Whatever this prints shows as a toast. It runs where the workspace is, with your full access.\n"
       "echo \"Hello from my-tool, about ${1:-no file}\"\n",
       0755},
      {"bin/test",
       "#!/bin/sh\n# vesk plugin test runs this. Exit with anything but 0 to fail.\nset -e\n"
       "out=\"$(\"$VESK_PLUGIN_DIR/bin/hello\" a-file)\"\n"
       "case \"$out\" in *a-file*) echo \"hello works\" ;; *) echo \"hello said: $out\"; exit 1 ;; esac\n",
       0755},
  };
  std::vector<std::string> expectedListing;
  for (const File& file : files) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(readFile(plugins() / "my-tool" / file.path), file.text);
    EXPECT_EQ(modeOf(plugins() / "my-tool" / file.path), file.mode);
    expectedListing.push_back(file.path);
  }
  std::vector<std::string> listing;
  // The loop above can't notice a file too many, so the whole folder is listed as well.
  // Directories are skipped, and both lists are sorted because directory order isn't specified.
  for (const auto& entry : fs::recursive_directory_iterator(plugins() / "my-tool")) {
    if (!entry.is_directory()) listing.push_back(fs::relative(entry.path(), plugins() / "my-tool").string());
  }
  std::sort(listing.begin(), listing.end());
  std::sort(expectedListing.begin(), expectedListing.end());
  EXPECT_EQ(listing, expectedListing);

  // A relative --dir is taken where the command runs.
  auto elsewhere = vesk({"plugin", "new", "other", "--dir", "made"});
  EXPECT_EQ(elsewhere.exitCode, 0) << elsewhere.err;
  EXPECT_TRUE(fs::exists(dir / "work/made/other/bin/test"));
}

// Wrong wording exits with 2 and a command that couldn't be done with 1: the name "Bad" is refused
// for its form, while "tool" is well formed but taken. Failures write to standard error and leave
// standard output empty.
TEST_F(PluginCommands, ExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int code;
    std::string out;
    std::string err;
  };
  // The cases "validates" and "taken" both need this plugin to exist already.
  ASSERT_EQ(vesk({"plugin", "new", "tool"}).exitCode, 0);
  // The counts come from the starter's manifest: hello and show are the two commands. Just hello
  // is listed as running something, because show opens a panel, and its line keeps the
  // placeholders as the manifest has them. The sentence on the agent's input comes from the
  // panel's "agent": true.
  const std::string clean =
      "tool 0.1.0 (Tool)\nAdds: 2 commands, 1 panel\nRuns, with your full access:\n  ${plugin}/bin/hello ${file}\n"
      "Its panels can put words in your agent's input, for you to send.\n"
      "No errors. Nothing has been turned on: vesk plugin enable tool asks the person using Vesk.\n";
  for (const Case& c : std::vector<Case>{
           {"validates", {"plugin", "validate", "tool"}, 0, clean, ""},
           {"noSuchPlugin", {"plugin", "validate", "nothing"}, 1, "", "No plugin at nothing.\n"},
           {"noSuchFolder", {"plugin", "export", "./nothing"}, 1, "", "No plugin at ./nothing.\n"},
           {"badName", {"plugin", "new", "Bad"}, 2, "", "A plugin's name is lowercase letters, numbers and dashes.\n"},
           {"taken", {"plugin", "new", "tool"}, 1, "", (plugins() / "tool").string() + " already exists.\n"},
           {"notInstalled", {"plugin", "verify", "ghost"}, 1, "", "No plugin called ghost.\n"},
           {"nothingToImport", {"plugin", "import", "nowhere.veskplugin"}, 1, "",
            "There's nothing at " + (dir / "work/nowhere.veskplugin").string() + ".\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = vesk(c.words);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(PluginCommands, NewTestExportImport) {
  StandInApp app(socket());
  // The item id makes the program also tell the app which terminal is building the plugin. The
  // later commands have no id, so they send no plugin.building.
  ASSERT_EQ(vesk({"plugin", "new", "my-tool"}, {{"VESK_ITEM_ID", "T-4"}}).exitCode, 0);
  auto requests = app.requests();
  // Stops the test here if the count is wrong, as the next lines index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].cmd, "plugin.reload");
  EXPECT_EQ(requests[1].cmd, "plugin.building");
  EXPECT_EQ(JSONValue(requests[1].args), JSONValue(JSONValue::Object{{"item", "T-4"}, {"name", "my-tool"}}));

  auto tested = vesk({"plugin", "test", "my-tool"});
  EXPECT_EQ(tested.exitCode, 0) << tested.err;
  // The validation report comes first, then what the plugin's test program printed, then the
  // verdict.
  EXPECT_THAT(tested.out, EndsWith("enable my-tool asks the person using Vesk.\nhello works\nIts tests passed.\n"));

  fs::create_directories(dir / "work/dist");
  auto exported = vesk({"plugin", "export", "my-tool", "--to", "dist"});
  EXPECT_EQ(exported.exitCode, 0) << exported.err;
  const fs::path package = dir / "work/dist/my-tool-0.1.0.veskplugin";
  // Six files is the whole starter plugin, with the hidden manifest folder included.
  EXPECT_THAT(exported.out, StartsWith("Exported my-tool 0.1.0 to " + package.string() + ", 6 files.\n"));
  EXPECT_TRUE(fs::is_regular_file(package));

  // Imported elsewhere, it arrives off, and the app is told.
  auto imported = vesk({"plugin", "import", "dist/my-tool-0.1.0.veskplugin", "--dir", "../config/plugins"});
  EXPECT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "Replaced my-tool 0.1.0, and it's off. vesk plugin enable my-tool asks the person using Vesk.\n");
  // Two requests from making the plugin and one from this import: test and export told the app
  // nothing.
  EXPECT_EQ(app.requests().size(), 3u);
  EXPECT_EQ(app.requests()[2].cmd, "plugin.reload");
  EXPECT_FALSE(named("my-tool").isOn());
  EXPECT_TRUE(named("my-tool").issues.empty());

  // Read before the folder is deleted, to compare with what the package brings back.
  const std::string testProgram = readFile(plugins() / "my-tool/bin/test");
  fs::remove_all(plugins() / "my-tool");
  // With the old folder gone this counts as a first install and not a replacement. Given a
  // package's path, install unpacks it, and the programs must still be executable afterwards.
  auto fresh = vesk({"plugin", "install", package.string()});
  EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
  EXPECT_THAT(fresh.out, StartsWith("Installed my-tool 0.1.0, and it's off."));
  EXPECT_EQ(readFile(plugins() / "my-tool/bin/test"), testProgram);
  EXPECT_EQ(modeOf(plugins() / "my-tool/bin/hello"), 0755u);
  EXPECT_FALSE(named("my-tool").isOn());
  // Nothing is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(plugins())) names.push_back(entry.path().filename().string());
  // The plugin's folder must be the only entry, so unpacking may leave no temporary folder or
  // older copy next to it.
  EXPECT_EQ(names, std::vector<std::string>{"my-tool"});
}

// Both the file's ending and the extension's name have capitals. The ending must still be
// recognised, and the name becomes "tiny", as plugin names are lowercase.
TEST_F(PluginCommands, AnEditorExtensionInCapitals) {
  dir.write("ext/extension/package.json",
            R"({"name": "Tiny", "version": "1.2.3", "contributes": {"languages": [{"id": "tiny", "extensions": [".tiny"]}]}})");
  ProgramOptions zip;
  // zip runs from the folder above "extension", so the names inside the archive begin with
  // extension/ and carry no temp path.
  zip.directory = dir / "ext";
  ASSERT_EQ(runProgram("/usr/bin/zip", {"-q", "-r", (dir / "work/Tiny.VSIX").string(), "extension"}, zip).exitCode, 0);
  auto r = vesk({"plugin", "import", "Tiny.VSIX"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Imported tiny to " + (plugins() / "tiny").string() + ". It's off: "));
  EXPECT_FALSE(named("tiny").isOn());
}

TEST_F(PluginCommands, VerifyWithAndWithoutTheApp) {
  // Having nothing to verify is a success, and so is the app being away: the output says what
  // wasn't checked and the exit code stays 0.
  auto none = vesk({"plugin", "verify"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "No plugins installed.\n" + std::string(kAppAway));

  ASSERT_EQ(vesk({"plugin", "new", "good"}).exitCode, 0);
  ASSERT_EQ(vesk({"plugin", "new", "bad"}).exitCode, 0);
  approve("bad");
  approve("good");
  // Written after the approval, so the plugin now differs from what was approved. The new
  // program's output lacks the "a-file" that the starter's test looks for, which matters once the
  // tests do run.
  dir.write("config/plugins/bad/bin/hello", "#!/bin/sh\necho nothing useful\n");

  auto alone = vesk({"plugin", "verify", "--tests"});
  EXPECT_EQ(alone.exitCode, 0);
  // bad changed since it was approved, so its tests don't run; good's pass.
  EXPECT_EQ(alone.out, "ok\tbad\t0.1.0\nok\tgood\t0.1.0\n" + std::string(kAppAway));

  // Approving the edited files lets their tests run, and now they fail: "nothing useful" doesn't
  // contain "a-file", so bin/test exits with 1.
  approve("bad");
  // The app is started this late so that the run above finds none. Its answer maps a plugin's name
  // to a list of problems, and a plugin it leaves out, as bad is here, has none from the app.
  StandInApp app(socket(), [](const std::string& line) {
    return StandInApp::okLine(line, *JSONValue::decode(R"({"good": ["command \"x\" isn't known"]})"));
  });
  auto answered = vesk({"plugin", "verify", "--tests"});
  EXPECT_EQ(answered.exitCode, 1);
  // Each plugin fails for its own reason, bad by its tests and good by the app's answer. The lines
  // of a failed test run are joined with spaces to fit on one line.
  EXPECT_EQ(answered.out,
            // The report of the approved copy comes ahead of the tests' own lines.
            "FAIL\tbad\t0.1.0\n  its tests failed: No errors. Nothing has been turned on: vesk plugin enable bad asks "
            "the person using Vesk. hello said: nothing useful Its tests failed, with code 1.\n"
            "FAIL\tgood\t0.1.0\n  command \"x\" isn't known\n"
            "Checked against Vesk 0.5.0, API 1, and the running app.\n");
  EXPECT_EQ(answered.err, "");
  // One request covers both plugins.
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0].cmd, "plugin.verify");
}

TEST_F(PluginCommands, SkillListsThePluginsThatAreOn) {
  // Runs the program afresh each time, so the guide reflects the approvals and edits made just
  // before the call.
  const auto guide = [&] {
    auto r = vesk({"--skill"});
    EXPECT_EQ(r.exitCode, 0);
    return r.out;
  };
  for (const char* name : {"on", "off", "changed"}) {
    ASSERT_EQ(vesk({"plugin", "new", name}).exitCode, 0);
    const std::string manifest = readFile(plugins() / name / ".vesk-plugin/plugin.json");
    // Cuts the manifest at its last brace, adds the agent entry after a comma and closes it again,
    // so the starter's other fields stay as they are.
    dir.write("config/plugins/" + std::string(name) + "/.vesk-plugin/plugin.json",
              manifest.substr(0, manifest.rfind('}')) + ",\n  \"agent\": {\"claude\": \".\"}\n}\n");
    dir.write("config/plugins/" + std::string(name) + "/skills/use-" + name + "/SKILL.md", "# Use\n");
  }
  // All three plugins have a skill by now, but none is approved, so the guide is the plain one
  // with no heading for skills.
  EXPECT_EQ(guide(), AgentGuide::markdown() + "\n");

  approve("on");
  approve("changed");
  // Edited after its approval, so this plugin's skill must stay out of the list, as must that of
  // "off", which was never approved.
  dir.write("config/plugins/changed/skills/use-changed/SKILL.md", "# Changed since\n");
  // Read from the copy that runs, the folder's own files left alone.
  const std::string root = fs::canonical(named("on").runsFrom).string();
  // The skill goes by its folder's name and the plugin by its title, "On". The path is inside the
  // copy that runs, so later edits in the plugins folder don't reach what an agent reads.
  EXPECT_EQ(guide(), AgentGuide::markdown() +
                         "\n\n## Skills from plugins that are on\n\nRead one of these when what it's for comes up.\n\n"
                         "- use-on, from On: " + root + "/skills/use-on/SKILL.md\n");
}

}  // namespace
}  // namespace plugin_commands_test
}  // namespace vesk::test
