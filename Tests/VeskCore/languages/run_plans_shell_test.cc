// Run plans executed with the real programs, where they are installed: the
// command in `sh -c` in the plan's folder, for files and folders whose names
// hold quotes, command substitutions and signs. A program named x on the PATH
// records any run of $(x). The programs find the files beside them and above
// their folders, and every placeholder form reaches the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "VeskCore/languages/run_commands.h"
#include "support/lacking.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace run_plans_shell_test {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// A folder with hostile names, a PATH whose x records a run, and a runtime folder of the user's alone.
class HostileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::privateBase()) GTEST_FAIL() << "no folder here that only this user can write at every level: "
                                              "run as root, or with a runtime folder of the user's own in /run/user";
    fs::create_directories(temp / "runtime");
    ::chmod((temp / "runtime").c_str(), 0700);
    fs::create_directories(temp / "bin");
    write(temp / "bin/x", "#!/bin/sh\necho ran >> '" + (temp / "ran-x").string() + "'\n");
    ::chmod((temp / "bin/x").c_str(), 0755);
    path = (temp / "bin").string() + ":" + std::getenv("PATH");
  }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  test::ProgramResult run(const RunPlan& plan, const std::string& shell = "/bin/sh") {
    test::ProgramOptions options;
    // Started in the plan's folder, as the terminal is.
    options.directory = plan.directory;
    options.env["PWD"] = plan.directory;
    options.env["PATH"] = path;
    options.env["TMPDIR"] = (temp / "tmp").string();
    options.timeout = std::chrono::milliseconds(120000);
    return test::runProgram(shell, {"-c", plan.command}, options);
  }

  bool somethingRan() const { return fs::exists(temp / "ran-x") || fs::exists(temp / "pwned"); }

  test::TempDir temp{test::privateBase().value_or(fs::temp_directory_path())};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (temp / "runtime").c_str()};
  std::string path;
};

struct LanguageCase {
  const char* id;
  const char* extension;
  const char* tool;
  const char* source;                 // prints "hello from <id>"
  const char* version = "--version";  // asks the tool whether it works here
};

