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

// Names that end quotes early, run commands, or read as arithmetic, options
// or code on the far side of another program. Each also names its folder.
const char* const kHostileNames[] = {"a b'c",           "$(touch pwned)",       "`touch pwned`", "q\"\\u!x",
                                     "it's \"$(x)\"; x",  "x[$(touch pwned)]",    "a b;touch pwned", "naïve ü",
                                     "two\nlines;x",     "--eval=x;touch pwned"};
// A name ShellQuote leaves bare, whose name part is also an identifier.
constexpr const char* kPlainName = "plain_1";

// A template a person may write, filled and run under dash and bash.
struct Template {
  const char* name;
  const char* text;
  // Empty: every name reaches the program exactly. Otherwise names that
  // need quoting are refused, naming this construct, and plain ones fill.
  const char* refusedThrough = "";
  bool bashOnly = false;  // runs only under bash (a plain name's run, or the whole row)
  const char* before = "";  // printed round the path
  const char* after = "";
  bool runs = true;  // false: a refusal row whose plain run needs what a test does not have (a server, a password)
};

class PersonsTemplates : public HostileFolder {
 protected:
  // The path the file gets for a name, made on disk.
  fs::path file(const std::string& name) {
    fs::path made = temp / name / (name + ".hostile");
    write(made, "");
    return made;
  }

  // Runs the plan under each shell; the program must print exactly the path
  // between before and after, and the canary must not run.
  void runsExactly(const Template& t, const fs::path& made) {
    auto plan = RunCommands::plan(made.string(), {{".hostile", t.text}}, {});
    ASSERT_TRUE(plan);
    ASSERT_FALSE(plan->refused) << t.name << " for " << made << ": " << *plan->refused;
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
      if (t.bashOnly && std::string_view(shell) == "/bin/sh") continue;
      auto result = run(*plan, shell);
      const std::string expected = t.before + made.string() + t.after + "\n";
      EXPECT_EQ(result.out, expected) << t.name << " in " << shell << ": " << plan->command << "\n" << result.err;
      EXPECT_FALSE(somethingRan()) << t.name << " in " << shell << ": " << plan->command;
    }
  }

  void check(const Template& t) {
    if (*t.refusedThrough == 0) {
      for (const char* name : kHostileNames) runsExactly(t, file(name));
      return;
    }
    for (const char* name : kHostileNames) {
      auto plan = RunCommands::plan(file(name).string(), {{".hostile", t.text}}, {});
      ASSERT_TRUE(plan);
      ASSERT_TRUE(plan->refused) << t.name << " for " << name << ": " << plan->command;
      EXPECT_EQ(plan->command, "");
      EXPECT_NE(plan->refused->find(std::string("`") + t.refusedThrough + "`"), std::string::npos)
          << t.name << ": " << *plan->refused;
    }
    if (t.runs) runsExactly(t, file(kPlainName));
  }
};

