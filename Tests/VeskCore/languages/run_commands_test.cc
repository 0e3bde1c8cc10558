#include "VeskCore/languages/run_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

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

// Private folders for one test: TMPDIR and a runtime folder of this user's alone.
class RunFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp / "tmp");
    std::filesystem::create_directories(temp / "runtime");
    ::chmod((temp / "runtime").c_str(), 0700);
  }

  std::string links() const { return (temp / "runtime/vesk-links").string(); }

  test::TempDir temp;
  test::ScopedEnv tmpdir{"TMPDIR", (temp / "tmp").c_str()};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (temp / "runtime").c_str()};
};

TEST_F(RunFolders, PlanFillsDirectoryToolAndCommand) {
  auto plan = RunCommands::plan("/w/my app/-x.py", {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "python3 ./-x.py");
  EXPECT_EQ(plan->directory, "/w/my app");
  EXPECT_EQ(plan->tool, "python3");
  EXPECT_EQ(plan->aliases, std::vector<RunAlias>{});
  EXPECT_EQ(plan->note, "");
  EXPECT_EQ(plan->refused, std::nullopt);
}

TEST_F(RunFolders, CompiledOutputGoesToAPrivateFolderOfTheUser) {
  auto plan = RunCommands::plan("/w/a b/main.c", {}, {});
  ASSERT_TRUE(plan);
  const std::string folder = (temp / ("tmp/vesk-run-" + std::to_string(::geteuid()))).string();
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
  RunCommands::RunFolders folders = {"/o", "/l"};
};

class Expand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, FillsPlainWords) {
  EXPECT_EQ(RunCommands::expand(GetParam().commandTemplate, GetParam().path, GetParam().folders).command,
            GetParam().expected);
}

