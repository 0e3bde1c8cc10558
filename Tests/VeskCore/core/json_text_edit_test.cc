/*
 * Checks that JSON text can be edited in place. Parsing gives nodes that hold byte ranges,
 * appending and removing turn nodes into edits on those ranges, and applying splices the edits in
 * and returns a new text. Table tests look at each stage with small texts, and the last test
 * chains them: parse, append, apply, parse again, remove, apply. Ranges belong to the text they
 * were parsed from, so an edited text has to be parsed anew before it can be edited further.
 */
#include "VeskCore/core/json_text_edit.h"

#include <gtest/gtest.h>

#include "VeskCore/core/json_value.h"

namespace vesk {
namespace json_text_edit_test {
namespace {

using JSONTextEdit::Document;
using JSONTextEdit::Edit;
using JSONTextEdit::Item;
using JSONTextEdit::Node;
using JSONTextEdit::Value;

// A text that does not parse is reported here without stopping the test, and the caller gets a
// Document with no root. Callers that dereference root therefore need a text that parses.
Document parsed(std::string_view text) {
  auto document = Document::make(text);
  EXPECT_TRUE(document) << text;
  return document ? *document : Document{};
}

// Edits that cannot be applied fail here, and the marker returned in place of a text makes the
// caller's comparison fail as well.
std::string applied(const Document& document, const std::vector<Edit>& edits) {
  auto text = document.applying(edits);
  EXPECT_TRUE(text);
  return text ? *text : "<malformed>";
}

// The root is checked before use, so one text that fails to parse spoils only its own row of the
// table and the rows after it still run.
std::string appendedToRoot(std::string_view text, std::vector<Item> items) {
  Document document = parsed(text);
  if (!document.root) return "<unparsed>";
  return applied(document, {document.appending(items, *document.root)});
}

TEST(JSONTextEdit, WhatReadsAsAnEditableObject) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  } cases[] = {
      {"an object", R"({"a": 1, "b": [true, null, "x"], "c": {"d": {}}})", true},
      {"white space around", " \r\n\t{}\n\n", true},
      {"trailing comma in an object", R"({"a": 1,})", true},
      {"trailing comma in an array", R"({"a": [1, 2,]})", true},
      {"a bare token taken as it is", R"({"a": 01x})", true},
      {"escaped name", R"({"a\"b\u00e9": 1})", true},
      {"empty text", "", false},
      {"only white space", "  \n", false},
      {"an array at the top", "[1]", false},
      {"a string at the top", R"("x")", false},
      {"a number at the top", "12", false},
      {"a byte after the object", R"({"a": 1} x)", false},
      {"two objects", "{}{}", false},
      {"a line comment", "{\n  // c\n  \"a\": 1\n}", false},
      {"a block comment", R"({"a": /* c */ 1})", false},
      {"unclosed string", R"({"a": "x})", false},
      {"unclosed object", R"({"a": 1)", false},
      {"unclosed array", R"({"a": [1)", false},
      {"name not a string", R"({a: 1})", false},
      {"missing colon", R"({"a" 1})", false},
      {"missing value", R"({"a": })", false},
      {"missing separator", R"({"a": 1 "b": 2})", false},
      {"comma then end", R"({"a": 1,)", false},
      {"bad escape in a name", R"({"a\q": 1})", false},
      {"leading comma in an array", R"({"a": [,1]})", false},
      {"nested too deep", "{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}", false},
  };
  // Only acceptance is compared. The reader is looser than strict JSON in some ways, taking
  // trailing commas and bare tokens such as 01x, yet it refuses comments and any root that is not
  // an object.
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(Document::make(c.text)), c.reads) << c.name;

  // Deep but within bounds is fine.
  EXPECT_TRUE(Document::make("{\"a\": " + std::string(500, '[') + std::string(500, ']') + "}"));
}

