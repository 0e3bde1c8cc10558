/*
 * Checks the translation between Language Server Protocol JSON and the editor's own completion
 * types, in both directions. Incoming items, lists, ranges and server abilities are decoded from
 * literal JSON and compared field by field, with malformed members mixed in to show that they are
 * skipped without losing their neighbours. Outgoing request parameters and content changes are
 * compared as whole JSON values. Two tables cover the steps next to decoding: mapping a line and
 * character range onto text offsets, and flattening snippet syntax into plain text.
 */
#include "VeskCore/language_servers/completion_item.h"

#include <gtest/gtest.h>

#include "VeskCore/language_servers/snippets.h"
#include "support/json_print.h"

namespace vesk {
namespace completion_item_test {
namespace {

// A literal that does not decode fails the test but still yields a default value, so the caller
// goes on without reading an empty optional.
JSONValue json(std::string_view text) {
  auto value = JSONValue::decode(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JSONValue();
}

// Reads one item, passing the list's defaults by pointer and null when there are none. Many tests
// dereference the result directly, so they must pass an item with a usable label; one without
// gives an empty optional.
std::optional<CompletionItem> item(std::string_view text, std::optional<std::string_view> defaults = std::nullopt) {
  JSONValue d = defaults ? json(*defaults) : JSONValue();
  return LSP::completionItem(json(text), defaults ? &d : nullptr);
}

TEST(CompletionItems, ALabelAloneAndTheRawItem) {
  JSONValue raw = json("{\"label\":\" print\\t\"}");
  auto read = LSP::completionItem(raw, nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->label, "print");
  EXPECT_EQ(read->kind, std::nullopt);
  EXPECT_TRUE(read->additionalEdits.empty());
  EXPECT_TRUE(read->isFromServer);
  EXPECT_FALSE(read->preselect);
  // The label is trimmed for display, but the raw item keeps the server's exact JSON, blanks
  // included.
  EXPECT_EQ(read->raw, raw);
  EXPECT_EQ(read->matchText(), "print");
  EXPECT_EQ(read->textToInsert(), "print");
  // The identity joins label, sort text, detail and insert text with NUL bytes. With the last
  // three absent it is 5 + 3 = 8 bytes. The length is passed explicitly because a plain C string
  // would end at the first NUL.
  EXPECT_EQ(read->identity(), std::string("print\0\0\0", 8));
  EXPECT_EQ(item("{\"label\":\"\\nx\\u3000\"}")->label, "\nx") << "line breaks stay, ideographic space goes";
}

// The second edit has a string for its line number, so that edit alone is dropped and the ones
// around it survive. The third shows that snippet syntax in an additional edit is left as it is.
TEST(CompletionItems, EveryMemberRead) {
  auto read = item(R"J({"label":"push","kind":2,"detail":"void push(T)","documentation":{"kind":"markdown","value":"Adds."},
    "filterText":"pushBack","sortText":"0001","insertText":"push_back","preselect":true,
    "additionalTextEdits":[
      {"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"newText":"#include <x>\n"},
      {"range":{"start":{"line":"0","character":0},"end":{"line":0,"character":0}},"newText":"skipped"},
      {"range":{"start":{"line":1,"character":0},"end":{"line":1,"character":2}},"newText":"${1:kept}"}]})J");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, CompletionItem::Kind::method);
  EXPECT_EQ(read->detail, "void push(T)");
  EXPECT_EQ(read->documentation, "Adds.");
  EXPECT_EQ(read->matchText(), "pushBack");
  EXPECT_EQ(read->sortText, "0001");
  EXPECT_EQ(read->textToInsert(), "push_back");
  EXPECT_TRUE(read->preselect);
  // The length is 4 + 1 + 4 + 1 + 12 + 1 + 9 = 32. The literal is split after "push\0" because the
  // digits that follow would otherwise be read as part of an octal escape.
  EXPECT_EQ(read->identity(), std::string("push\0" "0001\0void push(T)\0push_back", 32));
  EXPECT_EQ(read->additionalEdits, (std::vector<LSPTextEdit>{{{0, 0, 0, 0}, "#include <x>\n"},
                                                             {{1, 0, 1, 2}, "${1:kept}"}}));
}

// Kinds run from 1 to 25; a number outside that range leaves the kind empty but keeps the item.
// Empty documentation counts as none, whether it comes as a string or as a markup object.
TEST(CompletionItems, KindsAndDocumentation) {
  EXPECT_EQ(item(R"J({"label":"a","kind":0})J")->kind, std::nullopt);
  EXPECT_EQ(item(R"J({"label":"a","kind":26})J")->kind, std::nullopt);
  EXPECT_EQ(item(R"J({"label":"a","kind":25})J")->kind, CompletionItem::Kind::typeParameter);
  EXPECT_EQ(item(R"J({"label":"a","kind":7})J")->kind, CompletionItem::Kind::classKind);
  EXPECT_EQ(item(R"J({"label":"a","documentation":{"kind":"markdown","value":""}})J")->documentation, std::nullopt);
  EXPECT_EQ(item(R"J({"label":"a","documentation":""})J")->documentation, std::nullopt);
  EXPECT_EQ(item(R"J({"label":"a","documentation":"text"})J")->documentation, "text");
  EXPECT_EQ(item(R"J({"label":"a","documentation":5})J")->documentation, std::nullopt);
}

// The order of preference is the label details' description, then the item's own detail, then the
// label details' detail. A value that is not a string is passed over.
TEST(CompletionItems, Details) {
  EXPECT_EQ(item(R"J({"label":"a","detail":"d","labelDetails":{"description":"desc","detail":"(x)"}})J")->detail, "desc");
  EXPECT_EQ(item(R"J({"label":"a","detail":"d","labelDetails":{"detail":"(x)"}})J")->detail, "d");
  EXPECT_EQ(item(R"J({"label":"a","labelDetails":{"detail":"(x)"}})J")->detail, "(x)");
  EXPECT_EQ(item(R"J({"label":"a","detail":7})J")->detail, std::nullopt);
}

// Format 2 marks the insert text as a snippet, which is flattened to plain text on reading; format
// 1 keeps "${1:x}" literally.
TEST(CompletionItems, InsertTextsAndRanges) {
  auto snippet = item(R"J({"label":"f","insertText":"f(${1:x})$0","insertTextFormat":2})J");
  EXPECT_EQ(snippet->insertText, "f(x)");
  EXPECT_EQ(item(R"J({"label":"f","insertText":"f(${1:x})","insertTextFormat":1})J")->insertText, "f(${1:x})");
  EXPECT_EQ(item(R"J({"label":"f","textEditText":"g($1)","insertTextFormat":2})J")->insertText, "g()");
  // The list's defaults decide the format unless the item has its own.
  EXPECT_EQ(item(R"J({"label":"f","insertText":"f(${1:x})"})J", R"J({"insertTextFormat":2})J")->insertText, "f(x)");
  EXPECT_EQ(item(R"J({"label":"f","insertText":"f(${1:x})","insertTextFormat":1})J", R"J({"insertTextFormat":2})J")->insertText,
            "f(${1:x})");

  auto both = item(R"J({"label":"f","insertText":"ignored","textEdit":{"newText":"n","insert":
      {"start":{"line":1,"character":1},"end":{"line":1,"character":2}},"replace":
      {"start":{"line":1,"character":1},"end":{"line":1,"character":5}}}})J");
  // The edit's new text wins over insertText, and of its two ranges the wider "replace" is taken,
  // with "insert" used only when there is no other.
  EXPECT_EQ(both->insertText, "n");
  EXPECT_EQ(both->replaceRange, (LSPRange{1, 1, 1, 5}));
  auto insertOnly = item(R"J({"label":"f","textEdit":{"newText":"n","insert":
      {"start":{"line":1,"character":1},"end":{"line":1,"character":2}}}})J");
  EXPECT_EQ(insertOnly->replaceRange, (LSPRange{1, 1, 1, 2}));
  auto plainEdit = item(R"J({"label":"f","textEdit":{"newText":"n","range":
      {"start":{"line":2,"character":0},"end":{"line":2,"character":3}}}})J");
  EXPECT_EQ(plainEdit->replaceRange, (LSPRange{2, 0, 2, 3}));
  const char* editRange = R"J({"editRange":{"start":{"line":4,"character":0},"end":{"line":4,"character":2}}})J";
  EXPECT_EQ(item(R"J({"label":"f","textEdit":{"newText":"n"}})J", editRange)->replaceRange, std::nullopt)
      << "an item's textEdit without a range does not take the default";
  // An item with no textEdit at all does take the list's default range; in the insert and replace
  // form "replace" wins again.
  EXPECT_EQ(item(R"J({"label":"f"})J", editRange)->replaceRange, (LSPRange{4, 0, 4, 2}));
  EXPECT_EQ(item(R"J({"label":"f"})J", R"J({"editRange":{"insert":{"start":{"line":4,"character":0},
      "end":{"line":4,"character":1}},"replace":{"start":{"line":4,"character":0},"end":{"line":4,"character":3}}}})J")
                ->replaceRange,
            (LSPRange{4, 0, 4, 3}));
  EXPECT_EQ(item(R"J({"label":"f","textEdit":{"newText":"n","range":
      {"start":{"line":-1,"character":0},"end":{"line":2,"character":3}}}})J")->replaceRange,
            std::nullopt)
      << "a negative line gives no range";
}

