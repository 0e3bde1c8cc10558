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
        ExpandCase{"InsideSingleQuotesTheExactValue", "cat '$file'", "/w/it's.py", R"(cat 'it'\''s.py')"},
        ExpandCase{"PlainValueInsideSingleQuotes", "sh -c 'cat $file'", "/w/x.py", "sh -c 'cat x.py'"},
        ExpandCase{"LettersOfAnyScriptAreWrittenAsTheyAre", R"(sh -c "cat '$file' $dir")", "/w/naïve/日本.py",
                   R"(sh -c "cat '日本.py' /w/naïve")"},
        ExpandCase{"ClosingQuoteThenPlaceholder", R"(echo "a"$file"b")", "/w/c d.py", R"(echo "a"'c d.py'"b")"},
        ExpandCase{"EscapedDollarStays", R"(echo \$file $file)", "/w/x.py", R"(echo \$file x.py)"},
        ExpandCase{"CommentStays", "run $file # uses $file", "/w/ab.py", "run ab.py # uses $file"},
        ExpandCase{"SubstitutionInsideDoubleQuotes", R"x(echo "$(basename $file)")x", "/w/a_b.py",
                   R"x(echo "$(basename a_b.py)")x"},
        ExpandCase{"HereDocumentBodyStays", "cat <<EOF $file\n$file\nEOF\n", "/w/ab.py",
                   "cat <<EOF ab.py\n$file\nEOF\n"},
        ExpandCase{"HereStringIsAWord", "cat <<< $file\necho $file", "/w/ab.py", "cat <<< ab.py\necho ab.py"},
        ExpandCase{"Backticks", "echo `basename $file`", "/w/ab.py", "echo `basename ab.py`"},
        ExpandCase{"ShiftInArithmetic", "echo $((1<<2)) $file\necho $file", "/w/ab.py",
                   "echo $((1<<2)) ab.py\necho ab.py"},
        ExpandCase{"ArithmeticCommand", "((n = 1 << 2))\necho $file", "/w/ab.py", "((n = 1 << 2))\necho ab.py"},
        ExpandCase{"HereDocumentAfterArithmetic", "echo $((1<<2)); cat <<EOF\n$file\nEOF", "/w/ab.py",
                   "echo $((1<<2)); cat <<EOF\n$file\nEOF"},
        ExpandCase{"CommandOfAnInnerShell", R"(sh -c "python3 $file")", "/w/x_y.py", R"(sh -c "python3 x_y.py")"},
        ExpandCase{"ManyOptionsBeforeTheCommand", kManyOptions.c_str(), "/w/x_y.py",
                   kManyOptions.substr(0, kManyOptions.find('$')) + R"(x_y.py")"},
        ExpandCase{"QuotedFormForAnInnerShell", R"(sh -c "$file")", "/w/ab.py", R"(sh -c ab.py)"},
        ExpandCase{"WordsOfEval", "eval python3 $file", "/w/ab.py", R"(eval python3 ab.py)"},
        ExpandCase{"ShellRunningAFileIsNoInnerShell", "bash -x $file -c", "/w/a b.sh", "bash -x 'a b.sh' -c"},
        ExpandCase{"CompilerOptionIsNoShell", R"(clang -c "src/$file")", "/w/a b.c", R"(clang -c "src/a b.c")"},
        // A "#" inside a word starts no comment.
        ExpandCase{"HashInsideAWord", "echo x#$file", "/w/a b.py", "echo x#'a b.py'"},
        // "eval" or "bash -c" as another program's arguments make no inner shell.
        ExpandCase{"EvalAsAnArgument", "grep eval $file", "/w/a b.py", "grep eval 'a b.py'"},
        ExpandCase{"ShellAsAnArgument", "grep bash -c $file", "/w/main.py", "grep bash -c main.py"},
        ExpandCase{"ShellAsAnArgumentWithAQuotedName", "grep bash -c $file", "/w/a b.py", "grep bash -c 'a b.py'"},
        ExpandCase{"FillingResumesAfterAHereDocument", "cat <<EOF\n$file\nEOF\necho $file", "/w/ab.py",
                   "cat <<EOF\n$file\nEOF\necho ab.py"},
        ExpandCase{"IndentedHereDocument", "cat <<-EOF\n\t$file\n\tEOF\necho $file", "/w/ab.py",
                   "cat <<-EOF\n\t$file\n\tEOF\necho ab.py"},
        // A value after a variable's name keeps that name whole: $B$name is not $Bmain.
        ExpandCase{"VariableBeforeAValueInAnInnerShell", R"(sh -c "cp $file $BACKUP$name.bak")", "/w/main.py",
                   R"(sh -c "cp main.py ${BACKUP}main.bak")"},
        ExpandCase{"EscapedVariableBeforeAValue", R"(sh -c "cp $file \$B$name.bak")", "/w/main.py",
                   R"(sh -c "cp main.py \${B}main.bak")"},
        ExpandCase{"VariableBeforeAQuotedValue", R"(cp $file "$B$name.bak")", "/w/a b.py",
                   R"(cp 'a b.py' "${B}a b.bak")"},
        ExpandCase{"BracedVariableBeforeAValue", R"(cp $file ${B}$name.bak)", "/w/main.py", "cp main.py ${B}main.bak"},
        // Double brackets, process substitution and a pipe into "python3 -".
        ExpandCase{"FileTestInDoubleBrackets", "clang $file -o $out; [[ -f $out ]] && $out", "/w/a b.c",
                   "clang 'a b.c' -o '/o/a b-" + digest("/w/a b.c") + "'; [[ -f '/o/a b-" + digest("/w/a b.c") +
                       "' ]] && '/o/a b-" + digest("/w/a b.c") + "'"},
        ExpandCase{"PatternInDoubleBrackets", "[[ $file == *.py ]] && [[ -x $file ]] || python3 $file", "/w/a b.py",
                   "[[ 'a b.py' == *.py ]] && [[ -x 'a b.py' ]] || python3 'a b.py'"},
        ExpandCase{"ProcessSubstitution", "diff <(python3 $file) expected.txt > >(tee log)", "/w/main.py",
                   "diff <(python3 main.py) expected.txt > >(tee log)"},
        ExpandCase{"ContentsPipedIntoPython", "cat $file | python3 -", "/w/a b.py", "cat 'a b.py' | python3 -"},
        // Every relative value that begins with a sign is kept from reading as an option or a file of options.
        ExpandCase{"LeadingDashInEveryPlaceholder", "node $name; cat $path", "--eval=x.js",
                   "node ./--eval=x; cat ./--eval=x.js"},
        ExpandCase{"OptionsFileSign", "clang $file -o $name", "/w/@x.c", "clang ./@x.c -o ./@x"},
        ExpandCase{"PlusSign", "cat $file", "/w/+x.c", "cat ./+x.c"},
        // A plain value needs no quoting, so it fills where no other may.
        ExpandCase{"PlainValueInARefusedConstruct", R"(trap "rm -f $out" EXIT; n=$(( $name + 1 )))", "/w/main.c",
                   R"(trap "rm -f /o/main-)" + digest("/w/main.c") + R"(" EXIT; n=$(( main + 1 )))"}),
    [](const auto& p) { return std::string(p.param.name); });