TEST(JSONTextEdit, NodesRecordWhereValuesLie) {
  // The key is written with a backslash and an n, two bytes in the text, while the node's key
  // holds the single newline they stand for. Ranges count the bytes as written, keys are decoded.
  const std::string text = "{\"a\": [1, \"two\"], \"b\\n\": {\"c\": true}, \"a\": null}";
  Document document = parsed(text);
  const Node& root = *document.root;
  EXPECT_EQ(root.start, 0u);
  EXPECT_EQ(root.end, text.size());
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[1].key, "b\n");
  const Node& array = *root.members[0].value;
  EXPECT_EQ(array.kind, Node::Kind::array);
  // Ranges are half open. The array begins after the six bytes of the brace, the key, the colon
  // and the space, and its ten bytes make the range 6 to 16.
  EXPECT_EQ(text.substr(array.start, array.end - array.start), "[1, \"two\"]");
  ASSERT_EQ(array.elements.size(), 2u);
  // A string's range takes in its quotes, here bytes 10 to 15.
  EXPECT_EQ(text.substr(array.elements[1]->start, array.elements[1]->end - array.elements[1]->start), "\"two\"");
  auto children = root.children();
  ASSERT_EQ(children.size(), 3u);
  // For a member, the child range runs from the opening quote of its key to the end of its value,
  // without the separating comma: bytes 18 to 36 here. The value's own range would begin only at
  // its brace.
  EXPECT_EQ(text.substr(children[1].lower, children[1].upper - children[1].lower), "\"b\\n\": {\"c\": true}");
  // Duplicate keys are kept; the last one is the one a reader keeps.
  ASSERT_NE(root.lastMember("a"), nullptr);
  // The first "a" holds an array and the last one null, so the kind alone tells which of the two
  // was found.
  EXPECT_EQ(root.lastMember("a")->value->kind, Node::Kind::scalar);
  EXPECT_EQ(root.lastMember("zz"), nullptr);
}

TEST(JSONTextEdit, LineBreaksAndIndentationComeFromTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::string newline, indent;
  } cases[] = {
      {"two spaces", "{\n  \"a\": 1\n}", "\n", "  "},
      {"tabs", "{\n\t\"a\": 1\n}", "\n", "\t"},
      {"four spaces under an unindented brace", "{\n    \"a\": 1\n}", "\n", "    "},
      {"nested root line", "  {\n      \"a\": 1\n  }", "\n", "    "},
      {"one line", "{\"a\": 1}", "\n", "  "},
      {"empty", "{}", "\n", "  "},
      {"indents that do not nest", "\t{\n  \"a\": 1\n}", "\n", "  "},
      {"CR LF anywhere", "{\"a\": \"x\"}\r\n", "\r\n", "  "},
      {"CR LF with four spaces", "{\r\n    \"a\": 1\r\n}\r\n", "\r\n", "    "},
  };
  for (const auto& c : cases) {
    Document document = parsed(c.text);
    EXPECT_EQ(document.newline, c.newline) << c.name;
    // The unit is what the first member's indent adds to the indent of the root's line: 6 spaces
    // under a line with 2 give a unit of 4. When the member's indent does not begin with the
    // root's, as with spaces under a tab, or when there is no indented member, two spaces are
    // used.
    EXPECT_EQ(document.indentUnit, c.indent) << c.name;
  }
}

