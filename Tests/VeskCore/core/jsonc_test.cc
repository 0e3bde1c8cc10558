#include "VeskCore/core/jsonc.h"

#include <gtest/gtest.h>

#include "VeskCore/core/json_value.h"
#include "support/expected_error.h"

namespace vesk {
namespace {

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
      // A quote with a combining mark is one character, and not a quote.
      {"quote with a combining mark starts no string", "\"\xCC\x81//x\n", "\"\xCC\x81\n"},
      {"invalid bytes are copied as they are", "[\"\xff\xfe\", // \xc3\n]", "[\"\xff\xfe\" \n]"},
      {"non-ASCII white space before a closing bracket", "[1,\xC2\xA0]", "[1\xC2\xA0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONC::strip(c.in), c.out) << c.name;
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
  EXPECT_EQ((*value)["b"]->arrayValue()->size(), 3u);
  EXPECT_EQ((*(*value)["c"])["d"]->boolValue(), true);
}

}  // namespace
}  // namespace vesk
