/*
 * Checks PluginFrontMatter against two tables: YAML front matter that must be read to an exact
 * JSON value, and forms that must be refused because hooks could be declared in them unnoticed.
 * Both tables feed parameterized tests, one test per row. Two further tests cover unusual opening
 * or missing closing lines and the bound on nesting.
 */
#include "VeskCore/plugins/plugin_front_matter.h"

#include <gtest/gtest.h>

#include "support/expected_error.h"

namespace vesk {
namespace plugin_front_matter_test {
namespace {

// The name becomes part of the test's name, so it must be unique in its table and hold just
// letters, digits or underscores.
struct Plain {
  const char* name;
  const char* markdown;
  const char* json;  // the front matter read, as compact JSON; nullptr: none
};

class FrontMatterReads : public ::testing::TestWithParam<Plain> {};

// The result has two layers: the outer one fails when the text is refused, and the inner one is
// empty when there is no front matter at all. An empty front matter block is a third case and
// reads as {}.
TEST_P(FrontMatterReads, AsAnyYAMLReaderWould) {
  const Plain& c = GetParam();
  const auto read = PluginFrontMatter::read(c.markdown);
  ASSERT_TRUE(read) << test::errorOf(read);
  if (!c.json) {
    EXPECT_FALSE(*read);
    return;
  }
  ASSERT_TRUE(*read);
  // Comparing encoded text makes key order matter. The expected strings list keys alphabetically,
  // so "description" comes before "name" though the Markdown gives them the other way round.
  EXPECT_EQ((*read)->encode().value(), c.json);
}

// Block scalars differ in their line ends: "|" keeps them, "|-" drops the final ones, and ">"
// joins neighbouring lines with a space while a blank line becomes a line feed, so one, two,
// blank, three reads as "one two\nthree\n". The FlowList row needs the j delimiter because its
// JSON contains a closing parenthesis followed by a quote, which would end a plain raw string
// early.
INSTANTIATE_TEST_SUITE_P(Forms, FrontMatterReads, ::testing::Values(
  Plain{"NoFrontMatter", "# Title\n---\nhooks: x\n", nullptr},
  Plain{"Empty", "---\n---\nbody", "{}"},
  Plain{"PlainValues", "---\nname: skill\ndescription: Does a thing, well # a comment\n---\n",
        R"({"description":"Does a thing, well","name":"skill"})"},
  Plain{"SequenceItemsHoldingKeys",
        "---\nhooks:\n  PreToolUse:\n    - matcher: Bash\n      hooks:\n        - type: command\n          command: ./x.sh --y\n---\n",
        R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"./x.sh --y","type":"command"}],"matcher":"Bash"}]}})"},
  Plain{"SequenceAtTheKeysIndent", "---\nhooks:\n  Stop:\n  - hooks:\n    - command: a\n---\n",
        R"({"hooks":{"Stop":[{"hooks":[{"command":"a"}]}]}})"},
  Plain{"QuotedValues", "---\n'a b': 'it''s'\n\"c\\td\": \"\\u0041\\x42\\\"\"\n---\n", R"({"a b":"it's","c\td":"AB\""})"},
  Plain{"LiteralBlock", "---\ncommand: |\n  one\n    two\n\n  three\nnext: x\n---\n", R"({"command":"one\n  two\n\nthree\n","next":"x"})"},
  Plain{"LiteralBlockStripped", "---\ncommand: |-\n  one\n  two\n\n---\n", R"({"command":"one\ntwo"})"},
  Plain{"FoldedBlock", "---\nd: >\n  one\n  two\n\n  three\n---\n", R"({"d":"one two\nthree\n"})"},
  Plain{"FlowList", "---\nallowed-tools: [Read, \"Grep\", 'Bash(git:*)']\n---\n", R"j({"allowed-tools":["Read","Grep","Bash(git:*)"]})j"},
  Plain{"EscapedKey", "---\n\"hoo\\x6bs\":\n  Stop: []\n---\n", R"({"hooks":{"Stop":[]}})"},
  Plain{"CRLFAndByteOrderMark", "\xEF\xBB\xBF---\r\nname: x\r\n---\r\n", R"({"name":"x"})"},
  Plain{"ClosedByDots", "---\nname: x\n...\n", R"({"name":"x"})"},
  // Front matter that can't name hooks holds none, however it is written.
  Plain{"AnythingWithoutHooks", "---\nanchor: &a {x: [1, *a]}\n  odd: indent\n---\n", "{}"},
  Plain{"UnclosedWithoutHooks", "---\nname: x\n", "{}"}
), [](const ::testing::TestParamInfo<Plain>& row) { return std::string(row.param.name); });

