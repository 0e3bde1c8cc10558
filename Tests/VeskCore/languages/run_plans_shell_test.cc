// Run plans executed as the app runs them: the command in `sh -c` in the
// file's folder, for files and folders whose names hold quotes and command
// substitutions. A program named x on the PATH records any run of $(x).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "VeskCore/languages/language_catalog.h"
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
  // Names that need quoting, and names that would read as an option or a file of options.
  for (std::string name : {"a b'c", "$(x)", "@x", "-x (2)"}) {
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

// Names of letters, digits, marks and . _ - +: they need no quoting and fill
// anywhere. Each also names its folder.
const char* const kPlainNames[] = {"plain_1", "naïve_ü", "Re-run+2.v1", "-x", "+x", "e\u0301t\u00e9", "日本語"};
// Names with anything else: they fill only in plain templates. Some end quotes
// early, run commands, or read as arithmetic, options or code elsewhere.
const char* const kQuotedNames[] = {"My File (2)",     "a b'c",        "$(touch pwned)", "`touch pwned`",
                                    "q\"\\u!x",        "it's \"$(x)\"; x", "x[$(touch pwned)]", "a b;touch pwned",
                                    "naïve ü",         "two\nlines;x", "--eval=x;touch pwned", "@x",
                                    "a:b=c,d%e",       "~x",           "#x y",           "*",
                                    "\x01x",           "\xff\xfe",     "x\\",            "!x",
                                    "$((x[$(touch pwned)]))", "}{x"};

// A template a person may write, filled and run under dash and bash.
struct Template {
  const char* name;
  const char* text;
  // Empty: a plain template, where every name reaches the program exactly.
  // Otherwise names that need quoting are refused, naming this construct,
  // and plain ones fill and run.
  const char* refusedThrough = "";
  bool bashOnly = false;  // runs only under bash
  const char* before = "";  // printed round the path
  const char* after = "";
  bool runs = true;  // false: the plain names' run needs what a test does not have; their command is only checked
};

class PersonsTemplates : public HostileFolder {
 protected:
  void SetUp() override {
    HostileFolder::SetUp();
    fs::create_directories(temp / "tmp");
  }

  // The path the file gets for a name, made on disk.
  fs::path file(const std::string& name) {
    fs::path made = temp / name / (name + ".hostile");
    write(made, "");
    return made;
  }

  std::optional<RunPlan> plan(const Template& t, const fs::path& made) {
    return RunCommands::plan(made.string(), {{".hostile", t.text}}, {});
  }

  // Runs the plan under each shell; the program must print exactly the path
  // between before and after, and the canary must not run.
  void runsExactly(const Template& t, const fs::path& made) {
    auto made_ = plan(t, made);
    ASSERT_TRUE(made_);
    ASSERT_FALSE(made_->refused) << t.name << " for " << made << ": " << *made_->refused;
    if (!t.runs) {
      EXPECT_NE(made_->command.find(LanguageCatalog::lastPathComponent(made.string())), std::string::npos)
          << made_->command;
      return;
    }
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
      if (t.bashOnly && std::string_view(shell) == "/bin/sh") continue;
      auto result = run(*made_, shell);
      const std::string expected = t.before + made.string() + t.after + "\n";
      EXPECT_EQ(result.out, expected) << t.name << " in " << shell << ": " << made_->command << "\n" << result.err;
      EXPECT_FALSE(somethingRan()) << t.name << " in " << shell << ": " << made_->command;
    }
  }

  void refused(const Template& t, const fs::path& made) {
    auto made_ = plan(t, made);
    ASSERT_TRUE(made_);
    ASSERT_TRUE(made_->refused) << t.name << " for " << made << ": " << made_->command;
    EXPECT_EQ(made_->command, "");
    EXPECT_NE(made_->refused->find(std::string("`") + t.refusedThrough), std::string::npos)
        << t.name << ": " << *made_->refused;
  }

  // Plain names fill every template; the others only plain ones. Templates
  // that refuse run a few plain names, of letters, signs and another script.
  void check(const Template& t) {
    test::ScopedEnv tmpdir("TMPDIR", (temp / "tmp").c_str());
    for (const char* name : kPlainNames) {
      const std::string_view n = name;
      if (*t.refusedThrough == 0 || n == "plain_1" || n == "-x" || n == "日本語") runsExactly(t, file(name));
    }
    for (const char* name : kQuotedNames) {
      SCOPED_TRACE(name);
      if (*t.refusedThrough == 0) {
        runsExactly(t, file(name));
      } else {
        refused(t, file(name));
      }
    }
  }
};

