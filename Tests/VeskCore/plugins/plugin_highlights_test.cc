#include "VeskCore/plugins/plugin_highlights.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <unicode/unistr.h>

namespace vesk {
namespace plugin_highlights_test {
namespace {

namespace HP = PluginHighlightPattern;
using namespace std::chrono_literals;

HP::Expression compiled(std::string_view pattern) {
  auto expression = HP::compile(pattern);
  EXPECT_TRUE(expression) << pattern;
  return *expression;
}

// The ranges with a budget no loaded machine runs out of: these tests are
// about what is found, not about time.
std::vector<TextRange> found(const HP::Expression& expression, std::optional<std::int64_t> group, std::string_view line) {
  return HP::timedMatches(expression, group, line, 30s).ranges;
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct ColorCase {
  const char* name;
  const char* text;
  std::optional<PluginColor> expected;
};

TEST(PluginColor, ReadsNamesAndHexadecimalValues) {
  const ColorCase cases[] = {
      {"name", "teal", PluginColor::named("teal")},
      {"nameWithSpacesAndCapitals", " \tRed  ", PluginColor::named("red")},
      {"noBreakSpaceAround", "\u00a0blue\u00a0", PluginColor::named("blue")},
      {"greyInCapitals", "GREY", PluginColor::named("gray")},
      {"accent", "accent", PluginColor::named("accent")},
      {"threeDigits", "#fff", PluginColor::rgba(1, 1, 1, 1)},
      {"fourDigits", "#0f08", PluginColor::rgba(0, 1, 0, 136.0 / 255)},
      {"sixDigits", "#FF8000", PluginColor::rgba(1, 128.0 / 255, 0, 1)},
      {"eightDigitsAlpha80", "#00000080", PluginColor::rgba(0, 0, 0, 128.0 / 255)},
      {"fiveDigits", "#12345", std::nullopt},
      {"hashAlone", "#", std::nullopt},
      {"notHex", "#ggg", std::nullopt},
      {"signedGroup", "#+f+f+f", std::nullopt},
      {"unknownName", "magenta", std::nullopt},
      {"lineEndNotTrimmed", "red\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginColor::parse(c.text), c.expected) << c.name;
  ASSERT_EQ(PluginColor::names.size(), 14u);
  EXPECT_EQ(PluginColor::names.front(), "red");
  EXPECT_EQ(PluginColor::names.back(), "accent");
}

TEST(PluginHighlightPattern, FillPutsSettingValuesInAsLiterals) {
  const std::map<std::string, JSONValue> settings = {
      {"dotted", JSONValue("a.b")},
      {"words", JSONValue(JSONValue::Array{JSONValue("x+"), JSONValue(""), JSONValue("(y)")})},
      {"none", JSONValue(JSONValue::Array{JSONValue(""), JSONValue(nullptr)})},
      {"whole", JSONValue::fromDouble(3.0)},
      {"half", JSONValue::fromDouble(3.5)},
      {"on", JSONValue(true)},
      {"empty", JSONValue("")},
      {"nothing", JSONValue(nullptr)},
  };
  const std::pair<const char*, const char*> cases[] = {
      {"\\b${settings.dotted}\\b", "\\ba\\x{2E}b\\b"},
      {"${settings.words}", "(?:x\\x{2B}|\\x{28}y\\x{29})"},
      {"${settings.none}", "(?!)"},
      {"${settings.missing}x", "(?!)x"},
      {"${settings.whole}-${settings.half}-${settings.on}", "3-3\\x{2E}5-true"},
      {"a${settings.empty}b${settings.nothing}c", "abc"},
      {"TODO ${settings.dotted", "TODO ${settings.dotted"},
      {"${settings.dotted} and ${settings.", "a\\x{2E}b and ${settings."},
      {"no references", "no references"},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(HP::fill(pattern, settings), expected) << pattern;

  // A pattern that would grow past the limit is none at all; fill() then matches nothing.
  const std::map<std::string, JSONValue> big = {{"long", JSONValue(std::string(HP::longestFilledPattern / 2, 'x'))}};
  EXPECT_TRUE(HP::filled("${settings.long}", big));
  EXPECT_FALSE(HP::filled("${settings.long}${settings.long}${settings.long}", big));
  EXPECT_EQ(HP::fill("${settings.long}${settings.long}${settings.long}", big), "(?!)");

  // The escaped pieces match exactly their texts.
  const auto expression = compiled(HP::fill("^${settings.words}$", settings));
  EXPECT_EQ(found(expression, std::nullopt, "x+").size(), 1u);
  EXPECT_EQ(found(expression, std::nullopt, "(y)").size(), 1u);
  EXPECT_TRUE(found(expression, std::nullopt, "xx").empty());

  // Under free spacing a value's spaces still count and its "#" starts no comment.
  const std::map<std::string, JSONValue> spaced = {{"word", JSONValue("a b#c\u3000d")}};
  const auto free = compiled(HP::fill("(?x) ^ ${settings.word} $", spaced));
  EXPECT_EQ(found(free, std::nullopt, "a b#c\u3000d").size(), 1u);
  EXPECT_TRUE(found(free, std::nullopt, "ab").empty());
  EXPECT_TRUE(found(free, std::nullopt, "abc\u3000d").empty());
}

TEST(PluginHighlightPattern, LinesOverTheLimitAreNotSearched) {
  const auto everything = compiled("a");
  const auto exactly = HP::timedMatches(everything, std::nullopt, repeated("b", 1999) + "a", 1s);
  EXPECT_EQ(exactly.ranges, (std::vector<TextRange>{{1999, 1}}));
  const auto over = HP::timedMatches(everything, std::nullopt, repeated("b", 2000) + "a", 1s);
  EXPECT_TRUE(over.ranges.empty());
  EXPECT_FALSE(over.tooSlow);
  // The limit counts UTF-16 units: 1000 characters beyond the basic plane are 2000 units.
  const std::string emoji = repeated("\U0001F600", 999) + "a";
  EXPECT_EQ(found(everything, std::nullopt, emoji), (std::vector<TextRange>{{1998, 1}}));
  EXPECT_TRUE(found(everything, std::nullopt, repeated("\U0001F600", 1000) + "a").empty());
}

TEST(PluginHighlightPattern, StopsAtTwoHundredRanges) {
  const auto any = compiled(".");
  const auto result = HP::timedMatches(any, std::nullopt, repeated("x", 500), 1s);
  ASSERT_EQ(result.ranges.size(), 200u);
  EXPECT_EQ(result.ranges.back(), (TextRange{199, 1}));
  EXPECT_FALSE(result.tooSlow);
  EXPECT_EQ(found(any, std::nullopt, repeated("x", 150)).size(), 150u);
  // matches() keeps what it found before its own budget is looked at.
  EXPECT_EQ(HP::matches(compiled("b"), std::nullopt, "abc"), (std::vector<TextRange>{{1, 1}}));
}

TEST(PluginHighlightPattern, GroupsChooseWhatIsColoured) {
  const auto expression = compiled("(TODO)(:)?(x*)");
  const std::string line = "TODO TODO:";
  struct Case {
    const char* name;
    std::optional<std::int64_t> group;
    std::vector<TextRange> expected;
  };
  const Case cases[] = {
      {"wholeWithoutGroup", std::nullopt, {{0, 4}, {5, 5}}},
      {"firstGroup", 1, {{0, 4}, {5, 4}}},
      {"groupNotTakingPartSkipped", 2, {{9, 1}}},
      {"emptyGroupSkipped", 3, {}},
      {"groupZeroIsWhole", 0, {{0, 4}, {5, 5}}},
      {"groupAboveCountIsWhole", 4, {{0, 4}, {5, 5}}},
      {"negativeGroupIsWhole", -2, {{0, 4}, {5, 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(expression, c.group, line), c.expected) << c.name;
  EXPECT_EQ(expression.groupCount(), 3);
}

TEST(PluginHighlightPattern, RangesAreUTF16Units) {
  const auto expression = compiled("b+");
  EXPECT_EQ(found(expression, std::nullopt, "\U0001F600é bb"), (std::vector<TextRange>{{4, 2}}));
  // Invalid bytes count as one replacement character each.
  EXPECT_EQ(found(expression, std::nullopt, "\xff\xfe b"), (std::vector<TextRange>{{3, 1}}));
}

TEST(PluginHighlightPattern, CaseInsensitiveWhenAsked) {
  const auto folded = HP::compile("todo", {.caseInsensitive = true});
  ASSERT_TRUE(folded);
  EXPECT_EQ(found(*folded, std::nullopt, "ToDo").size(), 1u);
  EXPECT_TRUE(found(compiled("todo"), std::nullopt, "ToDo").empty());
  EXPECT_FALSE(HP::compile("(unclosed"));
  EXPECT_FALSE(HP::compile("a{2,1}"));
}

TEST(PluginHighlightPattern, ACatastrophicPatternIsStoppedAtItsBudget) {
  // Exponential backtracking on the probe line of 60 "a" and "!": without the
  // engine's callbacks this search would not end in a lifetime.
  const auto catastrophic = compiled("(a+)+$");
  const auto result = HP::timedMatches(catastrophic, std::nullopt, repeated("a", 60) + "!", 20ms);
  EXPECT_TRUE(result.tooSlow);
  EXPECT_TRUE(result.ranges.empty());
  EXPECT_FALSE(HP::isFastEnough(catastrophic));
  EXPECT_FALSE(HP::isFastEnough(compiled("(\\w+\\s?)+$")));

  // Ranges found before the budget ran out are kept.
  const auto partly = compiled("^b|(a+)+$");
  const auto kept = HP::timedMatches(partly, std::nullopt, "b" + repeated("a", 40) + "!", 20ms);
  EXPECT_TRUE(kept.tooSlow);
  EXPECT_EQ(kept.ranges, (std::vector<TextRange>{{0, 1}}));

}

// One step of the engine can compare a group's whole text again, so no
// budget checked between steps holds a pattern that refers back: it is never
// searched, whether written so or made so by a setting's value.
TEST(PluginHighlightPattern, APatternThatRefersBackIsNeverSearched) {
  struct Case {
    const char* pattern;
    bool refersBack;
  };
  const Case cases[] = {
      {"(a)\\1", true},           {"(?<q>['\"]).*?\\k<q>", true}, {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10", true},
      {"(a)\\\\\\1", true},       {"\\Q\\1\\E(a)\\1", true},      {"a\\\\1", false},
      {"\\Q(a)\\1\\E", false},    {"\\0101", false},              {"(a)[\\d]1", false},
      {"\\x{31}\\p{L}\\N{DIGIT ONE}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(HP::refersBack(c.pattern), c.refersBack);
    const auto expression = compiled(c.pattern);
    EXPECT_EQ(expression.refersBack(), c.refersBack);
  }

  // Left to run, this pattern compares up to 2,000 folded units per step on this line.
  std::string mixed;
  for (int i = 0; i < 2000; ++i) mixed += i % 2 ? 'a' : 'A';
  const auto folded = HP::compile("(.*)\\1x", {.caseInsensitive = true});
  ASSERT_TRUE(folded);
  EXPECT_EQ(HP::timedMatches(*folded, std::nullopt, mixed, 10s), (HP::TimedMatches{{}, true}));
  EXPECT_EQ(HP::timedMatches(compiled("(a)\\1"), std::nullopt, "aa", 10s), (HP::TimedMatches{{}, true}));
  EXPECT_FALSE(HP::isFastEnough(compiled("(a)\\1")));

  // A setting's value can complete an escape the pattern leaves open.
  const auto filled = HP::fill("(.*)\\${settings.n}x", {{"n", JSONValue("1")}});
  EXPECT_EQ(filled, "(.*)\\1x");
  const auto made = HP::compile(filled);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->refersBack());
  EXPECT_TRUE(HP::timedMatches(*made, std::nullopt, "abab1x", 10s).tooSlow);
}

// The search that finds nothing ends the loop: its time counts too, and the
// engine is stopped while it moves its start along the line.
TEST(PluginHighlightPattern, TheLastSearchIsTimedToo) {
  const auto folded = compiled("(?i)x?" + repeated("q", 1980) + "c");
  EXPECT_TRUE(HP::timedMatches(folded, std::nullopt, repeated("q", 2000), 1ms).tooSlow);
}

// A pattern is tried on long lines of its own characters, where a slow one
// shows, each line once ("a" 1,999 times and "!" is a fixed line already).
TEST(PluginHighlightPattern, ProbesLinesOfThePatternsOwnCharacters) {
  const auto lines = HP::probeLines(compiled("ab"));
  const std::vector<std::string> expected = {
      repeated("word ", 400),
      repeated("a", 1999) + "!",
      repeated("ab1_ ", 399) + "ab1_#",
      repeated(" ", 1999) + "x",
      repeated("12345 ", 333) + "12",
      "// TODO: " + repeated("x", 1991),
      repeated("a", 2000),
      repeated("b", 2000),
      repeated("b", 1999) + "!",
      repeated("ab", 1000),
      repeated("ab", 999) + "a!",
  };
  EXPECT_EQ(lines, expected);

  // Then each run of literal characters it writes, repeated: only "aa…" and
  // "AA…" are lines of its characters in turn when it ignores case.
  const auto folded = HP::probeLines(compiled("(?i)x?(ab){990}c"));
  for (const std::string& line : {repeated("ab", 1000), repeated("ab", 999) + "a!"}) {
    EXPECT_NE(std::find(folded.begin(), folded.end(), line), folded.end()) << line.substr(0, 8);
  }
  const auto runs = HP::probeLines(compiled("\\d+(?:ABC|x\\.y)[pq]{2}\\Qr*s\\E(?<n>uv)?w+"));
  for (const std::string& line :
       {repeated("ABC", 666) + "AB", repeated("x.y", 666) + "x.", repeated("r*s", 666) + "r*", repeated("uv", 1000)}) {
    EXPECT_NE(std::find(runs.begin(), runs.end(), line), runs.end()) << line.substr(0, 8);
  }
  for (const std::string& notRun : {repeated("pq", 1000), repeated("d+", 1000), repeated("?<", 1000)}) {
    EXPECT_EQ(std::find(runs.begin(), runs.end(), notRun), runs.end()) << notRun.substr(0, 8);
  }
  for (const std::string& line : HP::probeLines(HP::compile("Q\u00e9", {.caseInsensitive = true}).value())) {
    EXPECT_EQ(icu::UnicodeString::fromUTF8(line).length(), HP::longestLine);
  }
}

TEST(PluginHighlightPattern, ProbesAreTheSixFixedLines) {
  const auto& probes = HP::probes();
  EXPECT_EQ(probes[0], repeated("word ", 12));
  EXPECT_EQ(probes[1], repeated("a", 60) + "!");
  EXPECT_EQ(probes[2], repeated("ab1_ ", 12) + "#");
  EXPECT_EQ(probes[3], repeated(" ", 60) + "x");
  EXPECT_EQ(probes[4], repeated("12345 ", 10));
  EXPECT_EQ(probes[5], "// TODO: " + repeated("x", 51));
  EXPECT_EQ(probes[0].size(), 60u);
  EXPECT_EQ(probes[5].size(), 60u);
}

TEST(PluginHighlightPattern, MatchingTheEmptyText) {
  EXPECT_TRUE(HP::matchesEmptyText(compiled("a*")));
  EXPECT_TRUE(HP::matchesEmptyText(compiled("^$")));
  EXPECT_FALSE(HP::matchesEmptyText(compiled("a+")));
  EXPECT_FALSE(HP::matchesEmptyText(compiled("(?!)")));
  // A search of the empty text that runs past a probe line's steps finds nothing.
  EXPECT_FALSE(HP::matchesEmptyText(compiled("(?:(?:(?:^){1000}){1000}){1000}")));
}

// The speed test counts the engine's steps: characters read at another place
// and states saved. Patterns the editor stops as too slow are slow on one of
// their probe lines; patterns that read a line a few times over are fast.
struct SpeedCase {
  const char* name;
  std::string pattern;
  bool fast;
};

void PrintTo(const SpeedCase& c, std::ostream* out) { *out << c.name; }

class ProbeSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(ProbeSpeed, IsJudgedByCountedSteps) {
  const SpeedCase& c = GetParam();
  const auto expression = compiled(c.pattern);
  EXPECT_EQ(HP::isFastEnough(expression), c.fast);
  // Counted, not timed: two checks spend exactly the same steps.
  HP::ProbeBudget first, second;
  const auto once = HP::probe(expression, first);
  const auto again = HP::probe(expression, second);
  EXPECT_EQ(once, again);
  EXPECT_EQ(first.steps, second.steps);
  EXPECT_LT(first.steps, HP::ProbeBudget{}.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ProbeSpeed,
    ::testing::Values(
        // A counted repeat of a group is slow only on a line of that group's text repeated.
        SpeedCase{"RepeatedPairWithFolding", "(?i)x?(ab){990}c", false},
        SpeedCase{"RepeatedLetterAfterAnOptionalGroup", "(?:ABCDEFGHIJKLMNOPQRS)?(?i)x?q{1980}c", false},
        SpeedCase{"RepeatedTripleWithFolding", "(?i)x?(abc){660}d", false},
        SpeedCase{"RepeatedPairWithoutFolding", "x?(ab){990}c", false},
        SpeedCase{"EscapedLiteralRun", "x?(a\\.b){660}c", false},
        SpeedCase{"Nested", "(a+)+$", false},
        SpeedCase{"WordsAndSpaces", "(\\w+\\s?)+$", false},
        SpeedCase{"QuadraticOnLetters", "\\w+@\\w+\\.\\w+", false},
        SpeedCase{"EmptyLoopsAtTheStart", "(?:(?:^){10000}){10000}x", false},
        SpeedCase{"PlainWord", "\\bTODO\\b", true},
        SpeedCase{"Alternatives", "\\b(?:TODO|FIXME|XXX|HACK)\\b", true},
        SpeedCase{"Digits", "\\d+", true},
        SpeedCase{"Colour", "#[0-9a-fA-F]{6}\\b", true},
        SpeedCase{"QuotedString", "\"(?:[^\"\\\\]|\\\\.)*\"", true},
        SpeedCase{"Address", "https?://\\S+", true},
        SpeedCase{"ShortBoundedRepeat", "\\b[A-Z]{2,12}-\\d{1,6}\\b", true},
        SpeedCase{"CommentToTheEnd", "//\\s*(TODO|NOTE):.*$", true}),
    [](const ::testing::TestParamInfo<SpeedCase>& row) { return std::string(row.param.name); });

// Checking patterns together stops where their shared budget ends, the same
// way on every run: the pattern the budget ran out on is unchecked.
TEST(PluginHighlightPattern, ABudgetSharedByPatternsRunsOutAtTheSamePlace) {
  const auto word = compiled("\\bTODO\\b");
  HP::ProbeBudget alone;
  ASSERT_EQ(HP::probe(word, alone), HP::ProbeResult::fast);
  const std::int64_t each = HP::ProbeBudget{}.steps - alone.steps;
  ASSERT_GT(each, 0);
  for (int run = 0; run < 2; ++run) {
    HP::ProbeBudget shared{each * 3 + each / 2};
    std::vector<HP::ProbeResult> results;
    for (int i = 0; i < 5; ++i) results.push_back(HP::probe(word, shared));
    EXPECT_EQ(results, (std::vector<HP::ProbeResult>{HP::ProbeResult::fast, HP::ProbeResult::fast, HP::ProbeResult::fast,
                                                     HP::ProbeResult::unchecked, HP::ProbeResult::unchecked}));
  }
}

}  // namespace
}  // namespace plugin_highlights_test
}  // namespace vesk