// A value that needs quoting stands only in a plain template, where each
// program is known to take it as a file; elsewhere nothing is run.
TEST(RunCommands, RefusesValuesThatNeedQuotingOutsidePlainTemplates) {
  using Kind = RunTemplateError::Kind;
  struct Case {
    const char* name;
    const char* commandTemplate;
    Kind kind;
    const char* construct;
  } cases[] = {
      {"InnerShell", R"(sh -c "python3 $file")", Kind::readAsCode, "sh -c"},
      {"InnerShellSingleQuoted", R"(sh -c 'cat $file')", Kind::readAsCode, "sh -c"},
      {"ArgumentOfAnInnerShell", R"(sh -c 'cat "$1"' sh "$file")", Kind::readAsCode, "sh -c"},
      {"InnerShellWithoutTheName", R"(sh -c "make"; python3 $file)", Kind::notPlain, "sh -c"},
      {"Substitution", R"x(cat "$(dirname $file)")x", Kind::notPlain, "$(…)"},
      {"Backticks", "cat `basename $file`", Kind::notPlain, "`…`"},
      {"Eval", R"(eval "python3 $file")", Kind::notAFile, "eval"},
      {"Trap", R"(trap "rm -f $file" EXIT)", Kind::notAFile, "trap"},
      {"Arithmetic", R"(n=$(( $file + 0 )))", Kind::notPlain, "$((…))"},
      {"PythonCode", R"x(python3 -c "import os; os.system('run $file')")x", Kind::readAsCode, "python3 -c"},
      {"PythonCodeInACluster", R"x(python3 -Sc "print('$file')")x", Kind::readAsCode, "python3 -c"},
      {"PythonCodeOfAVersion", R"x(python3.12 -c "print('$file')")x", Kind::readAsCode, "python3.12 -c"},
      {"PerlCodeInACluster", R"(perl -ne "print '$file'")", Kind::readAsCode, "perl -e"},
      {"LuaCodeOfAVersion", R"x(lua5.4 -e "print('$file')")x", Kind::readAsCode, "lua5.4 -e"},
      {"ShellNamedByAnExpansion", R"($BASH -c "run $file")", Kind::notPlain, "$BASH"},
      {"ProgramInAVariable", R"("$BASH" $file)", Kind::unknownProgram, "$…"},
      {"AnsiQuotes", R"(bash -c $'cat \x27$file\x27')", Kind::notPlain, "$'…'"},
      {"PipeIntoAShell", R"(echo "runit $file" | sh)", Kind::readAsCode, "sh"},
      {"NumericTest", R"([ $file -eq 0 ])", Kind::arithmetic, "[ -eq"},
      {"UnknownProgram", R"(remote-run host 'cat $file')", Kind::notAFile, "remote-run"},
      {"UnknownOption", R"(clang -wrapper $file x.c)", Kind::notAFile, "clang -wrapper"},
      {"Find", R"(find . -name $file -execdir cat \;)", Kind::notAFile, "find"},
      // The output folder runs only what this template built there: another may have written anything.
      {"OutputNotBuilt", R"(sh $out.sh $file)", Kind::notPlain, "$out before it is built"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expanded = RunCommands::expand(c.commandTemplate, "/w/a b.py", "/o");
    ASSERT_FALSE(expanded) << *expanded;
    EXPECT_EQ(test::errorOf(expanded).kind, c.kind);
    EXPECT_EQ(test::errorOf(expanded).construct, c.construct);
    EXPECT_EQ(test::errorOf(expanded).placeholder, "file");
    auto plan = RunCommands::plan("/w/a b.hostile", {{".hostile", c.commandTemplate}}, {});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->command, "");
    EXPECT_EQ(plan->refused, test::errorOf(expanded).description());
    // A plain name needs no quoting and is filled all the same.
    EXPECT_TRUE(RunCommands::expand(c.commandTemplate, "/w/main.py", "/o")) << c.name;
  }
  // The command runs in the file's folder, so a folder that needs quoting counts even when unnamed.
  auto inFolder = RunCommands::expand(R"(sh -c "python3 $file")", "/w/a b/main.py", "/o");
  ASSERT_FALSE(inFolder);
  EXPECT_EQ(test::errorOf(inFolder).placeholder, "dir");
  EXPECT_EQ(test::errorOf(inFolder).description(),
            "This command can't be run for a file in a folder named like this: its folder's name would need quoting "
            "in a command that uses `sh -c`, and such names run only in commands of plain words. Rename the folder, "
            "or change the command in Settings.");
  EXPECT_EQ(RunCommands::plan("/w/a b.hostile", {{".hostile", R"(trap "rm -f $file" EXIT)"}}, {})->refused,
            "This command can't be run for a file named like this: its name would go to `trap`, which isn't known to "
            "take it as a file. Rename the file, or change the command in Settings.");
  EXPECT_EQ(RunTemplateError({Kind::arithmetic, "dir", "$((…))"}).description(),
            "This command can't be run for a file in a folder named like this: its folder's name would be read as "
            "arithmetic in `$((…))`. Rename the folder, or change the command in Settings.");
}

