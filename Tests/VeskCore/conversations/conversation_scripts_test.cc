/*
 * Tests the shell scripts that find, search and sample agents' transcripts, first as text and then
 * by running them. The text tests look for quoted fragments, and the parser cases feed
 * parseDiscovery fixed output. The ScriptsRun tests write transcripts into an AgentHome, run
 * generated scripts through different shells and tools, and check what they print. Found files
 * from discovery go into the starts script, whose output goes into parseListing. The byte 0x1E
 * opens a header in that output, so several cases check that file names and contents cannot
 * imitate one. The last tests cover long argument lists and the runner's errors.
 */
#include "VeskCore/conversations/conversation_scripts.h"

#include <gtest/gtest.h>

#include "agent_home.h"
#include "VeskCore/conversations/conversation_listing.h"
#include "support/expected_error.h"

namespace vesk {
namespace conversation_scripts_test {
namespace {

using Conversations::Found;
using test::AgentHome;
using test::Tools;

// S and TITLE are slots that claudeTranscript fills. StartsAreCappedAndCannotForgeHeaders uses the
// line unfilled and expects the title to be TITLE itself.
const std::string kClaudeLine =
    R"({"type":"user","sessionId":"S","cwd":"/w","message":{"role":"user","content":"TITLE"}})";

// Wraps the filled user line between a summary line and an assistant line, so a reader has to pick
// out the right one. Both values go in without JSON escaping, so they must be valid inside a JSON
// string. The session is filled first; a session containing TITLE would take the second
// replacement instead.
std::string claudeTranscript(const std::string& session, const std::string& title) {
  std::string line = kClaudeLine;
  line.replace(line.find("\"S\""), 3, "\"" + session + "\"");
  line.replace(line.find("TITLE"), 5, title);
  return R"({"type":"summary","summary":"x"})" "\n" + line + "\n" +
         R"({"type":"assistant","message":{"content":"ok"}})" "\n";
}

// ---- Script texts ----

TEST(ConversationScriptTexts, AgentsWithoutTranscriptsLeaveOnlyExit) {
  std::vector<AgentProfile> catalog = AgentCatalog::all();
  // The profiles stay in the catalog and only lose their transcript locations, so the scripts must
  // cope with a catalog that is full but has nothing to look at.
  for (auto& profile : catalog) profile.conversationFiles.reset();
  EXPECT_EQ(Conversations::discoveryScript(50, catalog), "exit 0\n");
  EXPECT_EQ(Conversations::searchScript("retry budget", 20, catalog), "exit 0\n");
  EXPECT_EQ(Conversations::searchAnyScript({"a"}, 20, catalog), "exit 0\n");
  // With no words to look for, even the default catalog adds nothing to the script.
  EXPECT_EQ(Conversations::searchAnyScript({}, 20), "exit 0\n");
}

TEST(ConversationScriptTexts, WordsAndPathsAreQuotedAndIdsPlain) {
  auto search = Conversations::searchScript("it's $(reboot)", 20);
  // A single quote inside a word closes the quoting, adds an escaped quote and opens it again:
  // it's becomes 'it'\''s'. The rest stays in single quotes, so the shell passes $(reboot) on as
  // text instead of running it.
  EXPECT_NE(search.find(R"(-e 'it'\''s $(reboot)')"), std::string::npos) << search;
  // An empty word must still appear as a quoted empty argument. Without the quotes, -e would take
  // whatever follows it as its pattern.
  EXPECT_NE(Conversations::searchAnyScript({""}, 20).find("-e ''"), std::string::npos);
  // The folder is in double quotes so that the variable expands but spaces in it do not split it,
  // and :- falls back to .codex when CODEX_HOME is unset or empty. The pattern is in single quotes
  // so that the shell hands it on unexpanded.
  EXPECT_NE(search.find("\"${CODEX_HOME:-$HOME/.codex}\"/sessions 4 '*.jsonl'"), std::string::npos) << search;
  // head comes before sed, so the limit counts one agent's paths and the id is then put in front
  // of those that remain. The \t is turned into a real tab by C++, so sed does not have to
  // understand the escape.
  EXPECT_NE(search.find("| head -n 20 | sed 's/^/codex\t/'"), std::string::npos) << search;

  auto starts = Conversations::startsScript({{"claude", "/h/it's here.jsonl", 1733900000}, {"other", "/h/x.jsonl", 1}}, 4000);
  EXPECT_NE(starts.find(R"( 1 1733900000 '/h/it'\''s here.jsonl')"), std::string::npos) << starts;
  // The " ?" in the pattern makes one space after the colon optional, so both compact and lightly
  // spaced JSON lines match.
  EXPECT_NE(starts.find(R"(vesk_pattern_1='"type": ?"user"')"), std::string::npos) << starts;
  EXPECT_EQ(starts.find("/h/x.jsonl"), std::string::npos) << "an agent outside the catalog adds nothing";
  EXPECT_TRUE(starts.ends_with("exit 0\n"));

  // A profile whose id could break out of the script is left out.
  std::vector<AgentProfile> catalog = AgentCatalog::all();
  catalog[0].id = "x'; reboot; '";
  EXPECT_EQ(Conversations::discoveryScript(5, catalog).find("reboot"), std::string::npos);
}

// ---- Discovery output ----

struct DiscoveryCase {
  // Becomes the test's suffix through the lambda below, so it must be unique in the suite and use
  // only characters that GoogleTest accepts in names.
  const char* name;
  std::string output;
  // The order inside a Found is agent, path, seconds, while an output line has the seconds before
  // the path.
  std::vector<Found> found;
};

class ParseDiscovery : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(ParseDiscovery, Reads) { EXPECT_EQ(Conversations::parseDiscovery(GetParam().output), GetParam().found); }

// A line counts when it has a whole number, one space and a path, under a header that names its
// agent. So x12, nospace, a leading space and a lone 12 are dropped, while +7 and -5 are read. The
// path runs to the end of the line, keeping its own spaces and tabs, and the header likewise keeps
// everything after the mark. A number too large to hold drops its line instead of wrapping around.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDiscovery,
    testing::Values(
        DiscoveryCase{"Empty", "", {}},
        DiscoveryCase{"LineBeforeAnyHeader", "12 /a.jsonl\n\x1e" "claude\n13 /b.jsonl\n", {{"claude", "/b.jsonl", 13}}},
        DiscoveryCase{"SkippedLines",
                      "\x1e" "codex\nx12 /a\nnospace\n /lead\n12\n+7 /plus\n-5 /old file.jsonl\n\n",
                      {{"codex", "/plus", 7}, {"codex", "/old file.jsonl", -5}}},
        DiscoveryCase{"HeaderAfterHeader",
                      "\x1e" "claude\n\x1e" "codex\n1 /c 1\n\x1e" "grok\n",
                      {{"codex", "/c 1", 1}}},
        DiscoveryCase{"HeaderKeepsRest", "\x1e a b\n3 /x\ty\n", {{" a b", "/x\ty", 3}}},
        DiscoveryCase{"HugeNumberSkipped", "\x1e" "claude\n99999999999999999999 /x\n", {}}),
    [](const auto& c) { return std::string(c.param.name); });

// ---- The scripts run for real ----

struct ShellCase {
  const char* name;
  const char* shell;  // empty: through a server's `sh -s`
  // Handed to home.environment, so the same script meets a different set of tools from case to
  // case.
  Tools tools;
};

// Runs a script through the runner its ShellCase asks for: a local shell, or a test server when
// the shell is empty. The tests call run and do not need to know which one they got.
class ScriptsRun : public testing::TestWithParam<ShellCase> {
 protected:
  tl::expected<std::string, ScriptRunError> run(const std::string& script) {
    return runner().run(script);
  }
  // Builds the runner on the first call and returns the same one afterwards. The server therefore
  // records the commands of the whole test, which the check on its command list relies on.
  ScriptRunner& runner() {
    if (serverRunner) return *serverRunner;
    if (local) return *local;
    auto environment = home.environment(GetParam().tools);
    if (std::string(GetParam().shell).empty()) {
      server = std::make_shared<test::ShellServer>(environment);
      serverRunner = std::make_unique<ServerScriptRunner>(server, 60);
      return *serverRunner;
    }
    // 64 << 20 allows 67108864 bytes of output. ListsThroughTheRunner sets the same field to 10 to
    // see a run stopped by it.
    local = std::make_unique<LocalScriptRunner>(LocalScriptOptions{GetParam().shell, 60, 64 << 20, environment});
    return *local;
  }