TEST(JSONTextEdit, AppendingKeepsTheLayout) {
  // Three levels of nesting show whether line breaks and indents are carried into a value, or left
  // out of it when the text around it is on one line.
  Value group = Value::object({{"hooks", Value::array({Value::object({{"type", "command"}, {"async", true}})})}});
  struct Case {
    const char* name;
    std::string text;
    std::vector<Item> items;
    std::string expected;
  } cases[] = {
      {"after the last member", "{\n  \"a\": 1\n}", {{"c", "x"}}, "{\n  \"a\": 1,\n  \"c\": \"x\"\n}"},
      {"into the empty root", "{}", {{"c", "x"}}, "{\n  \"c\": \"x\"\n}"},
      {"two items", "{\n  \"a\": 1\n}\n", {{"b", true}, {"c", false}},
       "{\n  \"a\": 1,\n  \"b\": true,\n  \"c\": false\n}\n"},
      {"one-line root", R"({"a": 1})", {{"c", "x"}}, R"({"a": 1, "c": "x"})"},
      {"first member on the brace's line", "{\"a\": 1,\n  \"b\": 2}", {{"c", "x"}},
       "{\"a\": 1,\n  \"b\": 2, \"c\": \"x\"}"},
      {"trailing comma stays", R"({"a": 1,})", {{"c", "x"}}, R"({"a": 1, "c": "x",})"},
      {"tabs", "{\n\t\"a\": 1\n}", {{"c", "x"}}, "{\n\t\"a\": 1,\n\t\"c\": \"x\"\n}"},
      {"four spaces", "{\n    \"a\": 1\n}", {{"c", "x"}}, "{\n    \"a\": 1,\n    \"c\": \"x\"\n}"},
      {"CR LF", "{\r\n  \"a\": 1\r\n}\r\n", {{"c", "x"}}, "{\r\n  \"a\": 1,\r\n  \"c\": \"x\"\r\n}\r\n"},
      {"CR LF in a nested value", "{\r\n  \"a\": 1\r\n}", {{"h", group}},
       "{\r\n  \"a\": 1,\r\n  \"h\": {\r\n    \"hooks\": [\r\n      {\r\n        \"type\": \"command\",\r\n"
       "        \"async\": true\r\n      }\r\n    ]\r\n  }\r\n}"},
      {"nested value in a one-line text", R"({"a": 1})", {{"h", group}},
       R"({"a": 1, "h": {"hooks": [{"type": "command", "async": true}]}})"},
      {"empty values", "{}", {{"o", Value::object({})}, {"l", Value::array({})}},
       "{\n  \"o\": {},\n  \"l\": []\n}"},
      {"name escaped", "{}", {{"a\"b", "c\\d\n"}}, "{\n  \"a\\\"b\": \"c\\\\d\\n\"\n}"},
  };
  // The layout follows the first child: on a line of its own, new items get their own lines; on
  // the bracket's line, they are joined with a comma and a space, even if a later member has its
  // own line. An empty root is opened onto several lines. A trailing comma ends up behind the new
  // item, so the text still has exactly one.
  for (const auto& c : cases) EXPECT_EQ(appendedToRoot(c.text, c.items), c.expected) << c.name;
}

TEST(JSONTextEdit, AppendingToInnerNodes) {
  // An empty inner object of a one-line text stays on one line.
  {
    Document document = parsed(R"({"a": {}})");
    // The same empty braces are opened onto several lines when they are the root, as the table
    // above shows. Inside a text with no line breaks they stay closed up.
    EXPECT_EQ(applied(document, {document.appending({{"k", true}}, *document.root->members[0].value)}),
              R"({"a": {"k": true}})");
  }
  // An element after the last one of an indented array, with its own indent.
  const std::string text = "{\n  \"hooks\": {\n    \"Stop\": [\n      {\"a\": 1}\n    ],\n    \"Empty\": []\n  }\n}";
  // The node references below point into this document, so it must outlive them. Applying leaves
  // it unchanged, which is why each expectation shows only its own addition and not the earlier
  // ones.
  Document document = parsed(text);
  const Node& hooks = *document.root->lastMember("hooks")->value;
  const Node& stop = *hooks.lastMember("Stop")->value;
  const Node& empty = *hooks.lastMember("Empty")->value;
  // An item without a key is an array element. It takes the 6 spaces of the element before it, not
  // an indent worked out from the root.
  EXPECT_EQ(applied(document, {document.appending({{std::nullopt, "x"}}, stop)}),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\"a\": 1},\n      \"x\"\n    ],\n    \"Empty\": []\n  }\n}");
  // An empty array in a multi-line text takes the root's layout, one level under its line.
  EXPECT_EQ(applied(document, {document.appending({{std::nullopt, "x"}}, empty)}),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\"a\": 1}\n    ],\n    \"Empty\": [\n      \"x\"\n    ]\n  }\n}");
  // A multi-line object value nests one indent unit under the line of its key.
  Value nested = Value::object({{"k", Value::array({"v"})}});
  // The key goes at 4 spaces like its siblings, the inner key at 6 and the array's element at 8:
  // each level adds one unit to the line that opened it.
  EXPECT_EQ(applied(document, {document.appending({{"New", nested}}, hooks)}),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\"a\": 1}\n    ],\n    \"Empty\": [],\n    \"New\": {\n"
            "      \"k\": [\n        \"v\"\n      ]\n    }\n  }\n}");
}