// Plain templates: simple commands of known programs joined by && || ; | and
// new lines, with words, quotes and redirections. Every name reaches the
// program exactly, whatever quoting the placeholder stands in.
TEST_F(PersonsTemplates, PlainTemplatesPassEveryNameExactly) {
  const Template templates[] = {
      {"Words", R"(printf '%s\n' $path)"},
      {"QuotedForm", R"(printf '%s\n' "$path")"},
      {"InsideDoubleQuotes", R"(printf '%s\n' "<$path>")", "", false, "<", ">"},
      {"InsideSingleQuotes", R"(printf '%s\n' '<$path>')", "", false, "<", ">"},
      {"Braced", R"(printf '%s\n' ${path})"},
      {"AfterCd", R"(cd $dir && printf '%s\n' $path)"},
      {"Lists", "false || printf '%s\\n' $path; true\n"},
      {"Lines", "true\nprintf '%s\\n' $path"},
      {"PipeIntoAReader", R"(printf '%s\n' $path | cat)"},
      {"Redirections", R"(printf '%s\n' $path > $out.txt 2>/dev/null && cat < $out.txt)"},
      {"Wrappers", R"(env A=1 nice -n 1 timeout 60 printf '%s\n' $path)"},
      {"Tests", R"(test -f $path && [ -e "$path" ] && printf '%s\n' $path)"},
      {"DoubleBrackets", R"([[ -f $path ]] && [[ $file == *.hostile ]] && printf '%s\n' $path)", "", true},
      {"WorkingFolderInDoubleQuotes", R"(cd "$PWD" && printf '%s\n' $path)"},
      {"ContentsIntoAnInterpreter", R"(cat $path | sh && printf '%s\n' $path)"},
  };
  for (const auto& t : templates) {
    SCOPED_TRACE(t.name);
    check(t);
  }
}

// Templates with an inner shell, code, substitutions, expansions with an
// operator, functions, here-documents or a program not known to take a file:
// a name that needs quoting is refused, naming the construct, and a plain
// name still fills and runs exactly. Many of these once let a name run as code.
TEST_F(PersonsTemplates, OtherTemplatesRefuseNamesThatNeedQuoting) {
  const Template templates[] = {
      {"InnerShell", R"(sh -c "printf '%s\n' $path")", "sh -c"},
      {"InnerShellSingleQuotes", R"(sh -c 'printf "%s\n" $path')", "sh -c"},
      {"InnerShellInACluster", R"(bash -ec "printf '%s\n' $path")", "bash -c"},
      {"Eval", R"(eval "printf '%s\n' $path")", "eval"},
      {"TimeEval", R"(time -p eval "printf '%s\n' $path" 2>/dev/null)", "eval", true},
      {"CommandEval", R"(command -- eval "printf '%s\n' $path")", "eval"},
      {"Backticks", R"(printf '%s\n' "`printf '%s' $path`")", "`…`"},
      {"Substitution", R"x(printf '%s\n' "$(printf '%s' $path)")x", "$(…)"},
      {"CaseInsideSubstitution", R"x(printf '%s\n' "$(case y in y) printf '%s' $path;; esac)")x", "$(…)", true},
      {"ExpansionWithAnOperator", R"(printf '%s\n' ${x:-y}$path)", "${…}", false, "y"},
      {"ForLoop", R"(for p in $path; do printf '%s\n' "$p"; done)", "for"},
      {"Function", R"(f() { printf '%s\n' "$1"; }; f $path)", "(…)"},
      {"Assignment", R"(p=$path; printf '%s\n' "$p")", "p="},
      {"Positionals", R"(set -- $path; printf '%s\n' "$1")", "$1"},
      {"HereDocumentBefore", "cat <<EOF >/dev/null\nx\nEOF\nprintf '%s\\n' $path", "<<"},
      {"HereStringIntoAShell", R"(bash 0<<< "printf '%s\n' $path")", "<<<", true},
      {"Comment", R"(printf '%s\n' $path # note)", "#"},
      {"Arithmetic", R"(printf '%s\n' $path; : $(( 1 + 1 )))", "$((…))"},
      {"NumericTest", R"([ $name -eq 0 ] 2>/dev/null; printf '%s\n' $path)", "[ -eq"},
      {"PrintfIntoAVariable", R"(printf -v p '%s' $path; printf '%s\n' "$p")", "printf -v", true},
      {"PipeIntoAShell", R"(printf '%s\n' "printf '%s\n' $path" | sh)", "sh"},
      {"PipeIntoASubshell", R"(printf '%s\n' "printf '%s\n' $path" | (sh))", "(…)"},
      {"ShellReadingStandardInput", R"(printf '%s\n' "printf '%s\n' $path" | sh /dev/stdin)", "sh /dev/stdin"},
      {"PythonReadingStandardInput", R"(printf 'print(%s)\n' "'x'" | python3 - $path >/dev/null; printf '%s\n' $path)",
       "python3 -"},
      {"FileWrittenThenRun", R"(printf "printf '%%s\\n' %s\n" $path > $out.sh; sh $out.sh)",
       "a file written, then run"},
      // Run before it is written: the run after this one would run what this one wrote.
      {"FileRunThenWritten", R"x(sh $out.sh >/dev/null 2>&1; printf "printf '%%s\\n' %s\n" $path > $out.sh; printf '%s\n' $path)x",
       "a file written, then run"},
      {"ShellWithAnOptionFromAVariable", R"(o=-c; sh $o "printf '%s\n' $path")", "$o"},
      {"ProcessSubstitution", R"(cat <(printf '%s\n' $path))", "<(…)", true},
      {"PythonCodeInACluster", R"x(python3 -Sc "print('$path')")x", "python3 -c"},
      {"PythonCodeOfAVersion", R"x(python3.11 -c "print('$path')")x", "python3.11 -c", false, "", "", false},
      {"PerlCodeInACluster", R"(perl -le "print qq{$path}")", "perl -e"},
      {"PerlLoopCode", R"(printf '%s\n' $path | perl -ne 'print')", "perl -e"},
      {"LuaCodeOfAVersion", R"x(lua5.4 -e "print([[$path]])")x", "lua5.4 -e", false, "", "", false},
      {"PythonModuleThatRunsCode", R"x(python3 -m timeit -n 1 "print('$path')" >/dev/null; printf '%s\n' $path)x",
       "python3 -m timeit"},
      {"FindExecdir", R"(find $dir -name '*.hostile' -execdir printf '%s\n' $path \;)", "find"},
      {"UnknownProgram", R"(xargs -r -0 printf '%s\n' < /dev/null; printf '%s\n' $path)", "xargs"},
      {"TimeoutWithASignalName", R"(timeout --signal KILL 60 sh -c "printf '%s\n' $path")", "timeout --signal"},
      {"NiceWithAnAdjustment", R"(nice --adjustment 1 sh -c "printf '%s\n' $path")", "nice --adjustment"},
      {"StdbufWithAnOutputMode", R"(stdbuf --output L sh -c "printf '%s\n' $path")", "stdbuf --output"},
      {"ExecWithOptions", R"(exec -a x printf '%s\n' $path)", "exec -a", true},
      {"ShellVariable", R"($SHELL -c "printf '%s\n' $path")", "$SHELL", false, "", "", false},
      {"AnsiQuotes", R"(sh -c $'printf "%s\\n" $path')", "$'…'", true},
      {"DollarBracket", R"(printf '%s\n' $path $[1] | head -n 1)", "$[…]", true},
  };
  for (const auto& t : templates) {
    SCOPED_TRACE(t.name);
    check(t);
  }
}

