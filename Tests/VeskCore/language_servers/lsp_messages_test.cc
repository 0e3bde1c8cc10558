/*
 * Tests the LSP helpers that build request parameters and turn server JSON into plain values:
 * paths, locations, diagnostics, symbols and hover blocks. Most tests parse a JSON literal with
 * json(), pass it to one helper and compare the whole result, so entries that must be skipped show
 * up as missing. Malformed entries are mixed with good ones, because a reader has to drop the bad
 * one and keep its neighbours. Lines and characters in the JSON count from 0, while printed
 * diagnostics, symbols and diff rows count from 1, and several tests check the step between them.
 */
#include "VeskCore/language_servers/lsp_messages.h"

#include <gtest/gtest.h>

#include <limits>

#include "VeskCore/language_servers/document_symbol.h"
#include "support/json_print.h"
#include "support/temp_dir.h"

namespace vesk {
namespace lsp_messages_test {
namespace {

// Text that doesn't parse is recorded as a failure and replaced by a default value, so the test
// goes on to its comparison instead of reading an empty optional.
JSONValue json(std::string_view text) {
  auto value = JSONValue::decode(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JSONValue();
}

// Follows the keys one level at a time. A missing key ends the walk with a shared default value,
// so the comparison fails rather than a null pointer being read. The result refers into the
// argument, which must outlive it; the default is static for the same reason.
const JSONValue& at(const JSONValue& value, std::initializer_list<std::string_view> keys) {
  static const JSONValue missing;
  const JSONValue* here = &value;
  for (auto key : keys) {
    here = (*here)[key];
    if (!here) return missing;
  }
  return *here;
}

TEST(LSPMessages, InitializeParams) {
  test::TempDir dir;
  // The blank in the name must come out as %20 in the URIs but stay as it is in rootPath and in
  // the folder's name.
  std::filesystem::create_directories(dir / "my proj");
  const std::string root = (dir / "my proj").string();
  JSONValue params = LSP::initializeParams(root, std::nullopt);
  // The six keys are the ones checked in this test, so a key added to the parameters fails here
  // until the count is changed.
  EXPECT_EQ(params.objectValue().size(), 6u);
  ASSERT_TRUE(params["processId"]);
  // Without a process id the key is still sent, with null as its value.
  EXPECT_TRUE(params["processId"]->isNull());
  EXPECT_EQ(*params["rootPath"], JSONValue(root));
  const std::string rootURI = *params["rootUri"]->stringValue();
  EXPECT_TRUE(rootURI.starts_with("file:///")) << rootURI;
  EXPECT_TRUE(rootURI.ends_with("/my%20proj/")) << rootURI;
  EXPECT_EQ(*params["workspaceFolders"], json(R"([{"uri":")" + rootURI + R"(","name":"my proj"}])"));
  EXPECT_EQ(*params["clientInfo"], json(R"({"name":"Vesk","version":"0.5.0"})"));
  // A slash at the end of the root must not lead to an empty folder name: the name is still the
  // last real component.
  EXPECT_EQ(LSP::initializeParams(root + "/", 4242)["processId"]->intValue(), 4242);
  EXPECT_EQ(*LSP::initializeParams(root + "/", 4242)["workspaceFolders"]->arrayValue()->at(0)["name"],
            JSONValue("my proj"));

  // A reference into params, which has to stay alive for the checks below.
  const JSONValue& caps = *params["capabilities"];
  EXPECT_EQ(caps.objectValue().size(), 4u);
  // With this encoding a character offset counts UTF-16 units, neither bytes nor code points: é is
  // one, an emoji outside the basic plane two.
  EXPECT_EQ(at(caps, {"general", "positionEncodings"}), json(R"(["utf-16"])"));
  EXPECT_EQ(at(caps, {"workspace"}), json(R"({"configuration":true,"workspaceFolders":true,
      "didChangeWatchedFiles":{"dynamicRegistration":false},"symbol":{}})"));
  EXPECT_EQ(at(caps, {"window"}), json(R"({"workDoneProgress":false})"));
  // Eight entries are counted, but only five are looked into below.
  EXPECT_EQ(at(caps, {"textDocument"}).objectValue().size(), 8u);
  // Objects are compared whole, so an additional or missing capability fails as much as a changed
  // one.
  EXPECT_EQ(at(caps, {"textDocument", "completion", "completionItem"}), json(R"({"snippetSupport":false,
      "commitCharactersSupport":false,"insertReplaceSupport":false,"labelDetailsSupport":true,
      "preselectSupport":true,"deprecatedSupport":true,"documentationFormat":["plaintext","markdown"],
      "resolveSupport":{"properties":["documentation","detail","additionalTextEdits"]}})"));
  EXPECT_EQ(at(caps, {"textDocument", "completion", "completionItemKind", "valueSet"}),
            json("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]"));
  EXPECT_EQ(at(caps, {"textDocument", "hover"}), json(R"({"contentFormat":["markdown","plaintext"]})"));
  EXPECT_EQ(at(caps, {"textDocument", "synchronization"}),
            json(R"({"didSave":true,"willSave":false,"dynamicRegistration":false})"));
  EXPECT_EQ(at(caps, {"textDocument", "definition"}), json(R"({"linkSupport":true})"));
  EXPECT_EQ(at(caps, {"textDocument", "documentSymbol"}), json(R"({"hierarchicalDocumentSymbolSupport":true})"));
}

TEST(LSPMessages, Positions) {
  // The numbers go out as given; a caller holding rows counted from 1 has to subtract first.
  EXPECT_EQ(LSP::position(3, 7), json(R"({"line":3,"character":7})"));
  EXPECT_EQ(LSP::textPosition("/a b/c.c", 0, 1),
            json(R"({"textDocument":{"uri":"file:///a%20b/c.c"},"position":{"line":0,"character":1}})"));
}

struct URICase {
  const char* name;
  std::string uri;
  // Empty when the URI must be refused.
  std::optional<std::string> path;
};

class URIToPath : public ::testing::TestWithParam<URICase> {};

TEST_P(URIToPath, ReadsFileURIsOnly) { EXPECT_EQ(LSP::path(GetParam().uri), GetParam().path); }

// Host, query and fragment are left out of the path, and a slash at the end goes too, except for
// the root itself. Escapes are decoded to bytes that must form valid UTF-8, so %FF alone is
// refused. An encoded NUL is refused wherever it stands: as a C string, the path of "/tmp/a%00b.c"
// would end after "/tmp/a" and name another file.
INSTANTIATE_TEST_SUITE_P(
    LanguageServers, URIToPath,
    ::testing::Values(URICase{"Plain", "file:///home/u/a.c", "/home/u/a.c"},
                      URICase{"EncodedBlank", "file:///home/u/my%20file.c", "/home/u/my file.c"},
                      URICase{"EncodedUTF8", "file:///r%C3%B6%C3%B6t/x", "/r\xC3\xB6\xC3\xB6t/x"},
                      URICase{"TrailingSlash", "file:///home/u/", "/home/u"}, URICase{"Root", "file:///", "/"},
                      URICase{"HostQueryFragment", "file://server/share/a.c?x=1#f", "/share/a.c"},
                      URICase{"SchemeInCapitals", "FILE:///a", "/a"},
                      URICase{"OtherScheme", "https://example.com/a.c", std::nullopt},
                      URICase{"Untitled", "untitled:Untitled-1", std::nullopt},
                      URICase{"NotAURI", "/home/u/a.c", std::nullopt},
                      URICase{"RawBlank", "file:///a b", std::nullopt},
                      URICase{"BadEscape", "file:///a%2", std::nullopt},
                      URICase{"EscapeOfInvalidUTF8", "file:///a%FF", std::nullopt},
                      URICase{"NoPath", "file://host", std::nullopt},
                      URICase{"EncodedNul", "file:///tmp/a%00b.c", std::nullopt},
                      URICase{"EncodedNulAtTheEnd", "file:///tmp/a.c%00", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LSPMessages, URIsOfPaths) {
  test::TempDir dir;
  // Escaping works on bytes, so é becomes two escapes. An unescaped # or ? would start a fragment
  // or a query, and a bare % would read as an escape.
  EXPECT_EQ(LSP::uri("/tmp/a b/\xC3\xA9#?%.c"), "file:///tmp/a%20b/%C3%A9%23%3F%25.c");
  EXPECT_EQ(LSP::uri("/x/a-b_c.d~e!$&'()*+,;=:@"), "file:///x/a-b_c.d~e!$&'()*+,;=:@");
  // The result depends on the disk: this folder exists and gets the slash, while the missing path
  // below does not.
  EXPECT_EQ(LSP::uri(dir.path().string()), LSP::fileURI(dir.path().string()) + "/") << "a folder ends in /";
  EXPECT_EQ(LSP::uri((dir / "missing").string()), LSP::fileURI((dir / "missing").string()));
  EXPECT_EQ(LSP::path(LSP::uri("/tmp/a b/\xC3\xA9#?%.c")), "/tmp/a b/\xC3\xA9#?%.c");
  // A relative path is made absolute first. The folder put in front depends on where the test
  // runs, so only both ends are checked.
  const std::string relative = LSP::uri("rel/a.c");
  EXPECT_TRUE(relative.starts_with("file:///") && relative.ends_with("/rel/a.c")) << relative;
}

TEST(LSPMessages, Locations) {
  // No result at all and a JSON null both mean that nothing was found.
  EXPECT_TRUE(LSP::locations(nullptr).empty());
  EXPECT_TRUE(LSP::locations(json("null")).empty());
  EXPECT_EQ(LSP::locations(json(R"({"uri":"file:///a.c","range":{"start":{"line":3,"character":4},
                                                                 "end":{"line":3,"character":9}}})")),
            (std::vector<LSPLocation>{{"/a.c", 3, 4}}));
  // A result may mix plain locations with links. For a link the selection range wins, so b.c gives
  // 10:5 and not 9:0; c.c has none and falls back to its target range. The last five entries fall
  // out for a scheme other than file, a line given as a string, a negative line, a missing URI and
  // not being an object, without touching the three before them.
  EXPECT_EQ(LSP::locations(json(R"([
      {"uri":"file:///a.c","range":{"start":{"line":1,"character":2}}},
      {"targetUri":"file:///b.c","targetRange":{"start":{"line":9,"character":0}},
       "targetSelectionRange":{"start":{"line":10,"character":5}}},
      {"targetUri":"file:///c.c","targetRange":{"start":{"line":7,"character":1}}},
      {"uri":"https://x/y","range":{"start":{"line":1,"character":2}}},
      {"uri":"file:///d.c","range":{"start":{"line":"1","character":2}}},
      {"uri":"file:///e.c","range":{"start":{"line":-1,"character":2}}},
      {"range":{"start":{"line":1,"character":2}}},
      7
    ])")),
            (std::vector<LSPLocation>{{"/a.c", 1, 2}, {"/b.c", 10, 5}, {"/c.c", 7, 1}}));
}

TEST(LSPMessages, Diagnostics) {
  auto found = LSP::diagnostics(json(R"([
    {"message":"a","severity":2,"source":"clang","code":"x",
     "range":{"start":{"line":1,"character":2},"end":{"line":3,"character":4}}},
    {"message":"b","severity":0,"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}}},
    {"message":"c","severity":7,"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}}},
    {"message":"d","severity":"2","source":5,"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}}},
    {"message":"e","severity":4,"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}}},
    {"severity":1,"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}}},
    {"message":"no end","range":{"start":{"line":0,"character":0}}},
    {"message":"negative","range":{"start":{"line":-1,"character":0},"end":{"line":0,"character":1}}}
  ])"));
  // Five of eight remain. A missing message, a missing end and a negative line each drop the
  // entry, whereas a bad severity or source only loses that value.
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0], (LSPDiagnostic{1, 2, 3, 4, LSPDiagnostic::Severity::warning, "a", "clang"}));
  // The severities 0, 7 and the string "2" are not usable and count as errors, so such a
  // diagnostic is shown at the strongest level rather than lost.
  EXPECT_EQ(found[1].severity, LSPDiagnostic::Severity::error);
  EXPECT_EQ(found[2].severity, LSPDiagnostic::Severity::error);
  EXPECT_EQ(found[3].severity, LSPDiagnostic::Severity::error);
  EXPECT_EQ(found[3].source, std::nullopt);
  EXPECT_EQ(found[4].severity, LSPDiagnostic::Severity::hint);
  EXPECT_TRUE(LSP::diagnostics(json(R"({"message":"not a list"})")).empty());
}

TEST(LSPMessages, DiagnosticsPrintedOnOneLine) {
  LSPDiagnostic d{0, 4, 0, 9, LSPDiagnostic::Severity::warning, "x is never read\n  declared here", "clang"};
  EXPECT_EQ(d.printed("src/a.c"), "src/a.c:1:5: warning: x is never read declared here");
  // Runs of white space include the line separator U+2028, the no-break space and the vertical
  // tab. They shrink to one blank inside the message and vanish at its ends.
  d.message = "\t one \r\n\r\n two\xE2\x80\xA8three\xC2\xA0\x0B";
  d.severity = LSPDiagnostic::Severity::information;
  EXPECT_EQ(d.printed("p"), "p:1:5: info: one two three");
  EXPECT_EQ(LSPDiagnostic::word(LSPDiagnostic::Severity::hint), "hint");
  EXPECT_EQ(LSPDiagnostic::severityFromRaw(3), LSPDiagnostic::Severity::information);
  EXPECT_EQ(LSPDiagnostic::severityFromRaw(5), std::nullopt);
}

TEST(LSPMessages, OnAddedRows) {
  LSPDiagnostic onNine{9, 0, 9, 1, LSPDiagnostic::Severity::error, "nine", std::nullopt};
  LSPDiagnostic onTwo{2, 0, 5, 1, LSPDiagnostic::Severity::error, "two", std::nullopt};
  std::vector<DiffLine> added{{DiffLine::Kind::hunk, std::nullopt, std::nullopt, "@@"},
                              {DiffLine::Kind::added, std::nullopt, LineNumber(10), "x"},
                              {DiffLine::Kind::context, LineNumber(3), LineNumber(3), "y"}};
  EXPECT_EQ(LSP::onAddedRows({onNine, onTwo}, added), std::vector<LSPDiagnostic>{onNine});
  // The same row numbers without an added row keep nothing; a removed row has no number in the new
  // file at all.
  std::vector<DiffLine> context{{DiffLine::Kind::context, LineNumber(10), LineNumber(10), "x"},
                                {DiffLine::Kind::removed, LineNumber(3), std::nullopt, "y"}};
  EXPECT_TRUE(LSP::onAddedRows({onNine, onTwo}, context).empty());
}

// A server may send any integer for a line or a character: where a reader
// adds to one, the largest stays the largest instead of wrapping round.
TEST(LSPMessages, TheLargestNumbersFromAServerStayInRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string big = std::to_string(kMax);
  // The largest value is tried as the line, as the character and as both, since each is increased
  // on its own.
  struct Position {
    std::string line, character;
  } positions[] = {{big, "0"}, {"0", big}, {big, big}};
  for (const auto& [line, character] : positions) {
    SCOPED_TRACE(line + ":" + character);
    const std::int64_t lineValue = line == big ? kMax : 0;
    const std::int64_t characterValue = character == big ? kMax : 0;
    const std::string start = R"({"line":)" + line + R"(,"character":)" + character + "}";
    const std::string range = R"({"start":)" + start + R"(,"end":)" + start + "}";

    auto found = LSP::diagnostics(json(R"([{"message":"m","range":)" + range + "}]"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].printed("p"), "p:" + std::string(line == big ? big : "1") + ":" +
                                         std::string(character == big ? big : "1") + ": error: m");
    // Row numbers count from 1: only a row one past the line would hold it.
    std::vector<DiffLine> rows{{DiffLine::Kind::added, std::nullopt, LineNumber(1), "a"},
                               {DiffLine::Kind::added, std::nullopt, LineNumber(kMax), "b"}};
    // The row with the largest number stands for the line one below it, so a diagnostic on the
    // largest line matches no row. Adding 1 and clamping would wrongly match it; wrapping would
    // give a negative row.
    EXPECT_EQ(LSP::onAddedRows(found, rows).size(), line == big ? 0u : 1u);

    // The symbol carries a selection range and its child only a plain range, so both ways to a
    // position are covered. Children are put in the same flat list as their parent, hence two
    // entries.
    auto outline = LSP::documentSymbols(
        json(R"([{"name":"s","kind":12,"selectionRange":)" + range + R"(,"children":[{"name":"c","range":)" + range +
             "}]}]"));
    ASSERT_EQ(outline.size(), 2u);
    for (const auto& symbol : outline) {
      EXPECT_EQ(symbol.line, line == big ? kMax : 1) << symbol.name;
      EXPECT_EQ(symbol.column, character == big ? kMax : 1) << symbol.name;
    }
    auto workspace = LSP::workspaceSymbols(
        json(R"([{"name":"w","location":{"uri":"file:///a.c","range":)" + range + "}}]"));
    ASSERT_EQ(workspace.size(), 1u);
    EXPECT_EQ(workspace[0].line, line == big ? kMax : 1);
    EXPECT_EQ(workspace[0].column, character == big ? kMax : 1);

    // Locations keep counting from 0, so the values come through unchanged.
    auto locations = LSP::locations(json(R"({"uri":"file:///a.c","range":)" + range + "}"));
    EXPECT_EQ(locations, (std::vector<LSPLocation>{{"/a.c", lineValue, characterValue}}));
  }
}

TEST(LSPMessages, HoverContents) {
  using B = LSPHoverBlock;
  EXPECT_EQ(LSP::hover(json(R"({"contents":"plain **text**"})")), (std::vector<B>{{"plain **text**", false}}));
  // An entry with a language is code. Empty lines around it are trimmed, and one left with only
  // blanks gives no block.
  EXPECT_EQ(LSP::hover(json(R"({"contents":[{"language":"cpp","value":"\nint f();\n\n"},"then text",
                                             {"language":"cpp","value":"  "}]})")),
            (std::vector<B>{{"int f();", true}, {"then text", false}}));
  // Fences are only looked for in markdown; in plain text the backticks are part of the words.
  EXPECT_EQ(LSP::hover(json(R"({"contents":{"kind":"plaintext","value":"```not code```"}})")),
            (std::vector<B>{{"```not code```", false}}));
  EXPECT_EQ(LSP::hover(json(R"({"contents":{"kind":"markdown","value":"a\n```\ncode\n```"}})")),
            (std::vector<B>{{"a", false}, {"code", true}}));
  // Nested lists are flattened, and items without usable text are passed over.
  EXPECT_EQ(LSP::hover(json(R"({"contents":[[{"value":"nested"}],{"other":1},3]})")),
            (std::vector<B>{{"nested", false}}));
  EXPECT_TRUE(LSP::hover(json(R"({"range":{}})")).empty());
  EXPECT_TRUE(LSP::hover(json(R"("contents")")).empty());
}

struct MarkdownCase {
  const char* name;
  std::string text;
  std::vector<LSPHoverBlock> blocks;
};

class MarkdownBlocks : public ::testing::TestWithParam<MarkdownCase> {};

TEST_P(MarkdownBlocks, CutAtFences) { EXPECT_EQ(LSP::markdownBlocks(GetParam().text), GetParam().blocks); }

// A heading of any depth turns into bold text and a rule line disappears, so "### f" and "---"
// leave just "**f**". A heading of hashes alone becomes "****", bold marks around nothing. Code
// keeps its indentation, and a fence may itself be indented. One that is never closed runs to the
// end of the text, and blocks with nothing in them are left out.
INSTANTIATE_TEST_SUITE_P(
    LanguageServers, MarkdownBlocks,
    ::testing::Values(
        MarkdownCase{"HeadingRuleCodeText", "### f\n---\n```cpp\nint f();\n  x\n```\nclosing words",
                     {{"**f**", false}, {"int f();\n  x", true}, {"closing words", false}}},
        MarkdownCase{"EmptyFence", "```\n```", {}},
        MarkdownCase{"OnlyBlankLines", "\n  \n\n", {}},
        MarkdownCase{"UnclosedFence", "text\n  ```python\nprint(1)\n", {{"text", false}, {"print(1)", true}}},
        MarkdownCase{"IndentedRuleAndHeadingHashesOnly", " --- \n#\nx", {{"****\nx", false}}},
        MarkdownCase{"CRLFLines", "# T\r\n```\r\ncode\r\n```\r\nend", {{"**T**", false}, {"code", true}, {"end", false}}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace lsp_messages_test
}  // namespace vesk
