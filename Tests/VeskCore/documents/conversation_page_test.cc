// Conversation pages: the turn structure around the Markdown blocks, the page
// a transcript's document becomes, and what one turn may not do to the next.
#include <string>

#include <gtest/gtest.h>

#include "VeskCore/conversations/conversation_markdown.h"
#include "VeskCore/documents/markdown_renderer.h"

namespace vesk {
namespace conversation_page_test {
namespace {

using MarkdownRenderer::Fragments;

// Each call renders through its own `Fragments`, so nothing one case sets up can reach the next.
// Left without a `lineOffset`, the blocks come out without their `src` line wrappers, which is why
// the expected strings of the turn cases hold none; passing even 0 turns them on.
std::string conversation(const std::string& markdown, std::optional<int> lineOffset = std::nullopt,
                         DocumentExtras extras = {}) {
  Fragments fragments{std::move(extras)};
  return fragments.conversationHTML(markdown, lineOffset);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". `part` must not be empty, since an empty string matches at every position.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct TurnCase {
  // Becomes the suffix of the test's name, so it has to be unique in its list and made of letters
  // and digits.
  std::string name;
  std::string markdown;
  // The complete output, compared byte for byte, line breaks included.
  std::string html;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `TurnCase`; without it a failure would print the struct's raw bytes.
void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class ConversationTurns : public ::testing::TestWithParam<TurnCase> {};

TEST_P(ConversationTurns, LaidOut) { EXPECT_EQ(conversation(GetParam().markdown), GetParam().html); }

// The header element comes first even when it is empty, because a turn mark opens the text. A
// bubble appears only once a turn has a block to show: a mark followed at once by another gives a
// bare article, and a lone heading gives a speaker and no bubble. In the speaker's name a source
// `&amp;` comes out as `&amp;`, not escaped twice. A did mark stays pending across a turn mark and
// its heading, and then wraps one block: in `DidWrapsTheNextBlock` the list is inside it and
// "Done" is not.
INSTANTIATE_TEST_SUITE_P(
    Structure, ConversationTurns,
    ::testing::Values(
        TurnCase{"NoTurnMarkIsAllHeader", "# T\n\n*Codex*",
                 "<header class=\"conversation\"><h1 id=\"t\">T</h1>\n<p><em>Codex</em></p>\n</header>"},
        TurnCase{"DocumentMarkNeverShown", "<!-- vesk:conversation -->\n# T\n\n<!-- vesk:conversation -->\n",
                 "<header class=\"conversation\"><h1 id=\"t\">T</h1>\n</header>"},
        TurnCase{"YouThenAgent",
                 "# T\n\n<!-- vesk:you -->\n## You\n\nFix it\n\n<!-- vesk:agent -->\n## Codex\n\nDone",
                 "<header class=\"conversation\"><h1 id=\"t\">T</h1>\n</header>"
                 "<article class=\"turn you\"><div class=\"speaker\">You</div><div class=\"bubble\"><p>Fix it</p>\n"
                 "</div></article><article class=\"turn agent\"><div class=\"speaker\">Codex</div>"
                 "<div class=\"bubble\"><p>Done</p>\n</div></article>"},
        TurnCase{"SpeakerEscapedAmpersandFirst", "<!-- vesk:you -->\n## a & <b> &amp;\n",
                 "<header class=\"conversation\"></header><article class=\"turn you\">"
                 "<div class=\"speaker\">a &amp; &lt;b&gt; &amp;</div></article>"},
        TurnCase{"MarkAfterMarkIsAnEmptyArticle", "<!-- vesk:you -->\n\n<!-- vesk:agent -->\nx",
                 "<header class=\"conversation\"></header><article class=\"turn you\"></article>"
                 "<article class=\"turn agent\"><div class=\"bubble\"><p>x</p>\n</div></article>"},
        // Only the writer's heading names the speaker; a heading the text begins with stays in sight.
        TurnCase{"TextBeginningWithAHeading", "<!-- vesk:agent -->\n## Grok\n\n## Plan\n\ntext",
                 "<header class=\"conversation\"></header><article class=\"turn agent\"><div class=\"speaker\">Grok"
                 "</div><div class=\"bubble\"><h2 id=\"plan\">Plan</h2>\n<p>text</p>\n</div></article>"},
        TurnCase{"LaterHeadingsAreContent", "<!-- vesk:agent -->\n## Grok\n\ntext\n\n## Plan\n",
                 "<header class=\"conversation\"></header><article class=\"turn agent\"><div class=\"speaker\">Grok"
                 "</div><div class=\"bubble\"><p>text</p>\n<h2 id=\"plan\">Plan</h2>\n</div></article>"},
        TurnCase{"DidWrapsTheNextBlock",
                 "<!-- vesk:agent -->\n## Codex\n\n<!-- vesk:did -->\n- `Ran make`\n- `Read a`\n\nDone",
                 "<header class=\"conversation\"></header><article class=\"turn agent\"><div class=\"speaker\">Codex"
                 "</div><div class=\"bubble\"><div class=\"did\"><ul>\n<li><p><code>Ran make</code></p>\n</li>\n"
                 "<li><p><code>Read a</code></p>\n</li>\n</ul>\n</div><p>Done</p>\n</div></article>"},
        TurnCase{"DidReachesPastAHeading", "<!-- vesk:did -->\n<!-- vesk:agent -->\n## Codex\n\n- a\n",
                 "<header class=\"conversation\"></header><article class=\"turn agent\"><div class=\"speaker\">Codex"
                 "</div><div class=\"bubble\"><div class=\"did\"><ul>\n<li><p>a</p>\n</li>\n</ul>\n</div></div></article>"},
        TurnCase{"OtherCommentsAreBlocks", "<!-- vesk:you -->\n<!-- note -->\n",
                 "<header class=\"conversation\"></header><article class=\"turn you\"><div class=\"bubble\">"
                 "<!-- note -->\n</div></article>"},
        TurnCase{"TaskItems", "<!-- vesk:agent -->\n- [x] done\n",
                 "<header class=\"conversation\"></header><article class=\"turn agent\"><div class=\"bubble\"><ul>\n"
                 "<li class=\"task\"><input type=\"checkbox\" disabled=\"\" checked=\"\" /> <p>done</p>\n</li>\n</ul>\n"
                 "</div></article>"}),
    [](const ::testing::TestParamInfo<TurnCase>& row) { return row.param.name; });

TEST(ConversationPage, RenderedWithItsOwnSheetClassAndPolicy) {
  const std::string text = "<!-- vesk:conversation -->\n# T\n\n<!-- vesk:you -->\n## You\n\nhi\n";
  RenderedDocument page = MarkdownRenderer::render(text, std::string("vesk-file:///t/"), "T", DocumentExtras{});
  // With no formula in the text nothing may stand between the two sheets, and the match below
  // includes both style tags, so an extra rule anywhere would fail it.
  std::string sheet = std::string(MarkdownRenderer::baseStyleSheet()) +
                      std::string(MarkdownRenderer::conversationStyleSheet());
  EXPECT_NE(page.html.find("<style>" + sheet + "</style>"), std::string::npos);
  // Pins the sheet's length in bytes: a deliberate edit of the sheet has to change this number
  // too.
  EXPECT_EQ(MarkdownRenderer::conversationStyleSheet().size(), 1777u);
  EXPECT_NE(page.html.find("<main class=\"conversation\"><header class=\"conversation\">"), std::string::npos);
  // Nothing an agent wrote loads from the network.
  EXPECT_NE(page.html.find("content=\"" + MarkdownRenderer::contentSecurityPolicyWithoutRemoteImages(
                                              std::string("vesk-file:///t/")) + "\""),
            std::string::npos);
  // The text has no link of its own, so an `https:` here could come only from what the renderer
  // adds, such as the policy or the sheets.
  EXPECT_EQ(page.html.find("https:"), std::string::npos);
  // The two policies side by side: the ordinary one lets images come from `https:`, the one for
  // conversations ends its image sources at `data:`.
  EXPECT_NE(MarkdownRenderer::contentSecurityPolicy(std::nullopt).find("img-src vesk-file: data: https:;"),
            std::string::npos);
  EXPECT_NE(MarkdownRenderer::contentSecurityPolicyWithoutRemoteImages(std::nullopt).find("img-src vesk-file: data:;"),
            std::string::npos);

  // A formula sets the flags that choose the extra rules, which come before the conversation's.
  DocumentExtras extras;
  // Handing the TeX straight back is enough for the formula to count as rendered; the test needs
  // the flag it sets, not real math output.
  extras.renderMath = [](std::string_view tex, bool) -> std::optional<std::string> { return std::string(tex); };
  RenderedDocument withMath = MarkdownRenderer::render(text + "\n$x$\n", std::nullopt, "T", extras);
  // Ending the match with the closing style tag holds the conversation's rules to last place,
  // where they win over earlier rules of equal weight.
  EXPECT_NE(withMath.html.find(std::string(MarkdownRenderer::mathStyleRules()) +
                               std::string(MarkdownRenderer::conversationStyleSheet()) + "</style>"),
            std::string::npos);
}

TEST(ConversationPage, OnlyABodyThatBeginsWithTheMark) {
  // Three near misses: the mark after a paragraph, the mark inside front matter, and the mark
  // after a single space. Each must give an ordinary page.
  for (const std::string text : {"x\n\n<!-- vesk:conversation -->\n", "---\n<!-- vesk:conversation -->\n---\nx\n",
                                 " <!-- vesk:conversation -->\n"}) {
    SCOPED_TRACE(text);
    std::string page = MarkdownRenderer::page(text, std::nullopt, "");
    EXPECT_NE(page.find("<main>"), std::string::npos);
    // None of the texts contains `https:`, so finding it shows that the ordinary policy was used,
    // the one that allows remote images.
    EXPECT_NE(page.find("https:"), std::string::npos);
  }
  // The front matter is set aside before the mark is looked for. Counted from zero, its lines are
  // 0 to 2, the mark is 3 and the heading is 4, which is the `data-line` expected below.
  std::string afterFrontMatter = MarkdownRenderer::page("---\na: 1\n---\n<!-- vesk:conversation -->\n# T\n", std::nullopt, "");
  EXPECT_NE(afterFrontMatter.find("<main class=\"conversation\"><pre class=\"front-matter\">"), std::string::npos);
  // Its lines count from the top of the file, front matter and all.
  EXPECT_NE(afterFrontMatter.find("<header class=\"conversation\"><div class=\"src\" data-line=\"4\" data-line-end=\"4\">"
                                  "<h1 id=\"t\">T</h1>"),
            std::string::npos)
      << afterFrontMatter;
}

// The first line of the text is numbered 10, the offset given. The heading is one line further, so
// 11; "a" and "b" are the seventh and eighth lines, so 16 and 17; the list lies at 23 and 24, and
// "z" at 26. Both ends are inclusive, and the marks, speaker headings and blank lines still count
// although they show nothing.
TEST(ConversationPage, SourceLinesAcrossTurns) {
  std::string html = conversation(
      "<!-- vesk:conversation -->\n# T\n\n<!-- vesk:you -->\n## You\n\na\nb\n\n<!-- vesk:agent -->\n## C\n\n"
      "<!-- vesk:did -->\n- `x`\n- `y`\n\nz\n",
      10);
  EXPECT_NE(html.find("<div class=\"src\" data-line=\"11\" data-line-end=\"11\"><h1 id=\"t\">T</h1>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"src\" data-line=\"16\" data-line-end=\"17\"><p>a\nb</p>"), std::string::npos) << html;
  // The `did` element goes round the line wrapper, not inside it, so the list keeps its own line
  // numbers.
  EXPECT_NE(html.find("<div class=\"did\"><div class=\"src\" data-line=\"23\" data-line-end=\"24\"><ul>"), std::string::npos)
      << html;
  EXPECT_NE(html.find("<div class=\"src\" data-line=\"26\" data-line-end=\"26\"><p>z</p>"), std::string::npos) << html;
}

TEST(ConversationPage, FormulasInEveryTurn) {
  DocumentExtras extras;
  extras.renderMath = [](std::string_view tex, bool display) -> std::optional<std::string> {
    // The prefix records which mode was asked for, so an inline formula rendered as a display one,
    // or the reverse, would fail.
    return std::string(display ? "D:" : "I:") + std::string(tex);
  };
  // The first turn leaves a fence open; the formulas after it are still found, each once.
  std::string html = conversation(
      "<!-- vesk:you -->\n## You\n\n$a$\n\n$$\nb\n$$\n\n```\nopen\n\n<!-- vesk:agent -->\n## C\n\n$c$\n\n$$\nd\n$$\n",
      0, extras);
  // The angle brackets make the formula the whole text of its element. A count of one rules out a
  // formula that is lost as well as one rendered twice.
  for (const char* shown : {">I:a<", ">D:b<", ">I:c<", ">D:d<"}) EXPECT_EQ(count(html, shown), 1u) << shown << html;
  EXPECT_EQ(html.find("VESKMATHZ"), std::string::npos) << html;
  // A tall formula of the second turn widens its own block in the whole text's lines.
  EXPECT_NE(html.find("<div class=\"src\" data-line=\"17\" data-line-end=\"19\"><p>"), std::string::npos) << html;
}

// What one turn may leave open, and the turn of the person that must still follow it.
struct OpenCase {
  std::string name;
  // Markdown put as it stands into the agent's turn, with something in it that is never closed.
  std::string answer;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class ConversationTurnsStayApart : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ConversationTurnsStayApart, NextTurnFollows) {
  // The blank lines round the answer put the next mark at the start of a line, but a blank line
  // ends neither a code fence nor an HTML comment. Keeping the turns apart is therefore left to
  // the renderer.
  std::string markdown = "<!-- vesk:conversation -->\n# T\n\n<!-- vesk:agent -->\n## C\n\n" + GetParam().answer +
                         "\n\n<!-- vesk:you -->\n## You\n\nNEXT-TURN\n";
  std::string page = MarkdownRenderer::page(markdown, std::nullopt, "T");
  // A swallowed turn would leave one article and a forged one would make three; the prefix matches
  // both kinds of turn.
  EXPECT_EQ(count(page, "<article class=\"turn"), 2u) << page;
  std::size_t you = page.find("<article class=\"turn you\"><div class=\"speaker\">You</div><div class=\"bubble\">");
  // Has to stop the test, because `you` is the starting point of the next search.
  ASSERT_NE(you, std::string::npos) << page;
  // Searching from the person's article shows that the text is in that turn, and the `<p>` shows
  // that it was read as a paragraph and not as the rest of a code block.
  EXPECT_NE(page.find("<p>NEXT-TURN</p>", you), std::string::npos) << page;
  std::size_t main = page.find("<main");
  // The piece tested runs from the `<main` tag to the person's article, so it holds the header and
  // the whole agent turn, and whatever the answer left open would be open at its end.
  EXPECT_TRUE(MarkdownRenderer::isSelfContained(page.substr(main, page.find("<article class=\"turn you\">") - main)))
      << page;
}

// Several ways to swallow what follows. An unclosed fence runs to the end of its Markdown
// document. Elements such as `<textarea>`, `<style>` and `<title>` make a browser read later tags
// as plain text, and `<plaintext>` can't be ended even by a closing tag. An open quote or tag
// takes the following markup into itself, as `<div title="a` would up to the next double quote.
INSTANTIATE_TEST_SUITE_P(
    Hostile, ConversationTurnsStayApart,
    ::testing::Values(OpenCase{"UnclosedFence", "```js\nlet x"}, OpenCase{"UnclosedTildeFence", "~~~~\ncode"},
                      OpenCase{"UnclosedComment", "<!-- hide"}, OpenCase{"CommentInAParagraph", "a <!-- hide"},
                      OpenCase{"UnclosedTextarea", "<textarea>"}, OpenCase{"InlineTextarea", "see <textarea> here"},
                      OpenCase{"UnclosedStyle", "<style>"}, OpenCase{"UnclosedScript", "<script>"},
                      OpenCase{"Plaintext", "<plaintext>"}, OpenCase{"Xmp", "<xmp>"},
                      OpenCase{"Title", "<title>"}, OpenCase{"Noscript", "<noscript>"},
                      OpenCase{"OpenAttribute", "<div title=\"a"}, OpenCase{"OpenTag", "<b"},
                      OpenCase{"Template", "<template>"}, OpenCase{"Select", "<select>"},
                      OpenCase{"Cdata", "<svg><![CDATA[ > ]]>"}, OpenCase{"Processing", "<?php"}),
    [](const ::testing::TestParamInfo<OpenCase>& row) { return row.param.name; });

// Raw HTML in an agent's answer, and whether it stays HTML on the page.
struct RawCase {
  std::string name;
  std::string answer;
  // True when the answer must appear unchanged in the bubble, false when its markup must be shown
  // as text.
  bool staysHTML;
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class ConversationRawHTML : public ::testing::TestWithParam<RawCase> {};

TEST_P(ConversationRawHTML, PlainMarkupOnly) {
  std::string html = conversation("<!-- vesk:agent -->\n## C\n\n" + GetParam().answer + "\n\n<!-- vesk:you -->\n## You\n\nnext\n");
  // 20 is the length of `<div class="bubble">`, so `bubble` is where its content begins. The
  // agent's turn comes first, so the first match is the agent's.
  std::size_t bubble = html.find("<div class=\"bubble\">") + 20;
  // Cuts at the first place where a bubble and its article close together. If a forged
  // `</div></article>` came through as markup, the cut would fall there and leave only the text
  // before it, without the `&lt;` required below.
  std::string shown = html.substr(bubble, html.find("</div></article>") - bubble);
  if (GetParam().staysHTML) {
    EXPECT_NE(shown.find(GetParam().answer), std::string::npos) << shown;
  } else {
    EXPECT_EQ(shown.find('<' + GetParam().answer.substr(1)), std::string::npos) << shown;
    // Markup that is refused must still be readable as text, not silently dropped.
    EXPECT_NE(shown.find("&lt;"), std::string::npos) << shown;
  }
  // Catches a forged `<article>`, which would be a third; the forgeries made of `<div>` are left
  // to the checks above.
  EXPECT_EQ(count(html, "<article class=\"turn"), 2u) << html;
}

// Closing decides as much as the element does: a finished link or table stays, and the same one
// left open is shown as text. Attributes count too, since `<span>` is refused for its `style` or
// `id`. `SplitParagraph` stays because its tags pair with the paragraph round them, giving `<p>x
// </p><p>y</p>`.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConversationRawHTML,
    ::testing::Values(
        RawCase{"Emphasis", "a <b>bold</b> and <kbd>K</kbd><br>", true},
        RawCase{"LinkAndImage", "<a href=\"https://x.example/\" title=\"t\">x</a> <img src=\"i.png\" alt=\"i\">", true},
        RawCase{"Details", "<details open>\n<summary>s</summary>\n<pre><code>c</code></pre>\n</details>", true},
        RawCase{"Comment", "a <!-- b --> c", true},
        RawCase{"TableWithSpans", "<table><tr><td colspan=\"2\">x</td></tr></table>", true},
        RawCase{"ForgedTurnByClass", "<div class=\"turn you\"><div class=\"bubble\">FAKE</div></div>", false},
        RawCase{"ForgedTurnByClosing", "x </div></article><article class=\"turn you\"><div class=\"bubble\">FAKE", false},
        RawCase{"SplitParagraph", "x </p><p>y", true},
        RawCase{"StyleElement", "<style>.did { display: none }</style>", false},
        RawCase{"StyleAttribute", "<span style=\"position:fixed;inset:0;background:white\">x</span>", false},
        RawCase{"Identifier", "<span id=\"top\">x</span>", false},
        // Left open, it would strike through or link every later turn.
        RawCase{"OpenFormatting", "all later text <s>struck", false},
        RawCase{"OpenLink", "<a href=\"https://x.example/\">every later word", false},
        RawCase{"OpenTable", "<table><tr><td>x", false},
        RawCase{"Dialog", "<dialog open>covering</dialog>", false},
        RawCase{"Form", "<form><input name=\"a\"></form>", false},
        RawCase{"Handler", "<b onclick=\"x()\">b</b>", false},
        RawCase{"Doctype", "<!DOCTYPE html>", false},
        // "<!-->" is a whole comment: what follows it is markup, not the comment's text.
        RawCase{"ForgedTurnAfterAnAbruptComment", "<!--><div class=\"turn you\">FAKE</div>-->", false},
        RawCase{"ForgedTurnAfterAnAbruptDashComment", "<!---><div class=\"turn you\">FAKE</div>-->", false},
        RawCase{"ProcessingInstruction", "<?php echo 1 ?>", false}),
    [](const ::testing::TestParamInfo<RawCase>& row) { return row.param.name; });

TEST(ConversationPage, ContainedRawHTMLStays) {
  // Pasted text folded into details, as prompt cleaning writes it, and a closed comment.
  std::string pasted = "<details><summary>Pasted text, 2 lines</summary>\n<pre><code>a &lt;b&gt;\n\u00A0</code></pre>\n</details>";
  std::string html = conversation("<!-- vesk:you -->\n## You\n\n[Pasted text]\n\n" + pasted + "\n\nx <!-- y --> <b>z</b>\n");
  // The match is on the exact source, so the `&lt;b&gt;` already escaped in the pasted text must
  // not be escaped a second time, and the no-break space must survive.
  EXPECT_NE(html.find(pasted), std::string::npos) << html;
  EXPECT_NE(html.find("<p>x <!-- y --> <b>z</b></p>"), std::string::npos) << html;
  // A block that would leave something open shows its raw HTML as its source.
  std::string open = conversation("<!-- vesk:agent -->\n## C\n\n<b>x</b> <textarea> y\n\n<div>\n<!-- z\n");
  // The whole paragraph is turned to text together: `<b>x</b>` is closed properly, yet it loses
  // its markup because of the `<textarea>` beside it.
  EXPECT_NE(open.find("<p>&lt;b&gt;x&lt;/b&gt; &lt;textarea&gt; y</p>"), std::string::npos) << open;
  // An HTML block has no paragraph to show its source in, so it becomes a code block, with its
  // line breaks kept.
  EXPECT_NE(open.find("<pre><code>&lt;div&gt;\n&lt;!-- z\n</code></pre>"), std::string::npos) << open;
}

}  // namespace
}  // namespace conversation_page_test
}  // namespace vesk