  // Declared first, so it is destroyed last, after the runners and the server that were given its
  // environment.
  AgentHome home;
  // Shared with the runner so that a test can still read the recorded commands. It stays null for
  // local shells, which is how a test tells the two apart.
  std::shared_ptr<test::ShellServer> server;
  std::unique_ptr<ServerScriptRunner> serverRunner;
  std::unique_ptr<LocalScriptRunner> local;
};

TEST_P(ScriptsRun, FindAwkwardPathsNewestFirstAndListThem) {
  auto a = home.transcript(home.claude() / "projects/-home dev/a b.jsonl", claudeTranscript("s-a", "First"), 1700000300);
  auto quote = home.transcript(home.claude() / "projects/it's/\"q\" $(x).jsonl", claudeTranscript("s-q", "Quoted"), 1700000200);
  auto tab = home.transcript(home.claude() / "projects/t\tab/tab.jsonl", claudeTranscript("s-t", "Tabbed"), 1700000100);
  // The fourth newest of the acceptable Claude files, so the limit of 3 below leaves it out.
  auto old = home.transcript(home.claude() / "projects/p/old.jsonl", claudeTranscript("s-o", "Old"), 1600000000);
  // Not representable in line output: left out, and no line of them becomes a file.
  home.transcript(home.claude() / "projects/n\n1 /etc/passwd/x.jsonl", claudeTranscript("s-n", "Newline"), 1800000000);
  // Files that must be left out carry the time 1800000000, newer than every expected one. If one
  // slipped through, it would take a place among the first three and push a right one out.
  home.transcript(home.claude() / "projects/r\x1e" "claude/x.jsonl", claudeTranscript("s-r", "Mark"), 1800000000);
  // Outside the glob: too deep, too shallow, not .jsonl, a folder.
  home.transcript(home.claude() / "projects/p/deeper/x.jsonl", claudeTranscript("s-d", "Deep"), 1800000000);
  home.transcript(home.claude() / "projects/top.jsonl", claudeTranscript("s-top", "Top"), 1800000000);
  home.transcript(home.claude() / "projects/p/notes.txt", claudeTranscript("s-txt", "Txt"), 1800000000);
  // A shell's * does not match a leading dot, so a hidden file is outside the glob as well.
  home.transcript(home.claude() / "projects/p/.hidden.jsonl", claudeTranscript("s-h", "Hidden"), 1800000000);
  std::filesystem::create_directories(home.claude() / "projects/p/folder.jsonl");

  auto codex = home.transcript(home.codex() / "sessions/2025/01/02/rollout-7.jsonl",
                               R"({"type":"session_meta","payload":{"id":"c-1","cwd":"/w","source":"cli"}})" "\n"
                               R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Add tests"}]}})" "\n",
                               1700000250);
  // Grok's session and folder come from the path: 1a2b is the session, and %2Fhome%2Fdev%2Fapp
  // decodes to /home/dev/app, as checked below.
  auto grok = home.transcript(home.grok() / "sessions/%2Fhome%2Fdev%2Fapp/1a2b/chat_history.jsonl",
                              R"({"type":"user","content":"Hello grok"})" "\n", 1700000150);

  auto discovered = run(Conversations::discoveryScript(3));
  ASSERT_TRUE(discovered) << test::errorOf(discovered).description();
  auto found = Conversations::parseDiscovery(*discovered);
  // The limit of 3 holds for each agent and the agents are not merged: Codex's file from
  // 1700000250 comes after Claude's from 1700000100. Newest first applies only within one agent.
  std::vector<Found> expected = {{"claude", a.string(), 1700000300},
                                 {"claude", quote.string(), 1700000200},
                                 {"claude", tab.string(), 1700000100},
                                 {"codex", codex.string(), 1700000250},
                                 {"grok", grok.string(), 1700000150}};
  EXPECT_EQ(found, expected) << *discovered;

  auto starts = run(Conversations::startsScript(found, 65536));
  ASSERT_TRUE(starts) << test::errorOf(starts).description();
  auto listed = Conversations::parseListing(*starts, "dev@server");
  std::vector<std::string> titles;
  for (const auto& summary : listed) titles.push_back(summary.agent + ":" + summary.session + ":" + summary.title);
  // parseListing, unlike discovery, merges the agents by date, so the times end in 300, 250, 200,
  // 150 and 100.
  EXPECT_EQ(titles, (std::vector<std::string>{"claude:s-a:First", "codex:c-1:Add tests", "claude:s-q:Quoted",
                                              "grok:1a2b:Hello grok", "claude:s-t:Tabbed"}));
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[1].file, codex.string());
  EXPECT_EQ(listed[3].cwd, "/home/dev/app");
  EXPECT_EQ(listed[0].destination, "dev@server");
  EXPECT_EQ(listed[0].date, ConversationDate(std::chrono::seconds(1700000300)));
  // Discovery and starts in one run give the same listing.
  auto once = run(Conversations::listingScript(3, 65536));
  ASSERT_TRUE(once) << test::errorOf(once).description();
  EXPECT_EQ(Conversations::parseListing(*once, "dev@server"), listed);
  // Equal to the byte, not just after parsing, so the combined script has to visit the files in
  // the same order as discovery followed by starts.
  EXPECT_EQ(*once, *starts);
  if (server) {
    // One entry for each of the three runs above. The command stays a bare sh -s because the
    // script travels over standard input, not on the command line.
    EXPECT_EQ(server->commands, (std::vector<std::string>{"sh -s", "sh -s", "sh -s"}));
  }
}

TEST_P(ScriptsRun, MissingFoldersAndZeroLimitsGiveHeadersOnly) {
  // Without its folder Codex must still get a header, and the run must still succeed.
  std::filesystem::remove_all(home.codex());
  home.transcript(home.claude() / "projects/p/a.jsonl", claudeTranscript("s", "T"), 1700000000);
  auto discovered = run(Conversations::discoveryScript(0));
  ASSERT_TRUE(discovered) << test::errorOf(discovered).description();
  EXPECT_EQ(*discovered, "\x1e" "claude\n\x1e" "codex\n\x1e" "grok\n");
  // A negative limit acts as zero and must not reach a tool that could read it in another way.
  discovered = run(Conversations::discoveryScript(-4));
  ASSERT_TRUE(discovered);
  EXPECT_EQ(*discovered, "\x1e" "claude\n\x1e" "codex\n\x1e" "grok\n");
  discovered = run(Conversations::discoveryScript(5));
  ASSERT_TRUE(discovered);
  EXPECT_EQ(*discovered, "\x1e" "claude\n1700000000 " + (home.claude() / "projects/p/a.jsonl").string() +
                             "\n\x1e" "codex\n\x1e" "grok\n");
  auto searched = run(Conversations::searchScript("T", 0));
  ASSERT_TRUE(searched);
  // Search prints no headers, so nothing found means empty output. The transcript does contain T;
  // it is the limit of zero that leaves it out, and that is a success, not an error.
  EXPECT_EQ(*searched, "");
}

// The agent's folder, or the folder the glob starts from, may be a link.
TEST_P(ScriptsRun, FollowsLinkedFolders) {
  auto elsewhere = home.dir.path() / "elsewhere";
  auto a = home.transcript(elsewhere / "projects/p/a.jsonl", claudeTranscript("s", "T"), 1700000001);
  std::filesystem::create_directory_symlink(elsewhere / "projects", home.claude() / "projects");
  // The name has to be free before a link can be created there. Claude's link replaces the folder
  // where its glob starts, Codex's the whole agent folder.
  std::filesystem::remove_all(home.codex());
  auto b = home.transcript(elsewhere / "codex/sessions/2025/01/02/b.jsonl", "{}\n", 1700000002);
  std::filesystem::create_directory_symlink(elsewhere / "codex", home.codex());
  auto discovered = run(Conversations::discoveryScript(5));
  ASSERT_TRUE(discovered) << test::errorOf(discovered).description();
  // Paths come back through the link, as the agent itself would name them, and not resolved into
  // elsewhere.
  EXPECT_EQ(Conversations::parseDiscovery(*discovered),
            (std::vector<Found>{{"claude", (home.claude() / "projects/p/a.jsonl").string(), 1700000001},
                                {"codex", (home.codex() / "sessions/2025/01/02/b.jsonl").string(), 1700000002}}));
}

// Each file's head holds at most 30 start lines and the byte budget in all;
// a 0x1E inside a transcript cannot make a header of its own.
TEST_P(ScriptsRun, StartsAreCappedAndCannotForgeHeaders) {
  std::string many;
  // User and assistant lines alternate. Only the user lines count as starts, so the cap of 30
  // keeps n from 0 to 29 and none of the assistant lines between them.
  for (int i = 0; i < 40; ++i) many += R"({"type":"user","n":)" + std::to_string(i) + "}\n" + R"({"type":"assistant"})" "\n";
  auto capped = home.transcript(home.claude() / "projects/p/many.jsonl", many, 1700000000);
  // The text after the mark has the full shape of a header: agent, seconds and path, split by tabs
  // and ended by a line feed. If the mark came through, the user line after it would be listed as
  // a conversation in /etc/passwd.
  std::string forged = R"({"type":"user","x":"a)" "\x1e" "claude\t1900000000\t/etc/passwd\n" + kClaudeLine + "\n";
  auto forging = home.transcript(home.claude() / "projects/p/forged.jsonl", forged, 1700000000);

