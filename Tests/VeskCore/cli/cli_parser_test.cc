/*
 * Checks how command words become an outcome: a request for the app, text to print, nothing at all
 * or a refusal. The tables pair words with a one-line form of the outcome and hand both to
 * expectCases with an Environment, which supplies the working folder, the caller's item, the files
 * that exist and, for relayed commands, a path translation. Other tests use Options on its own,
 * where each call takes words out of the list, so the order of calls decides what the next one
 * sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "VeskCore/cli/cli_options.h"
#include "VeskCore/cli/cli_parser.h"
#include "VeskCore/cli/command_table.h"
#include "parse_outcome.h"
#include "support/json_print.h"

namespace vesk::CLIParser {
namespace cli_parser_test {
namespace {

using namespace cases;

// The printed texts here are compared by their first 20 bytes.
void expectCases(const std::vector<Case>& list, const Environment& env) { cases::expectCases(list, env, 20); }


TEST(CLIParser, FrameworkWords) {
  // The usage text is cut after "a r" because the dash takes three of the 20 bytes; the version
  // text is shorter and so is compared whole. One --json is taken out and marks the outcome, which
  // makes a second one an unexpected argument. An option takes the next word whatever it looks
  // like: term --cwd --cmd x uses --cmd as the folder and leaves x over. In open -- f the --
  // itself becomes the path, so f is the word too many.
  expectCases(
      {
          {{}, "print: vesk — control a r"},
          {{"--json"}, "print: vesk — control a r"},
          {{"help", "open"}, "print: vesk — control a r"},
          {{"-h"}, "print: vesk — control a r"},
          {{"--version", "x"}, "print: vesk 0.5.0"},
          {{"-v"}, "print: vesk 0.5.0"},
          {{"--json", "ping"}, R"(json {"args":{},"cmd":"ping"})"},
          {{"ping", "--json"}, R"(json {"args":{},"cmd":"ping"})"},
          {{"ping", "now"}, R"({"args":{},"cmd":"ping"})"},
          {{"opne"}, "refused: Unknown command \"opne\". Run vesk --help."},
          {{"Open", "f"}, "refused: Unknown command \"Open\". Run vesk --help."},
          {{"open", "a", "--json", "--json"}, "refused: Unexpected argument: --json"},
          {{"open", "--help"}, "refused: usage: vesk open <path>[:line] [--peek | --tab | --split right|down] [--pin] [--wait]"},
          {{"open", "--help", "x"}, "refused: Unexpected argument: --help"},
          {{"open", "--", "f"}, "refused: Unexpected argument: f"},
          {{"open", "f", "--split", "middle"}, "refused: --split must be right or down"},
          {{"open", "f", "--split"}, "refused: --split needs a value"},
          {{"term", "--cwd", "--cmd", "x"}, "refused: Unexpected argument: x"},
      },
      plainEnvironment());
}

TEST(CLIParser, UsageTextHasItsSixtyOneLines) {
  const auto& text = usage();
  // 60 newlines make 61 lines because the text ends without one, as the last check here confirms.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 60);
  EXPECT_EQ(text.substr(0, text.find('\n')), "vesk — control a running Vesk");
  EXPECT_THAT(text, ::testing::HasSubstr("  vesk term [--cwd DIR] [--cmd \"claude\"] [--split right]\n"));
  EXPECT_THAT(text, ::testing::EndsWith("\n\nAdd --json to print the raw response."));
}

TEST(CLIParser, RequestsCarryFreshUpperCaseIDs) {
  auto a = parse({"ping"}, plainEnvironment());
  auto b = parse({"ping"}, plainEnvironment());
  ASSERT_TRUE(a && b);
  const std::string& id = a->request()->request.id;
  // Stops the test on a wrong length, since the fixed index 14 below would otherwise reach past a
  // short id.
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? id[i] == '-' : std::string("0123456789ABCDEF").find(id[i]) != std::string::npos) << id;
  }
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(a->request()->request.id, b->request()->request.id);
  // With a's id put into a copy of b, the two compare equal: the id is the one thing that differs
  // between two parses of the same words.
  auto copy = *b;
  std::get<Parsed::Request>(copy.value).request.id = a->request()->request.id;
  EXPECT_EQ(*a, copy);
}

TEST(CLIParserOptions, WordOperations) {
  // values takes both spellings of --lines, flag takes one --flag of the two, and positional then
  // yields x, -5 and --, since a single dash or a bare -- doesn't make a word an option. The
  // second --flag is not returned as a positional, so finish finds it and throws.
  Options o({"x", "--lines=5", "--lines", "7", "--a=", "-5", "--", "--flag", "--flag"});
  EXPECT_EQ(o.values("--lines"), (Words{"5", "7"}));
  // An option written with nothing after the = has an empty value, which is different from the
  // nullopt of a missing one.
  EXPECT_EQ(o.value("--a"), "");
  EXPECT_TRUE(o.flag("--flag"));
  EXPECT_EQ(o.value("--missing"), std::nullopt);
  EXPECT_EQ(o.positional(), "x");
  EXPECT_EQ(o.positional(), "-5");
  EXPECT_EQ(o.positional(), "--");
  EXPECT_EQ(o.positional(), std::nullopt);
  EXPECT_THROW(o.finish(), UsageError);  // the second --flag stays behind
  Options name({"--name=x"});
  EXPECT_FALSE(name.flag("--name"));
  Options split({"--split=up"});
  EXPECT_EQ(split.split(), "up");
}

TEST(CLIParserOptions, IntegerWords) {
  EXPECT_EQ(integerWord("+12"), 12);
  EXPECT_EQ(integerWord("-9223372036854775808"), INT64_MIN);
  // The whole word has to be a number in plain ASCII digits that fits in 64 signed bits:
  // 9223372036854775808 is one above the largest, and the last word is an Arabic digit one.
  for (const char* word : {"", " 1", "1.5", "0x10", "9223372036854775808", "+", "١"}) {
    EXPECT_EQ(integerWord(word), std::nullopt) << word;
  }
}

TEST(CLIParser, FileAndItemCommands) {
  // Paths are made absolute from /w and normalized, so ../x becomes /x. A trailing :12:3 is split
  // off as line and column. When --peek and --tab are both given, the mode is tab. --enter adds a
  // carriage return to the text sent. follow takes negative numbers too, but --lines must be above
  // 0. search joins its words, options included, into the query.
  expectCases(
      {
          {{"open", "src/a.c:42"}, R"({"args":{"line":42,"path":"/w/src/a.c"},"cmd":"open"})"},
          {{"open", "a.txt:12:3", "--pin"}, R"({"args":{"col":3,"line":12,"path":"/w/a.txt","pin":true},"cmd":"open"})"},
          {{"open", "f", "--peek", "--tab"}, R"({"args":{"mode":"tab","path":"/w/f"},"cmd":"open"})"},
          {{"open", "f", "--wait", "--front", "--split=down"},
           R"({"args":{"front":true,"path":"/w/f","split":"down","wait":true},"cmd":"open"})"},
          {{"open", "--pin"}, "refused: usage: vesk open <path>[:line] [--peek | --tab | --split right|down] [--pin] [--wait]"},
          {{"open", "a", "b"}, "refused: Unexpected argument: b"},
          {{"reveal", "../x"}, R"({"args":{"path":"/x"},"cmd":"reveal"})"},
          {{"reveal"}, "refused: usage: vesk reveal <path>"},
          {{"preview", "localhost:3000/x", "--split", "up"},
           R"({"args":{"split":"up","target":"http://localhost:3000/x"},"cmd":"preview"})"},
          {{"preview"}, "refused: usage: vesk preview <url-or-path> [--split right]"},
          {{"shot"}, R"({"args":{},"cmd":"shot"})"},
          {{"shot", "p.png"}, R"({"args":{"path":"/w/p.png"},"cmd":"shot"})"},
          {{"shot", "a", "b"}, "refused: Unexpected argument: b"},
          {{"term"}, R"({"args":{"cwd":"/w"},"cmd":"term"})"},
          {{"term", "--cwd", "sub", "--cmd", "npm test", "--split", "right"},
           R"({"args":{"cmd":"npm test","cwd":"/w/sub","split":"right"},"cmd":"term"})"},
          {{"term", "x"}, "refused: Unexpected argument: x"},
          {{"items", "extra", "words"}, R"({"args":{},"cmd":"items"})"},
          {{"focus", "i-1"}, R"({"args":{"item":"i-1"},"cmd":"focus"})"},
          {{"close", "i-1"}, R"({"args":{"item":"i-1"},"cmd":"close"})"},
          {{"close"}, "refused: usage: vesk close <item-id>"},
          {{"send", "i-1", "npm test", "--enter"}, R"({"args":{"item":"i-1","text":"npm test\r"},"cmd":"send"})"},
          {{"send", "i-1"}, "refused: usage: vesk send <item-id> <text> [--enter]"},
          {{"read", "i-1", "--lines", "5"}, R"({"args":{"item":"i-1","lines":5},"cmd":"read"})"},
          {{"read", "i-1", "--lines", "0"}, "refused: --lines must be a positive number"},
          {{"read", "i-1", "--lines", "x"}, "refused: --lines must be a positive number"},
          {{"read", "--lines", "5"}, "refused: usage: vesk read <item-id> [--lines N]"},
          {{"select", "i-1", "foo", "--to", "bar"}, R"({"args":{"item":"i-1","text":"foo","to":"bar"},"cmd":"select"})"},
          {{"select", "i-1"},
           "refused: usage: vesk select <item-id> <text> [--to <text>]   (selects it in the file, diff or page)"},
          {{"follow", "i-1", "-1", "0"}, R"({"args":{"col":0,"item":"i-1","row":-1},"cmd":"follow"})"},
          {{"follow", "i-1", "3", "x"}, "refused: usage: vesk follow <item-id> <row> <col>   (what ⌘-click does; counts from 0)"},
          {{"follow", "i-1", "3"}, "refused: usage: vesk follow <item-id> <row> <col>   (what ⌘-click does; counts from 0)"},
          {{"search", "--all", "words"}, R"({"args":{"query":"--all words"},"cmd":"search"})"},
          {{"search"}, "refused: usage: vesk search <text>"},
      },
      plainEnvironment());
}

TEST(CLIParser, SourceAndPluginComeFromTheEnvironment) {
  // The item id is passed on as source by open, preview and term but not by reveal. The plugin's
  // name stays behind: open just says that plugin is true.
  auto env = plainEnvironment("i-9");
  env.plugin = "charts";
  expectCases(
      {
          {{"open", "f"}, R"({"args":{"path":"/w/f","plugin":true,"source":"i-9"},"cmd":"open"})"},
          {{"preview", "https://x.org"}, R"({"args":{"source":"i-9","target":"https://x.org"},"cmd":"preview"})"},
          {{"term"}, R"({"args":{"cwd":"/w","source":"i-9"},"cmd":"term"})"},
          {{"reveal", "f"}, R"({"args":{"path":"/w/f"},"cmd":"reveal"})"},
      },
      env);
}

TEST(CLIParser, AnExistingFileNameWithColonsWins) {
  expectCases({{{"open", "a:1"}, R"({"args":{"path":"/w/a:1"},"cmd":"open"})"}}, plainEnvironment(std::nullopt, {"/w/a:1"}));
}

TEST(CLIParser, Notify) {
  expectCases(
      {
          {{"notify", "done", "--message", "Report is ready"},
           R"({"args":{"item":"i-1","message":"Report is ready","state":"done"},"cmd":"notify"})"},
          {{"notify", "working", "--item", "i-2"}, R"({"args":{"item":"i-2","state":"working"},"cmd":"notify"})"},
          {{"notify", "finished"}, "refused: notify state must be working, needs-input or done"},
          {{"notify"}, "refused: usage: vesk notify <working|needs-input|done> [--message TEXT]"},
          {{"notify", "done", "--message"}, "refused: --message needs a value"},
      },
      plainEnvironment("i-1"));
  // Without an item from the environment or --item there is nothing to notify, so the command ends
  // quietly. The state is checked all the same, and idle is refused.
  expectCases({{{"notify", "done"}, "quiet"}, {{"notify", "idle"}, "refused: notify state must be working, needs-input or done"}},
              plainEnvironment());
}

TEST(CLIParser, RelayedCommandsTranslatePathsAndStayInTheirFolder) {
  Environment env = plainEnvironment();
  // cwd is already a translated path, while home and absolute words are in the server's terms and
  // go through translate. So ~/notes becomes /home/u/notes and then /m/srv/home/u/notes. Climbing
  // three levels from cwd lands on /m/srv, which is still allowed; a fourth leaves it and is
  // refused with the word as it was typed.
  env.cwd = "/m/srv/home/u/proj";
  env.home = "/home/u";
  env.translate = [](const std::string& p) { return "/m/srv" + (p == "/" ? std::string() : p); };
  expectCases(
      {
          {{"reveal", "/etc/hosts"}, R"({"args":{"path":"/m/srv/etc/hosts"},"cmd":"reveal"})"},
          {{"reveal", "~/notes"}, R"({"args":{"path":"/m/srv/home/u/notes"},"cmd":"reveal"})"},
          {{"reveal", "../q"}, R"({"args":{"path":"/m/srv/home/u/q"},"cmd":"reveal"})"},
          {{"reveal", "../../.."}, R"({"args":{"path":"/m/srv"},"cmd":"reveal"})"},
          {{"reveal", "../../../.."}, "refused: usage: vesk takes no path that climbs out of the server's folder: ../../../.."},
          {{"reveal", "../../../../../etc/passwd"},
           "refused: usage: vesk takes no path that climbs out of the server's folder: ../../../../../etc/passwd"},
          {{"open", "a/../../../../../../x:3"},
           "refused: usage: vesk takes no path that climbs out of the server's folder: a/../../../../../../x:3"},
      },
      env);
}

TEST(CLIParser, RelayedCommandsNeverRunLocalTools) {
  Environment here = plainEnvironment();
  Environment relayed = plainEnvironment();
  // Having a translate at all is what marks a command as relayed; this one returns its path
  // unchanged and the tools are refused just the same.
  relayed.translate = [](const std::string& p) { return p; };
  const Parsed tools[] = {
      Parsed{Parsed::Local{PluginTools::Action{PluginTools::Action::Validate{"x"}}}},
      Parsed{Parsed::Change{ChangeTools::Action{ChangeTools::Action::Build{}}}},
      Parsed{Parsed::Update{UpdateTools::Action{UpdateTools::Action::Status{}}}},
  };
  for (const auto& tool : tools) {
    EXPECT_NO_THROW(refuseLocalToolWhenRelayed("plugin", tool, here));
    try {
      refuseLocalToolWhenRelayed("plugin", tool, relayed);
      ADD_FAILURE() << "a relayed tool was let through";
    } catch (const UsageError& error) {
      EXPECT_EQ(error.description(), "usage: vesk plugin runs only on this computer, not from a server");
    }
  }
  // A request for the app passes even when relayed, since the refusal concerns local actions.
  EXPECT_NO_THROW(refuseLocalToolWhenRelayed("ping", *parse({"ping"}, relayed), relayed));
}

}  // namespace
}  // namespace cli_parser_test
}  // namespace vesk::CLIParser