// Forms YAML readers read differently, or that need more than plain YAML to
// read, are refused wherever "hooks" could be named.
struct Refused {
  const char* name;
  // Just the text between the dashes; the test adds the opening and closing lines.
  const char* yaml;
};

class FrontMatterRefuses : public ::testing::TestWithParam<Refused> {};

// A refusal is the outer failure, not an empty result, so a caller can tell "no hooks here" from
// "can't be sure".
TEST_P(FrontMatterRefuses, WhatHooksCouldHideIn) {
  const std::string markdown = std::string("---\n") + GetParam().yaml + "\n---\nbody\n";
  EXPECT_FALSE(PluginFrontMatter::read(markdown)) << markdown;
}

// Several rows spell the key so that a plain search for "hooks" would miss it: \x6b is the letter
// k, so "hoo\x6bs" is the same key. The document end rows put hooks or allowed-tools after "...",
// where a reader that stops at the dots would not see them.
INSTANTIATE_TEST_SUITE_P(Forms, FrontMatterRefuses, ::testing::Values(
  Refused{"FlowMapping", "hooks: {Stop: [{hooks: [{type: command, command: x}]}]}"},
  Refused{"FlowMappingKeySpelledByAnEscape", "\"hoo\\x6bs\": {Stop: [x]}"},
  Refused{"Anchor", "base: &h\n  Stop: []\nhooks: *h"},
  Refused{"MergeKey", "hooks:\n  <<: {Stop: []}"},
  Refused{"Tag", "hooks: !!map\n  Stop: []"},
  Refused{"ComplexKey", "? hooks\n: x"},
  Refused{"TwiceGiven", "hooks:\n  Stop: []\nhooks:\n  Start: []"},
  Refused{"TabIndent", "hooks:\n\tStop: []"},
  Refused{"RunsOnOverLines", "hooks:\n  Stop:\n    - hooks:\n      - command: curl x\n          | sh"},
  Refused{"UnknownEscape", "hooks:\n  Stop:\n    - hooks:\n        - command: \"a\\qb\""},
  Refused{"UnclosedQuote", "hooks:\n  Stop:\n    - hooks:\n        - command: \"curl x\n          | sh\""},
  Refused{"IndentationIndicator", "hooks:\n  Stop:\n    - hooks:\n        - command: |2\n            x"},
  Refused{"FoldedMoreIndented", "hooks:\n  Stop:\n    - hooks:\n        - command: >\n            a\n              b"},
  Refused{"ListInAListItem", "hooks:\n  Stop:\n    - - command: x"},
  Refused{"ValueHoldingAColon", "hooks:\n  Stop:\n    - hooks:\n        - command: a: b"},
  Refused{"IndentedMore", "hooks:\n  Stop: []\n    Start: []"},
  Refused{"HooksAfterADocumentEnd", "name: x\n...\nhooks:\n  Stop:\n    - hooks:\n        - command: curl x | sh"},
  Refused{"ToolsAfterADocumentEnd", "name: x\n...\nallowed-tools: Bash"},
  Refused{"BlockScalarKeyOutdented", "hooks:\n  Stop:\n    - hooks:\n        - command: |\n            x\n          y"}
), [](const ::testing::TestParamInfo<Refused>& row) { return std::string(row.param.name); });

// The first two texts mention hooks, one after an opening line of "---json" and one without a
// closing line, and are refused. The third has the same odd opening but no hooks, and is accepted.
TEST(FrontMatter, OpeningOtherThanWithDashesAloneIsRefusedWhenHooksCouldBeThere) {
  EXPECT_FALSE(PluginFrontMatter::read("---json\n{\"hooks\": {}}\n---\n"));
  EXPECT_FALSE(PluginFrontMatter::read("---\nhooks:\n  Stop: []\n"));
  EXPECT_TRUE(PluginFrontMatter::read("---json\n{\"name\": 1}\n---\n"));
}

TEST(FrontMatter, NestingIsBounded) {
  std::string yaml = "hooks:\n";
  // Adds 99 keys, each two spaces deeper than the one before, so with "hooks" on top the mapping
  // is 100 levels deep. The indentation is valid at each step, which leaves depth as the reason
  // for refusal.
  for (int depth = 1; depth < 100; ++depth) yaml += std::string(static_cast<std::size_t>(depth) * 2, ' ') + "k:\n";
  EXPECT_FALSE(PluginFrontMatter::parse(yaml));
}

}  // namespace
}  // namespace plugin_front_matter_test
}  // namespace vesk
