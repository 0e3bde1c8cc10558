#include "VeskCore/languages/run_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VeskCore/core/platform/sha256.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace {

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

struct PlanCase {
  const char* name;
  const char* path;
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
        PlanCase{"TextWithOwnCommand", "/w/notes.txt", {{".txt", "cat $file"}}, {}, ".txt", ".txt", "cat $file"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RunCommands, PlanFillsDirectoryToolAndCommand) {
  auto plan = RunCommands::plan("/w/my app/-x.py", {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "python3 ./-x.py");
  EXPECT_EQ(plan->directory, "/w/my app");
  EXPECT_EQ(plan->tool, "python3");
}

TEST(RunCommands, CompiledOutputGoesToAPrivateFolderOfTheUser) {
  test::TempDir temp;
  test::ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
  auto plan = RunCommands::plan("/w/a b/main.c", {}, {});
  ASSERT_TRUE(plan);
  const std::string folder = (temp / ("vesk-run-" + std::to_string(::geteuid()))).string();
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string out = folder + "/main-" + digest("/w/a b/main.c");
  EXPECT_EQ(plan->command, "clang main.c -o " + out + " && " + out);
  // The same name in another folder gets its own program.
  EXPECT_NE(RunCommands::plan("/w/other/main.c", {}, {})->command, plan->command);
}

TEST(RunCommands, OutputFolderThatIsNotTheUsersOwnIsNotUsed) {
  test::TempDir temp;
  test::ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
  const std::string name = "vesk-run-" + std::to_string(::geteuid());
  // Someone put a link where the folder goes.
  std::filesystem::create_directory(temp / "elsewhere");
  std::filesystem::create_directory_symlink(temp / "elsewhere", temp / name);
  auto folder = RunCommands::outputFolder();
  ASSERT_TRUE(folder) << test::errorOf(folder).description();
  EXPECT_EQ(folder->find(temp.path().string()), std::string::npos) << *folder;
  struct stat st {};
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder of the user's that others may enter is closed first.
  std::filesystem::remove(temp / name);
  std::filesystem::create_directory(temp / name);
  ::chmod((temp / name).c_str(), 0777);
  folder = RunCommands::outputFolder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, (temp / name).string());
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

struct ExpandCase {
  const char* name;
  const char* commandTemplate;
  const char* path;
  std::string expected;
};

class Expand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, QuotesForTheQuotingAround) {
  auto expanded = RunCommands::expand(GetParam().commandTemplate, GetParam().path, "/o");
  ASSERT_TRUE(expanded) << test::errorOf(expanded).description();
  EXPECT_EQ(*expanded, GetParam().expected);
}

// A shell with many options before its command still reads that command.
const std::string kManyOptions = [] {
  std::string text = "bash";
  for (int i = 0; i < 40; ++i) text += " -o pipefail";
  return text + " -c \"python3 $file\"";
}();

INSTANTIATE_TEST_SUITE_P(
    Languages, Expand,
    ::testing::Values(
        ExpandCase{"LeadingDash", "python3 $file", "/w/my app/-x.py", "python3 ./-x.py"},
        ExpandCase{"Apostrophe", "python3 $file", "/w/a b/it's.py", R"(python3 'it'\''s.py')"},
        ExpandCase{"QuotedFormLosesItsQuotes", R"(clang "$file" -o ${out})", "/w/a b/c d.c",
                   "clang 'c d.c' -o '/o/c d-" + digest("/w/a b/c d.c") + "'"},
        ExpandCase{"OtherWordsStay", "echo $filename $HOME $file", "/w/x.py", "echo $filename $HOME x.py"},
        ExpandCase{"OutBeforeADot", "java -jar $out.jar", "/w/Main.kt",
                   "java -jar /o/Main-" + digest("/w/Main.kt") + ".jar"},
        ExpandCase{"AllFive", "$name ${dir} $path", "/w/a/x.tar.gz", "x.tar /w/a /w/a/x.tar.gz"},
        ExpandCase{"BracedInQuotedForm", R"(cat "${path}")", "/w/$(x).py", R"(cat '/w/$(x).py')"},
        ExpandCase{"InsideDoubleQuotesTheExactValue", R"(echo "[$file]")", "/w/a\"$(x)`y`\\!.py",
                   R"x(echo "[a\"\$(x)\`y\`\\"'!'".py]")x"},
        ExpandCase{"InsideSingleQuotesOneWordForTheInnerShell", "sh -c 'cat $file'", "/w/it's.py",
                   R"(sh -c 'cat '\''it'\''\'\'''\''s.py'\''')"},
        ExpandCase{"PlainValueInsideSingleQuotes", "sh -c 'cat $file'", "/w/x.py", "sh -c 'cat x.py'"},
        // Quoted text for a program not known here is made one word for the
        // shell it may hand the text to.
        ExpandCase{"SingleQuotesForAnotherProgram", "remote-run host 'cat $file'", "/w/a b;touch X.py",
                   R"(remote-run host 'cat '\''a b;touch X.py'\''')"},
        ExpandCase{"ClosingQuoteThenPlaceholder", R"(echo "a"$file"b")", "/w/c d.py", R"(echo "a"'c d.py'"b")"},
        ExpandCase{"EscapedDollarStays", R"(echo \$file $file)", "/w/x.py", R"(echo \$file x.py)"},
        ExpandCase{"CommentStays", "run $file # uses $file", "/w/a b.py", "run 'a b.py' # uses $file"},
        ExpandCase{"SubstitutionInsideDoubleQuotes", R"x(echo "$(basename $file)")x", "/w/a b.py",
                   R"x(echo "$(basename 'a b.py')")x"},
        ExpandCase{"HereDocumentBodyStays", "cat <<EOF $file\n$file\nEOF\n", "/w/a b.py",
                   "cat <<EOF 'a b.py'\n$file\nEOF\n"},
        ExpandCase{"HereStringIsAWord", "cat <<< $file\necho $file", "/w/a b.py", "cat <<< 'a b.py'\necho 'a b.py'"},
        ExpandCase{"Backticks", "echo `basename $file`", "/w/a`b.py", R"(echo `basename 'a\`b.py'`)"},
        ExpandCase{"DoubleQuotesInsideBackticks", R"(echo `echo "[$file]"`)", "/w/$(x).py",
                   R"(echo `echo "[\\\$(x).py]"`)"},
        // A shift in arithmetic is no here-document: later lines are filled.
        ExpandCase{"ShiftInArithmetic", "echo $((1<<2)) $file\necho $file", "/w/a b.py",
                   "echo $((1<<2)) 'a b.py'\necho 'a b.py'"},
        ExpandCase{"ArithmeticCommand", "((n = 1 << 2))\necho $file", "/w/a b.py", "((n = 1 << 2))\necho 'a b.py'"},
        ExpandCase{"HereDocumentAfterArithmetic", "echo $((1<<2)); cat <<EOF\n$file\nEOF", "/w/a b.py",
                   "echo $((1<<2)); cat <<EOF\n$file\nEOF"},
        // Text handed to another shell: the value is one word for that
        // shell, then written for the quoting it stands in here.
        ExpandCase{"CommandOfAnInnerShell", R"(sh -c "python3 $file")", "/w/$(x) y.py",
                   R"(sh -c "python3 '\$(x) y.py'")"},
        ExpandCase{"CommandOfAnInnerShellWithOptions", R"(bash -e -o pipefail -lc "cd $dir && run $file")",
                   "/w/a b/c.py", R"(bash -e -o pipefail -lc "cd '/w/a b' && run c.py")"},
        ExpandCase{"ManyOptionsBeforeTheCommand", kManyOptions.c_str(), "/w/$(x) y.py",
                   kManyOptions.substr(0, kManyOptions.find('$')) + R"('\$(x) y.py'")"},
        ExpandCase{"InnerDoubleQuotes", R"(sh -c "cat \"$file\"")", "/w/a\"b.py", R"(sh -c "cat \"a\\\"b.py\"")"},
        ExpandCase{"QuotedFormForAnInnerShell", R"(sh -c "$file")", "/w/a b.py", R"(sh -c ''\''a b.py'\''')"},
        ExpandCase{"WordsOfEval", "eval python3 $file", "/w/a b.py", R"(eval python3 ''\''a b.py'\''')"},
        ExpandCase{"DoubleQuotedEval", R"(eval "python3 $file")", "/w/a b.py", R"(eval "python3 'a b.py'")"},
        ExpandCase{"ShellRunningAFileIsNoInnerShell", "bash -x $file -c", "/w/a b.sh", "bash -x 'a b.sh' -c"},
        ExpandCase{"ArgumentsAfterTheCommandAreValues", R"(sh -c 'cat "$1"' sh "$file")", "/w/a b.py",
                   R"(sh -c 'cat "$1"' sh 'a b.py')"},
        ExpandCase{"RedirectionBeforeTheCommand", R"(sh 2>/dev/null -c "cat $file")", "/w/a b.py",
                   R"(sh 2>/dev/null -c "cat 'a b.py'")"},
        ExpandCase{"SubstitutionWithoutPlaceholderInAnInnerShell", R"(sh -c "cd $(pwd) && cat $file")", "/w/a b.py",
                   R"(sh -c "cd $(pwd) && cat 'a b.py'")"},
        ExpandCase{"CompilerOptionIsNoShell", R"(clang -c "src/$file")", "/w/a b.c", R"(clang -c "src/a b.c")"},
        // A "#" inside a word starts no comment.
        ExpandCase{"HashInsideAWord", "echo x#$file", "/w/a b.py", "echo x#'a b.py'"},
        // "eval" as another program's argument makes no eval text.
        ExpandCase{"EvalAsAnArgument", "grep eval $file", "/w/a b.py", "grep eval 'a b.py'"},
        ExpandCase{"FillingResumesAfterAHereDocument", "cat <<EOF\n$file\nEOF\necho $file", "/w/a b.py",
                   "cat <<EOF\n$file\nEOF\necho 'a b.py'"},
        ExpandCase{"IndentedHereDocument", "cat <<-EOF\n\t$file\n\tEOF\necho $file", "/w/a b.py",
                   "cat <<-EOF\n\t$file\n\tEOF\necho 'a b.py'"},
        // Every value that begins with "-" is kept from reading as an option.
        ExpandCase{"LeadingDashInEveryPlaceholder", "node $name; make $path", "--eval=x.js",
                   "node ./--eval=x; make ./--eval=x.js"},
        // A plain value needs no quoting, so it fills where no other may.
        ExpandCase{"PlainValueInARefusedConstruct", R"(trap "rm -f $out" EXIT; n=$(( $name + 1 )))", "/w/main.c",
                   R"(trap "rm -f /o/main-)" + digest("/w/main.c") + R"(" EXIT; n=$(( main + 1 )))"}),
    [](const auto& p) { return std::string(p.param.name); });

// Where the shell that finally reads a value cannot be known, nothing is run.
TEST(RunCommands, RefusesWhatCannotBeQuotedForTheShellThatReadsIt) {
  using Kind = RunTemplateError::Kind;
  struct Case {
    const char* name;
    const char* commandTemplate;
    Kind kind;
    const char* construct;
  } cases[] = {
      {"SubstitutionInAnInnerShell", R"(sh -c "cd $(dirname $path) && make")", Kind::substitutionForAnotherShell,
       "$(…)"},
      {"BackticksInAnInnerShell", R"(bash -c "cat `basename $file`")", Kind::substitutionForAnotherShell, "`…`"},
      {"SubstitutionInEval", R"x(eval "cat $(printf %s $file)")x", Kind::substitutionForAnotherShell, "$(…)"},
      {"BackticksInEvalInBackticks", R"(echo `eval "echo \`cat '$path'\`"`)", Kind::substitutionForAnotherShell,
       "`…`"},
      {"Fish", R"(fish -c "python3 $file")", Kind::unknownShell, "fish"},
      {"LoginShell", R"($SHELL -lc "python3 $file")", Kind::unknownShell, "$SHELL"},
      {"ShellNamedAsAnOptionsArgument", R"(fish -o bash -c "python3 $file")", Kind::unknownShell, "fish"},
      {"FiveShells", R"(sh -c "sh -c \"sh -c \\\"sh -c 'cat $file'\\\"\"")", Kind::tooDeep, ""},
      {"Trap", R"(trap "rm -f $out" EXIT)", Kind::throughShell, "trap"},
      // ssh joins its words for the far side's shell, whichever it is.
      {"SshSingleQuoted", R"(ssh host 'cat $file')", Kind::throughShell, "ssh"},
      {"Arithmetic", R"(n=$(( $name + 0 )))", Kind::arithmetic, "$((…))"},
      {"ArithmeticOfAnInnerShell", R"x(sh -c "echo \$(( $file ))")x", Kind::arithmetic, "$((…))"},
      {"CodeOfPython", R"x(python3 -c "import os; os.system('run $path')")x", Kind::readAsCode, "python3 -c"},
      {"ShellNamedByAnExpansion", R"($BASH -c "run $file")", Kind::unknownProgram, "$BASH"},
      {"AnsiQuotes", R"(bash -c $'cat \x27$file\x27')", Kind::otherQuoting, "$'…'"},
      {"VariableForEval", R"(x="run $path"; eval "$x")", Kind::throughShell, "$x"},
      {"PipeIntoAShell", R"(echo "runit $path" | sh)", Kind::throughShell, "sh"},
      {"IntegerAssignment", R"(declare -i n; n=$name)", Kind::arithmetic, "declare -i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expanded = RunCommands::expand(c.commandTemplate, "/w/a b.py", "/o");
    ASSERT_FALSE(expanded) << *expanded;
    EXPECT_EQ(test::errorOf(expanded).kind, c.kind);
    EXPECT_EQ(test::errorOf(expanded).construct, c.construct);
    auto plan = RunCommands::plan("/w/a b.hostile", {{".hostile", c.commandTemplate}}, {});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->command, "");
    EXPECT_EQ(plan->refused, test::errorOf(expanded).description());
    // A plain name needs no quoting and is filled all the same.
    EXPECT_TRUE(RunCommands::expand(c.commandTemplate, "/w/main.py", "/o")) << c.name;
  }
  EXPECT_EQ(RunCommands::plan("/w/a b.hostile", {{".hostile", R"(trap "rm -f $file" EXIT)"}}, {})->refused,
            "This command can't be run for a file named like this: its name would reach a shell through `trap`. "
            "Rename the file, or change the command in Settings.");
  EXPECT_EQ(RunTemplateError({Kind::arithmetic, "dir", "$((…))"}).description(),
            "This command can't be run for a file in a folder named like this: its folder's name would be read as "
            "arithmetic in `$((…))`. Rename the folder, or change the command in Settings.");
  EXPECT_EQ(RunTemplateError({Kind::unknownShell, "file", "fish"}).description(),
            "This command can't be run for a file named like this: its name would reach `fish`, which reads quotes by "
            "rules of its own. Rename the file, or change the command in Settings.");
  // A shell of other quoting is the person's own affair while no name
  // reaches it; four shells, one in another, are followed.
  auto plain = RunCommands::expand(R"(fish -c "echo hi"; python3 $file)", "/w/a b.py", "/o");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"(fish -c "echo hi"; python3 'a b.py')");
  // Its arguments are its script's $argv, which the script may run.
  auto argument = RunCommands::expand(R"(fish -c "echo hi" $file)", "/w/a b.py", "/o");
  ASSERT_FALSE(argument);
  EXPECT_EQ(test::errorOf(argument).kind, Kind::unknownShell);
  EXPECT_TRUE(RunCommands::expand(R"(sh -c "sh -c \"sh -c 'cat $file'\"")", "/w/a b.py", "/o"));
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
}  // namespace vesk