class RunsInHostileFolders : public HostileFolder, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(RunsInHostileFolders, RunsTheFileAndNothingElse) {
  const LanguageCase& c = GetParam();
  auto tool = onPath(c.tool);
  if (!tool) VESK_SKIP_LACKING(::vesk::test::Lacking::tool) << c.id << ": no " << c.tool << " here";
  // A tool that is only a stand-in (rustup without a toolchain for this home) counts as missing.
  test::ProgramOptions probe;
  probe.timeout = std::chrono::milliseconds(60000);
  if (test::runProgram(*tool, {c.version}, probe).exitCode != 0)
    VESK_SKIP_LACKING(::vesk::test::Lacking::tool) << c.id << ": " << c.tool << " does not run here";
  test::ScopedEnv tmpdir("TMPDIR", (temp / "tmp").c_str());
  fs::create_directories(temp / "tmp");
  // Names that need quoting, and names that would read as an option or a file of options.
  // (Names that are not UTF-8 are left out: node and java cannot open such paths at all.)
  for (std::string name : {"a b'c", "$(x)", "@x", "-x (2)", "2", "..."}) {
    // Java's launcher wants a file it can name the class after; its folder is still hostile.
    std::string file = std::string(c.id) == "java" ? "Main" : name;
    fs::path source = temp / name / (file + "." + c.extension);
    write(source, c.source);
    auto plan = RunCommands::plan(source.string(), {}, {});
    ASSERT_TRUE(plan) << c.id;
    EXPECT_EQ(plan->key, c.id);
    ASSERT_FALSE(plan->refused) << *plan->refused;
    auto result = run(*plan);
    EXPECT_EQ(result.exitCode, 0) << plan->command << "\n" << result.err;
    EXPECT_EQ(result.out, std::string("hello from ") + c.id + "\n") << plan->command;
    EXPECT_FALSE(somethingRan()) << plan->command;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, RunsInHostileFolders,
    ::testing::Values(
        LanguageCase{"python", "py", "python3", "print('hello from python')\n"},
        LanguageCase{"javascript", "js", "node", "console.log('hello from javascript')\n"},
        // Also plain JavaScript, so node runs it whether or not it reads types.
        LanguageCase{"typescript", "ts", "node", "console.log('hello from typescript')\n"},
        LanguageCase{"c", "c", "clang", "#include <stdio.h>\nint main(void) { puts(\"hello from c\"); return 0; }\n"},
        LanguageCase{"cpp", "cpp", "clang++",
                     "#include <iostream>\nint main() { std::cout << \"hello from cpp\\n\"; }\n"},
        LanguageCase{"java", "java", "java",
                     "public class Main { public static void main(String[] a) { System.out.println(\"hello from "
                     "java\"); } }\n"},
        LanguageCase{"go", "go", "go", "package main\nimport \"fmt\"\nfunc main() { fmt.Println(\"hello from go\") }\n",
                     "version"},
        LanguageCase{"rust", "rs", "rustc", "fn main() { println!(\"hello from rust\"); }\n"},
        LanguageCase{"swift", "swift", "swift", "print(\"hello from swift\")\n"},
        LanguageCase{"kotlin", "kt", "kotlinc", "fun main() { println(\"hello from kotlin\") }\n"},
        LanguageCase{"ruby", "rb", "ruby", "puts 'hello from ruby'\n"},
        LanguageCase{"php", "php", "php", "<?php echo \"hello from php\\n\";\n"},
        LanguageCase{"lua", "lua", "lua", "print('hello from lua')\n"},
        LanguageCase{"perl", "pl", "perl", "print \"hello from perl\\n\";\n"},
        LanguageCase{"r", "r", "Rscript", "cat('hello from r\\n')\n"},
        LanguageCase{"haskell", "hs", "runghc", "main = putStrLn \"hello from haskell\"\n"},
        LanguageCase{"dart", "dart", "dart", "void main() { print('hello from dart'); }\n"},
        LanguageCase{"shell", "sh", "bash", "echo 'hello from shell'\n"},
        LanguageCase{"zsh", "zsh", "zsh", "echo 'hello from zsh'\n"}),
    [](const auto& p) { return std::string(p.param.id); });

// A project whose folder, or a folder above it, has a hostile name: the
// program, run by each form of placeholder, finds the files beside it and
// above its folder.
struct NeighbourCase {
  const char* name;
  const char* tool;
  const char* main;                          // file name in the project's app folder
  std::map<std::string, std::string> files;  // relative to the project folder, "app/" the file's folder
  std::string commandTemplate;
  std::string expected;
  bool climbsByItsPath = false;  // cuts its own path to go up: needs the hostile name above its folder
};

class ProgramsFindTheirNeighbours : public HostileFolder, public ::testing::WithParamInterface<NeighbourCase> {};

TEST_P(ProgramsFindTheirNeighbours, BesideAndAbove) {
  const NeighbourCase& c = GetParam();
  if (!onPath(c.tool)) VESK_SKIP_LACKING(::vesk::test::Lacking::tool) << "no " << c.tool << " here";
  for (const std::string name : {"a b'c", "$(x)", "-x (2)", "...", "\xe6\x97\xa5 x"}) {
    // The hostile name above the file's folder, and as the file's folder itself.
    for (const fs::path& app : {temp / name / "proj/app", temp / "w/proj" / name}) {
      if (c.climbsByItsPath && app.filename() == name) continue;
      // "app/" is the file's own folder; the rest is beside it.
      for (const auto& [relative, text] : c.files)
        write(relative.starts_with("app/") ? app / relative.substr(4) : app.parent_path() / relative, text);
      auto plan = RunCommands::plan((app / c.main).string(), {{"." + fs::path(c.main).extension().string().substr(1), c.commandTemplate}}, {});
      ASSERT_TRUE(plan);
      ASSERT_FALSE(plan->refused) << *plan->refused;
      auto result = run(*plan);
      EXPECT_EQ(result.exitCode, 0) << plan->command << "\n" << result.err;
      EXPECT_EQ(result.out, c.expected) << plan->command << "\n" << result.err;
      EXPECT_FALSE(somethingRan()) << plan->command;
    }
  }
}

const std::map<std::string, std::string> kPythonProject = {
    {"app/main.py",
     "import os, sibling\nd = os.path.dirname(__file__)\nprint(sibling.word, open(os.path.join(d, 'data.txt')).read().strip(),\n"
     "      open(os.path.join(d, '..', 'share', 'up.txt')).read().strip())\n"},
    {"app/sibling.py", "word = 'module'\n"},
    {"app/data.txt", "beside\n"},
    {"share/up.txt", "above\n"},
};

const std::map<std::string, std::string> kShellProject = {
    {"app/main.sh", ". \"$(dirname \"$0\")/lib.sh\"\n. \"$(dirname \"$0\")/../share/up.sh\"\necho \"$beside $above\"\n"},
    {"app/lib.sh", "beside=beside\n"},
    {"share/up.sh", "above=above\n"},
};

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramsFindTheirNeighbours,
    ::testing::Values(
        NeighbourCase{"CInclude", "cc", "main.c",
                      {{"app/main.c", "#include <stdio.h>\n#include \"util.h\"\n#include \"../include/up.h\"\n"
                                      "int main(void) { puts(BESIDE \" \" ABOVE); return 0; }\n"},
                       {"app/util.h", "#define BESIDE \"beside\"\n"},
                       {"include/up.h", "#define ABOVE \"above\"\n"}},
                      "cc $file -o $out && $out", "beside above\n"},
        NeighbourCase{"SourcedScript", "bash", "main.sh", kShellProject, "bash $file", "beside above\n"},
        NeighbourCase{"ScriptThatGoesUpByItsPath", "bash", "main.sh",
                      {{"app/main.sh", "cd \"$(dirname \"$0\")/..\" && cat share/up.txt\n"}, {"share/up.txt", "above\n"}},
                      "bash $file", "above\n", true},
        NeighbourCase{"PythonDataFileAndModule", "python3", "main.py", kPythonProject, "python3 $file",
                      "module beside above\n"},
        NeighbourCase{"PythonModuleByName", "python3", "main.py", kPythonProject, "python3 -m $name",
                      "module beside above\n"},
        // Every placeholder form names the same file, and the command runs in its folder.
        NeighbourCase{"DirAndFile", "bash", "main.sh", kShellProject, "bash $dir/$file", "beside above\n"},
        NeighbourCase{"DirAndName", "bash", "main.sh", kShellProject, "bash $dir/$name.sh", "beside above\n"},
        NeighbourCase{"Path", "bash", "main.sh", kShellProject, "bash \"$path\"", "beside above\n"},
        NeighbourCase{"NameInItsFolder", "bash", "main.sh", kShellProject, "bash $name.sh", "beside above\n"},
        NeighbourCase{"MovedToItsFolder", "bash", "main.sh", kShellProject, "cd ${dir} && bash ${name}.sh",
                      "beside above\n"},
        NeighbourCase{"FolderOfTheLine", "bash", "main.sh", kShellProject, "bash $PWD/$name.sh", "beside above\n"},
        NeighbourCase{"FolderOfTheLineInASecondShell", "bash", "main.sh", kShellProject,
                      "d=$(pwd); sh -c \"bash $d/$name.sh\"", "beside above\n"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace run_plans_shell_test
}  // namespace vesk
