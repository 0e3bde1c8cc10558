/*
 * Checks the step that turns JSON with comments and trailing commas into text for the plain JSON
 * reader. Strip is first compared with exact expected output, then used as the front half of a
 * chain: text goes through JSONC::strip, its result through JSONValue::decode, and the decoded
 * value is examined. A second group feeds it plain JSON, which has to come back unchanged. Removal
 * of a leading byte order mark is a separate call with its own test.
 */
#include "VeskCore/core/jsonc.h"

#include <gtest/gtest.h>

#include "VeskCore/core/json_value.h"
#include "support/expected_error.h"

namespace vesk {
namespace jsonc_test {
namespace {

// A comment goes but the line ending after it stays, and a comma goes only if the next thing past
// white space and comments is a closing brace or bracket. So "[1,  // two\n]" loses its comma and
// its comment, keeps both spaces and the line feed, and becomes "[1  \n]", while "[1, // c" keeps
// its comma because no bracket follows.
TEST(JSONC, Strip) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty", "", ""},
      {"plain JSON unchanged", R"({"a": [1, 2], "b": "x", "c": null})", R"({"a": [1, 2], "b": "x", "c": null})"},
      {"comment markers inside strings", R"({"u": "http://x/*y*/", "e": "a\"//b,]"})",
       R"({"u": "http://x/*y*/", "e": "a\"//b,]"})"},
      {"escaped backslash ends before the quote", R"(["a\\"//c)", R"(["a\\")"},
      {"line comment on the first line keeps its line feed", "// hi\n{}", "\n{}"},
      {"trailing comma before a brace", "{\"a\": 1,\n}", "{\"a\": 1\n}"},
      {"trailing comma before a bracket past a line comment", "[1,  // two\n]", "[1  \n]"},
      {"trailing comma past a block comment", "[1, /* c */ ]", "[1  ]"},
      {"comma before a line comment that runs to the end", "[1, // c", "[1, "},
      {"comma at the very end", "[1,", "[1,"},
      {"comma before an unclosed block comment", "[1, /* c", "[1, "},
      {"comma before a slash that starts no comment", "[1,/x]", "[1,/x]"},
      {"comma followed by a value", "[1, 2]", "[1, 2]"},
      {"block comment never closed", "{} /* x", "{} "},
      {"line comment on the last line", "{} // x", "{} "},
      {"empty block comment", "a/**/b", "ab"},
      {"slash star slash does not close itself", "/*/ x */y", "y"},
      {"slash star slash with no later close", "/*/x", ""},
      {"lone slashes", "1/2/", "1/2/"},
      {"unclosed string copied to the end", "\"abc // d", "\"abc // d"},
      {"line comment ends at CR LF", "{\r\n  // c\r\n  \"a\": 1,\r\n}\r\n", "{\r\n  \r\n  \"a\": 1\r\n}\r\n"},
      {"line comment ends at a lone CR", "{\r// c\r\"a\": 1}", "{\r\r\"a\": 1}"},
      {"look-ahead past a CR LF line comment", "[1, // c\r\n]", "[1 \r\n]"},
      {"comment holding non-ASCII text", "{// café ☕ 中文\n\"k\": \"é\"}", "{\n\"k\": \"é\"}"},
      // A quote is a quote whatever mark or joiner follows or precedes it.
      {"quote with a combining mark starts a string", "\"\xCC\x81//x\n", "\"\xCC\x81//x\n"},
      {"prepend mark before a closing quote", "[\"\xD8\x80\", /* c */ 1]", "[\"\xD8\x80\",  1]"},
      {"lone CR ends a line comment in the look-ahead", "[1, // c\r]", "[1 \r]"},
      {"invalid bytes are copied as they are", "[\"\xff\xfe\", // \xc3\n]", "[\"\xff\xfe\" \n]"},
      {"non-ASCII white space before a closing bracket", "[1,\xC2\xA0]", "[1\xC2\xA0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONC::strip(c.in), c.out) << c.name;
}

// Plain JSON whose strings begin or end with characters that join the
// character before them (a joiner, a combining mark, a variation selector, an
// emoji modifier) or the one after (a prepend mark): cut into user-perceived
// characters, each would take a quote into one character with it.
const char* const kJoiningEdges[] = {
    "{\"a\": \"\xE2\x80\x8D/*\", \"b\": 20, \"c\": \"*/\"}",                 // U+200D
    "{\"a\": \"\xCC\x81//\", \"b\": 20}",                                     // U+0301
    "{\"a\": \"\xEF\xB8\x8F\", \"b\": [1, 2]}",                              // U+FE0F
    "{\"a\": \"x\xD8\x80\", \"b\": \"/*\", \"c\": 1, \"d\": \"*/\"}",  // U+0600 at the end
    "{\"a\": \"\xF0\x9F\x8F\xBB,\", \"b\": \"]\"}",                       // U+1F3FB
    "[\"\xE0\xA4\x83\", \"\xE2\x80\x8C\", \"\xCC\x81\"]",               // U+0903, U+200C, U+0301
    "{\"\xCC\x81\": 1, \"\xE2\x80\x8D\xD8\x80\": {\"k\": \"\xD8\x80\"}}",
};

TEST(JSONC, JoiningCharactersAtStringEdgesReadAsTheStrictReaderReadsThem) {
  for (const char* text : kJoiningEdges) {
    SCOPED_TRACE(text);
    auto strict = JSONValue::decode(text);
    // The strict reader has to accept the text first, so that a failure further down points at
    // strip and not at the sample. It is an ASSERT because the value is dereferenced below.
    ASSERT_TRUE(strict) << test::errorOf(strict).description();
    // None of these samples has a comment or a trailing comma outside its strings, so a single
    // changed byte means a quote was misread.
    EXPECT_EQ(JSONC::strip(text), text);
    auto stripped = JSONValue::decode(JSONC::strip(text));
    ASSERT_TRUE(stripped) << test::errorOf(stripped).description();
    EXPECT_EQ(*stripped, *strict);
  }
}

TEST(JSONC, ByteOrderMark) {
  EXPECT_EQ(JSONC::withoutByteOrderMark("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(JSONC::withoutByteOrderMark("\xEF\xBB\xBF\xEF\xBB\xBF"), "\xEF\xBB\xBF");  // only the first
  // The mark counts only as the very first bytes; after a space it is content and stays.
  EXPECT_EQ(JSONC::withoutByteOrderMark(" \xEF\xBB\xBF"), " \xEF\xBB\xBF");
  // Two of the mark's three bytes are not a mark, and input shorter than the mark comes back
  // whole.
  EXPECT_EQ(JSONC::withoutByteOrderMark("\xEF\xBB"), "\xEF\xBB");
}

TEST(JSONC, StrippedTextReadsAsJSON) {
  const std::string text =
      "{\r\n"
      "  // Settings, by hand.\r\n"
      "  \"a\": \"x // not a comment\", /* gone */\r\n"
      "  \"b\": [1, 2, 3,],\r\n"
      "  \"c\": {\"d\": true,},\r\n"
      "}\r\n";
  auto value = JSONValue::decode(JSONC::strip(text));
  ASSERT_TRUE(value) << test::errorOf(value).description();
  EXPECT_EQ(*(*value)["a"]->stringValue(), "x // not a comment");
  // The trailing comma after 3 must not leave a fourth element behind.
  EXPECT_EQ((*value)["b"]->arrayValue()->size(), 3u);
  EXPECT_EQ((*(*value)["c"])["d"]->boolValue(), true);
}

}  // namespace
}  // namespace jsonc_test
}  // namespace vesk
