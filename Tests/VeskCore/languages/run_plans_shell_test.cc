// Run plans executed as the app runs them: the command in `sh -c` in the
// file's folder, for files and folders whose names hold quotes and command
// substitutions. A program named x on the PATH records any run of $(x).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "VeskCore/languages/run_commands.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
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

// A folder with hostile names, a PATH whose x and touch record a run, and a private TMPDIR.
class HostileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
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
    options.directory = plan.directory;
    options.env["PATH"] = path;
    options.env["TMPDIR"] = (temp / "tmp").string();
    options.timeout = std::chrono::milliseconds(120000);
    return test::runProgram(shell, {"-c", plan.command}, options);
  }

  bool somethingRan() const { return fs::exists(temp / "ran-x") || fs::exists(temp / "pwned"); }

  test::TempDir temp;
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
  if (!tool) GTEST_SKIP() << c.id << ": no " << c.tool << " here";
  // A tool that is only a stand-in (rustup without a toolchain for this home) counts as missing.
  test::ProgramOptions probe;
  probe.timeout = std::chrono::milliseconds(60000);
  if (test::runProgram(*tool, {c.version}, probe).exitCode != 0)
    GTEST_SKIP() << c.id << ": " << c.tool << " does not run here";
  test::ScopedEnv tmpdir("TMPDIR", (temp / "tmp").c_str());
  fs::create_directories(temp / "tmp");
  for (std::string name : {"a b'c", "$(x)"}) {
    // Java's launcher wants a file it can name the class after; its folder is still hostile.
    std::string file = std::string(c.id) == "java" ? "Main" : name;
    fs::path source = temp / name / (file + "." + c.extension);
    write(source, c.source);
    auto plan = RunCommands::plan(source.string(), {}, {});
    ASSERT_TRUE(plan) << c.id;
    EXPECT_EQ(plan->key, c.id);
    EXPECT_EQ(plan->directory, (temp / name).string());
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

// Every quoting a person's template may put a placeholder in, with names that
// end quotes early or run commands: what the shell hands the program is the
// exact value (or, inside single quotes, one word for the inner shell). Each
// template runs under dash and bash alike, but for bash's own $'...'.
TEST_F(HostileFolder, PersonsTemplatesPassTheExactNames) {
  struct Template {
    const char* name;
    const char* text;
    bool bashOnly = false;
    const char* before = "";  // printed round the path
    const char* after = "";
  } templates[] = {
      {"Plain", R"(printf '%s\n' $path)"},
      {"QuotedForm", R"(printf '%s\n' "$path")"},
      {"InsideDoubleQuotes", R"(printf '%s\n' "<$path>")", false, "<", ">"},
      {"InsideSingleQuotesForAnInnerShell", R"(sh -c 'printf "%s\n" $path')"},
      {"AnsiQuotes", R"(sh -c $'printf "%s\\n" $path')", true},
      {"Backticks", R"(printf '%s\n' "`printf '%s' $path`")"},
      {"DoubleQuotesInsideBackticks", R"(x=`printf '%s' "[$path]"`; printf '%s\n' "$x")", false, "[", "]"},
      {"Substitution", R"x(printf '%s\n' "$(printf '%s' $path)")x"},
      {"Comment", R"(printf '%s\n' $path # $path)"},
      {"ShiftInArithmetic", "echo $((1<<2)) >/dev/null\nprintf '%s\\n' $path"},
      // Text handed to an inner shell, which reads it again.
      {"InnerShellCommand", R"(sh -c "printf '%s\n' $path")"},
      {"InnerShellAfterCd", R"(bash -c "cd $dir && printf '%s\n' $path")"},
      {"InnerShellDoubleQuotes", R"(sh -c "printf '%s\n' \"$path\"")"},
      {"InnerShellQuotedForm", R"(sh -c "printf '%s\n' "$path)"},
      {"InnerShellOfAnInnerShell", R"(sh -c "bash -c \"printf '%s\n' $path\"")"},
      {"InnerShellWithOptions", R"(bash -e -c "printf '%s\n' $path")"},
      {"EvalWords", R"(eval printf "'%s\n'" $path)"},
      {"EvalDoubleQuoted", R"(eval "printf '%s\n' $path")"},
      {"EvalInsideDoubleQuotes", R"(eval "printf '%s\n' \"<$path>\"")", false, "<", ">"},
      // In backquotes the command is read once its backslashes are taken away.
      {"InnerShellInsideBackticks", R"x(x=`sh -c "printf '%s' \\"$path\\""`; printf '%s\n' "$x")x"},
      {"EvalInsideBackticks", R"x(x=`eval "printf '%s' \"$path\""`; printf '%s\n' "$x")x"},
      {"BackticksInsideBackticks", R"x(x=`printf '%s' "\`printf '%s' $path\`"`; printf '%s\n' "$x")x"},
      {"BackticksForAnInnerShell", R"x(sh -c 'x=`printf %s $path`; printf "%s\n" "$x"')x"},
      {"BackticksInSubstitution", R"x(printf '%s\n' "$(printf %s "`printf %s $path`")")x"},
      {"BackticksForEvalInDoubleQuotes", R"x(eval "x=\`printf %s $path\`"; printf '%s\n' "$x")x"},
      {"BackticksForEvalUnquoted", R"x(eval x=\`printf %s $path\`; printf '%s\n' "$x")x"},
  };
  const char* names[] = {"a b'c", "$(x)", "$(touch pwned)", "`touch pwned`", "q\"\\u!x", "it's \"$(x)\"; x",
                         "a;x;b"};
  for (const auto& t : templates) {
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
      if (t.bashOnly && std::string_view(shell) == "/bin/sh") continue;
      for (const char* name : names) {
        fs::path file = temp / name / (std::string(name) + ".hostile");
        write(file, "");
        auto plan = RunCommands::plan(file.string(), {{".hostile", t.text}}, {});
        ASSERT_TRUE(plan);
        ASSERT_FALSE(plan->refused) << t.name << ": " << *plan->refused;
        auto result = run(*plan, shell);
        const std::string expected = t.before + file.string() + t.after + "\n";
        EXPECT_EQ(result.out, expected) << t.name << " in " << shell << ": " << plan->command << "\n" << result.err;
        EXPECT_FALSE(somethingRan()) << t.name << " in " << shell << ": " << plan->command;
      }
    }
  }
}

}  // namespace
}  // namespace vesk
