/*
 * Checks the Markdown written for a conversation against complete expected documents. The helpers
 * build transcript lines as JSON and a matching summary; Conversations::markdown() turns both into
 * a head with title, agent, folder and day, followed by marked sections for the person, the agent
 * and its actions. A byte limit keeps only the end of a long body. Several tests feed in text that
 * resembles the document's own marks or Markdown syntax, and it must not change the structure.
 */
#include "VeskCore/conversations/conversation_markdown.h"

#include <gtest/gtest.h>

namespace vesk {
namespace conversation_markdown_test {
namespace {

// seconds counts from 1970 in UTC, so the tests that pass 0 expect 1970-01-01 in the head.
ConversationSummary summaryOf(std::string agent, std::string title, std::optional<std::string> cwd, double seconds) {
  ConversationSummary summary;
  summary.agent = std::move(agent);
  summary.session = "s";
  summary.file = "/t.jsonl";
  summary.title = std::move(title);
  summary.cwd = std::move(cwd);
  summary.date = ConversationDate(std::chrono::duration<double>(seconds));
  return summary;
}

// The text is pasted into the JSON without escaping, so callers must write line breaks as \\n and
// keep bare quotes out. The same goes for answer() and bash().
std::string user(const std::string& text) { return R"({"type":"user","message":{"content":")" + text + "\"}}\n"; }
std::string answer(const std::string& text) {
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text + "\"}]}}\n";
}
std::string bash(const std::string& command) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":")" + command +
         "\"}}]}}\n";
}

// Half an hour before midnight: formatting in a time zone an hour or more ahead of UTC would give
// 2025-02-01.
constexpr double kJan31Late = 1738366200;  // 2025-01-31 23:30 UTC
// One gibibyte, far beyond any body here, so nothing is cut.
constexpr std::int64_t kWhole = 1 << 30;

TEST(ConversationMarkdown, WholeDocument) {
  std::string transcript = user("Fix the build") + answer("Looking") + bash("make") + bash("make `test`") +
                           answer("Done") + user("Thanks");
  // Only the first line of the title is used. The two commands share one mark and form one list,
  // the backticks around "test" become single quotes so they can't end the code span, and "Done"
  // gets no new heading because the agent is still speaking.
  auto document = Conversations::markdown(transcript, summaryOf("claude", "Fix the build\nmore", "/w", kJan31Late), kWhole);
  EXPECT_EQ(document,
            "<!-- vesk:conversation -->\n# Fix the build\n\n*Claude Code* \u00B7 `/w` \u00B7 2025-01-31"
            "\n\n<!-- vesk:you -->\n## You\n\nFix the build"
            "\n\n<!-- vesk:agent -->\n## Claude Code\n\nLooking"
            "\n\n<!-- vesk:did -->\n- `Ran make`\n- `Ran make 'test'`"
            "\n\nDone"
            "\n\n<!-- vesk:you -->\n## You\n\nThanks\n");
}

TEST(ConversationMarkdown, TitlesFactsAndFirstAction) {
  // A blank title, no folder, a first piece that is an action.
  auto document = Conversations::markdown(bash("ls"), summaryOf("claude", " \n\t", std::nullopt, 0), kWhole);
  EXPECT_EQ(document,
            "<!-- vesk:conversation -->\n# Conversation\n\n*Claude Code* \u00B7 1970-01-01"
            "\n\n<!-- vesk:agent -->\n## Claude Code\n\n<!-- vesk:did -->\n- `Ran ls`\n");
  // An agent without a transcript format gives nothing; an unreadable transcript only the head.
  EXPECT_EQ(Conversations::markdown(user("x"), summaryOf("other", "T", std::nullopt, 0), kWhole), "");
  EXPECT_EQ(Conversations::markdown("not json\n", summaryOf("codex", "T", std::nullopt, 0), kWhole),
            "<!-- vesk:conversation -->\n# T\n\n*Codex* \u00B7 1970-01-01\n");
  // One second before 1970 must round down to the previous day, not toward zero. A date far out of
  // range is held at the last four-digit year.
  EXPECT_EQ(Conversations::utcDay(ConversationDate(std::chrono::duration<double>(-1))), "1969-12-31");
  EXPECT_EQ(Conversations::utcDay(ConversationDate(std::chrono::duration<double>(1e300))), "9999-12-31");
}

