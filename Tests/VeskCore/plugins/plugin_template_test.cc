/*
 * Checks how a plugin's templates become text: names are looked up in a context, values are
 * written as text, placeholders are filled, and the result is quoted for a shell or kept as
 * program arguments. The tests are tables of input and expected output, run by one loop that names
 * the failing case. They share no state apart from two helpers, a quoting that changes nothing and
 * a list of awkward values. One test goes further and feeds the quoted lines to real shells, then
 * compares what those print with what was put in.
 */
#include "VeskCore/plugins/plugin_template.h"

#include <gtest/gtest.h>

#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace plugin_template_test {
namespace {

using Shell = PluginTemplate::Shell;

// A quoting that hands the value back as it is, so a case using it shows what was filled in
// without marks around it.
std::string identity(std::string_view value) { return std::string(value); }

TEST(PluginTemplate, LooksNamesUpExactly) {
  // After the plugin's folder come file, folder, line, selection and the arguments. The argument
  // keys include one with a dot and an empty one, to show that whatever follows "args." is taken
  // as one key: "args.a.b" finds "a.b" and "args." finds "".
  const auto context = PluginContext::make("/plugins/lc", "/w/a.py", "/w", 12, "two words",
                                           {{"name", JSONValue("two words")},
                                            {"a.b", JSONValue("dotted")},
                                            {"", JSONValue("empty key")},
                                            {"n", JSONValue(3)}});
  struct Case {
    const char* name;
    // No value and an empty value are different results: std::nullopt means the context doesn't
    // know the name. Case and blanks count, so "FILE" and " file" find nothing.
    std::optional<std::string> value;
  } cases[] = {
      {"file", "/w/a.py"},
      {"folder", "/w"},
      {"plugin", "/plugins/lc"},
      {"line", "12"},
      {"selection", "two words"},
      {"args.name", "two words"},
      {"args.n", "3"},
      {"args.a.b", "dotted"},
      {"args.", "empty key"},
      {"args.missing", std::nullopt},
      {"args", std::nullopt},
      {"Args.name", std::nullopt},
      {"FILE", std::nullopt},
      {" file", std::nullopt},
      {"settings.mode", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginTemplate::value(c.name, context), c.value) << c.name;

  const PluginContext bare = PluginContext::make("/p");
  for (const char* name : {"file", "folder", "line", "selection"}) {
    EXPECT_EQ(PluginTemplate::value(name, bare), std::nullopt) << name;
  }
}

// Strings come out bare, while lists and objects become compact JSON with their strings quoted,
// keys sorted and "/" left unescaped. A double with no fraction loses its point, so 4.0 gives "4",
// and null gives an empty text.
TEST(PluginTemplate, WritesValuesAsText) {
  struct Case {
    const char* name;
    JSONValue value;
    const char* text;
  } cases[] = {
      {"true", JSONValue(true), "true"},
      {"false", JSONValue(false), "false"},
      {"integer", JSONValue(3), "3"},
      {"negative", JSONValue(-42), "-42"},
      {"fraction", JSONValue::fromDouble(2.5), "2.5"},
      {"quarter", JSONValue::fromDouble(2.25), "2.25"},
      {"whole double", JSONValue::fromDouble(4.0), "4"},
      {"negative whole double", JSONValue::fromDouble(-3.0), "-3"},
      {"shortest form", JSONValue::fromDouble(0.1), "0.1"},
      {"string", JSONValue("two words"), "two words"},
      {"null", JSONValue(), ""},
      {"list", JSONValue(JSONValue::Array{JSONValue("a"), JSONValue("b/c")}), R"(["a","b/c"])"},
      {"object with sorted keys", JSONValue(JSONValue::Object{{"b", JSONValue(1)}, {"a", JSONValue(true)}}),
       R"({"a":true,"b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginTemplate::text(c.value), c.text) << c.name;
}

TEST(PluginTemplate, FillsEveryPlaceholder) {
  const auto withLine = PluginContext::make("/p", "a.py", std::nullopt, 3);
  const auto noLine = PluginContext::make("/p", "a.py");
  // The argument "filled" holds placeholder text itself. A second pass over the filled result
  // would find ${file} there and replace it, so the expected "<${file}>" holds only if filling
  // goes over the template once.
  const auto numbers = PluginContext::make(
      "/p", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      {{"n", JSONValue(5)}, {"yes", JSONValue(true)}, {"filled", JSONValue("${file}")}});
  // Marks where the quoting was applied. An absent value shows as "<>", which proves that it goes
  // through the quoting too: in a shell line it must still become an empty word, not vanish.
  const auto bracketed = [](std::string_view value) { return "<" + std::string(value) + ">"; };
  struct Case {
    const char* name;
    // A name ends at the first "}", so "${a{b}c}" asks for the unknown name "a{b" and leaves "c}"
    // as plain text, giving "<>c}". An opening without a closing brace is copied unchanged to the
    // end.
    const char* templateText;
    // A reference, so the contexts have to be declared before the table and outlive it.
    const PluginContext& context;
    PluginTemplate::Quoting quoting;
    const char* filled;
  } cases[] = {
      {"file and line", "open ${file} at ${line}", withLine, identity, "open a.py at 3"},
      {"absent line", "open ${file} at ${line}", noLine, identity, "open a.py at "},
      {"number argument", "${args.n}", numbers, identity, "5"},
      {"boolean argument", "${args.yes}", numbers, identity, "true"},
      {"missing argument is quoted empty", "x${args.missing}y", numbers, bracketed, "x<>y"},
      {"unknown name is quoted empty", "a ${nothing} b", numbers, bracketed, "a <> b"},
      {"empty name", "${}", numbers, bracketed, "<>"},
      {"no closing brace", "run ${file} ${args.n", withLine, bracketed, "run <a.py> ${args.n"},
      {"dollar alone", "cost $5 {x}", withLine, bracketed, "cost $5 {x}"},
      {"filled value is not filled again", "${args.filled}", numbers, bracketed, "<${file}>"},
      {"first brace ends the name", "${a{b}c}", withLine, bracketed, "<>c}"},
      {"no placeholders", "plain text", withLine, bracketed, "plain text"},
      {"empty template", "", withLine, bracketed, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginTemplate::fill(c.templateText, c.context, c.quoting), c.filled) << c.name;
}

TEST(PluginTemplate, PlainDropsControlCharacters) {
  // The C1 controls U+0080 to U+009F take two bytes in UTF-8, C2 80 to C2 9F, so a check of single
  // bytes below 0x20 would miss them. U+00A0, right after that range, has to stay.
  struct Case {
    const char* name;
    // A std::string with its length given, because one case holds a NUL that would end a C string.
    // Some literals are split after the escape, as in "\x7f" "b", since a hex escape takes in the
    // hex digits that follow and b is one.
    std::string text;
    std::string plain;
  } cases[] = {
      {"escape sequence", "\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"carriage return and line feed", "one\r\ntwo", "one\ntwo"},
      {"tab stays", "a\tb", "a\tb"},
      {"NUL and bell", std::string("a\0b\x07", 4), "ab"},
      {"delete", "a\x7f" "b", "ab"},
      {"C1 controls", "a\u0085b\u009bc\u0080", "abc"},
      {"no-break space stays", "a\u00a0b", "a\u00a0b"},
      {"letters after C1 stay", "\u00a1\u00ff\u0100", "\u00a1\u00ff\u0100"},
      {"invalid UTF-8 repaired", "a\xff" "b", "a\uFFFD" "b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginTemplate::plain(c.text), c.plain) << c.name;
}

TEST(PluginTemplate, FindsPlaceholdersInsideQuotes) {
  struct Case {
    const char* name;
    const char* templateText;
    // True when the reading of at least one shell puts a placeholder inside quotes, as the
    // function isn't told the shell. In echo 'a\' ${file} a POSIX shell ends the quotes at the
    // second ' and the value stands bare, but fish reads \' as a quote within the text and the
    // value stands inside. The expected answer is true.
    bool quoted;
  } cases[] = {
      {"single quotes", "cat '${file}'", true},
      {"double quotes", "echo \"${args.x}\"", true},
      {"text before inside quotes", "echo \"a ${file}\"", true},
      {"escaped quote stays open", "echo \"a\\\" ${x}\"", true},
      {"bare", "${file}", false},
      {"dollar quoted apart", "echo '$'{x}", false},
      {"quotes closed before", "'a' ${file}", false},
      {"empty quotes before", "''${x}", false},
      {"empty", "", false},
      {"other quote inside", "echo \"it's ${file}\"", true},
      // Outside quotes a backslash takes the quote as it is: the value stands outside, quoted by the filling.
      {"backslash before a quote", "echo \\'${file}'", false},
      // ... and the quote the scan took for a closing one opens a stretch around the next value.
      {"escaped quote shifts the stretches", "echo \\'x' ${file} '", true},
      {"posix single quotes end at a backslash", "echo 'it\\'s' ${file} '", true},
      {"fish single quotes go on past an escaped quote", "echo 'a\\' ${file}", true},
      {"dollar single quotes escape", "echo $'a\\' ${file}'", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginTemplate::hasQuotedValue(c.templateText), c.quoted) << c.name;
}

// No shell reads these, so nothing is quoted: the blanks and the semicolon in the file name stay
// within one argument. The line feed of the selection stays while the escape character goes, and
// ${args.none} leaves an empty argument, so that later ones wouldn't move up a place.
TEST(PluginTemplate, ExecArgumentsKeepEachValueInItsWord) {
  const auto context = PluginContext::make("/p", "/w/my file; rm -rf ~.py", std::nullopt, std::nullopt,
                                           "line one\nline\x1b two");
  EXPECT_EQ(PluginTemplate::arguments({"bin/lc", "submit", "${file}", "--text=${selection}", "${args.none}"}, context),
            (std::vector<std::string>{"bin/lc", "submit", "/w/my file; rm -rf ~.py", "--text=line one\nline two", ""}));
}

// The last part of the path decides, so a bash inside a folder called fish is still POSIX. A name
// that isn't known, or an empty one, falls back to POSIX quoting.
TEST(PluginTemplate, KnowsTheShellByItsName) {
  EXPECT_EQ(PluginTemplate::shellFor("/usr/bin/fish"), Shell::fish);
  EXPECT_EQ(PluginTemplate::shellFor("/bin/tcsh"), Shell::csh);
  EXPECT_EQ(PluginTemplate::shellFor("csh"), Shell::csh);
  EXPECT_EQ(PluginTemplate::shellFor("/bin/zsh"), Shell::posix);
  EXPECT_EQ(PluginTemplate::shellFor("/opt/fish/bin/bash"), Shell::posix);
  EXPECT_EQ(PluginTemplate::shellFor(""), Shell::posix);
}

// Values a file name, a selection or an answer may hold, and what the shell
// must read back from each: the same text without its control characters.
struct Hostile {
  const char* name;
  std::string value;
  // Left empty in the table where the shell must read back the value itself; hostileValues() fills
  // it in then.
  std::string word;
};

// Many values would run "touch pwned" or write to pwned if a part of them were read as shell
// syntax, which leaves a file the caller can look for. Line feeds and tabs are expected to vanish
// here, though plain() keeps them: in a terminal a line feed would end the command and start
// another.
std::vector<Hostile> hostileValues() {
  std::vector<Hostile> cases = {
      {"space", "my file.py", ""},
      {"single quote", "it's.py", ""},
      {"lone single quote", "'", ""},
      {"two single quotes", "''", ""},
      {"double quotes", "\"quoted\" name", ""},
      {"variable", "$HOME", ""},
      {"braced variable", "${HOME}x", ""},
      {"command substitution", "$(touch pwned)", ""},
      {"backquotes", "`touch pwned`", ""},
      {"semicolon", "a; touch pwned", ""},
      {"and and pipe", "a && touch pwned | cat", ""},
      {"redirections", ">pwned <in 2>&1", ""},
      {"trailing backslash", "a\\", ""},
      {"backslashes", "\\\\server\\share\\n", ""},
      {"backslash before quote", "a\\'b", ""},
      {"backslash before bang", "a\\!b", ""},
      {"history bang", "!!", ""},
      {"bang in word", "a!b", ""},
      {"bang dollar", "!$", ""},
      {"caret substitution", "^a^b", ""},
      {"tilde", "~", ""},
      {"tilde user", "~root/x", ""},
      {"glob star", "*", ""},
      {"glob question", "?", ""},
      {"glob class", "[a]*", ""},
      {"braces", "{a,b}", ""},
      {"percent", "%1", ""},
      {"equals first", "=ls", ""},
      {"dash first", "-n", ""},
      {"hash", "#not a comment", ""},
      {"parentheses", "(a) [b]", ""},
      {"ampersand", "a&b", ""},
      {"dollar quote", "$'\\x41'", ""},
      {"everything", "a'b\"c$d`e\\f!g{h}i;j|k&l<m>n*o?p~q#r%s", ""},
      {"unicode", "héllo wörld 日本語 👍🏽", ""},
      {"safe characters", "src/a-b_c.d:e=f+g,h@i", ""},
      {"empty", "", ""},
      {"only spaces", "   ", ""},
      {"line feed", "one\ntouch pwned", "onetouch pwned"},
      {"carriage return", "a\r; touch pwned", "a; touch pwned"},
      {"tab", "a\tb", "ab"},
      {"escape", "\x1b[2Jcleared", "[2Jcleared"},
      {"NUL", std::string("a\0b", 3), "ab"},
      {"C1 control", "a\u0085b", "ab"},
      {"invalid UTF-8", "a\xff", "a\uFFFD"},
      {"quote then line feed", "'\ntouch pwned\n'", "'touch pwned'"},
  };
  for (auto& c : cases) {
    // The length 5 is needed because the searched set starts with a NUL. C1 controls and invalid
    // UTF-8 aren't in the set, so rows holding those must state their word, or the unchanged value
    // would be expected.
    if (c.word.empty() && c.value.find_first_of(std::string("\0\t\n\r\x1b", 5)) == std::string::npos) c.word = c.value;
  }
  return cases;
}

struct ShellRun {
  const char* name;
  const char* program;
  // Chosen so that the shell reads its commands from standard input and leaves out startup files,
  // which could print something or change how words are read.
  std::vector<std::string> args;
  Shell shell;
};

// Each hostile value, put in a terminal line through a template, is read by
// the real shell as exactly one word holding the value.
TEST(PluginTemplate, TerminalLinesKeepEachValueOneWordInEveryShell) {
  const ShellRun shells[] = {
      {"sh", "/bin/sh", {"-s"}, Shell::posix},
      {"bash", "/bin/bash", {"--norc", "--noprofile", "-s"}, Shell::posix},
      {"fish", "/usr/bin/fish", {"--no-config"}, Shell::fish},
      {"tcsh", "/usr/bin/tcsh", {"-f", "-s"}, Shell::csh},
  };
  const auto cases = hostileValues();
  for (const auto& run : shells) {
    if (!std::filesystem::exists(run.program)) {
      // A missing shell fails the test instead of being skipped quietly, and the loop still goes
      // on to the others.
      ADD_FAILURE() << run.program << " is missing; scripts/bootstrap installs it";
      continue;
    }
    // A new folder for each shell, so a pwned file left by one isn't blamed on the next.
    test::TempDir folder;
    std::string input;
    std::string expected;
    for (const auto& c : cases) {
      // Three words: a marker, the value through args and again through file.
      const auto context = PluginContext::make("/p", c.value, std::nullopt, std::nullopt, std::nullopt,
                                               {{"v", JSONValue(c.value)}});
      // printf uses its format again for each further word, so a value split in two prints an
      // extra bracketed line and an empty value still prints "[]". The value goes in twice to
      // cover both args and file.
      input += PluginTemplate::terminalLine("printf '[%s]\\n' start ${args.v} ${file}", context, run.shell) + "\n";
      expected += "[start]\n[" + c.word + "]\n[" + c.word + "]\n";
    }
    test::ProgramOptions options;
    // HOME points into the test folder, so a "~" that got expanded would print that path and fail
    // the comparison. The UTF-8 locale is for the values beyond ASCII.
    options.env = {{"HOME", folder.path().string()}, {"LC_ALL", "C.UTF-8"}};
    options.input = input;
    options.directory = folder.path();
    const auto result = test::runProgram(run.program, run.args, options);
    EXPECT_EQ(result.exitCode, 0) << run.name << ": " << result.err;
    EXPECT_EQ(result.err, "") << run.name;
    // Compared line by line, so a failure names its case.
    std::vector<std::string> got;
    std::string lineText;
    // Text after the last line feed isn't collected here; the comparison of the whole output
    // further down catches it.
    for (char ch : result.out) {
      if (ch == '\n') {
        got.push_back(lineText);
        lineText.clear();
      } else {
        lineText += ch;
      }
    }
    std::size_t at = 0;
    for (const auto& c : cases) {
      for (const std::string& want : {std::string("[start]"), "[" + c.word + "]", "[" + c.word + "]"}) {
        // Stops the test before got[at] would read past the end. One unclosed quote can swallow
        // the lines after it, so the output may well be shorter than expected.
        ASSERT_LT(at, got.size()) << run.name << ": output ends before " << c.name;
        EXPECT_EQ(got[at], want) << run.name << ": " << c.name;
        ++at;
      }
    }
    EXPECT_EQ(at, got.size()) << run.name << ": more output than words";
    EXPECT_EQ(result.out, expected) << run.name;
    // The printed words could be right although a command ran on the side, so the folder is
    // checked too.
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned")) << run.name;
    EXPECT_FALSE(std::filesystem::exists(folder / "in")) << run.name;
  }
}

// An empty value needs '' or the word would disappear. POSIX quotes can't hold a single quote, so
// it's becomes 'it'\''s': close, an escaped quote, open again. Fish takes \' inside its quotes and
// so needs backslashes doubled. In csh a bang calls up history even within single quotes, so it
// stands outside them behind a backslash, as in 'a'\!'b'.
TEST(PluginTemplate, ShellWordsLeaveSafeWordsBareAndQuoteTheRest) {
  struct Case {
    const char* name;
    const char* value;
    Shell shell;
    const char* word;
  } cases[] = {
      {"safe word, POSIX", "src/a.py", Shell::posix, "src/a.py"},
      {"safe word, fish", "a-b_c@d:e", Shell::fish, "a-b_c@d:e"},
      {"empty, POSIX", "", Shell::posix, "''"},
      {"empty, csh", "", Shell::csh, "''"},
      {"quote, POSIX", "it's", Shell::posix, "'it'\\''s'"},
      {"quote, fish", "it's", Shell::fish, "'it\\'s'"},
      {"backslash, fish", "a\\b", Shell::fish, "'a\\\\b'"},
      {"bang, csh", "a!b", Shell::csh, "'a'\\!'b'"},
      {"bang, POSIX", "a!b", Shell::posix, "'a!b'"},
      {"equals first", "=ls", Shell::posix, "'=ls'"},
      // First on a line, NAME=value would set a variable instead of being a word.
      {"assignment, POSIX", "PATH=/x", Shell::posix, "'PATH=/x'"},
      {"assignment, fish", "X=1", Shell::fish, "'X=1'"},
      {"assignment, csh", "a=b", Shell::csh, "'a=b'"},
      {"equals after a slash", "src/a=b.py", Shell::posix, "src/a=b.py"},
      {"percent, fish", "%self", Shell::fish, "'%self'"},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginTemplate::shellWord(c.value, c.shell), c.word) << c.name;
}

}  // namespace
}  // namespace plugin_template_test
}  // namespace vesk