// Every quoting a person's template may put a placeholder in, with names
// that end quotes early or run commands: what the shell hands the program is
// the exact value (or, inside single quotes, one word for the inner shell).
// Each template runs under dash and bash alike, but for bash's own forms.
TEST_F(PersonsTemplates, PassTheExactNames) {
  const Template templates[] = {
      {"Plain", R"(printf '%s\n' $path)"},
      {"QuotedForm", R"(printf '%s\n' "$path")"},
      {"InsideDoubleQuotes", R"(printf '%s\n' "<$path>")", "", false, "<", ">"},
      {"InsideSingleQuotesForAnInnerShell", R"(sh -c 'printf "%s\n" $path')"},
      {"Backticks", R"(printf '%s\n' "`printf '%s' $path`")"},
      {"DoubleQuotesInsideBackticks", R"(x=`printf '%s' "[$path]"`; printf '%s\n' "$x")", "", false, "[", "]"},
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
      {"EvalInsideDoubleQuotes", R"(eval "printf '%s\n' \"<$path>\"")", "", false, "<", ">"},
      // In backquotes the command is read once its backslashes are taken away.
      {"InnerShellInsideBackticks", R"x(x=`sh -c "printf '%s' \\"$path\\""`; printf '%s\n' "$x")x"},
      {"EvalInsideBackticks", R"x(x=`eval "printf '%s' \"$path\""`; printf '%s\n' "$x")x"},
      {"BackticksInsideBackticks", R"x(x=`printf '%s' "\`printf '%s' $path\`"`; printf '%s\n' "$x")x"},
      {"BackticksForAnInnerShell", R"x(sh -c 'x=`printf %s $path`; printf "%s\n" "$x"')x"},
      {"BackticksInSubstitution", R"x(printf '%s\n' "$(printf %s "`printf %s $path`")")x"},
      {"BackticksForEvalInDoubleQuotes", R"x(eval "x=\`printf %s $path\`"; printf '%s\n' "$x")x"},
      {"BackticksForEvalUnquoted", R"x(eval x=\`printf %s $path\`; printf '%s\n' "$x")x"},
  };
  for (const auto& t : templates) {
    SCOPED_TRACE(t.name);
    check(t);
  }
}

// The constructs around words that are understood: commands, lists, loops,
// functions, wrappers, variables and arguments that carry a name on.
TEST_F(PersonsTemplates, PassTheExactNamesThroughUnderstoodConstructs) {
  const Template templates[] = {
      {"HashInsideAWord", R"(printf '%s\n' x#$path)", "", false, "x#"},
      {"EvalAsAnArgument", R"(printf '%s\n' eval $path | grep -v -x eval)"},
      {"AfterAHereDocument", "cat <<EOF >/dev/null\n$path\nEOF\nprintf '%s\\n' $path"},
      {"AfterAnIndentedHereDocument", "cat <<-'EOF' >/dev/null\n\t$path\n\tEOF\nprintf '%s\\n' $path"},
      {"Assignment", R"(p=$path; printf '%s\n' "$p")"},
      {"ExportedToAnInnerShell", R"(export P=$path; sh -c 'printf "%s\n" "$P"')"},
      {"ArgumentOfAnInnerShell", R"(sh -c 'printf "%s\n" "$1"' sh $path)"},
      {"VariableAsAnArgumentOfAnInnerShell", R"(p=$path; sh -c 'printf "%s\n" "$1"' sh "$p")"},
      {"ForLoop", R"(for p in $path; do printf '%s\n' "$p"; done)"},
      {"ForLoopQuotedForEval", R"(for p in $path; do eval "printf '%s\n' \"\$p\""; done)"},
      {"Positionals", R"(set -- $path; printf '%s\n' "$1")"},
      {"Function", R"(f() { printf '%s\n' "$1"; }; f $path)"},
      {"Wrappers", R"(env A=1 nice -n 1 timeout 60 printf '%s\n' $path)"},
      {"WrappedInnerShell", R"(exec env sh -c "printf '%s\n' $path")"},
      {"BracesAndSubshell", R"(( cd $dir && { printf '%s\n' $path; } ))"},
      {"IfAndCase", R"(if [ -e $path ]; then case $file in *) printf '%s\n' $path;; esac; fi)"},
      {"HereStringToAProgram", R"(cat <<< $path)", "", true},
      {"PipeToAProgram", R"(printf '%s\n' $path | cat)"},
      {"ArgumentsOfPythonCode", R"(python3 -c 'import sys; print(sys.argv[1])' $path)"},
      {"WorkingFolder", R"(printf '%s\n' "$PWD" | grep -q . && printf '%s\n' $path)"},
      {"PrintfIntoAVariable", R"(printf -v p '%s' $path; printf '%s\n' "$p")", "", true},
  };
  for (const auto& t : templates) {
    SCOPED_TRACE(t.name);
    check(t);
  }
}

// Constructs whose reading of a name no quoting can decide: a name that needs
// quoting is refused, with the construct named; a plain name still runs.
TEST_F(PersonsTemplates, RefuseNamesThatWouldReachCode) {
  const Template templates[] = {
      {"Arithmetic", R"(printf '%s\n' $path; : $(( $name + 0 )))", "$((…))"},
      {"ArithmeticInAnInnerShell", R"x(sh -c "printf '%s\n' $path; : \$(( $name ))")x", "$((…))"},
      {"ArithmeticCommand", R"((( $name + 0 )); printf '%s\n' $path)", "((…))", true},
      {"DoubleBrackets", R"([[ $name -eq 0 ]]; printf '%s\n' $path)", "[[", true},
      {"Let", R"(let n=$name; printf '%s\n' $path)", "let", true},
      {"IntegerDeclared", R"(declare -i n; n=$name; printf '%s\n' $path)", "declare -i", true},
      {"NumericTest", R"([ $name -eq 0 ] 2>/dev/null; printf '%s\n' $path)", "[ -eq"},
      {"Trap", R"(trap "printf '%s\n' $path" EXIT)", "trap"},
      {"Alias", R"(alias p="printf '%s\n' $path"; printf '%s\n' $path)", "alias"},
      {"Read", R"(read -r p <<< $path; printf '%s\n' "$p")", "read", true},
      {"EvalOfAVariable", R"(p="printf '%s\n' $path"; eval "$p")", "$p"},
      {"InnerShellOfAVariable", R"(p="printf '%s\n' $path"; sh -c "$p")", "$p"},
      {"EvalOfAnArgument", R"(sh -c 'eval "$1"' sh "printf '%s\n' $path")", "$1"},
      {"EvalOfTheInnerShellsName", R"(sh -c 'x=$0; eval "printf '\''%s\n'\'' $x"' $path)", "$x"},
      {"EvalOfALoopVariable", R"(for p in $path; do eval "printf '%s\n' $p"; done)", "$p"},
      {"EvalInAFunction", R"(f() { eval "$1"; }; f "printf '%s\n' $path")", "$1"},
      {"PipeIntoAShell", R"(echo "printf '%s\n' $path" | sh)", "sh"},
      {"HereStringIntoAShell", R"(bash <<< "printf '%s\n' $path")", "bash", true},
      {"ProcessSubstitutionIntoAShell", R"(bash <(echo "printf '%s\n' $path"))", "<(…)", true},
      {"Xargs", R"(echo $path | xargs -I{} sh -c 'printf "%s\n" "{}"')", "xargs"},
      {"FindExec", R"(find $dir -name $file -exec sh -c 'printf "%s\n" "$1"' sh {} \;)", "find -exec"},
      {"Flock", R"(flock . -c "printf '%s\n' $path")", "flock -c"},
      {"Script", R"(script -qc "printf '%s\n' $path" /dev/null)", "script -c", false, "", "", false},
      {"Su", R"(su -c "printf '%s\n' $path")", "su", false, "", "", false},
      {"SshDoubleQuoted", R"(ssh localhost "cat $file")", "ssh", false, "", "", false},
      // Single quotes make the name one word for a shell, but ssh joins its
      // words for the far side's shell, whichever it is.
      {"SshSingleQuoted", R"(ssh host 'cat $file')", "ssh", false, "", "", false},
      {"Watch", R"(watch "cat $file")", "watch", false, "", "", false},
      {"EnvSplitString", R"(env -S "printf %s\n $path")", "env -S", false, "", "", false},
      {"SudoShell", R"(sudo -s cat $file)", "sudo -s", false, "", "", false},
      {"PythonCode", R"x(python3 -c "print('$path')")x", "python3 -c"},
      {"PerlCode", R"(perl -e "print qq{$path\n}")", "perl -e"},
      {"NodeCode", R"x(node -e "console.log('$path')")x", "node -e", false, "", "", false},
      {"Awk", R"(awk "BEGIN { print \"$path\" }")", "awk"},
      {"Sed", R"(printf 'x\n' | sed "s|x|$path|")", "sed"},
      {"Make", R"(make -f /dev/null $name)", "make", false, "", "", false},
      {"ShellVariableWithDefault", R"(${SHELL:-sh} -c "printf '%s\n' $path")", "${SHELL:-sh}"},
      {"BashVariable", R"($BASH -c "printf '%s\n' $path")", "$BASH", true},
      {"ShellFromASubstitution", R"($(command -v sh) -c "printf '%s\n' $path")", "$(command -v sh)"},
      {"ShellFromAVariable", R"(S=sh; $S -c "printf '%s\n' $path")", "$S"},
      {"LoginShell", R"($SHELL -c "printf '%s\n' $path")", "$SHELL", false, "", "", false},
      {"AnsiQuotes", R"(sh -c $'printf "%s\\n" $path')", "$'…'", true},
      {"AnsiQuotesWithEscapes", R"(bash -c $'printf "%s\\n" \x27$path\x27')", "$'…'", true},
      {"WorkingFolderForAnInnerShell", R"(sh -c "cd $(pwd) && printf '%s\n' $path")", "$(…)"},
      {"WorkingFolderVariableForAnInnerShell", R"(sh -c "printf '%s\n' $PWD/$file")", "$PWD"},
  };
  for (const auto& t : templates) {
    SCOPED_TRACE(t.name);
    check(t);
  }
}

}  // namespace
}  // namespace vesk
