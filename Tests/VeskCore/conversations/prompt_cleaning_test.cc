/*
 * Checks how the text a person typed is recovered from agent conversation records. contentText()
 * gathers text from a message's JSON, claudePrompt() and codexPrompt() pick out the user's lines,
 * and realPrompt() strips what the tools added. pastedContent() and codexRequest() are also tested
 * alone, with very large inputs among their cases. Throughout, an empty optional means there is no
 * prompt or no text to be had, which differs from an empty string.
 */
#include "VeskCore/conversations/prompt_cleaning.h"

#include <gtest/gtest.h>

#include "VeskCore/core/text_rules.h"

namespace vesk {
namespace prompt_cleaning_test {
namespace {

// Text that does not parse fails the test but still returns a value, so the rest of the test can
// run.
JSONValue json(std::string_view text) {
  auto value = JSONValue::decode(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JSONValue();
}

// Stands in for an empty line inside a pasted block: "a", an empty line and "b" are expected as
// three lines whose middle one holds this character.
const std::string kNoBreak = "\u00A0";

// Builds the block expected for one paste. The body goes in as given, so callers pass it already
// escaped, with "&lt;" for "<".
std::string details(int lines, const std::string& body) {
  return "\n\n<details><summary>Pasted text, " + std::to_string(lines) + " lines</summary>\n<pre><code>" + body +
         "</code></pre>\n</details>";
}

// A message and the prompt expected from it. An empty prompt means the message holds nothing a
// person asked.
struct PromptCase {
  const char* name;
  std::optional<std::string> message;
  std::optional<std::string> prompt;
};

class RealPrompt : public testing::TestWithParam<PromptCase> {};

TEST_P(RealPrompt, Cleans) { EXPECT_EQ(Conversations::realPrompt(GetParam().message), GetParam().prompt); }

// Pastes move to the end as blocks, and "[Pasted text]" stands in when no other text is left.
// PasteOneLine loses one line feed at each end but keeps its spaces, so it counts as 1 line. In
// PasteBrokenCloseSkipped the malformed closer becomes part of the pasted text.
// ImageNameHoldingAnOpener shows that a name runs to the first "]", even across another opener. In
// CodexWrapper the attachments are named by the last part of their path, so "/Users/dev/app/lib/"
// gives "lib" and the label "b" is not used.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealPrompt,
    testing::Values(
        PromptCase{"NoText", std::nullopt, std::nullopt},
        PromptCase{"Empty", "", std::nullopt},
        PromptCase{"OnlyWhiteSpace", " \n\t\u3000", std::nullopt},
        PromptCase{"PlainIsTrimmed", "  Fix the parser \n", "Fix the parser"},
        PromptCase{"UserQuery", "  <user_query>  add tests \n</user_query> ", "add tests"},
        PromptCase{"UserQueryKeepsTagsInside", "<user_query><b>x</b> <system-reminder>r</system-reminder></user_query>",
                   "<b>x</b> <system-reminder>r</system-reminder>"},
        PromptCase{"EmptyUserQuery", "<user_query> </user_query>", std::nullopt},
        PromptCase{"UserQueryWithoutClose", "<user_query>add tests", std::nullopt},
        PromptCase{"OnlyReminder", "<system-reminder>\nBe careful\n</system-reminder>", std::nullopt},
        PromptCase{"ReminderInsideSentence", "Fix <system-reminder>a\nb</system-reminder> it now",
                   "Fix  it now"},
        PromptCase{"RemindersShortest", "a<system-reminder>1</system-reminder>b<system-reminder>2</system-reminder>c",
                   "abc"},
        PromptCase{"UnclosedReminderStays", "a <system-reminder> b", "a <system-reminder> b"},
        PromptCase{"ImageTagRemoved", "<image name=[Image #1] path=\"/tmp/a b.png\">\n </image> What is this?",
                   "What is this?"},
        PromptCase{"ImageWithoutClose", "Look <image name=[x] path=\"/p\">  here", "Look here"},
        PromptCase{"ImageAfterABracketThatIsNoTag", "Look <image name=[a] x <image name=[b] path=\"/p\"> here",
                   "Look <image name=[a] x here"},
        PromptCase{"ImageNameHoldingAnOpener", "Look <image name=[a <image name=[b] path=\"/p\"> here", "Look here"},
        PromptCase{"OnlyInterruption", "[Request interrupted by user]", std::nullopt},
        PromptCase{"InterruptionWithMore", "[Request interrupted by user for tool use]", std::nullopt},
        PromptCase{"InterruptionThenText", "[Request interrupted by user] and go on", "[Request interrupted by user] and go on"},
        PromptCase{"CommandTag", "<command-name>/clear</command-name>", std::nullopt},
        PromptCase{"Caveat", "Caveat: The messages below were generated", std::nullopt},
        PromptCase{"AgentsFile", "# AGENTS.md instructions for /w", std::nullopt},
        PromptCase{"PasteOnly", "<pasted_content id=\"1\">a\n\nb</pasted_content>",
                   "[Pasted text]" + details(3, "a\n" + kNoBreak + "\nb")},
        PromptCase{"PasteOneLine", "See <pasted_content id=\"p\">\n x <&> \n</pasted_content id=\"p\">",
                   "See" + details(1, " x &lt;&amp;&gt; ")},
        PromptCase{"PasteBrokenCloseSkipped",
                   "<pasted_content id=\"1\">a</pasted_content id=\"1\"x</pasted_content> after",
                   "after" + details(1, "a&lt;/pasted_content id=\"1\"x")},
        PromptCase{"PasteBeforeTag", "<pasted_content id=\"1\">a</pasted_content><b>", std::nullopt},
        PromptCase{"CodexWrapper",
                   "# Files mentioned by the user:\n\n## a.swift: /Users/dev/app/a.swift\n## b: /Users/dev/app/lib/\n\n"
                   "## My request:\n add tests ",
                   "add tests\n\n*Attached: a.swift, lib*"},
        PromptCase{"CodexWrapperWithoutRequest", "# Files mentioned by the user:\n## a: /x/a",
                   "# Files mentioned by the user:\n## a: /x/a"},
        PromptCase{"CodexThreadLinks", "## Referenced chats with Codex:\n## My request: see [the fix](thread://abc) and [x](http://y)",
                   "see the fix and [x](http://y)"},
        PromptCase{"CodexOnlyAttachments", "# Files mentioned:\n## a: /x/a.txt\n## My request:", "*Attached: a.txt*"},
        PromptCase{"CodexEmptyWrapperWithPaste",
                   "# Files x\n## My request:<pasted_content id=\"1\">p</pasted_content>", "[Pasted text]" + details(1, "p")}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(PromptCleaning, ContentText) {
  EXPECT_EQ(Conversations::contentText(nullptr), std::nullopt);
  auto text = json(R"(["not an object"])");
  EXPECT_EQ(Conversations::contentText(&text), std::nullopt);
  // An empty string is text, so it comes back as such and not as missing.
  text = json(R"("")");
  EXPECT_EQ(Conversations::contentText(&text), "");
  // Parts of type text, input_text and output_text are joined by line feeds. The image, the text
  // part without a text and the tool result are passed over, which leaves a, b and c.
  text = json(R"([{"type":"image","source":{}},{"type":"text","text":"a"},{"type":"input_text","text":"b"},)"
              R"({"type":"output_text","text":"c"},{"type":"text"},{"type":"tool_result","text":"d"}])");
  EXPECT_EQ(Conversations::contentText(&text), "a\nb\nc");
  text = json(R"([{"type":"image"}])");
  EXPECT_EQ(Conversations::contentText(&text), std::nullopt);
  // One element that is not an object makes the whole list unreadable, even though a usable text
  // comes before it.
  text = json(R"([{"type":"text","text":"a"}, 3])");
  EXPECT_EQ(Conversations::contentText(&text), std::nullopt);
  text = json("12");
  EXPECT_EQ(Conversations::contentText(&text), std::nullopt);
}

TEST(PromptCleaning, ClaudeAndCodexLines) {
  auto line = [](std::string_view text) { return json(text).objectValue(); };
  EXPECT_EQ(Conversations::claudePrompt(line(R"({"type":"user","message":{"content":" hi "}})")), "hi");
  EXPECT_EQ(Conversations::claudePrompt(line(R"({"type":"user","isMeta":true,"message":{"content":"hi"}})")), std::nullopt);
  EXPECT_EQ(Conversations::claudePrompt(line(R"({"type":"user","isSidechain":true,"message":{"content":"hi"}})")), std::nullopt);
  EXPECT_EQ(Conversations::claudePrompt(line(R"({"type":"user","isCompactSummary":true,"message":{"content":"hi"}})")),
            std::nullopt);
  // Only a true boolean marks a line as meta. The number 1 does not, so this prompt is kept.
  EXPECT_EQ(Conversations::claudePrompt(line(R"({"type":"user","isMeta":1,"message":{"content":"hi"}})")), "hi");
  EXPECT_EQ(Conversations::claudePrompt(line(R"({"type":"assistant","message":{"content":"hi"}})")), std::nullopt);
  EXPECT_EQ(Conversations::claudePrompt(line(R"({"type":"user","message":"hi"})")), std::nullopt);
  // Tool results are recorded under the user type too, but hold no text part and so give no
  // prompt.
  EXPECT_EQ(Conversations::claudePrompt(line(R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})")),
            std::nullopt);

  EXPECT_EQ(Conversations::codexPrompt(line(
                R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]}})")),
            "go");
  EXPECT_EQ(Conversations::codexPrompt(line(
                R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":"go"}})")),
            std::nullopt);
  // The payload is a user message, but the outer type is not response_item, so the line is passed
  // over.
  EXPECT_EQ(Conversations::codexPrompt(line(R"({"type":"event_msg","payload":{"type":"message","role":"user","content":"go"}})")),
            std::nullopt);
}

// The argument is changed in place: the blocks are cut out and returned as one string, in their
// order. The spaces around each block stay, hence the double ones in "a  b  c". A carriage return
// with a line feed counts as one line break, so the second paste has 2 lines.
TEST(PromptCleaning, PastedContentTakesBlocksOut) {
  std::string text = "a <pasted_content id=\"1\">x</pasted_content> b <pasted_content id=\"2\">y\r\nz</pasted_content> c";
  EXPECT_EQ(Conversations::pastedContent(text), details(1, "x") + details(2, "y\nz"));
  EXPECT_EQ(text, "a  b  c");
  std::string plain = "nothing pasted";
  EXPECT_EQ(Conversations::pastedContent(plain), "");
  EXPECT_EQ(plain, "nothing pasted");
}

// Texts shaped to make a naive cleaner search the rest of the text again for
// every opener; each must be cleaned in one pass.
TEST(PromptCleaning, OpenersWithoutClosersStayLinear) {
  // Each piece is 24 characters, so this makes about 166,000 openers. Searching to the end of the
  // text for each would read hundreds of billions of characters. No time is measured here, so a
  // cleaner that does so shows up as a test that hardly ends.
  std::string openers;
  while (openers.size() < 4'000'000) openers += "<pasted_content id=\"1\">x";
  std::string text = openers;
  EXPECT_EQ(Conversations::pastedContent(text), "");
  EXPECT_EQ(text, openers);

  // Each opener followed by a closer that is not well formed; one good closer at the very end.
  std::string broken;
  while (broken.size() < 4'000'000) broken += "<pasted_content id=\"1\">a</pasted_content id=\"1\"x";
  text = broken;
  EXPECT_EQ(Conversations::pastedContent(text), "");
  // The first opener now reaches across all the broken closers to the good one at the end, so
  // everything becomes a single paste. It holds no line feed and counts as 1 line, and only "
  // after" is left.
  text = broken + "</pasted_content> after";
  EXPECT_TRUE(Conversations::pastedContent(text).starts_with("\n\n<details><summary>Pasted text, 1 lines</summary>"));
  EXPECT_EQ(text, " after");

  // Image tags and thread links whose brackets close far away, or never.
  std::string images;
  while (images.size() < 16'000'000) images += "<image name=[";
  // The only "]" is the last character and no path follows it, so no opener forms a tag and the
  // text must come back unchanged. The leading "x " keeps it from starting with a tag, which in
  // the cases above gives no prompt.
  images = "x " + images + "]";
  EXPECT_EQ(Conversations::realPrompt(images), images);
  std::string brackets = std::string(16'000'000, '[') + "]";
  EXPECT_EQ(Conversations::codexRequest("# Files \n## My request: " + brackets), brackets);
  std::string links;
  while (links.size() < 16'000'000) links += "[](thread://";
  // No link here ever closes its parenthesis, so each one stays as written.
  EXPECT_EQ(Conversations::codexRequest("# Files \n## My request: " + links), links);
}

// An empty optional says the text is not wrapped at all, while an empty string says it is wrapped
// but nothing was asked or attached. A request heading alone does not make a wrapper.
TEST(PromptCleaning, CodexRequestNeedsAWrapper) {
  EXPECT_EQ(Conversations::codexRequest("## My request: x"), std::nullopt);
  EXPECT_EQ(Conversations::codexRequest("# Files \n## a: /x/\n## My request:"), "*Attached: x*");
  EXPECT_EQ(Conversations::codexRequest("# Files \n## My request:  "), "");
  // The name is what follows the last slash, so a colon inside the path does no harm. "##no: /x"
  // lacks the space after the marks and is not taken as an attachment.
  EXPECT_EQ(Conversations::codexRequest("# Files \n## p: /a: /b/c.txt\n##no: /x\n## My request: r"),
            "r\n\n*Attached: c.txt*");
  // A bracket that opens no thread link leaves the next one to be found.
  EXPECT_EQ(Conversations::codexRequest("# Files \n## My request: [a] [x [b](thread://t) [c](http://d)"),
            "[a] x [b [c](http://d)");
}

}  // namespace
}  // namespace prompt_cleaning_test
}  // namespace vesk
