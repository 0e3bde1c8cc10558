#include "VeskCore/languages/run_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "VeskCore/core/platform/sha256.h"
#include "support/lacking.h"
#include "support/expected_error.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace run_commands_test {
namespace {

namespace fs = std::filesystem;

TEST(RunCommands, TidyExtension) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {".PY", ".py"},
      {"py", ".py"},
      {".c++", ".c++"},
      {"  ..Rs \n", ".rs"},
      {".my_ext-2", ".my_ext-2"},
      {".ÄBC", ".äbc"},
      {"", std::nullopt},
      {"...", std::nullopt},
      {".tar.gz", std::nullopt},
      {". py", std::nullopt},
      {".py/x", std::nullopt},
      {".*", std::nullopt},
      {"  ..TS ", ".ts"},
      {".", std::nullopt},
      {"tar.gz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RunCommands::tidyExtension(c.in), c.out) << c.in;
}

TEST(RunCommands, PlacementWords) {
  for (RunPlacement p : {RunPlacement::below, RunPlacement::right, RunPlacement::tab}) {
    EXPECT_EQ(runPlacement(rawValue(p)), p);
  }
  EXPECT_EQ(runPlacement("Below"), std::nullopt);
  EXPECT_EQ(runPlacement(""), std::nullopt);
}

TEST(RunCommands, TheTable) {
  const auto& rows = RunCommands::languages();
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front().id, "python");
  EXPECT_EQ(rows.back().id, "zsh");
  EXPECT_EQ(RunCommands::language("javascript")->shownExtensions(), ".js .mjs .cjs");
  EXPECT_EQ(RunCommands::language("cpp")->command, "clang++ -std=c++20 $file -o $out && $out");
  EXPECT_EQ(RunCommands::language("Python"), std::nullopt);
  EXPECT_EQ(RunCommands::extensionKey("/w/Main.PY"), ".py");
  EXPECT_EQ(RunCommands::extensionKey("/w/Makefile"), std::nullopt);
  EXPECT_EQ(RunCommands::extensionKey("/w/.bashrc"), std::nullopt);
}

std::string digest(std::string_view path) { return platform::hexDigest(platform::sha256(path), 8); }

// The process's working folder moved to `at` for a scope.
struct InFolder {
  explicit InFolder(const fs::path& at) : was(fs::current_path()) { fs::current_path(at); }
  ~InFolder() { fs::current_path(was); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;
  fs::path was;
};

struct PlanCase {
  const char* name;
  std::string path;
  RunCommands::Commands commands;
  std::vector<std::string> off;
  std::optional<std::string> key;  // nothing: no plan
  const char* shownName = "";
  const char* commandTemplate = "";
};

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, ChooseTheCommand) {
  const PlanCase& c = GetParam();
  test::TempDir temp;
  test::ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
  auto plan = RunCommands::plan(c.path, c.commands, c.off);
  if (!c.key) {
    EXPECT_EQ(plan, std::nullopt);
    return;
  }
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->key, *c.key);
  EXPECT_EQ(plan->name, c.shownName);
  EXPECT_EQ(plan->commandTemplate, c.commandTemplate);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, Plans,
    ::testing::Values(
        PlanCase{"NoExtension", "/w/Makefile", {}, {}, std::nullopt},
        PlanCase{"UpperCaseExtension", "/w/Main.PY", {}, {}, "python", "Python", "python3 $file"},
        PlanCase{"CppPlusPlus", "/w/x.c++", {}, {}, "cpp", "C++", "clang++ -std=c++20 $file -o $out && $out"},
        PlanCase{"Mjs", "/w/x.mjs", {}, {}, "javascript", "JavaScript", "node $file"},
        PlanCase{"OwnExtensionCommandWins", "/w/x.py", {{".py", "uv run $file"}}, {}, ".py", ".py", "uv run $file"},
        PlanCase{"OwnLanguageCommand", "/w/x.py", {{"python", "pypy3 $file"}}, {}, "python", "Python", "pypy3 $file"},
        PlanCase{"OffByIdWithBlanks", "/w/x.py", {}, {"  Python\t"}, std::nullopt},
        PlanCase{"OffByExtension", "/w/x.py", {}, {".PY"}, std::nullopt},
        PlanCase{"OffExtensionTurnsOffOwnCommand", "/w/x.py", {{".py", "uv run $file"}}, {".py"}, std::nullopt},
        PlanCase{"OffWithoutDotChangesNothing", "/w/x.py", {}, {"py"}, "python", "Python", "python3 $file"},
        PlanCase{"BlankCommandTurnsOff", "/w/x.py", {{"python", "  "}}, {}, std::nullopt},
        PlanCase{"TextHasNoRow", "/w/notes.txt", {}, {}, std::nullopt},
        PlanCase{"TextWithOwnCommand", "/w/notes.txt", {{".txt", "cat $file"}}, {}, ".txt", ".txt", "cat $file"},
        // No file's path holds a zero byte; a link to the path cut there would be another file.
        PlanCase{"ZeroByteInPath", std::string("/w/x.py\0/../y.py", 16), {}, {}, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// Folders for one test, in a place that only this user can write at every
// level: a runtime folder of the user's alone, a home with its support
// folder, and a temporary folder that everyone may write, as /tmp is.
class RunFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base) GTEST_FAIL() << "no folder here that only this user can write at every level: "
                               "run as root, or with a runtime folder of the user's own in /run/user";
    temp.emplace(*base);
    root = temp->path();
    for (const char* folder : {"runtime", "home", "tmp"}) fs::create_directories(root / folder);
    ::chmod((root / "runtime").c_str(), 0700);
    ::chmod((root / "tmp").c_str(), 01777);
    set("XDG_RUNTIME_DIR", root / "runtime");
    set("TMPDIR", root / "tmp");
    set("HOME", root / "home");
    set("VESK_HOME", root / "home/Library/Application Support/Vesk");
    env.push_back(std::make_unique<test::ScopedEnv>("XDG_CACHE_HOME", nullptr));
  }

  // Each variable back as it was, the last set first.
  void TearDown() override {
    while (!env.empty()) env.pop_back();
  }

  void set(const char* name, const fs::path& value) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, value.c_str()));
  }

  std::string links() const { return (root / "runtime/vesk-links").string(); }
  std::string outputs() const { return (root / "runtime/vesk-run").string(); }

  std::optional<fs::path> base = test::privateBase();
  std::optional<test::TempDir> temp;
  fs::path root;
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
};