std::string linked(std::string_view stem, std::string_view target, std::string_view extension = "") {
  return "/l/" + std::string(stem) + "_" + digest(target) + std::string(extension);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, Expand,
    ::testing::Values(
        ExpandCase{"PlainNameAsItIs", "python3 $file", "/w/main.py", "python3 main.py"},
        ExpandCase{"LeadingDash", "python3 $file", "/w/my app/-x.py", "python3 ./-x.py"},
        ExpandCase{"PlusSign", "cat $file", "/w/+x.c", "cat ./+x.c"},
        // Digits alone before ">" would name a descriptor.
        ExpandCase{"DigitsAlone", "runit $file $name>x", "/w/2.py", "runit 2.py ./2>x"},
        ExpandCase{"NameWithQuotes", "python3 $file", "/w/a b/it's.py",
                   "python3 " + linked("it_s", "/w/a b/it's.py", ".py")},
        ExpandCase{"QuotedFormLosesItsQuotes", R"(clang "$file" -o ${out})", "/w/a b/c d.c",
                   "clang " + linked("c_d", "/w/a b/c d.c", ".c") + " -o /o/c_d-" + digest("/w/a b/c d.c")},
        ExpandCase{"OtherWordsStay", "echo $filename $HOME $file", "/w/x.py", "echo $filename $HOME x.py"},
        ExpandCase{"OutBeforeADot", "java -jar $out.jar", "/w/Main.kt", "java -jar /o/Main-" + digest("/w/Main.kt") + ".jar"},
        ExpandCase{"AllFive", "$name ${dir} $path", "/w/a/x.tar.gz", "x.tar /w/a /w/a/x.tar.gz"},
        ExpandCase{"FolderLinkAndAPlainName", "$dir $path $file", "/w/a b/x.py",
                   linked("a_b", "/w/a b") + " " + linked("a_b", "/w/a b") + "/x.py x.py"},
        ExpandCase{"DirAndFileTogetherArePath", R"(python3 "$dir/$file")", "/w/a b/c'd.py",
                   "python3 \"" + linked("c_d", "/w/a b/c'd.py", ".py") + "\""},
        ExpandCase{"DirAndFileTogetherPlain", "python3 ${dir}/$file", "/w/-x.py", "python3 /w/-x.py"},
        // A name of dots is no folder: $name is the link's stem.
        ExpandCase{"ThreeDots", "rm -rf $dir/out/$name/* && python3 $file", "/w/...py",
                   "rm -rf /w/out/file_" + digest("/w/...py") + "/* && python3 ./...py"},
        ExpandCase{"TwoDots", "mkdir -p $name", "/w/..py", "mkdir -p file_" + digest("/w/..py")},
        ExpandCase{"ExtensionThatIsNotPlainIsDropped", "cat $file", "/w/x.\xe6\x97\xa5", "cat " + linked("x", "/w/x.\xe6\x97\xa5")},
        ExpandCase{"LettersBeyondAscii", "cat $file $name", "/w/\xe6\x97\xa5\xe6\x9c\xac.py",
                   "cat " + linked("file", "/w/\xe6\x97\xa5\xe6\x9c\xac.py", ".py") + " " +
                       linked("file", "/w/\xe6\x97\xa5\xe6\x9c\xac.py").substr(3)},
        ExpandCase{"LeadingDigitInALink", "cat $file", "/w/2 b.py", "cat " + linked("_2_b", "/w/2 b.py", ".py")},
        ExpandCase{"OptionsFileSign", "clang $file -o $name", "/w/@x.c",
                   "clang " + linked("x", "/w/@x.c", ".c") + " -o " + linked("x", "/w/@x.c").substr(3)},
        ExpandCase{"OptionInEveryPlaceholder", "node $name; cat $path", "/w/--eval=x.js",
                   "node " + linked("eval_x", "/w/--eval=x.js").substr(3) + "; cat " +
                       linked("eval_x", "/w/--eval=x.js", ".js")},
        ExpandCase{"CommentsAndQuotesAreFilledAlike", "run '$file' # uses $file", "/w/a b.py",
                   "run '" + linked("a_b", "/w/a b.py", ".py") + "' # uses " + linked("a_b", "/w/a b.py", ".py")},
        ExpandCase{"RootFolder", "$dir $file $path", "/x.py", "/ x.py /x.py"},
        // "./" before a file in the folder: a link stands there by its whole path.
        ExpandCase{"DotSlashBeforeALink", "chmod +x $file && ./$file; sh -c \"./$file\"", "/w/a b.sh",
                   "chmod +x " + linked("a_b", "/w/a b.sh", ".sh") + " && " + linked("a_b", "/w/a b.sh", ".sh") +
                       "; sh -c \"" + linked("a_b", "/w/a b.sh", ".sh") + "\""},
        ExpandCase{"DotSlashBeforeAPlainName", "./$file x./$file", "/w/a.sh", "./a.sh x./a.sh"},
        // An extension too long to keep is left off the link.
        ExpandCase{"LongExtension", "cat $file", "/w/a b.abcdefghijklmnopq", "cat " + linked("a_b_abcdefghijklmnopq", "/w/a b.abcdefghijklmnopq")},
        ExpandCase{"RelativeFolderGetsDotSlash", "$dir $path", "-w/x.py", "./-w ./-w/x.py"},
        // A value never lengthens a variable's name written before it.
        ExpandCase{"VariableBeforeAValue", R"(cp $file $BACKUP$name.bak)", "/w/main.py", R"(cp main.py $BACKUP""main.bak)"},
        ExpandCase{"VariableBeforeAQuotedPlaceholder", R"(cp $file "$B""$name")", "/w/main.py", R"(cp main.py "$B"main)"},
        ExpandCase{"DollarBeforeAValue", R"(echo $$file)", "/w/main.py", R"(echo $""main.py)"},
        ExpandCase{"BracedVariableBeforeAValue", R"(cp $file ${B}$name.bak)", "/w/main.py", "cp main.py ${B}main.bak"},
        ExpandCase{"VariableBeforeAPath", R"($X$dir)", "/w/a.py", "$X/w"},
        ExpandCase{"OutputFolderThatIsNotPlainIsLinked", "cc $file -o $out", "/w/m.c",
                   "cc m.c -o " + linked("o_t", "/o t") + "/m-" + digest("/w/m.c"), RunCommands::RunFolders{"/o t", "/l"}},
        ExpandCase{"OutputOfANameThatIsNotPlain", "cc $file -o $out", "/w/a;b.c",
                   "cc " + linked("a_b", "/w/a;b.c", ".c") + " -o /o/a_b-" + digest("/w/a;b.c")}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RunCommands, LongPlainPathsFillAsLinks) {
  const std::string folder = "/" + std::string(RunCommands::kLongestPlainWord, 'a');
  EXPECT_EQ(RunCommands::expand("cat $dir $path", folder + "/x.py", {"/o", "/l"}).command,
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

TEST_P(EveryName, FillsOnlyPlainWords) {
  const std::string name = GetParam();
  for (const std::string& path : {"/w/" + name + "/" + name + ".py", "/w/" + name + "/main.py", "/w/ok/" + name + ".py",
                                   "rel/" + name + ".py"}) {
    SCOPED_TRACE(path);
    // Each value alone, between marks of the template's own.
    auto each = RunCommands::expand("<$file> <$name> <$dir> <$path> <$out> <$dir/$file>", path, {"/o", "/l"});
    std::size_t at = 0;
    for (int k = 0; k < 6; ++k) {
      const std::size_t open = each.command.find('<', at);
      const std::size_t close = each.command.find('>', open);
      ASSERT_NE(close, std::string::npos) << each.command;
      const std::string value = each.command.substr(open + 1, close - open - 1);
      EXPECT_TRUE(RunCommands::isPlainWord(value)) << value;
      at = close + 1;
    }
    for (const RunAlias& alias : each.aliases) {
      EXPECT_TRUE(RunCommands::isPlainWord(alias.alias)) << alias.alias;
      EXPECT_EQ(alias.alias.rfind("/l/", 0), 0u) << alias.alias;
      EXPECT_TRUE(alias.target.starts_with("/")) << alias.target;
    }
    // In the built-in commands and ordinary templates, no byte but the template's own, plain ones and
    // the empty quotes that keep a variable's name from running on into a value.
    for (const std::string& text : ordinaryTemplates()) {
      const std::string command = RunCommands::expand(text, path, {"/o", "/l"}).command;
      for (char c : command) {
        const bool plain =
            std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._+-/\"").find(c) != std::string_view::npos;
        EXPECT_TRUE(plain || text.find(c) != std::string::npos) << text << " gave " << command;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Names, EveryName, ::testing::ValuesIn(kNames),
                         [](const auto& p) { return std::to_string(p.index) + "_" + shownName(p.param); });

TEST_F(RunFolders, PlanMakesTheLinksItsCommandNames) {
  const auto folder = temp / "work/a b (2)";
  const auto file = folder / "it's \"$(x)\".py";
  std::filesystem::create_directories(folder);
  std::ofstream(file) << "print(1)\n";
  auto plan = RunCommands::plan(file.string(), {{"python", "cd $dir && python3 $file $path"}}, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->refused, std::nullopt);
  const std::string fileLink = links() + "/it_s_x_" + digest(file.string()) + ".py";
  const std::string folderLink = links() + "/a_b_2_" + digest(folder.string());
  EXPECT_EQ(plan->command, "cd " + folderLink + " && python3 " + fileLink + " " + fileLink);
  EXPECT_EQ(plan->aliases, (std::vector<RunAlias>{{folderLink, folder.string()}, {fileLink, file.string()}}));
  EXPECT_EQ(plan->note, "In this command, a_b_2_" + digest(folder.string()) + " is " + folder.string() + " and it_s_x_" +
                            digest(file.string()) + ".py is " + file.string() + ".");
  EXPECT_EQ(std::filesystem::canonical(fileLink), std::filesystem::canonical(file));
  EXPECT_EQ(std::filesystem::canonical(folderLink), std::filesystem::canonical(folder));
  struct stat st {};
  ASSERT_EQ(::lstat(links().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same file again: the same links.
  EXPECT_EQ(RunCommands::plan(file.string(), {{"python", "cd $dir && python3 $file $path"}}, {}), plan);
}

TEST(RunCommands, NoteShowsHiddenCharactersAsMarks) {
  EXPECT_EQ(RunCommands::aliasNote({{"/l/x_1.py", "/w/a\x1b[31mb\n\xff.py"}}),
            "In this command, x_1.py is /w/a<U+001B>[31mb<U+000A><0xFF>.py.");
  EXPECT_EQ(RunCommands::aliasNote({{"/l/a", "/w/a"}, {"/l/b", "/w/b"}, {"/l/c", "/w/c"}}),
            "In this command, a is /w/a, b is /w/b and c is /w/c.");
  EXPECT_EQ(RunCommands::aliasNote({}), "");
}

TEST_F(RunFolders, LinksNoRunUsedForADayOrWhoseFileIsGoneAreCleared) {
  std::filesystem::create_directories(links());
  ::chmod(links().c_str(), 0700);
  const auto kept = temp / "kept.py";
  std::ofstream(kept) << "";
  auto link = [&](const std::string& name, const std::filesystem::path& target, std::chrono::hours age) {
    const std::string at = links() + "/" + name;
    std::filesystem::create_symlink(target, at);
    const timespec times[2] = {{::time(nullptr) - age.count() * 3600, 0}, {::time(nullptr) - age.count() * 3600, 0}};
    ::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return at;
  };
  const std::string old = link("old", kept, std::chrono::hours(25));
  const std::string fresh = link("fresh", kept, std::chrono::hours(23));
  const std::string gone = link("gone", temp / "missing.py", std::chrono::hours(0));
  const std::string ahead = link("ahead", kept, std::chrono::hours(-48));
  const std::string person = links() + "/not-a-link";
  std::ofstream(person) << "";
  const timespec oldTimes[2] = {{::time(nullptr) - 90000, 0}, {::time(nullptr) - 90000, 0}};
  ::utimensat(AT_FDCWD, person.c_str(), oldTimes, 0);
  // An old link this run uses again is kept, and counts as used now.
  const auto again = temp / "a b.py";
  std::ofstream(again) << "";
  const std::string reused = link("a_b_" + digest(again.string()) + ".py", again, std::chrono::hours(30));

  auto plan = RunCommands::plan(again.string(), {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "python3 " + reused);
  auto there = [](const std::string& at) {
    struct stat st {};
    return ::lstat(at.c_str(), &st) == 0;
  };
  EXPECT_FALSE(there(old));
  EXPECT_FALSE(there(gone));
  EXPECT_FALSE(there(ahead));
  EXPECT_TRUE(there(fresh));
  EXPECT_TRUE(there(person));
  ASSERT_TRUE(there(reused));
  struct stat st {};
  ::lstat(reused.c_str(), &st);
  EXPECT_GT(st.st_mtim.tv_sec, ::time(nullptr) - 3600);

  // A run that needs no link clears them too.
  const std::string stale = link("stale", kept, std::chrono::hours(25));
  ASSERT_TRUE(RunCommands::plan((temp / "main.py").string(), {}, {}));
  EXPECT_FALSE(there(stale));
  EXPECT_TRUE(there(fresh));
}

TEST_F(RunFolders, ALinkPointingElsewhereIsReplaced) {
  const auto file = temp / "a b.py";
  std::ofstream(file) << "";
  std::filesystem::create_directories(links());
  ::chmod(links().c_str(), 0700);
  const std::string at = links() + "/a_b_" + digest(file.string()) + ".py";
  std::filesystem::create_symlink(temp / "elsewhere.py", at);
  auto plan = RunCommands::plan(file.string(), {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "python3 " + at);
  EXPECT_EQ(std::filesystem::read_symlink(at), file);
}

TEST_F(RunFolders, APlanWhoseLinkCannotBeMadeIsRefused) {
  const auto file = temp / "a b.py";
  std::ofstream(file) << "";
  // A folder where the link goes: no rename puts a link there.
  std::filesystem::create_directories(links() + "/a_b_" + digest(file.string()) + ".py");
  ::chmod(links().c_str(), 0700);
  auto plan = RunCommands::plan(file.string(), {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, "");
  EXPECT_EQ(plan->aliases, std::vector<RunAlias>{});
  ASSERT_TRUE(plan->refused);
  EXPECT_EQ(plan->refused->rfind("This file's path can't go into a command as it is, and Vesk couldn't make the link "
                                 "that stands for it (rename " + links() + "/a_b_",
                                 0),
            0u)
      << *plan->refused;
  // A plain name needs no link and still runs.
  EXPECT_EQ(RunCommands::plan((temp / "main.py").string(), {}, {})->command, "python3 main.py");
}

TEST_F(RunFolders, TheLinkFolderIsPrivateAndPlain) {
  auto folder = RunCommands::linkFolder();
  ASSERT_TRUE(folder) << test::errorOf(folder).description();
  EXPECT_EQ(*folder, links());
  struct stat st {};
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string inTmp = (temp / ("tmp/vesk-links-" + std::to_string(::geteuid()))).string();
  // A link where the folder goes is not followed.
  std::filesystem::remove(links());
  std::filesystem::create_directory_symlink(temp / "tmp", links());
  EXPECT_EQ(RunCommands::linkFolder(), inTmp);
  std::filesystem::remove(links());
  // A runtime folder others may enter is not the person's own.
  ::chmod((temp / "runtime").c_str(), 0755);
  EXPECT_EQ(RunCommands::linkFolder(), inTmp);
  // Nor one whose path isn't a plain word.
  ::chmod((temp / "runtime").c_str(), 0700);
  std::filesystem::create_directories(temp / "run time");
  ::chmod((temp / "run time").c_str(), 0700);
  test::ScopedEnv spaced("XDG_RUNTIME_DIR", (temp / "run time").c_str());
  EXPECT_EQ(RunCommands::linkFolder(), inTmp);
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
    const std::string command = RunCommands::expand(text, "/w/a b.py", {"/o", "/l"}).command;
    EXPECT_EQ(command.find("a b"), std::string::npos);
    EXPECT_NE(command.find(linked("a_b", "/w/a b.py", ".py")), std::string::npos);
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