TEST(JSONTextEdit, RemovingChildren) {
  const std::string three = "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}";
  struct Case {
    const char* name;
    std::string text;
    // A set keeps positions sorted and free of duplicates, so the order in which a caller names
    // them cannot matter.
    std::set<std::size_t> positions;
    std::string expected;
  } cases[] = {
      {"the first of three", three, {0}, "{\n  \"b\": 2,\n  \"c\": 3\n}"},
      {"the middle one", three, {1}, "{\n  \"a\": 1,\n  \"c\": 3\n}"},
      {"the last one", three, {2}, "{\n  \"a\": 1,\n  \"b\": 2\n}"},
      {"the last two", three, {1, 2}, "{\n  \"a\": 1\n}"},
      {"the first and the last", three, {0, 2}, "{\n  \"b\": 2\n}"},
      {"all of them", three, {0, 1, 2}, "{}"},
      {"none", three, {}, three},
      {"positions past the end are ignored", three, {1, 7}, "{\n  \"a\": 1,\n  \"c\": 3\n}"},
      {"from an empty object", "{ }", {0}, "{}"},
      {"trailing comma stays", R"({"a": 1, "b": 2,})", {1}, R"({"a": 1,})"},
      {"one line", R"({"a": 1, "b": 2, "c": 3})", {0}, R"({"b": 2, "c": 3})"},
  };
  for (const auto& c : cases) {
    Document document = parsed(c.text);
    // A removed child takes one separating comma with it. When the end of the list goes, that is
    // the comma after the last child kept: removing 1 and 2 of three leaves "a": 1 with no comma.
    // When no child is left, the white space between the brackets goes too, giving {}.
    EXPECT_EQ(applied(document, document.removing(c.positions, *document.root)), c.expected) << c.name;
  }

  // Elements of an inner array.
  const std::string text = R"({"l": [1, 2, 3, 4]})";
  Document document = parsed(text);
  const Node& list = *document.root->members[0].value;
  // The elements 1 and 3 go, each with the comma and space behind it, which leaves 2 and 4
  // separated by the comma that followed 2.
  EXPECT_EQ(applied(document, document.removing({0, 2}, list)), R"({"l": [2, 4]})");
  // Here the last element goes as well and has no comma behind it, so the one after the kept 3 has
  // to be dropped.
  EXPECT_EQ(applied(document, document.removing({1, 3}, list)), R"({"l": [1, 3]})");
  EXPECT_EQ(applied(document, document.removing({0, 1, 2, 3}, list)), R"({"l": []})");
}