// Programs that run a word as code, refused for a name that needs quoting
// whatever their options; not run here (most are not installed).
TEST(RunTemplates, ProgramsOutsideTheListRefuseNamesThatNeedQuoting) {
  const char* const templates[] = {
      R"(rbash -c "cat $file")",   R"(git -c alias.r="!cat $file" r)", R"(npx -c "cat $file")",
      R"(sqlite3 x ".shell cat $file")", R"(ed $file < /dev/null)", R"(fakeroot cat $file)",
      R"(strace cat $file)",       R"(pyenv exec python3 $file)",      R"(hyperfine "cat $file")",
      R"(watchexec cat $file)",    R"(entr -s "cat $file")",           R"(nodemon --exec "cat $file")",
      R"(sshpass -p x ssh h cat $file)", R"(ionice --class 2 cat $file)", R"(alias e=eval)" "\n" R"(e "cat $file")",
      R"(declare -n r=x; cat $file)", R"(x=(a b); cat $file)",      R"(exec 3<<< "cat $file")",
      R"x(source <(cat $file))x",    R"x(eval "$(cat $file)")x",        R"x(sh -c "$(cat $file)")x",
      R"(d=$(pwd); cat $file)",    R"(cat $file "$OLDPWD"x; $_)",   R"(make -f /dev/null $name)",
      R"(clang -wrapper $file x.c)", R"(clang -Wl,$file x.c)",      R"(gcc -B $file x.c)",
      R"(printf $file)",           R"x(python3 -X dev -c "print(1)" $file)x",
  };
  for (const char* text : templates) {
    auto expanded = RunCommands::expand(text, "/w/My File (2).py", "/o");
    EXPECT_FALSE(expanded) << text << "\n" << *expanded;
    // A plain name fills all the same.
    EXPECT_TRUE(RunCommands::expand(text, "/w/main.py", "/o")) << text;
  }
}

}  // namespace
}  // namespace vesk
