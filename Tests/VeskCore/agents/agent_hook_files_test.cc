/*
 * Turns agent hooks on and off in temporary folders and checks what is left on the disk: bytes,
 * mode, links and the names beside the file. A Place carries the environment map and the home
 * folder that decide where an agent's file lies, so a test points both at its own folder. A
 * success is compared as an Outcome, the path and whether the file changed; a refusal as a
 * Failure, by its kind and the sentence the person reads. Where a settings file existed before
 * installing, removing must give its text back. Folder permissions are tested in a forked child
 * without root's rights, which sends its results back as text.
 */
#include "VeskCore/agents/agent_hook_files.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <tuple>

#include "VeskCore/core/l10n.h"
#include "config_fixtures.h"
#include "support/expected_error.h"

namespace vesk {
namespace agent_hook_files_test {
namespace {

namespace fs = std::filesystem;
using AgentHookFiles::Failure;
using AgentHookFiles::Outcome;
using AgentHookFiles::Place;
using test::TempDir;

const AgentIdentity kClaude = AgentIdentity::claude();
const AgentIdentity kCodex = AgentIdentity::codex();
const AgentIdentity kGrok = AgentIdentity::grok();

// Uses lstat, so for a link it answers the link's own mode, not its target's. The mask drops the
// file type and keeps the permission bits with setuid, setgid and sticky. If lstat fails, the
// zeroed status makes the answer 0 and the failure is recorded.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The names in a folder, for "nothing else was left behind".
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  // The iterator leaves out "." and ".." but lists other dotted names, so a temporary file such as
  // ".settings.json.12345678.tmp" would show up here.
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Replaces the whole content and doesn't make folders: the parent must exist, and an existing file
// must be writable.
void put(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The message is only built when the expectation fails, so errorOf is asked only about a result
// that holds an error. An empty Outcome is answered then, which lets the test go on to its other
// checks.
Outcome succeeded(const tl::expected<Outcome, Failure>& result) {
  EXPECT_TRUE(result) << test::errorOf(result).description();
  return result ? *result : Outcome{};
}

TEST(AgentHookFiles, EachAgentsFileIsMadeReadBackAndTakenOutAgain) {
  TempDir dir;
  const Place place{{}, dir / "home"};
  // Only the home folder is made here. The agents' own folders are left for install to make, which
  // is why their modes can be checked further down.
  fs::create_directories(place.home);
  const std::pair<AgentIdentity, fs::path> files[] = {
      {kClaude, place.home / ".claude/settings.json"},
      {kCodex, place.home / ".codex/config.toml"},
      {kGrok, place.home / ".grok/hooks/vesk.json"},
  };
  for (const auto& [agent, path] : files) {
    SCOPED_TRACE(agent.rawValue);
    EXPECT_EQ(succeeded(AgentHookFiles::install(agent, place)), (Outcome{path, true}));
    // A second install finds the hooks in place and must answer false for "changed", with the same
    // path.
    EXPECT_EQ(succeeded(AgentHookFiles::install(agent, place)), (Outcome{path, false})) << "already there";
    EXPECT_EQ(AgentHookFiles::isInstalled(agent, place), true);
  }
  // Folders made on the way are private.
  for (const char* folder : {".claude", ".codex", ".grok", ".grok/hooks"}) EXPECT_EQ(modeOf(place.home / folder), 0700u);

  // Read while the hooks are still in, before the removal loop: all three files must parse in
  // their own format.
  auto values = test::readBack({{"json", files[0].second}, {"toml", files[1].second}, {"json", files[2].second}});
  EXPECT_EQ(values.size(), 3u);

  for (const auto& [agent, path] : files) {
    SCOPED_TRACE(agent.rawValue);
    EXPECT_EQ(succeeded(AgentHookFiles::remove(agent, place)), (Outcome{path, true}));
    EXPECT_EQ(AgentHookFiles::isInstalled(agent, place), false);
    EXPECT_EQ(succeeded(AgentHookFiles::remove(agent, place)), (Outcome{path, false}));
  }
  // What removal leaves depends on whose file it is. The settings files of Claude and Codex stay,
  // as an empty object and an empty text, even though install made them; the Grok file holds
  // nothing but hooks and is deleted.
  EXPECT_EQ(test::readFile(files[0].second), "{}\n");
  EXPECT_EQ(test::readFile(files[1].second), "");
  EXPECT_FALSE(fs::exists(files[2].second)) << "Vesk's own file goes";

  // Removing where nothing is makes nothing.
  const Place empty{{}, dir / "elsewhere"};
  for (const auto& agent : {kClaude, kCodex, kGrok}) EXPECT_FALSE(succeeded(AgentHookFiles::remove(agent, empty)).changed);
  EXPECT_FALSE(fs::exists(empty.home));
}

TEST(AgentHookFiles, FixturesOnDiskComeBackByteForByteWithTheirMode) {
  TempDir dir;
  test::ReadBack written;
  std::vector<std::pair<fs::path, std::string>> originals;
  int n = 0;
  for (const auto& [agent, variable, file, kind] :
       {std::tuple{kClaude, "CLAUDE_CONFIG_DIR", "settings.json", "json"}, std::tuple{kCodex, "CODEX_HOME", "config.toml", "toml"}}) {
    for (const auto& fixture : test::configFixtures(agent.rawValue)) {
      SCOPED_TRACE(fixture.name);
      // The counter gives each fixture a folder of its own. The file names repeat from fixture to
      // fixture, and the folder check below expects exactly one name.
      const fs::path folder = dir / ("config-" + std::to_string(n++));
      const Place place{{{variable, folder.string()}}, dir / "home"};
      const fs::path path = dir.write((folder / file).string(), fixture.text);
      // Changes are written to a temporary file beside the settings, so the mode has to be carried
      // over to the new file. 0640 differs from the usual defaults 0600 and 0644, so a mode that
      // was not carried over would be noticed.
      fs::permissions(path, fs::perms(0640));
      EXPECT_EQ(succeeded(AgentHookFiles::install(agent, place)), (Outcome{path, true}));
      EXPECT_EQ(modeOf(path), 0640u);
      written.emplace_back(kind, path);
      originals.emplace_back(path, fixture.text);
      // Only the file itself changed: no temporary file is left beside it.
      EXPECT_EQ(namesIn(folder), std::set<std::string>{file});
    }
  }
  EXPECT_EQ(test::readBack(written).size(), written.size());
  // Removal is a second pass because the read back above needs all the files with their hooks
  // still in.
  for (std::size_t i = 0; i < originals.size(); ++i) {
    const auto& [path, text] = originals[i];
    // Only path and text were kept, so the agent is worked out from the file name: settings.json
    // is Claude's, anything else here is Codex's. The folder to put in the variable is the file's
    // parent.
    const bool claude = path.filename() == "settings.json";
    const Place place{{{claude ? "CLAUDE_CONFIG_DIR" : "CODEX_HOME", path.parent_path().string()}}, dir / "home"};
    EXPECT_TRUE(succeeded(AgentHookFiles::remove(claude ? kClaude : kCodex, place)).changed) << path;
    EXPECT_EQ(test::readFile(path), text) << path;
    EXPECT_EQ(modeOf(path), 0640u);
  }
}

TEST(AgentHookFiles, ALinkedSettingsFileStaysALink) {
  TempDir dir;
  const fs::path target = dir.write("dotfiles/claude.json", "{\"model\": \"opus\"}\n");
  fs::create_directories(dir / "home/.claude");
  fs::create_symlink(target, dir / "home/.claude/settings.json");
  const Place place{{}, dir / "home"};
  ASSERT_TRUE(succeeded(AgentHookFiles::install(kClaude, place)).changed);
  // Renaming a new file onto the link's path would put a regular file there and leave the target
  // unchanged; this check and the next rule out both.
  EXPECT_TRUE(fs::is_symlink(dir / "home/.claude/settings.json"));
  EXPECT_NE(test::readFile(target).find("vesk hook claude"), std::string::npos);
  ASSERT_TRUE(succeeded(AgentHookFiles::remove(kClaude, place)).changed);
  EXPECT_EQ(test::readFile(target), "{\"model\": \"opus\"}\n");
}

// The person's configuration folder may be a link to where they keep it:
// the change goes through it.
TEST(AgentHookFiles, ALinkedConfigurationFolderIsFollowed) {
  TempDir dir;
  const Place place{{}, dir / "home"};
  dir.write("dotfiles/claude/settings.json", "{\n  \"model\": \"opus\"\n}\n");
  fs::create_directories(place.home);
  fs::create_directory_symlink(dir / "dotfiles/claude", place.home / ".claude");
  EXPECT_TRUE(succeeded(AgentHookFiles::install(kClaude, place)).changed);
  EXPECT_TRUE(*AgentHookFiles::isInstalled(kClaude, place));
  EXPECT_TRUE(fs::is_symlink(place.home / ".claude"));
  EXPECT_TRUE(succeeded(AgentHookFiles::remove(kClaude, place)).changed);
  EXPECT_EQ(test::readFile(dir / "dotfiles/claude/settings.json"), "{\n  \"model\": \"opus\"\n}\n");
}

TEST(AgentHookFiles, AnEmptyVariableMeansTheHomeFolder) {
  TempDir dir;
  const Place place{{{"CLAUDE_CONFIG_DIR", ""}, {"GROK_HOME", ""}}, dir / "home"};
  EXPECT_EQ(succeeded(AgentHookFiles::install(kClaude, place)).path, dir / "home/.claude/settings.json");
  EXPECT_EQ(succeeded(AgentHookFiles::install(kGrok, place)).path, dir / "home/.grok/hooks/vesk.json");
  // The path in the Outcome is only what install reports; these two checks show that the files are
  // really there.
  EXPECT_TRUE(fs::exists(dir / "home/.claude/settings.json"));
  EXPECT_TRUE(fs::exists(dir / "home/.grok/hooks/vesk.json"));
}

TEST(AgentHookFiles, FilesThatCannotBeTakenAreReportedAndLeftAlone) {
  TempDir dir;
  // One row for each odd thing that can stand at the file's path. The parse error's position is
  // part of the expected text: in {"a": 1,,} the second comma is the ninth character, hence column
  // 9.
  struct Case {
    const char* name;
    AgentIdentity agent;
    std::function<void(const fs::path&)> make;  // puts the odd thing at the file's path
    Failure::Kind kind;
    std::string says;  // part of the description
  } cases[] = {
      {"not JSON", kClaude, [](const fs::path& p) { put(p, "{\"a\": 1,,}"); }, Failure::Kind::notEditable,
       "isn't valid JSON (parse error at line 1, column 9"},
      {"an array", kClaude, [](const fs::path& p) { put(p, "[]"); }, Failure::Kind::notEditable,
       ": The file isn't a JSON object, so Vesk left it alone."},
      {"not UTF-8", kCodex, [](const fs::path& p) { put(p, "model = \"\xff\"\n"); }, Failure::Kind::notUTF8,
       " isn't UTF-8 text, so Vesk left it alone."},
      {"too large", kClaude, [](const fs::path& p) {
         // One byte over the limit. The resize fills the rest with zero bytes, which are not valid
         // JSON either, so the answer tooLarge shows that the size is judged before the content.
         put(p, "{}");
         fs::resize_file(p, AgentHookFiles::kMaxBytes + 1);
       }, Failure::Kind::tooLarge, " is larger than 8 MB, so Vesk left it alone."},
      {"a folder", kCodex, [](const fs::path& p) { fs::create_directories(p); }, Failure::Kind::notAFile,
       " isn't a regular file, so Vesk left it alone."},
      {"a named pipe", kClaude, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       Failure::Kind::notAFile, " isn't a regular file, so Vesk left it alone."},
      {"a link to nothing", kClaude, [](const fs::path& p) { fs::create_symlink("nowhere.json", p); },
       Failure::Kind::danglingLink, " is a link to a file that isn't there, so Vesk left it alone."},
      {"Grok's file a link to nothing", kGrok, [](const fs::path& p) { fs::create_symlink("/nowhere/vesk.json", p); },
       Failure::Kind::danglingLink, " is a link to a file that isn't there, so Vesk left it alone."},
      {"a file of the person's at Grok's path", kGrok, [](const fs::path& p) { put(p, "{\"hooks\": {}, \"mine\": 1}\n"); },
       Failure::Kind::notVesks, " isn't Vesk's own hook file, so Vesk left it alone."},
      {"a hook of the person's in Grok's file", kGrok,
       [](const fs::path& p) {
         std::string text = AgentHooks::ownFile(kGrok);
         // Only the first event's command is changed, and the text stays valid JSON.
         // AgentHooks::installing answers Grok's whole file whatever text it is given, so the
         // refusal has to come from AgentHookFiles, or the person's command would be overwritten.
         text.replace(text.find("|| true"), 7, "|| true; say hi");
         put(p, text);
       },
       Failure::Kind::notVesks, " isn't Vesk's own hook file, so Vesk left it alone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name becomes its home folder, so names must differ from each other and hold no
    // slash.
    const Place place{{}, dir / c.name};
    const fs::path path = AgentHooks::configURL(c.agent, place.environment, place.home);
    // Makes the parent only: the rows put a folder, a pipe or a link at the path itself, which
    // must still be free.
    fs::create_directories(path.parent_path());
    c.make(path);
    const auto before = namesIn(path.parent_path());
    // file_size throws for a folder, a pipe or a link to nothing, so those count as 0 and are not
    // compared afterwards.
    const auto size = fs::is_regular_file(path) ? fs::file_size(path) : 0;
    // The braces run install first and then remove, both before the loop body. For the named pipe
    // neither call may wait: a plain open for reading blocks until a writer comes, and there is
    // none.
    for (const auto& result : {AgentHookFiles::install(c.agent, place), AgentHookFiles::remove(c.agent, place)}) {
      // Each row is seen, whatever an earlier one found.
      if (result) {
        ADD_FAILURE() << "taken";
        continue;
      }
      EXPECT_EQ(test::errorOf(result).kind, c.kind);
      EXPECT_EQ(test::errorOf(result).path, path);
      // rfind with position 0 can match only at the start, so the sentence must begin with the
      // path.
      EXPECT_EQ(test::errorOf(result).description().rfind(path.string(), 0), 0u) << test::errorOf(result).description();
      EXPECT_NE(test::errorOf(result).description().find(c.says), std::string::npos) << test::errorOf(result).description();
    }
    auto installed = AgentHookFiles::isInstalled(c.agent, place);
    // Either answer will do, an error or a plain no, as long as such a file is not reported as
    // installed.
    EXPECT_TRUE(!installed || !*installed);
    EXPECT_EQ(namesIn(path.parent_path()), before);
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(fs::file_size(path), size);
    }
  }
}

// A file the person made read-only is not replaced behind its mode: install
// and removal say so and leave its bytes and mode.
TEST(AgentHookFiles, AReadOnlyFileIsLeftAsItIs) {
  TempDir dir;
  const Place place{{}, dir / "home"};
  for (const AgentIdentity& agent : {kClaude, kCodex, kGrok}) {
    SCOPED_TRACE(agent.rawValue);
    const fs::path path = AgentHooks::configURL(agent, place.environment, place.home);
    fs::create_directories(path.parent_path());
    // Grok's own file: one of Vesk's without events, which holds nothing of the person's.
    const std::string plain =
        agent == kCodex ? "model = \"o3\"\n" : agent == kGrok ? "{\"hooks\": {}}\n" : "{\"model\": \"opus\"}\n";
    // The text with the hooks in is made in memory, so the removal below starts from a file that
    // install never touched on the disk.
    const std::string hooked = *AgentHooks::installing(agent, plain);
    // Each call gets a text it would have to change: install one without hooks, remove one with
    // them. Otherwise a call with nothing to do could pass for a refusal.
    for (const auto& [text, install] : {std::pair{plain, true}, std::pair{hooked, false}}) {
      ::chmod(path.c_str(), 0600);
      // In an agent's second round the file is still 0444 from the first, and put could not open
      // it without the chmod to 0600 above. In the first round there is no file yet and that chmod
      // has no effect.
      put(path, text);
      // The folder stays writable, so replacing the file by a rename would work in spite of its
      // mode, and root could even write to it directly. The refusal therefore has to come from
      // looking at the mode.
      ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
      auto result = install ? AgentHookFiles::install(agent, place) : AgentHookFiles::remove(agent, place);
      ASSERT_FALSE(result) << install;
      EXPECT_EQ(test::errorOf(result).kind, Failure::Kind::readOnly);
      EXPECT_EQ(test::errorOf(result).description(), path.string() + " is read-only, so Vesk left it alone.");
      EXPECT_EQ(test::readFile(path), text);
      EXPECT_EQ(modeOf(path), 0444u);
      EXPECT_EQ(namesIn(path.parent_path()), std::set<std::string>{path.filename().string()});
    }
  }
}

// A config.toml whose hooks Vesk's section would break stays byte for byte,
// and the person is told which file and why.
TEST(AgentHookFiles, ACodexConfigWithInlineHooksIsLeftAlone) {
  TempDir dir;
  const Place place{{}, dir / "home"};
  // SessionStart is one of the events Vesk adds to, and TOML doesn't let a [[hooks.SessionStart]]
  // header extend an array written inline.
  const std::string text = "model = \"o3\"\n\n[hooks]\nSessionStart = [{ hooks = [{ type = \"command\", command = \"mine\" }] }]\n";
  const fs::path path = dir.write("home/.codex/config.toml", text);
  auto result = AgentHookFiles::install(kCodex, place);
  ASSERT_FALSE(result);
  EXPECT_EQ(test::errorOf(result).kind, Failure::Kind::notEditable);
  // Two levels of reason: the file's failure says it can't be edited, and the failure nested in it
  // says why.
  EXPECT_EQ(test::errorOf(result).hooks.kind, AgentHooks::Failure::Kind::hooksElsewhere);
  EXPECT_EQ(test::errorOf(result).description(),
            path.string() + ": The file already sets hooks in a form Vesk can't add to, so Vesk left it alone.");
  EXPECT_EQ(test::readFile(path), text);
  EXPECT_EQ(namesIn(path.parent_path()), std::set<std::string>{"config.toml"});
  EXPECT_FALSE(*AgentHookFiles::isInstalled(kCodex, place));
}

// The text with the random part of temporary names (".<8 digits>.tmp") as "*".
std::string withoutRandomNames(std::string text) {
  // Example: in ".a.12345678.tmp" the ".tmp" is at 11 and the dot before the digits at 2, which is
  // 11 - 9. Positions 3 to 10 become "*", so ".tmp" moves to 4, and taking 7 off `at` keeps it on
  // the same match for the next search. Only the dot's place is tested, not that the eight
  // characters are digits.
  for (std::size_t at = text.find(".tmp"); at != std::string::npos; at = text.find(".tmp", at + 1)) {
    if (at >= 9 && text[at - 9] == '.') {
      text.replace(at - 8, 8, "*");
      at -= 7;
    }
  }
  return text;
}

// Runs `work` in a child that has dropped to the user nobody (when the tests
// run as root) and answers what it wrote.
std::string asNobody(const std::function<std::string()>& work) {
  int pipe[2];
  EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Without root the step is skipped and the work runs as the user running the tests.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
    // An expectation that fails inside the child is not recorded in the parent, so `work` has to
    // put what it finds into the text it answers.
    const std::string out = work();
    const bool sent = ::write(pipe[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent,
    // which would otherwise run or print twice. The code tells the parent what went wrong: 2 for
    // the change of user, 3 for a report not sent in full.
    _exit(sent ? 0 : 3);
  }
  ::close(pipe[1]);
  std::string out;
  char buffer[4096];
  // The read ends only when no write end is open any more, hence the parent's close of its own
  // just above. Reading comes before waitpid because a child with more to say than the pipe holds
  // would block in write and never exit.
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

// Hooks of a shape no careful edit can extend ("hooks": "off"): turning on
// refuses with a sentence and the file keeps every byte, numbers as written.
TEST(AgentHookFiles, OddHooksAreRefusedAndTheFileKeepsEveryByte) {
  TempDir dir;
  const Place place{{}, dir / "home"};
  const std::string text =
      "{\n  \"big\": 12345678901234567890,\n  \"zero\": -0.0,\n  \"e\": 1e2,\n  \"b\": 1,\n  \"a\": 2,\n  \"hooks\": \"off\"\n}\n";
  const fs::path path = dir.write("home/.claude/settings.json", text);
  auto result = AgentHookFiles::install(kClaude, place);
  ASSERT_FALSE(result);
  EXPECT_EQ(test::errorOf(result).kind, Failure::Kind::notEditable);
  EXPECT_EQ(test::errorOf(result).description(),
            path.string() + ": The file already sets hooks in a form Vesk can't add to, so Vesk left it alone.");
  EXPECT_EQ(test::readFile(path), text);
  EXPECT_EQ(namesIn(path.parent_path()), std::set<std::string>{"settings.json"});
  // Odd hooks stop the edit, not the question: isInstalled still has an answer for this file, and
  // it is false.
  EXPECT_FALSE(*AgentHookFiles::isInstalled(kClaude, place));
}

TEST(AgentHookFiles, AReadOnlyConfigurationFolderGivesAClearErrorAndChangesNothing) {
  TempDir dir;
  // When the tests run as root the child is another user and must be able to pass through this
  // folder, or it would fail on the way to the files and not at changing them.
  fs::permissions(dir.path(), fs::perms(0755));
  const Place place{{}, dir / "home"};
  const std::string settings = "{\n  \"model\": \"opus\"\n}\n";
  const std::string withHooks = *AgentHooks::installing(kClaude, settings);
  dir.write("home/.claude/settings.json", withHooks);
  dir.write("home/.codex/config.toml", "model = \"o3\"\n");
  fs::create_directories(dir / "home/.grok");
  // 0555 still allows listing and reading, so the calls get as far as their first write. Root is
  // not held back by these bits, which is why the calls run through asNobody.
  for (const char* folder : {"home/.claude", "home/.codex", "home/.grok"}) fs::permissions(dir / folder, fs::perms(0555));
  // What the child will use, made before the fork.
  (void)AgentHooks::codexBlock();
  (void)L10n::display("x");

  const std::string report = asNobody([&] {
    std::string out;
    // Adds one line for each call, so the report follows the order of the three calls below.
    auto note = [&](const tl::expected<Outcome, Failure>& result) {
      out += result ? std::string("changed") : test::errorOf(result).description();
      out += "\n";
    };
    note(AgentHookFiles::remove(kClaude, place));
    note(AgentHookFiles::install(kCodex, place));
    note(AgentHookFiles::install(kGrok, place));
    return out;
  });

  const std::string home = (dir / "home").string();
  // The first two calls fail on opening the temporary file beside the settings. Grok's fails a
  // step earlier, because its hooks folder is missing and can't be made. The random digits are
  // replaced by "*" so that the text can be compared whole.
  EXPECT_EQ(withoutRandomNames(report),
            "Vesk couldn't change " + home + "/.claude/settings.json (open " + home +
                "/.claude/.settings.json.*.tmp: Permission denied), so it is as it was.\n"
                "Vesk couldn't change " + home + "/.codex/config.toml (open " + home +
                "/.codex/.config.toml.*.tmp: Permission denied), so it is as it was.\n"
                "Vesk couldn't change " + home + "/.grok/hooks/vesk.json (mkdir " + home +
                "/.grok/hooks: Permission denied), so it is as it was.\n");
  EXPECT_EQ(test::readFile(dir / "home/.claude/settings.json"), withHooks);
  EXPECT_EQ(test::readFile(dir / "home/.codex/config.toml"), "model = \"o3\"\n");
  EXPECT_EQ(namesIn(dir / "home/.claude"), std::set<std::string>{"settings.json"});
  EXPECT_EQ(namesIn(dir / "home/.codex"), std::set<std::string>{"config.toml"});
  // Neither a hooks folder nor a temporary file may remain after the failed mkdir.
  EXPECT_TRUE(namesIn(dir / "home/.grok").empty());
}

}  // namespace
}  // namespace agent_hook_files_test
}  // namespace vesk