// A commented text keeps its comments; whatever goes, the list left is
// written as before: no comma before its closing bracket unless the text had
// one there already.
TEST(JSONTextEdit, RemovingFromACommentedText) {
  struct Case {
    const char* name;
    std::string text;
    std::set<std::size_t> positions;
    std::string expected;
    // Rows that leave this out work on the root. The inner row checks that the comma after the
    // inner list, which belongs to the object around it, is left alone.
    bool inner = false;  // from the value of the root's first member, not the root
  } cases[] = {
      {"the last two, each on its line", "[\n  1,\n  2,\n  3\n]", {1, 2}, "[\n  1\n]"},
      {"the last two, comments kept", "[\n  1, // one\n  2, // two\n  3 // three\n]", {1, 2},
       "[\n  1 // one\n  // two\n  // three\n]"},
      {"the last two of four on one line", "[1, 2, 3, 4]", {2, 3}, "[1, 2]"},
      {"the last two after a block comment", "[1, /* x */ 2, 3, 4]", {2, 3}, "[1, /* x */ 2]"},
      {"the last one of a line with spaces after its comma", "[1,   2]", {1}, "[1]"},
      {"the last one, a comment right after the comma kept", "[\n  1,// one\n  2\n]", {1}, "[\n  1// one\n]"},
      {"the last and one before the kept", "[1, 2, 3, 4]", {0, 3}, "[2, 3]"},
      {"the middle one", "[1, 2, 3]", {1}, "[1, 3]"},
      {"all of them, comments kept", "[\n  1, // one\n  2\n]", {0, 1}, "[\n  // one\n]"},
      {"a trailing comma stays", "[\n  1,\n  2,\n  3,\n]", {1, 2}, "[\n  1,\n]"},
      {"CR LF", "[\r\n  1,\r\n  2\r\n]\r\n", {1}, "[\r\n  1\r\n]\r\n"},
      {"members of an object", "{\n  // head\n  \"a\": 1,\n  \"b\": 2, // bee\n  \"c\": 3\n}", {1, 2},
       "{\n  // head\n  \"a\": 1\n  // bee\n}"},
      {"the last two of an inner list", "{\"k\": [1, 2, 3], // c\n \"z\": 0}", {1, 2},
       "{\"k\": [1], // c\n \"z\": 0}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain make refuses comments and a root that is not an object; this one takes both, so
    // most rows can use a bare array.
    auto document = Document::makeCommented(c.text);
    ASSERT_TRUE(document);
    const Node& node = c.inner ? *document->root->members[0].value : *document->root;
    // A comma and the comment behind it are handled apart. In the row where 2 and 3 go from
    // commented lines, the comma after 1 disappears while "// one" stays on its line, and the
    // comments of the removed elements stay on theirs.
    EXPECT_EQ(applied(*document, document->removing(c.positions, node)), c.expected);
  }
}

TEST(JSONTextEdit, ApplyingEdits) {
  // In this text the digits 1 to 5 lie at offsets 6 to 10, the closing brace is at 11, and the
  // length is 12. The ranges below are chosen from these offsets.
  Document document = parsed(R"({"a": 12345})");
  // Ranges refer to the unedited text, whatever the order given.
  EXPECT_EQ(applied(document, {Edit{{6, 7}, "X"}, Edit{{10, 11}, "YY"}}), R"({"a": X234YY})");
  EXPECT_EQ(applied(document, {Edit{{10, 11}, "YY"}, Edit{{6, 7}, "X"}}), R"({"a": X234YY})");
  // Two insertions at one place: the one given later ends up first.
  EXPECT_EQ(applied(document, {Edit{{6, 6}, "1st"}, Edit{{6, 6}, "2nd"}}), R"({"a": 2nd1st12345})");
  // With no edits the result is the text as parsed, byte for byte.
  EXPECT_EQ(applied(document, {}), document.bytes);
  // Overlapping edits, or ones outside the text, change nothing and fail.
  EXPECT_FALSE(document.applying({Edit{{6, 9}, ""}, Edit{{8, 10}, ""}}));
  // The order given matters when an insertion and a replacement start at the same place. Text
  // given later comes first there, so an insertion given before the replacement does not end up
  // ahead of it and counts as overlapping.
  EXPECT_FALSE(document.applying({Edit{{6, 6}, "in"}, Edit{{6, 8}, "x"}}));
  // Given after the replacement, the insertion comes ahead of the replaced range, and the two no
  // longer collide.
  EXPECT_TRUE(document.applying({Edit{{6, 8}, "x"}, Edit{{6, 6}, "in"}}));
  // The end, 99, lies past the 12 bytes of the text. The range is refused rather than cut to fit.
  EXPECT_FALSE(document.applying({Edit{{6, 99}, ""}}));
  // A range whose end comes before its start is refused too, not swapped or taken as empty.
  EXPECT_FALSE(document.applying({Edit{{8, 6}, ""}}));
}

TEST(JSONTextEdit, Quoting) {
  struct Case {
    const char* name;
    std::string text, quoted;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"slash unescaped", "a/b", R"("a/b")"},
      {"bell", "\x07", R"("\u0007")"},
      {"letters", "\t\n\r\"\\", R"("\t\n\r\"\\")"},
      {"non-ASCII as it is", "é中", "\"é中\""},
      {"delete as it is", "\x7f", "\"\x7f\""},
      {"invalid bytes replaced", "a\xff", "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Document::quoted(c.text), c.quoted) << c.name;
    // Decoding only has to succeed; the value is not compared with the input. For the row with the
    // byte FF it could not match, since that byte was replaced by the three bytes of U+FFFD.
    auto back = JSONValue::decode(Document::quoted(c.text));
    ASSERT_TRUE(back) << c.name;
  }
}

// Realistic agent settings files: installing status hooks the way the agents
// library does, then removing them, gives back the very same bytes.
struct AgentFile {
  const char* name;
  std::string text;
};

// The files differ in what they already hold: no hooks member at all, an empty one, empty event
// lists, or lists with foreign groups. Together they take installed and removed through each of
// their branches.
std::vector<AgentFile> agentFiles() {
  // The raw string needs its own delimiter, because entries such as "Bash(npm run lint)" contain a
  // parenthesis followed by a quote, which would end a plain raw string.
  const std::string twoSpaces = R"json({
  "$schema": "https://json.schemastore.org/claude-code-settings.json",
  "model": "opus",
  "permissions": {
    "allow": [
      "Bash(npm run lint)",
      "Bash(git diff:*)",
      "Read(~/.zshrc)"
    ],
    "deny": []
  },
  "env": {
    "CLAUDE_CODE_ENABLE_TELEMETRY": "0"
  },
  "hooks": {
    "PostToolUse": [
      {
        "matcher": "Edit|Write",
        "hooks": [
          {
            "type": "command",
            "command": "npx prettier --write \"$CLAUDE_FILE_PATHS\""
          }
        ]
      }
    ],
    "Stop": []
  },
  "includeCoAuthoredBy": false
}
)json";
  // Notification is one of kEvents, so its list gets a group appended while the other six events
  // become new members. The text ends without a line break, and that has to survive as well.
  const std::string tabs =
      "{\n\t\"statusLine\": {\n\t\t\"type\": \"command\",\n\t\t\"command\": \"~/.claude/statusline.sh\"\n\t},\n"
      "\t\"hooks\": {\n\t\t\"Notification\": [\n\t\t\t{\n\t\t\t\t\"hooks\": [\n\t\t\t\t\t{\n"
      "\t\t\t\t\t\t\"type\": \"command\",\n\t\t\t\t\t\t\"command\": \"say 'Claude needs you'\"\n"
      "\t\t\t\t\t}\n\t\t\t\t]\n\t\t\t}\n\t\t]\n\t},\n\t\"cleanupPeriodDays\": 30\n}";
  std::string crlf;
  // Going through a std::string leaves out the terminating zero byte that a loop over the literal
  // itself would visit.
  for (char c : std::string(R"({
    "permissions": {
        "defaultMode": "acceptEdits",
        "additionalDirectories": ["../shared", "/tmp/scratch"]
    },
    "alwaysThinkingEnabled": true
})")) {
    // The carriage return goes in ahead of each line feed, so no bare line feed is left for the
    // parser to find.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  crlf += "\r\n";
  return {
      {"two spaces with other hooks", twoSpaces},
      {"tabs without the events", tabs},
      {"CR LF and four spaces without hooks", crlf},
      {"one line", R"({"model":"sonnet","hooks":{"Stop":[{"hooks":[{"type":"command","command":"afplay x.aiff"}]}]}})"},
      {"empty hooks", "{\n  \"hooks\": {}\n}\n"},
      {"empty object", "{}"},
  };
}