  auto out = run(Conversations::startsScript({{"claude", capped.string(), 1700000000}}, 1 << 20));
  ASSERT_TRUE(out) << test::errorOf(out).description();
  // The literal is split after \x1e because a hex escape takes in all hex digits that follow, and
  // the c of claude is one.
  std::string header = "\x1e" "claude\t1700000000\t" + capped.string() + "\n";
  ASSERT_TRUE(out->starts_with(header)) << *out;
  std::string expected;
  for (int i = 0; i < 30; ++i) expected += R"({"type":"user","n":)" + std::to_string(i) + "}\n";
  // One line feed is added after the head, so the next header starts on a line of its own even
  // when the head was cut in the middle of a line.
  EXPECT_EQ(out->substr(header.size()), expected + "\n");

  out = run(Conversations::startsScript({{"claude", capped.string(), 1700000000}}, 25));
  ASSERT_TRUE(out);
  // The first start line is 21 bytes and its line feed makes 22, so a budget of 25 also lets in
  // the first 3 bytes of the second line. The budget counts bytes and does not round to whole
  // lines.
  EXPECT_EQ(out->substr(header.size()), expected.substr(0, 25) + "\n");

  out = run(Conversations::startsScript({{"claude", forging.string(), 5}, {"claude", "/no/such/file.jsonl", 4}}, 4000));
  ASSERT_TRUE(out);
  // One mark for each requested file: the missing file still gets its header, and the mark inside
  // the transcript is gone. The missing file then has no title, so parseListing returns only one
  // conversation.
  EXPECT_EQ(std::count(out->begin(), out->end(), '\x1e'), 2) << *out;
  auto listed = Conversations::parseListing(*out, std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].file, forging.string());
  EXPECT_EQ(listed[0].title, "TITLE");
}