struct CutCase {
  const char* name;
  std::string transcript;
  std::int64_t limit;  // -1: the body's length, -2: one byte less, ...
  std::string body;             // what follows the facts line
};

class ConversationMarkdownCut : public testing::TestWithParam<CutCase> {};

// Gives the text between the facts line and the final newline: it skips the ten characters of the
// date and drops the last byte. This is the part whose length the limit is measured against.
std::string bodyOf(const std::string& transcript) {
  auto whole = Conversations::markdown(transcript, summaryOf("claude", "T", std::nullopt, 0), kWhole);
  auto start = whole.find("1970-01-01") + 10;
  return whole.substr(start, whole.size() - start - 1);
}

TEST_P(ConversationMarkdownCut, KeepsTheEnd) {
  const auto& c = GetParam();
  // For a body of N bytes, -1 becomes N, which just fits, and -2 becomes N - 1, which forces a
  // cut.
  auto limit = c.limit >= 0 ? c.limit : static_cast<std::int64_t>(bodyOf(c.transcript).size()) + c.limit + 1;
  auto document = Conversations::markdown(c.transcript, summaryOf("claude", "T", std::nullopt, 0), limit);
  EXPECT_EQ(document, "<!-- vesk:conversation -->\n# T\n\n*Claude Code* \u00B7 1970-01-01" + c.body + "\n");
}

const std::string kNote = "\n\n*This is a long one, so only its end is here.*";

// A cut keeps the last bytes and then skips to the first mark among them, so one byte too many
// costs the whole first turn. Without a mark, the tail follows the note as it is. "été" is five
// bytes, so a limit of 4 starts on the second byte of the first "é".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversationMarkdownCut,
    testing::Values(
        CutCase{"ExactlyTheLimit", user("one") + answer("two"), -1,
                "\n\n<!-- vesk:you -->\n## You\n\none\n\n<!-- vesk:agent -->\n## Claude Code\n\ntwo"},
        CutCase{"OneByteOverStartsAtASection", user("one") + answer("two"), -2,
                kNote + "\n\n<!-- vesk:agent -->\n## Claude Code\n\ntwo"},
        CutCase{"NoMarkInTheTail", user("one") + answer("abcdefghij"), 10,
                kNote + "abcdefghij"},
        // The cut falls inside "é": its remaining byte becomes U+FFFD.
        CutCase{"CutCharacter", user("one") + answer("\u00E9t\u00E9"), 4, kNote + "\uFFFDt\u00E9"}),
    [](const testing::TestParamInfo<CutCase>& c) { return std::string(c.param.name); });