// New members are written in this order.
const std::vector<std::string> kEvents = {"SessionStart", "UserPromptSubmit", "PermissionRequest", "PostToolUse",
                                          "Notification", "Stop", "StopFailure"};

// A group is an object whose "hooks" list holds one command. The last test finds the group again
// by this command text, so the two have to change together.
Value veskGroup() {
  return Value::object({{"hooks", Value::array({Value::object({{"type", "command"},
                                                                {"command", "vesk hook claude 2>/dev/null || true"},
                                                                {"async", true}})})}});
}

// The hooks added as the agents library adds them (one group per event), and
// what was added, so that exactly that can be taken out again.
struct Installed {
  std::string text;
  // When set, the whole hooks member is new and the two fields below stay empty, since taking that
  // member out removes everything at once.
  bool addedHooks = false;
  std::vector<std::string> appendedTo;   // events whose list got our group
  std::set<std::string> addedEvents;     // events added as new members
};

// Works in one of two ways. Without a hooks member, the whole object is built and appended to the
// root. Otherwise existing event lists each get one more element and the missing events become new
// members, with all edits applied in one go.
Installed installed(const std::string& text) {
  Installed result;
  Document document = parsed(text);
  // If the key is written twice, the last one is edited, as that is the one a reader keeps.
  const Node::Member* hooks = document.root->lastMember("hooks");
  if (!hooks) {
    Value::Object events;
    for (const auto& event : kEvents) events.push_back({event, Value::array({veskGroup()})});
    result.addedHooks = true;
    result.text = applied(document, {document.appending({{"hooks", Value::object(events)}}, *document.root)});
    return result;
  }
  // Edits are collected and applied together because their ranges all refer to the unedited text.
  // Applying them one at a time would shift the later ranges and call for a new parse each time.
  std::vector<Edit> edits;
  std::vector<Item> missing;
  for (const auto& event : kEvents) {
    if (const Node::Member* list = hooks->value->lastMember(event)) {
      edits.push_back(document.appending({{std::nullopt, veskGroup()}}, *list->value));
      result.appendedTo.push_back(event);
    } else {
      missing.push_back({event, Value::array({veskGroup()})});
      result.addedEvents.insert(event);
    }
  }
  // All missing events go into one append. Separate appends to the same object would meet at one
  // place, where the text given later ends up first, and the events would not keep their order.
  if (!missing.empty()) edits.push_back(document.appending(missing, *hooks->value));
  result.text = applied(document, edits);
  return result;
}

