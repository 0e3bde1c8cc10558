// Starts guessed from real project folders on disk: every rule, its order,
// repeated commands, the package runner, launch configurations, start
// scripts and the limits of the local reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "VeskCore/workspace/start_folders.h"
#include "support/temp_dir.h"

namespace vesk {
namespace start_guesses_test {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A guess in brief: name, command and source.
struct Brief {
  std::string name;
  std::string command;
  std::string source;
  // Compares all three fields, so a guess with the right command but the wrong source still fails
  // a test.
  bool operator==(const Brief&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Brief.
// Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const Brief& b, std::ostream* out) { *out << "{" << b.name << " | " << b.command << " | " << b.source << "}"; }

// A project folder named "proj" holding the files.
class Project {
 public:
  // Keys are paths relative to the project folder, such as "bin/dev"; values are the file
  // contents.
  explicit Project(const Files& files) {
    for (const auto& [path, text] : files) dir_.write("proj/" + path, text);
    // Makes the folder exist even when the map is empty; after a write has created it, this does
    // nothing.
    fs::create_directories(folder());
  }
  std::string folder() const { return (dir_ / "proj").string(); }

  // Uses the real disk reader. scriptsToo is handed on and decides whether start scripts such as
  // bin/dev are guessed as well.
  std::vector<StartGuess> guesses(bool scriptsToo = true) const {
    return StartFolders::guesses(folder(), StartFolders::readFile, scriptsToo);
  }
  std::vector<Brief> briefs(bool scriptsToo = true) const {
    std::vector<Brief> out;
    for (const StartGuess& g : guesses(scriptsToo)) {
      // Brief drops the folder, so it is checked here for every test that calls briefs. It must be
      // an EXPECT: the ASSERT macros return without a value and do not compile in a function that
      // returns a vector.
      EXPECT_EQ(g.folder, folder());
      out.push_back({g.name, g.command, g.source});
    }
    return out;
  }

 private:
  test::TempDir dir_;
};

// The name becomes the test's suffix, so it must be unique and hold only letters and digits. The
// expected list is compared in order, not as a set.
struct RuleCase {
  std::string name;
  Files files;
  std::vector<Brief> expected;
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

class StartRules : public ::testing::TestWithParam<RuleCase> {};

// The temporary Project lives until the end of the full expression, so its folder member is still
// there while briefs reads the files.
TEST_P(StartRules, GuessesFromTheProjectFiles) { EXPECT_EQ(Project(GetParam().files).briefs(), GetParam().expected); }

// "start" stands before "dev" here, yet the cases expect dev first: the order of guesses comes
// from the rules, not from the file. "build" never gives a guess.
const std::string kScripts = R"({"scripts":{"start":"node server.js","dev":"vite","build":"vite build"}})";

// In the Procfile case, \r\n, \v and the bytes e2 80 a8 (U+2028) end a line just as \n does.
// Leading colons are skipped, so "::twice: run it" is named "twice", while ":leading" and "empty:"
// give nothing. Commands are trimmed but names are not, hence "  spaced ". In the Makefile case
// the indented "dev:" and the longer "devserver:" do not count as dev, and run comes before serve
// although the file has them the other way round.
INSTANTIATE_TEST_SUITE_P(
    Projects, StartRules,
    ::testing::Values(
        RuleCase{"PackageScriptsWithNpm",
                 {{"package.json", kScripts}},
                 {{"proj", "npm run dev", "package.json"}, {"proj start", "npm start", "package.json"}}},
        RuleCase{"PnpmLockWinsOverYarn",
                 {{"package.json", kScripts}, {"pnpm-lock.yaml", "lockfileVersion: 9"}, {"yarn.lock", "#"}},
                 {{"proj", "pnpm dev", "package.json"}, {"proj start", "pnpm start", "package.json"}}},
        RuleCase{"YarnLock", {{"package.json", kScripts}, {"yarn.lock", "#"}},
                 {{"proj", "yarn dev", "package.json"}, {"proj start", "yarn start", "package.json"}}},
        RuleCase{"BunLock", {{"package.json", R"({"scripts":{"preview":"x"}})"}, {"bun.lock", "{}"}},
                 {{"proj", "bun run preview", "package.json"}}},
        RuleCase{"OnlyStartIsNamedByTheFolder",
                 {{"package.json", R"({"scripts":{"start":"x","serve":"y","develop":7}})"}},
                 {{"proj", "npm start", "package.json"}, {"proj serve", "npm run serve", "package.json"}}},
        RuleCase{"PackageWithoutScriptsObject", {{"package.json", R"({"scripts":["dev"]})"}}, {}},
        RuleCase{"PackageWithComments", {{"package.json", "// no\n" + kScripts}}, {}},
        RuleCase{"Procfile",
                 {{"Procfile",
                   "web: bundle exec puma -C config/puma.rb\r\n# worker: no\n\nworker:   sidekiq -q a:b  \n"
                   "empty:\n:leading\nnoColon\n::twice: run it\v  spaced : x\xe2\x80\xa8" "clock: ./clock"}},
                 {{"web", "bundle exec puma -C config/puma.rb", "Procfile"},
                  {"worker", "sidekiq -q a:b", "Procfile"},
                  {"twice", "run it", "Procfile"},
                  {"  spaced ", "x", "Procfile"},
                  {"clock", "./clock", "Procfile"}}},
        RuleCase{"Django", {{"manage.py", "#!/usr/bin/env python"}}, {{"proj", "python3 manage.py runserver", "manage.py"}}},
        RuleCase{"MakefileTargetsAtLineStarts",
                 {{"Makefile", "all: build\n  dev: nope\ndevserver:\nserve:\n\tgo run .\nrun: deps\n"}},
                 {{"proj", "make run", "Makefile"}, {"proj", "make serve", "Makefile"}}},
        RuleCase{"SpringBootMavenWithWrapper",
                 {{"pom.xml", "<plugin>spring-boot-maven-plugin</plugin>"}, {"mvnw", "#!/bin/sh"}},
                 {{"proj", "./mvnw spring-boot:run", "pom.xml"}}},
        RuleCase{"MavenWithoutSpringBoot", {{"pom.xml", "<project>spring</project>"}, {"mvnw", "#!/bin/sh"}}, {}},
        RuleCase{"SpringBootGradleKotlin",
                 {{"build.gradle.kts", "id(\"org.springframework.boot\")"}, {"build.gradle", "x"}},
                 {{"proj", "gradle bootRun", "build.gradle.kts"}}},
        RuleCase{"SpringBootGradleWithWrapper",
                 {{"build.gradle", "apply plugin: 'org.springframework.boot'"}, {"gradlew", "#!/bin/sh"}},
                 {{"proj", "./gradlew bootRun", "build.gradle"}}},
        RuleCase{"Cargo", {{"Cargo.toml", "[package]"}}, {{"proj", "cargo run", "Cargo.toml"}}},
        RuleCase{"GoNeedsMain", {{"go.mod", "module x"}}, {}},
        RuleCase{"Go", {{"go.mod", "module x"}, {"main.go", "package main"}}, {{"proj", "go run .", "go.mod"}}},
        RuleCase{"FirstComposeFileOnly",
                 {{"compose.yml", "services: {}"}, {"docker-compose.yaml", "services: {}"}},
                 {{"proj", "docker compose up", "compose.yml"}}},
        RuleCase{"RulesInOrder",
                 {{"docker-compose.yml", "x"}, {"Cargo.toml", "x"}, {"Makefile", "dev:\n"}, {"manage.py", ""},
                  {"Procfile", "web: x"}, {"package.json", kScripts}, {"bin/dev", "#!/bin/sh"}},
                 {{"dev", "bin/dev", "bin/dev"},
                  {"proj", "npm run dev", "package.json"},
                  {"proj start", "npm start", "package.json"},
                  {"web", "x", "Procfile"},
                  {"proj", "python3 manage.py runserver", "manage.py"},
                  {"proj", "make dev", "Makefile"},
                  {"proj", "cargo run", "Cargo.toml"},
                  {"proj", "docker compose up", "docker-compose.yml"}}},
        RuleCase{"NothingKnown", {{"README.md", "hello"}}, {}}),
    [](const ::testing::TestParamInfo<RuleCase>& param) { return param.param.name; });

TEST(StartGuesses, PackageGuessesCarryTheScriptText) {
  Project project(Files{{"package.json", kScripts}});
  auto guesses = project.guesses();
  ASSERT_EQ(guesses.size(), 2u);
  // The detail is the text of the script, not the command that runs it: "npm run dev" carries
  // "vite".
  EXPECT_EQ(guesses[0].detail, "vite");
  EXPECT_EQ(guesses[1].detail, "node server.js");
  // The id is the folder, a byte of value 1 and the command. Name, source and detail take no part
  // in it.
  EXPECT_EQ(guesses[0].id(), project.folder() + "\x01" "npm run dev");
}

// The launch file may hold comments and trailing commas, whereas a comment in package.json makes
// that file give no guesses. Repeats are judged by the finished command: "web" has a cd and PORT
// in front, so "api" with plain "npm run dev" is not a repeat of it. The dev script of
// package.json is one, and the later guess is dropped, leaving only "proj start". The two entries
// with nothing to run are skipped, and the one without a name takes the folder's.
TEST(StartGuesses, LaunchConfigurationsComeFirstAndWinRepeatedCommands) {
  Project project(Files{{".claude/launch.json", R"({
      // the app's own launch file
      "configurations": [
        {"name": "web", "runtimeExecutable": "npm", "runtimeArgs": ["run", "dev"],
         "env": {"PORT": "3000", "bad-key": "1"}, "cwd": "${workspaceFolder}/web"},
        {"name": "api", "runtimeExecutable": "npm", "runtimeArgs": ["run", "dev"]},
        {"program": "${workspaceFolder}/server.js", "args": ["--port", "8 0"]},
        {"name": "nothing"},
        {},
      ],
    })"},
                   {"package.json", kScripts}});
  std::vector<Brief> expected = {
      {"web", "cd ./web && PORT=3000 npm run dev", ".claude/launch.json"},
      {"api", "npm run dev", ".claude/launch.json"},
      {"proj", "node '${workspaceFolder}/server.js' --port '8 0'", ".claude/launch.json"},
      {"proj start", "npm start", "package.json"},
  };
  EXPECT_EQ(project.briefs(), expected);
}

// The entry 3 discards the whole list, including the valid one before it. An empty object, in
// contrast, only skips itself.
TEST(StartGuesses, ALaunchFileWithANonObjectConfigurationGivesNothing) {
  Project project(Files{{".claude/launch.json", R"({"configurations":[{"program":"a.js"}, 3]})"}});
  EXPECT_TRUE(project.guesses().empty());
}

// A runtimeExecutable wins over program, and then program and args are ignored: the second case
// gives just "deno". A list or env with one value that is not a string is dropped whole, so
// ["run",1] leaves "bun". Variables are written in key order, and names that are not valid shell
// identifiers are left out. A cwd that means the project folder itself adds no cd. With neither a
// program nor an executable as a string there is no command.
TEST(LaunchCommand, Configurations) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"program":"app.js"})", "node app.js"},
      {R"({"runtimeExecutable":"deno","program":"x.ts","args":["a"]})", "deno"},
      {R"({"runtimeExecutable":"bun","runtimeArgs":["run",1]})", "bun"},
      {R"({"program":"a.js","args":["it's"]})", "node a.js 'it'\\''s'"},
      {R"({"program":"a.js","env":{"B":"2","A":"x y","_c":"3"}})", "A='x y' B=2 _c=3 node a.js"},
      {R"({"program":"a.js","env":{"A":"1","B":2}})", "node a.js"},
      {R"({"program":"a.js","env":{"1A":"1","A-B":"2"}})", "node a.js"},
      {R"({"program":"a.js","cwd":"${workspaceFolder}"})", "node a.js"},
      {R"({"program":"a.js","cwd":"./"})", "node a.js"},
      {R"({"program":"a.js","cwd":"sub dir; rm -rf ~"})", "cd 'sub dir; rm -rf ~' && node a.js"},
      {R"({"program":7})", std::nullopt},
      {R"({"type":"node"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [text, command] : cases) {
    // Dereferencing the decoded value needs valid JSON, so a new case must parse. The text is
    // printed to tell which case failed.
    EXPECT_EQ(StartFolders::launchCommand(*JSONValue::decode(text)), command) << text;
  }
}

TEST(StartScripts, FixedPathsThenStartScriptsOfTheFolders) {
  // Start-x.sh and start-y.SH are there to be passed over, since both prefix and extension are
  // matched by case; other.sh lacks the prefix.
  Project project(Files{{"bin/dev", "#!/bin/sh"},
                   {"start.sh", "#!/bin/sh"},
                   {"dev.sh", "#!/bin/sh"},
                   {"scripts/start-web.sh", ""},
                   {"scripts/start.sh", ""},
                   {"scripts/start web; rm -rf ~.sh", ""},
                   {"scripts/Start-x.sh", ""},
                   {"scripts/start-y.SH", ""},
                   {"scripts/other.sh", ""},
                   {"bin/start__api.sh", ""}});
  // The three fixed paths come first, then scripts/, then bin/. Within a folder the order is by
  // byte: space (0x20), "-" (0x2d), "." (0x2e). The name is what follows "start" without leading
  // dashes or underscores, so "start__api.sh" gives "api"; a leading space stays. When nothing is
  // left, the project folder's name is used.
  std::vector<std::pair<std::string, std::string>> scripts = {
      {"dev", "bin/dev"},
      {"start", "start.sh"},
      {"dev", "dev.sh"},
      {" web; rm -rf ~", "scripts/start web; rm -rf ~.sh"},
      {"web", "scripts/start-web.sh"},
      {"proj", "scripts/start.sh"},
      {"api", "bin/start__api.sh"},
  };
  EXPECT_EQ(StartFolders::startScripts(project.folder(), StartFolders::readFile), scripts);

  // Each becomes a command that runs that file from the folder, quoted for the shell.
  std::vector<Brief> expected = {
      {"dev", "bin/dev", "bin/dev"},
      {"start", "./start.sh", "start.sh"},
      {"dev", "./dev.sh", "dev.sh"},
      {" web; rm -rf ~", "'scripts/start web; rm -rf ~.sh'", "scripts/start web; rm -rf ~.sh"},
      {"web", "scripts/start-web.sh", "scripts/start-web.sh"},
      {"proj", "scripts/start.sh", "scripts/start.sh"},
      {"api", "bin/start__api.sh", "bin/start__api.sh"},
  };
  // Files at the top get "./" because a shell looks up a name without a slash in PATH. Both
  // guesses named "dev" stay, as their commands differ.
  EXPECT_EQ(project.briefs(true), expected);
  // The folder holds nothing but scripts, so turning them off leaves no guess, not even bin/dev.
  EXPECT_TRUE(project.briefs(false).empty());
}

TEST(StartGuesses, ReadFunctionDecidesPresence) {
  // A reader that knows one package file and nothing else, not even the disk.
  std::vector<std::string> asked;
  // Records every path asked for, by reference, so the list must outlive the reader.
  StartFolders::Reader read = [&](const std::string& path) -> std::optional<std::string> {
    asked.push_back(path);
    if (path == "/srv/app/package.json") return std::string(R"({"scripts":{"dev":"x"}})");
    return std::nullopt;
  };
  auto guesses = StartFolders::guesses("/srv/app", read, false);
  ASSERT_EQ(guesses.size(), 1u);
  // The name is the last part of the folder path, which need not exist on disk.
  EXPECT_EQ(guesses[0].name, "app");
  EXPECT_EQ(guesses[0].command, "npm run dev");
  // The trailing slash matters: it would catch a lookup in a sibling such as /srv/app2 or in the
  // parent folder.
  for (const std::string& path : asked) EXPECT_TRUE(path.starts_with("/srv/app/")) << path;
  // A null reader gives an empty list rather than a failed call, even with scripts turned on.
  EXPECT_TRUE(StartFolders::guesses("/srv/app", nullptr, true).empty());
}

TEST(ReadFile, SizeAndEncodingLimits) {
  test::TempDir dir;
  // The limit is exclusive: a file of kLargestFile - 1 bytes is read, one of exactly kLargestFile
  // is not.
  const std::string under(StartFolders::kLargestFile - 1, 'a');
  dir.write("under", under);
  dir.write("limit", std::string(StartFolders::kLargestFile, 'a'));
  // A lone 0xe9 byte at the end is not valid UTF-8, so the file is refused whole rather than
  // repaired.
  dir.write("latin1", "caf\xe9");
  dir.write("utf8", "café");
  fs::create_directories(dir / "folder");
  // The link itself is tiny; expecting nothing for it shows that the size of its target is what
  // counts.
  fs::create_symlink(dir / "limit", dir / "link-to-large");
  EXPECT_EQ(StartFolders::readFile((dir / "under").string()), under);
  EXPECT_EQ(StartFolders::readFile((dir / "utf8").string()), "café");
  for (const char* absent : {"limit", "latin1", "folder", "link-to-large", "missing"}) {
    EXPECT_EQ(StartFolders::readFile((dir / absent).string()), std::nullopt) << absent;
  }

  // A lock file the reader does not return counts as absent.
  Project project(Files{{"package.json", kScripts}, {"pnpm-lock.yaml", std::string(StartFolders::kLargestFile, '#')}});
  // The oversized pnpm lock file is on disk but unread, so the runner falls back to npm instead of
  // "pnpm dev".
  EXPECT_EQ(project.guesses().front().command, "npm run dev");
}

TEST(StartGuessEntry, NewSavedStartEachTime) {
  StartGuess guess{"web", "npm run dev", "/p", "package.json", "vite"};
  // Each call makes a fresh id of "s-" and six more characters, so taking the same guess twice
  // gives two separate saved starts.
  StartEntry a = guess.entry(), b = guess.entry();
  EXPECT_TRUE(a.id.starts_with("s-"));
  EXPECT_EQ(a.id.size(), 8u);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.name, "web");
  EXPECT_EQ(a.command, "npm run dev");
  EXPECT_EQ(a.folder, "/p");
  StartGuess renamed = guess;
  renamed.name = "other";
  renamed.source = "Procfile";
  // Same folder and command mean the same id, while equality also looks at the other fields; the
  // two must not be used interchangeably.
  EXPECT_EQ(renamed.id(), guess.id());
  EXPECT_NE(renamed, guess);
}

}  // namespace
}  // namespace start_guesses_test
}  // namespace vesk