TEST_P(ScriptsRun, SearchFindsFixedStringsCaseInsensitively) {
  // The raw string needs the delimiter j because its text has a closing parenthesis right before a
  // quote, which would end a plain one.
  auto hit = home.transcript(home.claude() / "projects/p q/hit.jsonl", R"j({"text":"the Retry Budget (it's $x)"})j" "\n", 1);
  home.transcript(home.claude() / "projects/p/miss.jsonl", R"({"text":"retry.budget"})" "\n", 1);
  home.transcript(home.claude() / "projects/n\nl/hit.jsonl", R"({"text":"retry budget"})" "\n", 1);
  auto codex = home.transcript(home.codex() / "sessions/2025/01/02/r.jsonl", R"({"text":"[a-z]* other"})" "\n", 1);

  // Differs from the transcript in case, and holds a quote, a dollar sign and parentheses that
  // neither the shell nor the search may interpret.
  auto one = run(Conversations::searchScript("retry budget (IT'S $X)", 20));
  ASSERT_TRUE(one) << test::errorOf(one).description();
  EXPECT_EQ(*one, "claude\t" + hit.string() + "\n");

  // Read as a regular expression, [a-z]* would match every line, miss.jsonl included. As a fixed
  // string it is found only in the Codex file.
  auto any = run(Conversations::searchAnyScript({"[a-z]*", "RETRY BUDGET (it"}, 20));
  ASSERT_TRUE(any);
  // Results follow the order of the agents, not of the words: the first word matches only the
  // Codex file, yet Claude's line comes first.
  EXPECT_EQ(*any, "claude\t" + hit.string() + "\ncodex\t" + codex.string() + "\n");
}

// Each ScriptsRun test runs once per row, so a construct that only Bash accepts fails under Dash.
// The rows with an empty shell go through the server runner.
INSTANTIATE_TEST_SUITE_P(Shells, ScriptsRun,
                         testing::Values(ShellCase{"Dash", "/usr/bin/dash", Tools::findPrintf},
                                         ShellCase{"Bash", "/usr/bin/bash", Tools::findPrintf},
                                         ShellCase{"DashGnuStat", "/usr/bin/dash", Tools::gnuStat},
                                         ShellCase{"BashBsdStat", "/usr/bin/bash", Tools::bsdStat},
                                         ShellCase{"ServerShell", "", Tools::findPrintf},
                                         ShellCase{"ServerShellBsdStat", "", Tools::bsdStat}),
                         [](const auto& c) { return std::string(c.param.name); });

// Hundreds of transcripts with long paths under the smallest argument limit:
// one glob expanded into one command fails there, and the scripts lose
// nothing to one command line too long.
TEST(ConversationScripts, TranscriptsPastTheArgumentLimit) {
  // 640 KB of stack leaves 160 KB for a command's arguments, and 500 paths of
  // 400 bytes and more take a third more. (At 512 KB, the floor of 128 KB,
  // GNU find's own batches for -exec are refused.)
  constexpr int kFiles = 500;
  // Put in front of each script, so the limit applies to the commands that shell starts while the
  // test process keeps its own.
  const std::string stack = "ulimit -s 640\n";
  AgentHome home;
  std::string folder = "projects/" + std::string(200, 'p');
  std::string stem(160, 'f');
  for (int i = 0; i < kFiles; ++i) {
    std::string name = folder + "/" + stem + std::to_string(i) + ".jsonl";
    // Times rise with the number, which makes file 499 the newest, and only file 234 contains the
    // word searched for below.
    home.transcript(home.claude() / name, i == 234 ? R"({"needle":1})" "\n" : "{}\n", 1700000000 + i);
  }
  for (auto tools : {Tools::findPrintf, Tools::bsdStat}) {
    LocalScriptRunner runner(LocalScriptOptions{"/usr/bin/dash", 120, 64 << 20, home.environment(tools)});
    // The control: a plain glob has to fail here. If it passed, the limit would not be tight
    // enough and the checks after it would prove nothing.
    auto globbed = runner.run(stack + "ls -t \"$CLAUDE_CONFIG_DIR\"/projects/*/*.jsonl >/dev/null\n");
    ASSERT_FALSE(globbed);
    EXPECT_NE(test::errorOf(globbed).description().find("Argument list too long"), std::string::npos);

    auto found = runner.run(stack + Conversations::discoveryScript(4));
    ASSERT_TRUE(found) << test::errorOf(found).description();
    auto files = Conversations::parseDiscovery(*found);
    ASSERT_EQ(files.size(), 4u) << *found;
    // Expects the times ending in 499, 498, 497 and 496. A script that sorted each batch of files
    // by itself would not reliably bring out the newest of all 500.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(files[k].seconds, 1700000000 + kFiles - 1 - k);
    EXPECT_TRUE(files[0].file.ends_with(stem + std::to_string(kFiles - 1) + ".jsonl"));

    // With room for all, all come out, newest first.
    auto everything = runner.run(stack + Conversations::discoveryScript(5000));
    ASSERT_TRUE(everything) << test::errorOf(everything).description();
    files = Conversations::parseDiscovery(*everything);
    ASSERT_EQ(files.size(), static_cast<std::size_t>(kFiles));
    // Each file must be exactly one second older than the one before. Together with the size
    // check, this rules out lost, repeated and misplaced files.
    for (std::size_t k = 1; k < files.size(); ++k) ASSERT_EQ(files[k].seconds, files[k - 1].seconds - 1) << k;

    auto searched = runner.run(stack + Conversations::searchScript("NEEDLE", 5));
    ASSERT_TRUE(searched) << test::errorOf(searched).description();
    EXPECT_TRUE(searched->ends_with("234.jsonl\n")) << *searched;
    EXPECT_EQ(std::count(searched->begin(), searched->end(), '\n'), 1);
  }
  // The starts script splits its files over several runs of awk.
  std::vector<Found> all;
  for (int i = 0; i < kFiles; ++i) {
    all.push_back({"claude", (home.claude() / folder / (stem + std::to_string(i) + ".jsonl")).string(), i});
  }
  LocalScriptRunner runner(LocalScriptOptions{"/usr/bin/dash", 120, 64 << 20, home.environment(Tools::findPrintf)});
  auto starts = runner.run(stack + Conversations::startsScript(all, 100));
  ASSERT_TRUE(starts) << test::errorOf(starts).description();
  // One mark per file over all the runs of awk, so none is lost or repeated where one run ends and
  // the next begins.
  EXPECT_EQ(std::count(starts->begin(), starts->end(), '\x1e'), kFiles);
}

TEST(ConversationScripts, ListsThroughTheRunner) {
  AgentHome home;
  home.transcript(home.claude() / "projects/p/a.jsonl", claudeTranscript("s-1", "Newer"), 1700000002);
  // Shares the session of a.jsonl and is one second older, so only the newer copy is listed and
  // three files give two conversations.
  home.transcript(home.claude() / "projects/p/b.jsonl", claudeTranscript("s-1", "Older copy"), 1700000001);
  home.transcript(home.claude() / "projects/p/c.jsonl", claudeTranscript("s-2", "Other"), 1700000000);
  LocalScriptRunner runner(LocalScriptOptions{"/bin/sh", 60, 64 << 20, home.environment(Tools::findPrintf)});
  auto listed = Conversations::list(runner, {});
  ASSERT_TRUE(listed) << test::errorOf(listed).description();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].title, "Newer");
  EXPECT_EQ((*listed)[1].title, "Other");

  // A shell that cannot be started must give an error, not an empty list that would look like
  // having no conversations.
  LocalScriptRunner broken(LocalScriptOptions{"/no/such/shell", 60, 64 << 20, std::nullopt});
  EXPECT_FALSE(Conversations::list(broken, {}));
  // A first header already needs more than 10 bytes, so the run must end in an error and not in a
  // listing made from partial output.
  LocalScriptRunner tiny(LocalScriptOptions{"/bin/sh", 60, 10, home.environment(Tools::findPrintf)});
  auto limited = Conversations::list(tiny, {});
  ASSERT_FALSE(limited);
  EXPECT_EQ(test::errorOf(limited).description(), "The conversation script printed more than 10 bytes.");
  LocalScriptRunner failing(LocalScriptOptions{"/bin/sh", 60, 64 << 20, home.environment(Tools::findPrintf)});
  auto failed = failing.run("echo oops >&2; exit 3\n");
  ASSERT_FALSE(failed);
  // What the script wrote to standard error follows the status, without its final line feed.
  EXPECT_EQ(test::errorOf(failed).description(), "The conversation script failed with status 3. oops");
}

}  // namespace
}  // namespace conversation_scripts_test
}  // namespace vesk