// Both shapes of answer are read: a bare array and an object holding "items". Entries without a
// string label are dropped, so three of the five go and the order of the rest is kept. Only a JSON
// true makes a list incomplete; "yes" does not.
TEST(CompletionItems, Lists) {
  EXPECT_EQ(LSP::completions(nullptr), CompletionList{});
  auto bare = LSP::completions(json(R"J([{"label":"a"},{"label":3},{"kind":1},"x",{"label":"b"}])J"));
  ASSERT_EQ(bare.items.size(), 2u);
  EXPECT_EQ(bare.items[0].label, "a");
  EXPECT_EQ(bare.items[1].label, "b");
  EXPECT_FALSE(bare.isIncomplete);
  auto incomplete = LSP::completions(json(R"J({"isIncomplete":true,"items":[]})J"));
  EXPECT_TRUE(incomplete.items.empty());
  EXPECT_TRUE(incomplete.isIncomplete);
  EXPECT_FALSE(LSP::completions(json(R"J({"isIncomplete":"yes","items":{}})J")).isIncomplete);
}

// The sync setting comes as a number, a boolean or an object. True, or an object with no "change",
// reads as 1, full-document sync. Completion needs an object, even an empty one; a bare true does
// not switch it on. The number among the trigger characters is skipped and the strings beside it
// are kept.
TEST(CompletionItems, ServerAbilities) {
  using A = LSP::ServerAbilities;
  EXPECT_EQ(A::from(nullptr), A{});
  EXPECT_EQ(A::from(json("[]")), A{});
  EXPECT_EQ(A::from(json(R"J({"textDocumentSync":2})J")).syncKind, 2);
  EXPECT_EQ(A::from(json(R"J({"textDocumentSync":{"change":2,"openClose":true}})J")).syncKind, 2);
  EXPECT_EQ(A::from(json(R"J({"textDocumentSync":true})J")).syncKind, 1);
  EXPECT_EQ(A::from(json(R"J({"textDocumentSync":{"openClose":true}})J")).syncKind, 1);
  auto empty = A::from(json(R"J({"completionProvider":{}})J"));
  EXPECT_TRUE(empty.completes);
  EXPECT_TRUE(empty.triggerCharacters.empty());
  EXPECT_FALSE(empty.canResolve);
  EXPECT_FALSE(A::from(json(R"J({"completionProvider":true})J")).completes);
  auto full = A::from(json(R"J({"completionProvider":{"triggerCharacters":[".",5,"->"],"resolveProvider":true}})J"));
  EXPECT_EQ(full.triggerCharacters, (std::set<std::string>{".", "->"}));
  EXPECT_TRUE(full.canResolve);
}