TEST_F(RunFolders, PlanFillsDirectoryToolAndCommand) {
  auto plan = RunCommands::plan("/w/my app/-x.py", {}, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->refused, std::nullopt);
  const std::string link = links() + "/my_app_" + digest("/w/my app");
  EXPECT_EQ(plan->command, "python3 " + link + "/-x.py");
  EXPECT_EQ(plan->directory, link);
  EXPECT_EQ(plan->tool, "python3");
  EXPECT_EQ(plan->aliases, (std::vector<RunAlias>{{link, "/w/my app"}}));
  EXPECT_EQ(plan->note, "In this command, my_app_" + digest("/w/my app") + " is \"/w/my app\".");
  // A plain path needs no link and runs where it is.
  plan = RunCommands::plan("/w/app/-x.py", {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "python3 ./-x.py");
  EXPECT_EQ(plan->directory, "/w/app");
  EXPECT_EQ(plan->aliases, std::vector<RunAlias>{});
  EXPECT_EQ(plan->note, "");
}

TEST_F(RunFolders, CompiledOutputGoesToAPrivateFolderOfTheUser) {
  auto plan = RunCommands::plan("/w/a b/main.c", {}, {});
  ASSERT_TRUE(plan);
  struct stat st {};
  ASSERT_EQ(::lstat(outputs().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string out = outputs() + "/main-" + digest("/w/a b/main.c");
  const std::string link = links() + "/a_b_" + digest("/w/a b");
  EXPECT_EQ(plan->command, "clang " + link + "/main.c -o " + out + " && " + out);
  // The same name in another folder gets its own program.
  EXPECT_NE(RunCommands::plan("/w/other/main.c", {}, {})->command, plan->command);
}

// Where links and compiled programs go as the person's setup varies: only
// ever in folders that the person alone can write at every level, never in
// the temporary folder, whatever it holds.
struct FolderCase {
  const char* name;
  std::function<void(const fs::path& root)> arrange;  // run after the fixture's own folders
  std::map<std::string, std::string> env;              // "@" stands for the test's folder; empty unsets
  std::string links;                                   // under the test's folder; "!" and a fault's words: none
  std::string outputs;
};

class WhereRunsKeepWhatTheyMake : public RunFolders, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(WhereRunsKeepWhatTheyMake, OnlyInFoldersOfThePersonsAlone) {
  const FolderCase& c = GetParam();
  // Relative values would be taken in the working folder: the test's own, where each would be found.
  InFolder inRoot(root);
  if (c.arrange) c.arrange(root);
  // Everything in the shared temporary folder, at every depth, links not followed.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root / "tmp"))
      names.push_back(fs::relative(entry.path(), root / "tmp").string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  for (const auto& [name, value] : c.env) {
    std::string text = value;
    if (text.starts_with("@")) text = root.string() + text.substr(1);
    env.push_back(std::make_unique<test::ScopedEnv>(name.c_str(), text.empty() ? nullptr : text.c_str()));
  }
  auto check = [&](const tl::expected<std::string, RunCommands::RunFolderError>& got, const std::string& expected) {
    if (expected.starts_with("!")) {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(test::errorOf(got).description().find(expected.substr(1)), std::string::npos)
          << test::errorOf(got).description();
      return;
    }
    ASSERT_TRUE(got) << test::errorOf(got).description();
    EXPECT_EQ(*got, (root / expected).string());
    struct stat st {};
    ASSERT_EQ(::lstat(got->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  };
  check(RunCommands::linkFolder(), c.links);
  check(RunCommands::outputFolder(), c.outputs);
  // Nothing is made in the shared temporary folder, not even in a candidate refused there.
  EXPECT_EQ(listing(), before);
}

// A folder of another user's, as they would leave it in the temporary folder.
void theirs(const fs::path& at) {
  fs::create_directories(at);
  ::chown(at.c_str(), 65534, 65534);
}

const std::string kUser = std::to_string(::geteuid());

INSTANTIATE_TEST_SUITE_P(
    Setups, WhereRunsKeepWhatTheyMake,
    ::testing::Values(
        FolderCase{"RuntimeFolderOfTheirOwn", nullptr, {}, "runtime/vesk-links", "runtime/vesk-run"},
        // Containers, su and ssh without a session manager: the person's own folders in their home.
        FolderCase{"NoRuntimeFolder", nullptr, {{"XDG_RUNTIME_DIR", ""}}, "home/.cache/vesk-links",
                   "home/Library/Application Support/Vesk/Run"},
        FolderCase{"NoRuntimeNorTemporaryFolder", nullptr, {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", ""}},
                   "home/.cache/vesk-links", "home/Library/Application Support/Vesk/Run"},
        FolderCase{"RelativeTemporaryFolder", nullptr, {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "tmp"}},
                   "home/.cache/vesk-links", "home/Library/Application Support/Vesk/Run"},
        FolderCase{"TemporaryFoldersMadeByAnotherUser",
                   [](const fs::path& root) {
                     theirs(root / "tmp/theirs");
                     for (const char* name : {"vesk-links-", "vesk-run-"})
                       fs::create_directory_symlink(root / "tmp/theirs", root / "tmp" / (name + kUser));
                   },
                   {{"XDG_RUNTIME_DIR", ""}}, "home/.cache/vesk-links", "home/Library/Application Support/Vesk/Run"},
        FolderCase{"RelativeRuntimeFolder", nullptr, {{"XDG_RUNTIME_DIR", "runtime"}}, "home/.cache/vesk-links",
                   "home/Library/Application Support/Vesk/Run"},
        FolderCase{"RuntimeFolderOthersMayEnter",
                   [](const fs::path& root) { ::chmod((root / "runtime").c_str(), 0755); }, {},
                   "home/.cache/vesk-links", "home/Library/Application Support/Vesk/Run"},
        FolderCase{"RuntimeFolderOfAnotherUser", [](const fs::path& root) { theirs(root / "runtime"); }, {},
                   "home/.cache/vesk-links", "home/Library/Application Support/Vesk/Run"},
        // A runtime folder of the person's own, but inside the shared one: a program climbing from it reaches others' files.
        FolderCase{"RuntimeFolderInsideTheTemporaryFolder",
                   [](const fs::path& root) {
                     fs::create_directories(root / "tmp/run");
                     ::chmod((root / "tmp/run").c_str(), 0700);
                   },
                   {{"XDG_RUNTIME_DIR", "@/tmp/run"}}, "home/.cache/vesk-links",
                   "home/Library/Application Support/Vesk/Run"},
        FolderCase{"RuntimeFolderWhoseNameIsNotPlain",
                   [](const fs::path& root) {
                     fs::create_directories(root / "run time");
                     ::chmod((root / "run time").c_str(), 0700);
                   },
                   {{"XDG_RUNTIME_DIR", "@/run time"}}, "home/.cache/vesk-links", "run time/vesk-run"},
        FolderCase{"LinkWhereTheLinkFolderGoes",
                   [](const fs::path& root) {
                     fs::create_directories(root / "elsewhere");
                     ::chmod((root / "elsewhere").c_str(), 0700);
                     fs::create_directory_symlink(root / "elsewhere", root / "runtime/vesk-links");
                   },
                   {}, "home/.cache/vesk-links", "runtime/vesk-run"},
        FolderCase{"OwnFolderOthersMayEnterIsClosed",
                   [](const fs::path& root) {
                     fs::create_directories(root / "runtime/vesk-run");
                     ::chmod((root / "runtime/vesk-run").c_str(), 0777);
                   },
                   {}, "runtime/vesk-links", "runtime/vesk-run"},
        FolderCase{"PlainSupportFolder", nullptr, {{"XDG_RUNTIME_DIR", ""}, {"VESK_HOME", "@/home/vesk"}},
                   "home/vesk/Links", "home/vesk/Run"},
        FolderCase{"CacheFolderOfTheirOwn", nullptr, {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", "@/home/cache"}},
                   "home/cache/vesk-links", "home/Library/Application Support/Vesk/Run"},
        FolderCase{"RelativeCacheFolder", nullptr, {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", "cache"}},
                   "home/.cache/vesk-links", "home/Library/Application Support/Vesk/Run"},
        // The person's own folder, but reached through a link into the shared one: ".." climbs there.
        FolderCase{"CacheFolderLinkedIntoTheTemporaryFolder",
                   [](const fs::path& root) {
                     fs::create_directories(root / "tmp/cache");
                     ::chmod((root / "tmp/cache").c_str(), 0700);
                     fs::create_directory_symlink(root / "tmp/cache", root / "home/cache");
                   },
                   {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", "@/home/cache"}}, "!others can write to",
                   "home/Library/Application Support/Vesk/Run"},
        // A home inside the shared folder: nothing will do, and the answer says why.
        FolderCase{"HomeInsideTheTemporaryFolder", nullptr,
                   {{"XDG_RUNTIME_DIR", ""}, {"HOME", "@/tmp/home"}, {"VESK_HOME", ""}},
                   "!others can write to", "!others can write to"}),
    [](const auto& p) { return std::string(p.param.name); });

// What another user left in the temporary folder is never reached: run as
// another user, a script that sources a file above its own folder finds
// the person's own, and the plan is not refused.
TEST_F(RunFolders, AnotherUsersTemporaryFoldersAreNeverReached) {
  if (::geteuid() != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::root) << "making and using another user needs root";
  ::chmod(root.c_str(), 0755);
  const fs::path home = root / "nobody";
  const fs::path project = root / "proj/a b/app";
  fs::create_directories(home);
  ::chown(home.c_str(), 65534, 65534);
  ::chmod(home.c_str(), 0700);
  fs::create_directories(project);
  // It climbs as the system does (..), then by cutting its own path: three levels up is the link folder's parent.
  std::ofstream(project / "main.sh") << ". \"$(dirname \"$0\")/../lib.sh\"\n"
                                        "cd \"$(dirname \"$0\")/../../..\" && cat lib.sh 2>/dev/null\n";
  std::ofstream(root / "proj/a b/lib.sh") << "echo the person\\'s own\n";
  // What the other user left in the temporary folder, where links once went.
  std::ofstream(root / "tmp/lib.sh") << "another user's\n";

  int pipes[2];
  ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipes[0]);
    ::alarm(120);
    std::string report;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      report = "could not become nobody";
    } else {
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("VESK_HOME");
      ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
      auto plan = RunCommands::plan((project / "main.sh").string(), {}, {});
      if (!plan || plan->refused) {
        report = "refused: " + (plan ? *plan->refused : std::string("no plan"));
      } else {
        for (const RunAlias& alias : plan->aliases) report += "link " + alias.alias + "\n";
        test::ProgramOptions options;
        options.directory = plan->directory;
        options.env["PWD"] = plan->directory;
        auto ran = test::runProgram("/bin/sh", {"-c", plan->command}, options);
        report += "ran " + ran.out;
      }
    }
    (void)!::write(pipes[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipes[1]);
  std::string report;
  char block[4096];
  for (ssize_t n; (n = ::read(pipes[0], block, sizeof block)) > 0;) report.append(block, static_cast<std::size_t>(n));
  ::close(pipes[0]);
  ::waitpid(child, nullptr, 0);
  const std::string link = (home / ".cache/vesk-links").string() + "/a_b_" + digest((root / "proj/a b").string());
  EXPECT_EQ(report, "link " + link + "\nran the person's own\n");
}

TEST(RunCommands, PlainWords) {
  const std::string longest = "/" + std::string(RunCommands::kLongestPlainWord - 1, 'a');
  struct Case {
    std::string text;
    bool plain;
  } cases[] = {
      {"main.py", true},      {"/w/a/x.py", true},   {"./-x.py", true},    {"a+b-c_d.e", true},
      {"/", true},            {"_x", true},          {"2x", true},         {"./2", true},
      {"./.hidden", true},    {"x/-y", true},        {"...py", false},     {"./...py", true},
      {longest, true},        {longest + "a", false}, {"", false},         {"-x", false},
      {"+x", false},          {".x", false},         {"2", false},         {"12345", false},
      {"a b", false},         {"a/../b", false},     {"..", false},        {".", false},
      {"/w//x", false},       {"/w/", false},        {"./", false},        {".//x", false},
      {"././x", false},       {"./../x", false},     {"a'b", false},       {"\xc3\xa9", false},
      {"a\tb", false},        {"x.py\n", false},     {"a$b", false},       {"~x", false},
      {"@x", false},          {"a=b", false},        {"a:b", false},       {"a,b", false},
      {"a%b", false},         {"a|b", false},        {"a;b", false},       {"a\\b", false},       {"a!b", false},       {"a*b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(RunCommands::isPlainWord(c.text), c.plain) << c.text;
}

struct ExpandCase {
  const char* name;
  const char* commandTemplate;
  const char* path;
  std::string expected;
  std::string directory = "";  // where the command runs; not checked when empty
  RunCommands::RunFolders folders = {"/o", "/l"};
};

class Expand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, FillsPlainWords) {
  const ExpandCase& c = GetParam();
  auto filled = RunCommands::expand(c.commandTemplate, c.path, c.folders);
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->command, c.expected);
  if (!c.directory.empty()) {
    EXPECT_EQ(filled->directory, c.directory);
  }
}

// A folder's link in /l.
std::string linked(std::string_view stem, std::string_view target) {
  return "/l/" + std::string(stem) + "_" + digest(target);
}

// A file linked alone: its own folder in /l, and in it the link by its plain letters.
std::string alone(std::string_view stem, std::string_view target, std::string_view extension = "") {
  return linked(stem, target) + "/" + std::string(stem) + std::string(extension);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, Expand,
    ::testing::Values(
        ExpandCase{"PlainNameAsItIs", "python3 $file", "/w/main.py", "python3 main.py", "/w"},
        ExpandCase{"LeadingDash", "python3 $file", "/w/my app/-x.py", "python3 " + linked("my_app", "/w/my app") + "/-x.py",
                   linked("my_app", "/w/my app")},
        ExpandCase{"PlusSign", "cat $file", "/w/+x.c", "cat ./+x.c"},
        // Digits alone before ">" would name a descriptor.
        ExpandCase{"DigitsAlone", "runit $file $name>x", "/w/2.py", "runit 2.py ./2>x"},
        ExpandCase{"NameWithQuotes", "python3 $file", "/w/a b/it's.py",
                   "python3 " + alone("it_s", "/w/a b/it's.py", ".py"), linked("it_s", "/w/a b/it's.py")},
        ExpandCase{"QuotedFormLosesItsQuotes", R"(clang "$file" -o ${out})", "/w/a b/c d.c",
                   "clang " + alone("c_d", "/w/a b/c d.c", ".c") + " -o /o/c_d-" + digest("/w/a b/c d.c")},
        ExpandCase{"OtherWordsStay", "echo $filename $HOME $file", "/w/x.py", "echo $filename $HOME x.py"},
        ExpandCase{"OutBeforeADot", "java -jar $out.jar", "/w/Main.kt", "java -jar /o/Main-" + digest("/w/Main.kt") + ".jar"},
        ExpandCase{"AllFive", "$name ${dir} $path", "/w/a/x.tar.gz", "x.tar /w/a /w/a/x.tar.gz"},
        // A plain name in a folder that isn't plain: the folder's link, and the name in it.
        ExpandCase{"FolderLinkAndAPlainName", "$dir $path $file $name", "/w/a b/x.py",
                   linked("a_b", "/w/a b") + " " + linked("a_b", "/w/a b") + "/x.py " + linked("a_b", "/w/a b") + "/x.py x",
                   linked("a_b", "/w/a b")},
        // Only a folder above has a space: its link, then the plain folders below it, so ../ climbs as it would.
        ExpandCase{"SpaceOnlyAboveTheFolder", "cd $dir && cc -I../include $file", "/w/My Projects/app/main.c",
                   "cd " + linked("My_Projects", "/w/My Projects") + "/app && cc -I../include " +
                       linked("My_Projects", "/w/My Projects") + "/app/main.c",
                   linked("My_Projects", "/w/My Projects") + "/app"},
        ExpandCase{"DeepestFolderThatIsNotPlain", "$dir", "/w/a b/c;d/app/src/main.c",
                   linked("c_d", "/w/a b/c;d") + "/app/src", linked("c_d", "/w/a b/c;d") + "/app/src"},
        ExpandCase{"DirAndFileTogetherArePath", R"(python3 "$dir/$file")", "/w/a b/c'd.py",
                   "python3 \"" + alone("c_d", "/w/a b/c'd.py", ".py") + "\""},
        ExpandCase{"DirAndFileTogetherPlain", "python3 ${dir}/$file", "/w/-x.py", "python3 /w/-x.py"},
        // Every placeholder form names the same file. A name that isn't plain in a plain folder: the line runs in
        // that folder, and $name is the link's path.
        ExpandCase{"DirAndNameReachTheFile", "python3 $dir/$name.py; cd $dir && python3 $name.py", "/w/my file.py",
                   "python3 " + alone("my_file", "/w/my file.py", ".py") + "; cd /w && python3 " +
                       alone("my_file", "/w/my file.py", ".py"),
                   "/w"},
        ExpandCase{"NameThatIsNotPlainInAFolderThatIsNot", "cd $dir && python3 $name.py", "/w/a b/my file.py",
                   "cd " + linked("my_file", "/w/a b/my file.py") + " && python3 my_file.py",
                   linked("my_file", "/w/a b/my file.py")},
        ExpandCase{"DirAndNameInAFolderLink", "python3 $dir/$name.py", "/w/a b/-x.py",
                   "python3 " + linked("a_b", "/w/a b") + "/-x.py"},
        ExpandCase{"DirAndNamePlain", "python3 $dir/$name.py && python3 $name.py", "/w/-x.py",
                   "python3 /w/-x.py && python3 ./-x.py"},
        // A name of dots is no folder: the file is linked alone and $name is its link's.
        ExpandCase{"ThreeDots", "rm -rf $dir/out/$name/* && python3 $file", "/w/...py",
                   "rm -rf /w/out/" + alone("file", "/w/...py") + "/* && python3 " + alone("file", "/w/...py", ".py"),
                   "/w"},
        ExpandCase{"TwoDots", "mkdir -p $name", "/w/..py", "mkdir -p " + alone("file", "/w/..py")},
        ExpandCase{"ExtensionThatIsNotPlainIsDropped", "cat $file", "/w/x.\xe6\x97\xa5",
                   "cat " + alone("x", "/w/x.\xe6\x97\xa5")},
        ExpandCase{"LettersBeyondAscii", "cat $file $name", "/w/\xe6\x97\xa5\xe6\x9c\xac.py",
                   "cat " + alone("file", "/w/\xe6\x97\xa5\xe6\x9c\xac.py", ".py") + " " +
                       alone("file", "/w/\xe6\x97\xa5\xe6\x9c\xac.py")},
        ExpandCase{"LeadingDigitInALink", "cat $file", "/w/2 b.py", "cat " + alone("_2_b", "/w/2 b.py", ".py")},
        ExpandCase{"OptionsFileSign", "clang $file -o $name", "/w/@x.c",
                   "clang " + alone("x", "/w/@x.c", ".c") + " -o " + alone("x", "/w/@x.c")},
        ExpandCase{"OptionInEveryPlaceholder", "node $name; cat $path", "/w/--eval=x.js",
                   "node " + alone("eval_x", "/w/--eval=x.js") + "; cat " + alone("eval_x", "/w/--eval=x.js", ".js")},
        ExpandCase{"CommentsAndQuotesAreFilledAlike", "run '$file' # uses $file", "/w/a b.py",
                   "run '" + alone("a_b", "/w/a b.py", ".py") + "' # uses " + alone("a_b", "/w/a b.py", ".py")},
        ExpandCase{"RootFolder", "$dir $file $path", "/x.py", "/ x.py /x.py", "/"},
        // "./" before a file in the folder: a link stands there by its whole path.
        ExpandCase{"DotSlashBeforeALink", "chmod +x $file && ./$file; sh -c \"./$file\"", "/w/a b.sh",
                   "chmod +x " + alone("a_b", "/w/a b.sh", ".sh") + " && " + alone("a_b", "/w/a b.sh", ".sh") +
                       "; sh -c \"" + alone("a_b", "/w/a b.sh", ".sh") + "\""},
        ExpandCase{"DotSlashBeforeAFileInAFolderLink", "./$file", "/w/a b/x.sh", linked("a_b", "/w/a b") + "/x.sh"},
        ExpandCase{"DotSlashBeforeAPlainName", "./$file x./$file", "/w/a.sh", "./a.sh x./a.sh"},
        // An extension too long to keep is left off the link.
        ExpandCase{"LongExtension", "cat $file", "/w/a b.abcdefghijklmnopq",
                   "cat " + alone("a_b_abcdefghijklmnopq", "/w/a b.abcdefghijklmnopq")},
        ExpandCase{"RelativeFolderGetsDotSlash", "$dir $path", "-w/x.py", "./-w ./-w/x.py", "-w"},
        // A value never lengthens a variable's name written before it.
        ExpandCase{"VariableBeforeAValue", R"(cp $file $BACKUP$name.bak)", "/w/main.py", R"(cp main.py $BACKUP""main.bak)"},
        ExpandCase{"VariableBeforeAQuotedPlaceholder", R"(cp $file "$B""$name")", "/w/main.py", R"(cp main.py "$B"main)"},
        ExpandCase{"DollarBeforeAValue", R"(echo $$file)", "/w/main.py", R"(echo $""main.py)"},
        ExpandCase{"BracedVariableBeforeAValue", R"(cp $file ${B}$name.bak)", "/w/main.py", "cp main.py ${B}main.bak"},
        ExpandCase{"VariableBeforeAPath", R"($X$dir)", "/w/a.py", "$X/w"},
        ExpandCase{"OutputFolderThatIsNotPlainIsLinked", "cc $file -o $out", "/w/m.c",
                   "cc m.c -o " + linked("o_t", "/o t") + "/m-" + digest("/w/m.c"), "", RunCommands::RunFolders{"/o t", "/l"}},
        ExpandCase{"OutputOfANameThatIsNotPlain", "cc $file -o $out", "/w/a;b.c",
                   "cc " + alone("a_b", "/w/a;b.c", ".c") + " -o /o/a_b-" + digest("/w/a;b.c")}),
    [](const auto& p) { return std::string(p.param.name); });

// The command runs where its links are: a template without placeholders still names the folder's link.
TEST(RunCommands, TheFolderALineRunsInIsAlwaysLinked) {
  auto filled = RunCommands::expand("make", "/w/a b/Makefile.mk", {"/o", "/l"});
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->command, "make");
  EXPECT_EQ(filled->directory, linked("a_b", "/w/a b"));
  EXPECT_EQ(filled->aliases, (std::vector<RunAlias>{{linked("a_b", "/w/a b"), "/w/a b"}}));
}

// A relative path taken in a working folder whose path isn't plain: the line
// runs through a link, so its working folder holds no byte of that name.
TEST(RunCommands, ARelativePathInAFolderThatIsNotPlainRunsThroughALink) {
  test::TempDir temp;
  const fs::path here = temp.path() / "$(pwn) b";
  fs::create_directories(here / "app");
  InFolder inHere(here);
  auto filled = RunCommands::expand("cd $dir && python3 $file", "app/x.py", {"/o", "/l"});
  ASSERT_TRUE(filled);
  const std::string link = linked("pwn_b", here.string());
  EXPECT_EQ(filled->directory, link + "/app");
  EXPECT_EQ(filled->command, "cd " + link + "/app && python3 " + link + "/app/x.py");
  EXPECT_EQ(filled->aliases, (std::vector<RunAlias>{{link, here.string()}}));
}

TEST(RunCommands, LongPlainPathsFillAsLinks) {
  const std::string folder = "/" + std::string(RunCommands::kLongestPlainWord, 'a');
  EXPECT_EQ(RunCommands::expand("cat $dir $path", folder + "/x.py", {"/o", "/l"})->command,
            "cat " + linked("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", folder) + " " +
                linked("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", folder) + "/x.py");
}

// Names of every kind, as files and as folders: every filled value is a
// plain word, and the links a command names point at the file or folder.
const char* const kNames[] = {
    "plain_1",        "Re-run+2.v1",      "-x",           "+x",          "@x",         "2",
    "a b'c",          "it's \"$(x)\"; x", "$(pwn)",       "`pwn`",       "a\\'b(pwn)c\\'d", "x`pwn`!#",
    "c!!d",           "\"; pwn; #",       "\xe4\xb8\xa1\"; pwn; #",      "\xa5\x5c\"pwn", "x\t--file=evil",
    "two\nlines;pwn", "pwn|",             "x;pwn|",       "na\xc3\xafve \xc3\xbc", "\xff\xfe", "~x",
    "a:b=c,d%e",      ".",                "..",           "...",         "*",          "{a,b}",
    "%self",          "(pwn)",            "\x1b[31mred",  "a\xe2\x80\xae" "b",
};

std::string shownName(std::string_view name) {
  std::string shown;
  for (unsigned char c : name) shown += std::isalnum(c) ? static_cast<char>(c) : '_';
  return shown;
}

const std::vector<std::string>& ordinaryTemplates() {
  static const std::vector<std::string> templates = [] {
    std::vector<std::string> all;
    for (const auto& row : RunCommands::languages()) all.push_back(row.command);
    for (const char* text : {
             "uv run $file", "python3 -m $name", R"(python3 "$dir/$file")", "cd $dir && python3 $file",
             "gcc -O2 -Wall $file -o $out -lm && $out", "g++ -g -I$dir $file -o $out && $out",
             "javac -d $out $file && java -cp $out $name", "timeout 10 python3 $file", "env PYTHONPATH=$dir python3 $file",
             "python3 $file > $out.log 2>&1", "test -f $file && python3 $file", "echo Running $file && python3 $file",
             "rm -rf $dir/out/$name/* && python3 $file", "runit $file $name>x", "perl -n f.pl $path $dir",
             "Rscript --vanilla $file", R"(sh -c "python3 $file")", "bash -c 'cat $path'", "cd \"$dir\" && node \"$file\"",
             "eval python3 ${path}", "cp $file $BACKUP$name.bak", "awk $file", "awk -f prog.awk $path",
             R"(printf '\043\041/bin/sh\npython3 %s\n' $file > $dir/run_it && chmod +x $dir/run_it && $dir/run_it)",
             R"(printf '\043\041/bin/sh\npython3 %s\n' $path > $path.run && chmod +x $path.run && $path.run)",
         }) {
      all.emplace_back(text);
    }
    return all;
  }();
  return templates;
}

class EveryName : public ::testing::TestWithParam<const char*> {};

// Where a filled value leads: a link's place replaced by what it stands for,
// a relative value taken in the folder the command runs in.
std::string reached(const std::string& value, const RunCommands::RunFill& fill) {
  const std::string at =
      value.starts_with("/") ? value : fill.directory + "/" + (value.starts_with("./") ? value.substr(2) : value);
  for (const RunAlias& alias : fill.aliases)
    if (at == alias.alias || at.starts_with(alias.alias + "/")) return alias.target + at.substr(alias.alias.size());
  return at;
}

TEST_P(EveryName, FillsOnlyPlainWordsThatAllNameTheFile) {
  const std::string name = GetParam();
  for (const std::string& path : {"/w/" + name + "/" + name + ".py", "/w/" + name + "/main.py", "/w/ok/" + name + ".py",
                                   "/w/" + name + "/app/main.py", "/w/" + name + "/" + name + "/src/main.py"}) {
    SCOPED_TRACE(path);
    // Each value alone, between marks of the template's own.
    const char* const kForms[] = {"$file", "$name", "$dir", "$path", "$out", "$dir/$file", "$dir/$name.py"};
    auto each = RunCommands::expand("<$file> <$name> <$dir> <$path> <$out> <$dir/$file> <$dir/$name.py>", path,
                                    {"/o", "/l"});
    ASSERT_TRUE(each);
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    for (const char* form : kForms) {
      const std::size_t open = each->command.find('<', at);
      const std::size_t close = each->command.find('>', open);
      ASSERT_NE(close, std::string::npos) << each->command;
      values[form] = each->command.substr(open + 1, close - open - 1);
      EXPECT_TRUE(RunCommands::isPlainWord(values[form])) << values[form];
      at = close + 1;
    }
    EXPECT_TRUE(RunCommands::isPlainWord(each->directory)) << each->directory;
    for (const RunAlias& alias : each->aliases) {
      EXPECT_TRUE(RunCommands::isPlainWord(alias.alias)) << alias.alias;
      EXPECT_EQ(alias.alias.rfind("/l/", 0), 0u) << alias.alias;
      EXPECT_LE(std::count(alias.alias.begin(), alias.alias.end(), '/'), 3) << alias.alias;
      EXPECT_TRUE(alias.target.starts_with("/")) << alias.target;
    }
    // Every placeholder that names the file reaches it, and $dir its folder when the file's own name is plain.
    for (const char* form : {"$file", "$path", "$dir/$file", "$dir/$name.py"})
      EXPECT_EQ(reached(values[form], *each), path) << form << " is " << values[form];
    EXPECT_EQ(reached(values["$name"] + ".py", *each), path) << "$name is " << values["$name"];
    if (reached(values["$dir"], *each) != fs::path(path).parent_path().string()) {
      EXPECT_EQ(values["$dir"] + "/" + values["$name"] + ".py", values["$file"]) << "a file linked alone";
    }
    EXPECT_EQ(reached(each->directory, *each), reached(values["$dir"], *each));
    // In the built-in commands and ordinary templates, no byte but the template's own, plain ones and
    // the empty quotes that keep a variable's name from running on into a value.
    for (const std::string& text : ordinaryTemplates()) {
      auto filled = RunCommands::expand(text, path, {"/o", "/l"});
      ASSERT_TRUE(filled);
      for (char c : filled->command) {
        const bool plain =
            std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._+-/\"").find(c) != std::string_view::npos;
        EXPECT_TRUE(plain || text.find(c) != std::string::npos) << text << " gave " << filled->command;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Names, EveryName, ::testing::ValuesIn(kNames),
                         [](const auto& p) { return std::to_string(p.index) + "_" + shownName(p.param); });

TEST_F(RunFolders, PlanMakesTheLinksItsCommandNames) {
  const auto folder = root / "work/a b (2)";
  fs::create_directories(folder);
  const std::string folderLink = links() + "/a_b_2_" + digest(folder.string());
  // A plain name: its folder is linked, and the command runs there.
  const auto plain = folder / "main.py";
  std::ofstream(plain) << "print(1)\n";
  auto plan = RunCommands::plan(plain.string(), {{"python", "cd $dir && python3 $file $name.py"}}, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->refused, std::nullopt);
  EXPECT_EQ(plan->command, "cd " + folderLink + " && python3 " + folderLink + "/main.py main.py");
  EXPECT_EQ(plan->directory, folderLink);
  EXPECT_EQ(plan->aliases, (std::vector<RunAlias>{{folderLink, folder.string()}}));
  EXPECT_EQ(fs::canonical(folderLink), fs::canonical(folder));

  // A name that isn't plain: the file alone, in a folder of its own.
  const auto file = folder / "it's \"$(x)\".py";
  std::ofstream(file) << "print(1)\n";
  plan = RunCommands::plan(file.string(), {{"python", "cd $dir && python3 $file $path"}}, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->refused, std::nullopt);
  const std::string own = links() + "/it_s_x_" + digest(file.string());
  EXPECT_EQ(plan->command, "cd " + own + " && python3 " + own + "/it_s_x.py " + own + "/it_s_x.py");
  EXPECT_EQ(plan->directory, own);
  EXPECT_EQ(plan->aliases, (std::vector<RunAlias>{{own + "/it_s_x.py", file.string()}}));
  EXPECT_EQ(plan->note, "In this command, it_s_x.py is \"" + folder.string() + "/it's <U+0022>$(x)<U+0022>.py\".");
  EXPECT_EQ(fs::canonical(own + "/it_s_x.py"), fs::canonical(file));
  for (const std::string& at : {links(), own}) {
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << at;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << at;
  }
  // The same file again: the same links.
  EXPECT_EQ(RunCommands::plan(file.string(), {{"python", "cd $dir && python3 $file $path"}}, {}), plan);
}

// A file whose own name isn't plain, in a folder whose path is: the line runs
// in that folder whichever placeholder names the file, so the program reads
// the files beside it and what it writes lands there.
TEST_F(RunFolders, AFileWhoseNameIsNotPlainRunsInItsPlainFolder) {
  const fs::path folder = root / "proj";
  fs::create_directories(folder);
  std::ofstream(folder / "data.csv") << "beside\n";
  for (const std::string name : {"my script", "it's \"$(x)\"", "-x (2)", "..."}) {
    const fs::path file = folder / (name + ".sh");
    std::ofstream(file) << "cat data.csv && echo made > result.txt\n";
    for (const char* commandTemplate :
         {"bash $file", "cd $dir && bash $file", "bash $dir/$file", "bash $dir/$name.sh", "bash $name.sh", "bash $path"}) {
      SCOPED_TRACE(name + ": " + commandTemplate);
      fs::remove(folder / "result.txt");
      auto plan = RunCommands::plan(file.string(), {{".sh", commandTemplate}}, {});
      ASSERT_TRUE(plan);
      ASSERT_EQ(plan->refused, std::nullopt);
      EXPECT_EQ(plan->directory, folder.string());
      test::ProgramOptions options;
      options.directory = plan->directory;
      options.env["PWD"] = plan->directory;
      auto ran = test::runProgram("/bin/sh", {"-c", plan->command}, options);
      EXPECT_EQ(ran.out, "beside\n") << plan->command << "\n" << ran.err;
      EXPECT_EQ(test::readFile(folder / "result.txt"), "made\n") << plan->command;
    }
  }
}

// A tool that edits a file in place through its link (sed -i, perl -i) puts
// its edit where the link was, since the link's name can't be the person's:
// the next plan keeps that file, and is refused with a sentence naming it.
TEST_F(RunFolders, AnEditInPlaceThroughALinkIsNeverThrownAway) {
  const fs::path file = root / "proj/my notes.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "old\n";
  const RunCommands::Commands commands = {{".txt", "sed -i s/old/new/ $file"}};
  auto plan = RunCommands::plan(file.string(), commands, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->refused, std::nullopt);
  ASSERT_EQ(plan->aliases.size(), 1u);
  const std::string place = plan->aliases.front().alias;
  test::ProgramOptions options;
  options.directory = plan->directory;
  options.env["PWD"] = plan->directory;
  auto ran = test::runProgram("/bin/sh", {"-c", plan->command}, options);
  ASSERT_EQ(ran.exitCode, 0) << plan->command << "\n" << ran.err;
  ASSERT_EQ(test::readFile(place), "new\n");

  plan = RunCommands::plan(file.string(), commands, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "");
  ASSERT_TRUE(plan->refused);
  EXPECT_NE(plan->refused->find(place), std::string::npos) << *plan->refused;
  EXPECT_EQ(test::readFile(place), "new\n");
  // A run that needs no link sweeps the folder, and keeps it too.
  ASSERT_TRUE(RunCommands::plan((root / "main.py").string(), {}, {}));
  EXPECT_EQ(test::readFile(place), "new\n");
}

// The first line of the Run terminal: each name quoted, every byte that isn't
// UTF-8 and every hidden character marked, so no name reads as another or as two.
TEST(RunCommands, TheNoteMarksWhatIsNotShownAndQuotesEachName) {
  struct Case {
    const char* name;
    std::string target;
    std::string shown;
  } cases[] = {
      {"plain", "/w/a b.py", "/w/a b.py"},
      {"controls", "/w/a\x1b[31mb\n.py", "/w/a<U+001B>[31mb<U+000A>.py"},
      {"stray byte", "/w/\xff.py", "/w/<0xFF>.py"},
      {"cut sequence", "/w/\xe6\x97.py", "/w/<0xE6><0x97>.py"},
      {"overlong slash", "/w/a\xc0\xaf" "b.py", "/w/a<0xC0><0xAF>b.py"},
      {"overlong zero", "/w/a\xc0\x80.py", "/w/a<0xC0><0x80>.py"},
      {"overlong letter", "/w/\xc1\x81.py", "/w/<0xC1><0x81>.py"},
      {"overlong in three bytes", "/w/\xe0\x80\xaf.py", "/w/<0xE0><0x80><0xAF>.py"},
      {"overlong in four bytes", "/w/\xf0\x80\x80\xaf.py", "/w/<0xF0><0x80><0x80><0xAF>.py"},
      {"surrogate", "/w/\xed\xa0\x80.py", "/w/<0xED><0xA0><0x80>.py"},
      {"beyond unicode", "/w/\xf4\x90\x80\x80.py", "/w/<0xF4><0x90><0x80><0x80>.py"},
      {"right-to-left override", "/w/a\xe2\x80\xae" "b.py", "/w/a<U+202E>b.py"},
      {"letters beyond ascii", "/w/\xe6\x97\xa5\xe6\x9c\xac.py", "/w/\xe6\x97\xa5\xe6\x9c\xac.py"},
      // A name that would read as the end of one and a second one.
      {"forged second name", "/w/a.py\", x_1.py is \"/etc/passwd", "/w/a.py<U+0022>, x_1.py is <U+0022>/etc/passwd"},
      {"forged and", "/w/a.py and x_1.py is /etc/passwd", "/w/a.py and x_1.py is /etc/passwd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunCommands::aliasNote({{"/l/x_1.py", c.target}}), "In this command, x_1.py is \"" + c.shown + "\".")
        << c.name;
  }
  EXPECT_EQ(RunCommands::aliasNote({{"/l/a", "/w/a"}, {"/l/b", "/w/b"}, {"/l/c/c.py", "/w/c.py"}}),
            "In this command, a is \"/w/a\", b is \"/w/b\" and c.py is \"/w/c.py\".");
  EXPECT_EQ(RunCommands::aliasNote({}), "");
}

// Links stay while their command can still run: a link goes only once its file
// is gone and no run has used it for a day; a link half made by a stopped run goes.
TEST_F(RunFolders, LinksGoOnlyWhenTheirFileIsGoneAndNoRunUsedThemForADay) {
  fs::create_directories(links());
  ::chmod(links().c_str(), 0700);
  const auto kept = root / "kept.py";
  std::ofstream(kept) << "";
  auto age = [](const std::string& at, std::chrono::hours hours) {
    const timespec times[2] = {{::time(nullptr) - hours.count() * 3600, 0}, {::time(nullptr) - hours.count() * 3600, 0}};
    ::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  auto link = [&](const std::string& name, const fs::path& target, std::chrono::hours hours) {
    const std::string at = links() + "/" + name;
    fs::create_directories(fs::path(at).parent_path());
    fs::create_symlink(target, at);
    age(at, hours);
    return at;
  };
  struct Row {
    const char* name;
    fs::path target;
    std::chrono::hours age;
    bool stays;
  } rows[] = {
      {"long_running", kept, std::chrono::hours(24 * 30), true},
      {"used_yesterday", kept, std::chrono::hours(25), true},
      {"gone_now", root / "missing.py", std::chrono::hours(0), true},
      {"gone_for_a_day", root / "missing.py", std::chrono::hours(25), false},
      {"gone_folder", root / "missing", std::chrono::hours(25), false},
      {"gone_ahead_of_the_clock", root / "missing.py", std::chrono::hours(-48), true},
      {"own_1/own.py", root / "missing.py", std::chrono::hours(25), false},
      {"own_2/own.py", kept, std::chrono::hours(25), true},
      {".new-x_1.py-4a5b", kept, std::chrono::hours(0), false},
  };
  for (const Row& row : rows) link(row.name, row.target, row.age);
  const std::string person = links() + "/not-a-link";
  std::ofstream(person) << "";
  age(person, std::chrono::hours(30 * 24));
  // An old link this run uses again is kept, and counts as used now.
  const auto again = root / "a b/main.py";
  fs::create_directories(again.parent_path());
  std::ofstream(again) << "";
  const std::string reused = link("a_b_" + digest(again.parent_path().string()), again.parent_path(), std::chrono::hours(30));

  auto plan = RunCommands::plan(again.string(), {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "python3 " + reused + "/main.py");
  auto there = [](const std::string& at) {
    struct stat st {};
    return ::lstat(at.c_str(), &st) == 0;
  };
  for (const Row& row : rows) EXPECT_EQ(there(links() + "/" + row.name), row.stays) << row.name;
  EXPECT_FALSE(there(links() + "/own_1")) << "a file's own folder left empty";
  EXPECT_TRUE(there(person));
  ASSERT_TRUE(there(reused));
  struct stat st {};
  ::lstat(reused.c_str(), &st);
  EXPECT_GT(st.st_mtim.tv_sec, ::time(nullptr) - 3600);

  // A run that needs no link clears them too, once the last sweep is older than a sweep's interval.
  const std::string stale = link("stale", root / "missing.py", std::chrono::hours(25));
  age(links() + "/.swept", std::chrono::hours(2));
  ASSERT_TRUE(RunCommands::plan((root / "main.py").string(), {}, {}));
  EXPECT_FALSE(there(stale));
  EXPECT_TRUE(there(links() + "/long_running"));
}

TEST_F(RunFolders, ALinkPointingElsewhereIsReplaced) {
  const auto file = root / "a b.py";
  std::ofstream(file) << "";
  const std::string own = links() + "/a_b_" + digest(file.string());
  fs::create_directories(own);
  ::chmod(links().c_str(), 0700);
  ::chmod(own.c_str(), 0700);
  fs::create_symlink(root / "elsewhere.py", own + "/a_b.py");
  const std::string folderLink = links() + "/c_d_" + digest((root / "c d").string());
  fs::create_symlink(root / "elsewhere", folderLink);
  auto plan = RunCommands::plan(file.string(), {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "python3 " + own + "/a_b.py");
  EXPECT_EQ(fs::read_symlink(own + "/a_b.py"), file);
  plan = RunCommands::plan((root / "c d/main.py").string(), {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "python3 " + folderLink + "/main.py");
  EXPECT_EQ(fs::read_symlink(folderLink), root / "c d");
}

TEST_F(RunFolders, APlanWhoseLinkCannotBeMadeIsRefusedAndSaysWhere) {
  const auto file = root / "a b/main.py";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "";
  // A folder where the link goes: no rename puts a link there.
  const std::string at = links() + "/a_b_" + digest(file.parent_path().string());
  fs::create_directories(at);
  ::chmod(links().c_str(), 0700);
  auto plan = RunCommands::plan(file.string(), {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "");
  EXPECT_EQ(plan->aliases, std::vector<RunAlias>{});
  ASSERT_TRUE(plan->refused);
  EXPECT_EQ(*plan->refused, "This file's path can't go into a command as it is, and Vesk couldn't make the link that "
                            "stands for it in " + links() + " (rename " + at + ": Is a directory). A file whose "
                            "path holds only ASCII letters, digits and . _ + - / needs no link.");
  // A plain name needs no link and still runs.
  EXPECT_EQ(RunCommands::plan((root / "main.py").string(), {}, {})->command, "python3 main.py");

  // No folder of the person's alone for links: the sentence names the folder and what is wrong with it.
  test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  test::ScopedEnv home("HOME", (root / "tmp/home").c_str());
  plan = RunCommands::plan(file.string(), {}, {});
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->refused);
  EXPECT_EQ(*plan->refused, "This file's path can't go into a command as it is, and Vesk couldn't make the link that "
                            "stands for it in " + (root / "tmp/home/.cache/vesk-links").string() + " (others can write to " +
                                (root / "tmp").string() + "). A file whose path holds only ASCII letters, digits and "
                                ". _ + - / needs no link.");
  // Nor for compiled programs.
  test::ScopedEnv support("VESK_HOME", (root / "tmp/vesk").c_str());
  plan = RunCommands::plan((root / "main.c").string(), {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "");
  EXPECT_EQ(plan->refused, "Vesk couldn't make the folder for the compiled program in " + (root / "tmp/vesk/Run").string() +
                               " (others can write to " + (root / "tmp").string() + ").");
}

// With no runtime folder and a home whose path isn't plain, the folder for
// compiled programs needs a link that can't be made: the sentence names that
// folder, not the file, and what would help; a plain runtime folder then does.
TEST_F(RunFolders, APlanRefusedForTheProgramsFolderNamesIt) {
  const fs::path file = root / "proj/main.c";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "int main(void) { return 0; }\n";
  const fs::path home = root / "my home";
  fs::create_directories(home);
  test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  test::ScopedEnv inHome("HOME", home.c_str());
  test::ScopedEnv support("VESK_HOME", nullptr);
  auto plan = RunCommands::plan(file.string(), {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "");
  ASSERT_TRUE(plan->refused);
  const std::string programs = (home / "Library/Application Support/Vesk/Run").string();
  EXPECT_EQ(*plan->refused,
            "Vesk keeps compiled programs in " + programs + ", whose path can't go into a command as it is, and it "
            "couldn't make the link that stands for that folder in " + (home / ".cache/vesk-links").string() +
            " (its path is not a plain word of at most 128 bytes). A runtime folder of your own (XDG_RUNTIME_DIR), "
            "or XDG_CACHE_HOME set to a folder of yours whose path holds only ASCII letters, digits and . _ + - /, "
            "would let the command name it.");

  // Where the link folder's path is plain, the same plan runs.
  test::ScopedEnv cache("XDG_CACHE_HOME", (root / "home/cache").c_str());
  plan = RunCommands::plan(file.string(), {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->refused, std::nullopt);
}

// A link folder holding the links of many earlier runs: a plan finds its own
// link by its name, made from what it stands for, and uses it again; the
// others stay as they are until the folder's next sweep, which no plan waits for.
TEST_F(RunFolders, APlanAmongManyLinksFindsItsOwn) {
  const fs::path file = root / "a b/main.py";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "";
  ASSERT_TRUE(RunCommands::plan((root / "main.py").string(), {}, {}));  // the folder made, and swept
  const timespec longAgo[2] = {{::time(nullptr) - 30 * 24 * 3600, 0}, {::time(nullptr) - 30 * 24 * 3600, 0}};
  for (int n = 0; n < 5000; ++n) {
    const std::string at = links() + "/gone_" + std::to_string(n);
    fs::create_symlink(root / ("missing-" + std::to_string(n)), at);
    ::utimensat(AT_FDCWD, at.c_str(), longAgo, AT_SYMLINK_NOFOLLOW);
  }
  const std::string own = links() + "/a_b_" + digest(file.parent_path().string());
  fs::create_symlink(file.parent_path(), own);
  ::utimensat(AT_FDCWD, own.c_str(), longAgo, AT_SYMLINK_NOFOLLOW);

  auto plan = RunCommands::plan(file.string(), {}, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->refused, std::nullopt);
  EXPECT_EQ(plan->command, "python3 " + own + "/main.py");
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, ::time(nullptr) - 3600) << "its link counts as used now";
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(links())) ++left;
  EXPECT_GE(left, 5001u) << "the plan read and swept the whole folder";
}

// No path with a zero byte has a plan, a fill, a program's place or a link:
// cut there, it would name another file.
TEST(RunCommands, APathWithAZeroByteHasNoPlanThroughAnyEntry) {
  const std::string zero("/w/a\0/../b.py", 13);
  EXPECT_EQ(RunCommands::plan(zero, {}, {}), std::nullopt);
  EXPECT_EQ(RunCommands::expand("python3 $file", zero, {"/o", "/l"}), std::nullopt);
  EXPECT_EQ(RunCommands::expand("cc $file -o $out", "/w/a b.c", {std::string("/o\0x", 4), "/l"}), std::nullopt);
  EXPECT_EQ(RunCommands::expand("python3 $file", "/w/a b.py", {"/o", std::string("/l\0x", 4)}), std::nullopt);
  EXPECT_EQ(RunCommands::outputPath("/o", zero), std::nullopt);
  EXPECT_EQ(RunCommands::outputPath(std::string("/o\0x", 4), "/w/a.c"), std::nullopt);
  test::TempDir temp;
  const std::string folder = (temp / "links").string();
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  for (const RunAlias& alias : {RunAlias{folder + "/x_1.py", zero}, RunAlias{folder + std::string("/x\0_1.py", 8), "/w/x.py"},
                                RunAlias{folder + "/x_1", std::string("/w/\0", 4)}}) {
    auto made = RunCommands::makeLinks(folder, {alias});
    ASSERT_FALSE(made);
    EXPECT_EQ(test::errorOf(made).code, EINVAL);
  }
  EXPECT_TRUE(fs::is_empty(folder));
  // Nor a link anywhere but in its place in the folder.
  for (const std::string& alias : {folder + "/../x_1", folder + "/a/b/c", folder + "/.new-x", std::string("/elsewhere/x_1")}) {
    auto made = RunCommands::makeLinks(folder, {{alias, "/w/x.py"}});
    ASSERT_FALSE(made);
    EXPECT_EQ(test::errorOf(made).code, EINVAL) << alias;
  }
}

// Long templates fill without running out of stack, in time linear in their size.
TEST(RunCommands, LongTemplatesAreFilledWhole) {
  auto repeated = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  for (const std::string& text : {repeated("nice ", 100'000) + "cat $file", repeated("$(echo ", 50'000) + "$file",
                                  repeated("cat $file && ", 30'000) + "true"}) {
    const std::string command = RunCommands::expand(text, "/w/a b.py", {"/o", "/l"})->command;
    EXPECT_EQ(command.find("a b"), std::string::npos);
    EXPECT_NE(command.find(alone("a_b", "/w/a b.py", ".py")), std::string::npos);
  }
}

// In csh and tcsh, pwd is the system's program and prints the physical
// folder; the Run terminal's first line makes it print the shell's own.
TEST(RunCommands, TheTerminalsFirstLineMakesPwdTheShells) {
  struct Case {
    const char* shell;
    const char* line;
  } cases[] = {
      {"/usr/bin/tcsh", "alias pwd 'echo $cwd:q'"}, {"/bin/csh", "alias pwd 'echo $cwd:q'"},
      {"tcsh", "alias pwd 'echo $cwd:q'"},          {"/bin/bash", ""},
      {"/usr/bin/zsh", ""},                         {"/usr/bin/fish", ""},
      {"/opt/csh/bin/bash", ""},                    {"/usr/bin/tcsh-wrapper", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RunCommands::terminalStartLine(c.shell), c.line) << c.shell;
}

TEST(RunCommands, ToolOfATemplate) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"FOO=1 BAR=2 node $file", "node"},
      {"cd $dir && make", std::nullopt},
      {"./run.sh", std::nullopt},
      {"/usr/bin/env python3 $file", std::nullopt},
      {"=x$y run", std::nullopt},
      {"   ", std::nullopt},
      {"A=1", std::nullopt},
      {"clang++ -O2 $file", "clang++"},
      {"exec python3 $file", std::nullopt},
      {"python3.12 $file", "python3.12"},
      {"$(which node) $file", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RunCommands::tool(c.in), c.out) << c.in;
}

TEST(RunCommands, ToolsOfTheTableAndThePersonsCommands) {
  std::vector<std::string> builtIn = {"Rscript", "bash",    "clang", "clang++", "dart", "dotnet", "go",
                                      "java",    "kotlinc", "lua",   "node",    "perl", "php",    "python3",
                                      "ruby",    "runghc",  "rustc", "swift",   "zsh"};
  EXPECT_EQ(RunCommands::tools({}), builtIn);
  auto tools = RunCommands::tools({{"python", "pypy3 $file"}, {".txt", "bat $file"}, {"notalanguage", "nim $file"}});
  EXPECT_NE(std::find(tools.begin(), tools.end(), "pypy3"), tools.end());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "bat"), tools.end());
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "python3"), tools.end());
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "nim"), tools.end());
}

}  // namespace
}  // namespace run_commands_test
}  // namespace vesk
