/*
 * Checks how items are read from JSON and written back, when two of them are equal and hash alike,
 * and how new ids are drawn. Stored contents run through one table, where each row is read,
 * inspected and written again, so a change to the stored format shows up as a failing row. The id
 * tests cover both the finished ids, by counting symbols over many draws, and the step that turns
 * one random word into a symbol, by exact arithmetic.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "VeskCore/workspace/item.h"
#include "VeskCore/workspace/vesk_id.h"
#include "workspace_fixtures.h"
#include "support/expected_error.h"

namespace vesk {
namespace item_test {
namespace {

using testing::json;
using testing::text;

// How one stored content reads, and what it writes back.
struct ContentCase {
  const char* name;
  const char* stored;
  std::optional<ItemContent::Kind> kind;  // absent: the read fails
  // Left empty in rows whose read fails, because the test returns before comparing it.
  const char* kindName = "";
  const char* written = nullptr;  // nullptr: written back exactly as stored
};

class ContentDecoding : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ContentDecoding, ReadsAndWritesBack) {
  const ContentCase& c = GetParam();
  auto content = ItemContent::fromJSON(json(c.stored));
  // A refused content must also refuse the item around it, not leave an item with some substitute
  // content.
  if (!c.kind) {
    EXPECT_FALSE(content);
    // The item holding it fails too.
    auto item = Item::fromJSON(json(std::string(R"({"id":"i-1","isPreview":false,"content":)") + c.stored + "}"));
    EXPECT_FALSE(item);
    return;
  }
  // Must stop the test on failure, as the lines below dereference the result.
  ASSERT_TRUE(content) << test::errorOf(content).description();
  EXPECT_EQ(content->kind(), *c.kind);
  EXPECT_EQ(content->isUnknown(), *c.kind == ItemContent::Kind::unknown);
  EXPECT_EQ(content->kindName(), c.kindName);
  // Both sides pass through the same parser and writer, so spacing in a row's literal does not
  // matter.
  EXPECT_EQ(text(content->jsonValue()), text(json(c.written ? c.written : c.stored)));
}

// A known kind needs an object body with its fields under "_0"; settings alone ignores its body
// and writes an empty one. Members a known kind doesn't have are dropped, null reads as absent,
// and a wrong type or a missing required field fails the whole read. An object with an unfamiliar
// key, no key or two keys is kept whole as unknown, so content this code can't interpret survives
// a save: TwoKinds writes back both members. Kind names are case-sensitive, and anything but an
// object fails.
const ContentCase kContentCases[] = {
    {"SettingsWithNumber", R"({"settings":5})", ItemContent::Kind::settings, "settings", R"({"settings":{}})"},
    {"SettingsWithObject", R"({"settings":{"x":1}})", ItemContent::Kind::settings, "settings", R"({"settings":{}})"},
    {"TerminalWithOnlyCwd", R"({"terminal":{"_0":{"cwd":"/p/"}}})", ItemContent::Kind::terminal, "terminal"},
    {"TerminalWithoutCwd", R"({"terminal":{"_0":{"command":"ls"}}})", std::nullopt},
    {"FileWithoutWrapper", R"({"file":{"path":"/a"}})", std::nullopt},
    {"FileBesideOtherMember", R"({"file":{"_0":{"path":"/a"},"more":1}})", ItemContent::Kind::file, "file",
     R"({"file":{"_0":{"path":"/a"}}})"},
    {"FileUnknownSpecMemberDropped", R"({"file":{"_0":{"path":"/a","zoom":2}}})", ItemContent::Kind::file, "file",
     R"({"file":{"_0":{"path":"/a"}}})"},
    {"FileNullLineReadsAbsent", R"({"file":{"_0":{"path":"/a","line":null}}})", ItemContent::Kind::file, "file",
     R"({"file":{"_0":{"path":"/a"}}})"},
    {"FileLineOfWrongType", R"({"file":{"_0":{"path":"/a","line":"3"}}})", std::nullopt},
    {"WebBodyNotObject", R"({"web":3})", std::nullopt},
    {"EveryFileField", R"({"file":{"_0":{"path":"/a","line":3,"col":4,"showSource":true,"forceDark":false,"viewer":"pdf"}}})",
     ItemContent::Kind::file, "file"},
    {"EveryTerminalField",
     R"({"terminal":{"_0":{"command":"claude","cwd":"/p","title":"t","plugin":"x","sessionID":"s","typedAgent":"codex","runsFiles":false,"startsFolder":"/p/w","startsEntry":"s-abcdef"}}})",
     ItemContent::Kind::terminal, "terminal"},
    {"EveryDiffField", R"({"diff":{"_0":{"path":"/a","turn":"t","commit":"c","branch":true,"range":["a","b"],"unsaved":false}}})",
     ItemContent::Kind::diff, "diff"},
    {"DiffRangeNotTexts", R"({"diff":{"_0":{"path":"/a","range":[1,2]}}})", std::nullopt},
    {"PluginWithArgs", R"({"plugin":{"_0":{"plugin":"p","panel":"x","title":"","args":{"k":[1,{"z":null}]}}}})",
     ItemContent::Kind::plugin, "plugin"},
    {"PluginArgsNotObject", R"({"plugin":{"_0":{"plugin":"p","panel":"x","args":[1]}}})", std::nullopt},
    {"WebWithTitle", R"({"web":{"_0":{"url":"https://x.org","forceDark":true,"title":"X"}}})", ItemContent::Kind::web, "web"},
    {"UnknownKind", R"({"notebook":{"_0":{"cells":[1,2]}}})", ItemContent::Kind::unknown, "notebook"},
    {"EmptyObject", R"({})", ItemContent::Kind::unknown, "unknown"},
    {"TwoKinds", R"({"file":{"_0":{"path":"/a"}},"web":{"_0":{"url":"u"}}})", ItemContent::Kind::unknown, "file"},
    {"KindInOtherCase", R"({"Terminal":{"_0":{"cwd":"/"}}})", ItemContent::Kind::unknown, "Terminal"},
    {"Text", R"("terminal")", std::nullopt},
    {"List", R"([{"settings":{}}])", std::nullopt},
    {"Null", R"(null)", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, ContentDecoding, ::testing::ValuesIn(kContentCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ItemCoding, ItemNeedsAllThreeMembers) {
  EXPECT_FALSE(Item::fromJSON(json(R"({"id":"i-1","content":{"settings":{}}})")));
  EXPECT_FALSE(Item::fromJSON(json(R"({"content":{"settings":{}},"isPreview":true})")));
  EXPECT_FALSE(Item::fromJSON(json(R"({"id":"i-1","isPreview":true})")));
  // The number 1 is not taken for true.
  EXPECT_FALSE(Item::fromJSON(json(R"({"id":"i-1","content":{"settings":{}},"isPreview":1})")));
  auto item = Item::fromJSON(json(R"({"id":"i-1","content":{"settings":{}},"isPreview":true})"));
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->isPreview);
  EXPECT_EQ(text(item->jsonValue()), R"({"content":{"settings":{}},"id":"i-1","isPreview":true})");
  item->isPreview = false;
  EXPECT_EQ(text(item->jsonValue()), R"({"content":{"settings":{}},"id":"i-1","isPreview":false})");
}

// Passing false to make gives the same spec as leaving the flag out, so the stored form has no
// "branch" member in either case.
TEST(ItemCoding, DiffBranchFlagStoredOnlyWhenTrue) {
  EXPECT_EQ(text(DiffSpec::make("/a", std::nullopt, std::nullopt, false).jsonValue()), R"({"path":"/a"})");
  EXPECT_EQ(text(DiffSpec::make("/a", "t", "c", true).jsonValue()),
            R"({"branch":true,"commit":"c","path":"/a","turn":"t"})");
  EXPECT_EQ(DiffSpec::make("/a").branch, std::nullopt);
}

TEST(ItemEquality, AbsentDiffersFromEveryValueAndEqualValuesHashAlike) {
  TerminalSpec absent{.cwd = "/p"};
  TerminalSpec off{.cwd = "/p", .runsFiles = false};
  EXPECT_NE(absent, off);
  // Hashes may collide in general, but these must differ: whether a field is present has to enter
  // the hash, or absent and false would fall together.
  EXPECT_NE(ItemContent(absent).hash(), ItemContent(off).hash());

  // Same fields, different kinds.
  EXPECT_NE(ItemContent(FileSpec{.path = "/a"}), ItemContent(DiffSpec{.path = "/a"}));
  // The kind has to enter the hash too, since both specs hold nothing but the same path.
  EXPECT_NE(ItemContent(FileSpec{.path = "/a"}).hash(), ItemContent(DiffSpec{.path = "/a"}).hash());

  // Read twice, unknown content with members in another order is the same value.
  auto a = Item::fromJSON(json(R"({"id":"i","isPreview":false,"content":{"x":{"a":1,"b":[2]}}})"));
  auto b = Item::fromJSON(json(R"({"isPreview":false,"content":{"x":{"b":[2],"a":1}},"id":"i"})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Equal values must hash alike for unordered containers to work, so the hash may not depend on
  // the order in which members were read.
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_EQ(std::hash<Item>{}(*a), std::hash<Item>{}(*b));
  EXPECT_EQ(ItemContent::settings(), ItemContent::settings());
}

// JSON has no infinity. Writing null in its place keeps the rest of the unknown content storable
// and the later elements at their positions, where failing the encode would lose everything.
TEST(ItemCoding, NumbersJSONCannotWriteInUnknownContentAreWrittenAsNull) {
  JSONValue raw(JSONValue::Object{
      {"hologram", JSONValue(JSONValue::Array{JSONValue::fromDouble(std::numeric_limits<double>::infinity()),
                                              JSONValue::fromDouble(2.5)})}});
  auto text = ItemContent::unknown(raw).jsonValue().encode();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"hologram":[null,2.5]})");
}

TEST(VeskID, PrefixDashAndSixSymbolsOfTheAlphabet) {
  std::set<std::string> seen;
  std::map<char, int> counts;
  for (int n = 0; n < 5000; ++n) {
    std::string id = VeskID::make("i");
    // One character of prefix, the dash and six symbols. An empty prefix still gets its dash,
    // hence the 7 further down.
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.substr(0, 2), "i-");
    for (char c : id.substr(2)) {
      EXPECT_NE(VeskID::kAlphabet.find(c), std::string_view::npos) << id;
      ++counts[c];
    }
    seen.insert(id);
  }
  EXPECT_EQ(VeskID::make("g").substr(0, 2), "g-");
  EXPECT_EQ(VeskID::make("").size(), 7u);
  // Allows a few repeats among 5000 random ids, though with 31^6, about 887 million, possible
  // endings even one is unlikely.
  EXPECT_GT(seen.size(), 4990u);
  // 30,000 symbols: every one of the 31 is drawn, none far from 1/31 (about 968).
  EXPECT_EQ(counts.size(), 31u);
  for (auto [symbol, count] : counts) {
    // The bounds are wide on purpose: the standard deviation is about 31, so both lie more than
    // ten deviations from 968 and a fair generator practically never fails here.
    EXPECT_GT(count, 600) << symbol;
    EXPECT_LT(count, 1400) << symbol;
  }
}

// The expected values follow from multiplying the word by 31: the high 64 bits of the product are
// the index, and the low 64 bits decide whether the word is refused. Refused words give nullopt,
// so a caller has to draw again. For example 2^63 * 31 is 15.5 * 2^64, giving index 15.
TEST(VeskID, WordsMapWithoutBias) {
  // The inverse of 31 modulo 2^64, so that inverse * k has low product bits k.
  std::uint64_t inverse = 31;
  // Newton's iteration, relying on unsigned wraparound. 31 * 31 = 961 is 1 modulo 64, so the start
  // is right in 6 bits and each step doubles that: 12, 24, 48, then all 64. The remaining steps
  // change nothing.
  for (int i = 0; i < 6; ++i) inverse *= 2 - 31 * inverse;
  ASSERT_EQ(inverse * 31, 1u);
  EXPECT_EQ(VeskID::symbolIndex(0), std::nullopt);
  // The edge of the refused range: low bits 15 are refused, 16 are accepted.
  EXPECT_EQ(VeskID::symbolIndex(inverse * 15), std::nullopt);
  EXPECT_NE(VeskID::symbolIndex(inverse * 16), std::nullopt);
  EXPECT_EQ(VeskID::symbolIndex(UINT64_MAX), 30);
  EXPECT_EQ(VeskID::symbolIndex(1), 0);
  EXPECT_EQ(VeskID::symbolIndex(std::uint64_t{1} << 63), 15);
  // Exactly 16 words are refused: 2^64 - 16 is a multiple of 31.
  int refused = 0;
  // Only k from 0 to 15 may be refused; going on to 39 shows that the refusals stop there.
  for (std::uint64_t k = 0; k < 40; ++k) refused += !VeskID::symbolIndex(inverse * k);
  EXPECT_EQ(refused, 16);
}

}  // namespace
}  // namespace item_test
}  // namespace vesk