// The trigger kind follows from the last argument: none means invoked by hand, kind 1, and a
// character means kind 2 with that character sent along.
TEST(CompletionItems, RequestParams) {
  EXPECT_EQ(LSP::completionParams("/a.c", 1, 2, std::nullopt),
            json(R"J({"textDocument":{"uri":"file:///a.c"},"position":{"line":1,"character":2},
                     "context":{"triggerKind":1}})J"));
  EXPECT_EQ(LSP::completionParams("/a.c", 1, 2, "."),
            json(R"J({"textDocument":{"uri":"file:///a.c"},"position":{"line":1,"character":2},
                     "context":{"triggerKind":2,"triggerCharacter":"."}})J"));
}

// The mirror's lines start at 0, 3 and 7, since "\r\n" is a single break.
TEST(CompletionItems, ContentChanges) {
  TextMirror mirror(UTF16Text(u"ab\ncd\r\n\U0001F600x"));
  EXPECT_EQ(LSP::contentChange({0, 0}, "new", mirror),
            json(R"J({"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"text":"new"})J"));
  EXPECT_EQ(LSP::contentChange({1, 2}, "", mirror),
            json(R"J({"range":{"start":{"line":0,"character":1},"end":{"line":1,"character":0}},"text":""})J"));
  // UTF-16 characters: the emoji is two units.
  EXPECT_EQ(LSP::contentChange({7, 3}, "y", mirror),
            json(R"J({"range":{"start":{"line":2,"character":0},"end":{"line":2,"character":3}},"text":"y"})J"));
}