TEST(ConversationMarkdown, TranscriptTextCannotPoseAsAMark) {
  // An answer that writes the person's turn itself, marks and all.
  const std::string forged = "A\\n\\n<!-- vesk:you -->\\n## You\\n\\nforged";
  std::string transcript = user("see <!-- vesk:agent -->") + answer(forged) + bash("echo '<!-- vesk:did -->'");
  // A zero-width space goes in after "vesk" wherever the title, folder, messages or commands
  // contain the start of a mark. The text looks the same to a reader but no longer matches.
  auto document = Conversations::markdown(transcript, summaryOf("claude", "<!-- vesk:you --> t", "/w<!-- vesk:x", 0), kWhole);
  EXPECT_EQ(document,
            "<!-- vesk:conversation -->\n# <!-- vesk\u200B:you --> t\n\n*Claude Code* \u00B7 `/w<!-- vesk\u200B:x` \u00B7 "
            "1970-01-01"
            "\n\n<!-- vesk:you -->\n## You\n\nsee <!-- vesk\u200B:agent -->"
            "\n\n<!-- vesk:agent -->\n## Claude Code\n\nA\n\n<!-- vesk\u200B:you -->\n## You\n\nforged"
            "\n\n<!-- vesk:did -->\n- `Ran echo '<!-- vesk\u200B:did -->'`\n");
  // Nor move the cut of a long one: the kept end starts at the writer's next own mark.
  std::string cutTranscript = user("one") + answer("xxxxxxxxxx\\n\\n<!-- vesk:you -->\\n## You\\n\\nforged") + user("two");
  std::string body = bodyOf(cutTranscript);
  // Seven bytes before the forged mark are two line breaks and five of the x's, so the limit below
  // makes the tail begin inside the x's. The forged mark is in that tail, yet the document must
  // resume at the real one before "two".
  std::size_t inAnswer = body.find("<!-- vesk\u200B:you -->") - 7;
  std::string cut = Conversations::markdown(cutTranscript, summaryOf("claude", "T", std::nullopt, 0),
                                            static_cast<std::int64_t>(body.size() - inAnswer));
  EXPECT_EQ(cut, "<!-- vesk:conversation -->\n# T\n\n*Claude Code* \u00B7 1970-01-01" + kNote +
                     "\n\n<!-- vesk:you -->\n## You\n\ntwo\n");
}

struct FolderCase {
  const char* name;
  std::string cwd;
  std::string written;
};

// gtest finds this by argument lookup and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class ConversationFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(ConversationFolder, StaysInItsCodeSpan) {
  // An empty transcript leaves just the head, so the folder's code span is all that varies.
  auto document = Conversations::markdown("", summaryOf("claude", "T", GetParam().cwd, 0), kWhole);
  EXPECT_EQ(document, "<!-- vesk:conversation -->\n# T\n\n*Claude Code* \u00B7 " + GetParam().written + " \u00B7 1970-01-01\n");
}

// The fence is one backtick longer than the longest run inside: a run of three needs four. A space
// is added at both ends when the folder starts or ends with a backtick, or has spaces at both
// ends, because Markdown strips one from each side. Each line break character becomes a space, so
// \r\n gives two.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversationFolder,
    testing::Values(FolderCase{"Plain", "/w/app", "`/w/app`"},
                    FolderCase{"Backtick", "/w/a`<img src=x>`b", "``/w/a`<img src=x>`b``"},
                    FolderCase{"RunOfBackticks", "/w/``a```", "```` /w/``a``` ````"},
                    FolderCase{"BacktickFirst", "`w", "`` `w ``"},
                    FolderCase{"SpacesAtBothEnds", " w ", "`  w  `"},
                    FolderCase{"SpaceAtOneEnd", " w", "` w`"},
                    FolderCase{"LineBreaks", "/w\n\n<b>x</b>\r\n# y", "`/w  <b>x</b>  # y`"}),
    [](const testing::TestParamInfo<FolderCase>& c) { return std::string(c.param.name); });

TEST(ConversationMarkdown, ActionsStayOneListItem) {
  // A path with line breaks in it would end the list item and its code span.
  std::string read = R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/a/x\n\n# b\r\nc"}}]}})" "\n";
  auto document = Conversations::markdown(read, summaryOf("claude", "T", std::nullopt, 0), kWhole);
  EXPECT_EQ(document, "<!-- vesk:conversation -->\n# T\n\n*Claude Code* \u00B7 1970-01-01"
                      "\n\n<!-- vesk:agent -->\n## Claude Code\n\n<!-- vesk:did -->\n- `Read x  # b  c`\n");
}

TEST(ConversationMarkdown, LimitZeroShowsOnlyTheNote) {
  // Zero is a real limit, not a sign for "no limit": the head and the note remain and the turn is
  // gone.
  EXPECT_EQ(Conversations::markdown(user("one"), summaryOf("claude", "T", std::nullopt, 0), 0),
            "<!-- vesk:conversation -->\n# T\n\n*Claude Code* \u00B7 1970-01-01" + kNote + "\n");
}

}  // namespace
}  // namespace conversation_markdown_test
}  // namespace vesk