// Compares addresses, not keys, so it finds the right member even when a key is written twice. The
// member must point into this object's own list, because nothing else ends the loop.
std::size_t positionOf(const Node& object, const Node::Member* member) {
  std::size_t i = 0;
  while (&object.members[i] != member) ++i;
  return i;
}

std::string removed(const Installed& added) {
  // The installed text is parsed afresh; the ranges used while installing belong to the text
  // before it and no longer fit.
  Document document = parsed(added.text);
  const Node::Member* hooks = document.root->lastMember("hooks");
  if (added.addedHooks) return applied(document, document.removing({positionOf(*document.root, hooks)}, *document.root));
  std::vector<Edit> edits;
  for (const auto& event : added.appendedTo) {
    const Node& list = *hooks->value->lastMember(event)->value;
    // The group was appended, so it is the last element, and any groups the file had before it
    // keep their positions. The list cannot be empty here, or the subtraction would wrap around.
    auto more = document.removing({list.elements.size() - 1}, list);
    edits.insert(edits.end(), more.begin(), more.end());
  }
  // The added events are neighbours at the end of the object, so they are removed in one call,
  // which can settle the commas between them together. With an empty hooks object all seven go and
  // {} is left.
  std::set<std::size_t> members;
  for (const auto& event : added.addedEvents) members.insert(positionOf(*hooks->value, hooks->value->lastMember(event)));
  auto more = document.removing(members, *hooks->value);
  if (!members.empty()) edits.insert(edits.end(), more.begin(), more.end());
  return applied(document, edits);
}

TEST(JSONTextEdit, AgentHooksGoInAndOutLeavingTheFileAsItWas) {
  for (const auto& file : agentFiles()) {
    SCOPED_TRACE(file.name);
    Installed added = installed(file.text);
    const std::string& with = added.text;
    // What was added reads as the hooks, everything else as before.
    auto before = JSONValue::decode(file.text);
    auto after = JSONValue::decode(with);
    // Both texts have to decode before the loops below dereference them.
    ASSERT_TRUE(before && after) << with;
    for (const auto& [key, value] : before->objectValue()) {
      // The hooks are the one member allowed to change, so they are left out here and checked
      // event by event below.
      if (key != "hooks") {
        EXPECT_EQ(*(*after)[key], value) << key;
      }
    }
    for (const auto& event : kEvents) {
      const JSONValue* list = (*(*after)["hooks"])[event];
      ASSERT_TRUE(list && list->arrayValue()) << event;
      // Groups already in the list come first, so the appended one has to be at the back.
      const JSONValue& last = list->arrayValue()->back();
      EXPECT_EQ(*(*(*last["hooks"]).arrayValue())[0]["command"]->stringValue(), "vesk hook claude 2>/dev/null || true");
    }
    // The file's own line breaks and indentation are the only ones in it.
    if (file.text.find("\r\n") != std::string::npos) {
      for (std::size_t i = with.find('\n'); i != std::string::npos; i = with.find('\n', i + 1)) {
        // The text begins with a brace, so a line feed is never at index 0 and looking one byte
        // back stays inside the text.
        ASSERT_EQ(with[i - 1], '\r') << with;
      }
    }
    if (file.text.find('\t') != std::string::npos) {
      // Two spaces are the fallback indent, so a line beginning with them in a tabbed file would
      // mean that the file's own indent was not picked up.
      EXPECT_EQ(with.find("\n  "), std::string::npos) << with;
    }

    // Compares bytes, not decoded values, so a stray comma, space or line break left behind by the
    // removal fails the test too.
    EXPECT_EQ(removed(added), file.text);
  }
}

}  // namespace
}  // namespace json_text_edit_test
}  // namespace vesk