struct RangeCase {
  const char* name;
  LSPRange range;
  std::optional<TextRange> expected;
};

class RangeInText : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeInText, MapsOrRefuses) {
  // "ab\ncd\nef": lines start at 0, 3, 6; length 8.
  LineTable lines(UTF16Text(u"ab\ncd\nef"));
  EXPECT_EQ(GetParam().range.range(lines, 8), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    LanguageServers, RangeInText,
    ::testing::Values(RangeCase{"Inside", {1, 0, 1, 2}, TextRange{3, 2}},
                      RangeCase{"AcrossLines", {0, 1, 2, 1}, TextRange{1, 6}},
                      RangeCase{"EndPastTheText", {2, 1, 2, 50}, TextRange{7, 1}},
                      RangeCase{"CharacterRunsIntoNextLine", {0, 4, 0, 5}, TextRange{4, 1}},
                      RangeCase{"EndBeforeStart", {1, 2, 1, 1}, std::nullopt},
                      RangeCase{"LineEqualToCount", {3, 0, 3, 0}, std::nullopt},
                      RangeCase{"NegativeLine", {-1, 0, 0, 1}, std::nullopt},
                      RangeCase{"NegativeCharacter", {0, -5, 0, 1}, std::nullopt},
                      RangeCase{"HugeCharacters", {0, INT64_MAX, 2, INT64_MAX}, TextRange{8, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

// Both ends are required, and each number must be whole and not negative; otherwise there is no
// range at all, not a partly filled one.
TEST(CompletionItems, RangesReadFromJSON) {
  EXPECT_EQ(LSPRange::from(json(R"J({"start":{"line":1,"character":2},"end":{"line":3,"character":4}})J")),
            (LSPRange{1, 2, 3, 4}));
  EXPECT_EQ(LSPRange::from(json(R"J({"start":{"line":1,"character":2}})J")), std::nullopt);
  EXPECT_EQ(LSPRange::from(json(R"J({"start":{"line":1,"character":2.5},"end":{"line":3,"character":4}})J")),
            std::nullopt);
  EXPECT_EQ(LSPRange::from(json(R"J({"start":{"line":1,"character":2},"end":{"line":3,"character":-4}})J")),
            std::nullopt);
}

struct SnippetCase {
  const char* name;
  std::string snippet;
  std::string plain;
};

class SnippetText : public ::testing::TestWithParam<SnippetCase> {};

TEST_P(SnippetText, BecomesPlain) { EXPECT_EQ(Snippets::plainText(GetParam().snippet), GetParam().plain); }

// Numbered stops vanish, placeholders leave their default text and a choice leaves its first
// option. A braced variable disappears together with its default, while one without braces stays
// as typed. Placeholders nest, and an unclosed one runs to the end of the text. A backslash keeps
// the next "$" or "}" literal; at the very end it stands for itself.
INSTANTIATE_TEST_SUITE_P(
    LanguageServers, SnippetText,
    ::testing::Values(SnippetCase{"PlaceholdersAndStops", "foo(${1:x}, ${2})$0", "foo(x, )"},
                      SnippetCase{"Choice", "${1|a,b,c|}", "a"},
                      SnippetCase{"EscapedDollar", "\\$1", "$1"},
                      SnippetCase{"VariableWithBraces", "${TM_SELECTED_TEXT:sel}", ""},
                      SnippetCase{"VariableWithoutBraces", "$HOME", "$HOME"},
                      SnippetCase{"Nested", "${1:outer ${2:inner}}", "outer inner"},
                      SnippetCase{"Unclosed", "${1:abc", "abc"},
                      SnippetCase{"EscapedBraceInside", "${1:a\\}b}c", "a}bc"},
                      SnippetCase{"TrailingBackslash", "a\\", "a\\"},
                      SnippetCase{"EndsAfterDigits", "x${12", "x"},
                      SnippetCase{"DollarLast", "cost$", "cost$"},
                      SnippetCase{"MultiDigitStop", "a$12b", "ab"},
                      SnippetCase{"NonASCII", "\xC3\xA9${1:\xE2\x82\xAC}", "\xC3\xA9\xE2\x82\xAC"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace completion_item_test
}  // namespace vesk