// Versions of an interpreter are the interpreter: known, with its options.
TEST(RunCommands, VersionedInterpretersTakeAFile) {
  for (const char* text : {"python3.12 $file", "python3.9 -u $file", "lua5.4 $file", "pypy3 -O $file",
                           "python3 -Su $file x"}) {
    auto expanded = RunCommands::expand(text, "/w/a b.py", "/o");
    ASSERT_TRUE(expanded) << text << ": " << test::errorOf(expanded).description();
    EXPECT_NE(expanded->find("'a b.py'"), std::string::npos) << *expanded;
  }
}

// Every built-in command and the ordinary commands a person writes run names
// with spaces, brackets and signs.
TEST(RunCommands, OrdinaryCommandsRunNamesThatNeedQuoting) {
  std::vector<std::string> templates;
  for (const auto& row : RunCommands::languages()) templates.push_back(row.command);
  for (const char* text : {
           "uv run $file", "pypy3 $file", "python3 -u $file", "python3 -m pytest -q $file", "python3 -m pdb $file",
           "pytest -x $file", "cd $dir && make", "make -C $dir", "cd $dir; python3 $file", "node --watch $file",
           "deno run -A $file", "bun $file", "bun run $file", "ruby -w $file", "perl -w $file", "sh $file",
           "bash -eu $file", "gcc -O2 -Wall -std=c11 $file -o $out -lm && $out", "g++ -g -I$dir $file -o $out",
           "clang -fsanitize=address $file -o $out && $out", "rustc -O --edition 2021 $file -o $out && $out",
           "javac -d $out $file && java -cp $out $name", "go run $file", "go build -o $out $file",
           "dotnet run $file", "cargo run", "dart run $file", "swift $file", "Rscript --vanilla $file",
           "runghc $file", "julia --project=. $file", "php -f $file", "lua $file", "kotlinc $file -d $out.jar",
           "timeout 10 python3 $file", "time python3 $file", "env PYTHONPATH=. python3 $file", "nice -n 5 ./$name",
           "python3 $file < input.txt", "python3 $file > $out.log 2>&1", "python3 $file | tee $out.log",
           "python3 $file 2>&1 | less -R", "cat $file", "less $file", "vim $file", "code -r $file", "bat $file",
           "gcc $file -o $out && [ -x $out ] && $out", "test -f $file && python3 $file", "clang $file -o $out && ./$name",
           "cd \"$dir\" && node \"$file\"", "echo Running $file && python3 $file",
       }) {
    templates.emplace_back(text);
  }
  for (const char* path : {"/w/My Projects/My File (2).py", "/w/it's here/a;b & c's $HOME.py", "/w/@x/-x [1].py"}) {
    for (const std::string& text : templates) {
      auto expanded = RunCommands::expand(text, path, "/o");
      EXPECT_TRUE(expanded) << text << " for " << path << ": " << test::errorOf(expanded).description();
    }
  }
}

// Long templates are read to the end without running out of stack: wrappers
// round wrappers, substitutions in substitutions, many options and assignments.
TEST(RunCommands, LongTemplatesAreReadWhole) {
  auto repeated = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    std::string text;
    bool fillsQuotedName;
  } cases[] = {
      {repeated("nice ", 100'000) + "cat $file", true},
      {repeated("env A=1 ", 50'000) + "cat $file", true},
      {repeated("A=1 ", 100'000) + "python3 $file", true},
      {"sh" + repeated(" -e", 100'000) + " -c \"python3 $file\"", false},
      {repeated("$(echo ", 50'000) + "$file" + repeated(")", 50'000), false},
      {repeated("cat $file && ", 30'000) + "true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_TRUE(RunCommands::expand(c.text, "/w/main.py", "/o"));
    EXPECT_EQ(RunCommands::expand(c.text, "/w/a b.py", "/o").has_value(), c.fillsQuotedName);
  }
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
