/*
 * Checks reading and writing hex colours, contrast, luminance, mixing and the accent words. Hex
 * parsing and contrast run from tables in which each row becomes a test named after its first
 * field; the rest are direct checks. Channels are doubles in 0...1, so expected values are written
 * as bytes over 255 or compared through hex(), which rounds to bytes.
 */
#include "VeskCore/settings/theme_color.h"

#include <gtest/gtest.h>

namespace vesk {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// ThemeAccent and not in the test's own. It makes a failed comparison print the word.
void PrintTo(const ThemeAccent& accent, std::ostream* out) { *out << accent.rawValue(); }

namespace theme_color_test {
namespace {

// The name becomes the end of the test's name, so it must be unique within the table and use only
// letters and digits.
struct HexCase {
  const char* name;
  const char* text;
  const char* written;  // nullptr: no colour
};

class ThemeColorHex : public ::testing::TestWithParam<HexCase> {};

TEST_P(ThemeColorHex, ReadsAndWritesBack) {
  const HexCase& c = GetParam();
  auto color = ThemeColor::parse(c.text);
  if (!c.written) {
    // The streamed part is evaluated only when the check fails, which is when color holds a value,
    // so the dereference is never reached on an empty one.
    EXPECT_FALSE(color) << color->hex();
    return;
  }
  ASSERT_TRUE(color);
  EXPECT_EQ(color->hex(), c.written);
}

// Three or four digits are doubled one by one, so "#abcd" becomes "#aabbccdd". Space around the
// text is dropped, Unicode space included, but space inside it is refused. Alpha ff is left out
// when written back, while fe stays. One hash is optional; two are refused, as are five or nine
// digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThemeColorHex,
    ::testing::Values(HexCase{"ShortUpper", "#ABC", "#aabbcc"}, HexCase{"ShortWithoutHash", "abc", "#aabbcc"},
                      HexCase{"PaddedWithLineEnd", " #aabbcc\n", "#aabbcc"},
                      HexCase{"UnicodeSpaces", "\u00a0#aabbcc\u2028", "#aabbcc"},
                      HexCase{"ShortWithAlpha", "#abcd", "#aabbccdd"}, HexCase{"OpaqueAlphaDropped", "#aabbccff", "#aabbcc"},
                      HexCase{"AlphaKept", "#aabbccfe", "#aabbccfe"}, HexCase{"MixedCase", "#1E1E2e", "#1e1e2e"},
                      HexCase{"TwoHashes", "##aabbcc", nullptr}, HexCase{"FiveDigits", "#12345", nullptr},
                      HexCase{"NotHex", "#gggggg", nullptr}, HexCase{"HashOnly", "#", nullptr}, HexCase{"Empty", "", nullptr},
                      HexCase{"NineDigits", "#123456789", nullptr}, HexCase{"InnerSpace", "#aa bbcc", nullptr},
                      HexCase{"Word", "red", nullptr}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(ThemeColor, ComponentsAndClamping) {
  auto color = ThemeColor::parse("#abcd");
  ASSERT_TRUE(color);
  // The digit a doubles to aa, which is 170, and d doubles to dd, which is 221.
  EXPECT_DOUBLE_EQ(color->red, 170.0 / 255);
  EXPECT_DOUBLE_EQ(color->alpha, 221.0 / 255);
  // make() clamps each channel, while brace initialisation stores what it is given; the last check
  // of this test relies on that.
  EXPECT_EQ(ThemeColor::make(-0.5, 0.5, 2, 1), (ThemeColor{0, 0.5, 1, 1}));
  EXPECT_EQ(ThemeColor::make(0.2, 0.2, 0.2, 7).alpha, 1);
  // Rounding is half away from zero: 0.5 × 255 = 127.5 becomes 128.
  EXPECT_EQ(ThemeColor::make(0.5, 0.5, 0.5).hex(), "#808080");
  // Writable fields outside 0...1 are written clamped.
  EXPECT_EQ((ThemeColor{-1, 2, 0.5, 1}).hex(), "#00ff80");
}

// Contrast and luminance against the WCAG 2.0 reference pairs.
struct ContrastCase {
  const char* name;
  const char* a;
  const char* b;
  // Given to two decimals, which is why the test allows a difference of 0.005.
  double ratio;
};

class ThemeColorContrast : public ::testing::TestWithParam<ContrastCase> {};

TEST_P(ThemeColorContrast, MatchesReference) {
  const ContrastCase& c = GetParam();
  auto a = ThemeColor::parse(c.a);
  auto b = ThemeColor::parse(c.b);
  ASSERT_TRUE(a && b);
  EXPECT_NEAR(a->contrast(*b), c.ratio, 0.005);
  // The order of the two colours must not matter: the lighter one always goes on top of the
  // fraction.
  EXPECT_DOUBLE_EQ(a->contrast(*b), b->contrast(*a));
}

// Black on white is (1 + 0.05) / (0 + 0.05) = 21, the largest ratio there is, and equal colours
// give 1, the smallest. The two middle greys lie one step apart on either side of the 4.5 that AA
// asks for.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThemeColorContrast,
    ::testing::Values(ContrastCase{"BlackOnWhite", "#000000", "#ffffff", 21.0},
                      ContrastCase{"SameColour", "#336699", "#336699", 1.0},
                      ContrastCase{"Grey767676PassesAA", "#767676", "#ffffff", 4.54},
                      ContrastCase{"Grey777777FailsAA", "#777777", "#ffffff", 4.48},
                      ContrastCase{"Grey595959MeetsAAA", "#595959", "#ffffff", 7.00},
                      ContrastCase{"RedOnWhite", "#ff0000", "#ffffff", 4.00},
                      ContrastCase{"BlueOnWhite", "#0000ff", "#ffffff", 8.59},
                      ContrastCase{"StandardDarkEditor", "#1e1e1e", "#dfdfdf", 12.51},
                      ContrastCase{"StandardLightEditor", "#ffffff", "#262626", 15.13}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(ThemeColor, Luminance) {
  EXPECT_DOUBLE_EQ(ThemeColor::white().luminance(), 1);
  EXPECT_DOUBLE_EQ(ThemeColor::black().luminance(), 0);
  // A pure primary returns its own weight. The three weights add up to 1, which is what gives
  // white its luminance of 1.
  EXPECT_NEAR(ThemeColor::parse("#ff0000")->luminance(), 0.2126, 1e-12);
  EXPECT_NEAR(ThemeColor::parse("#00ff00")->luminance(), 0.7152, 1e-12);
  EXPECT_NEAR(ThemeColor::parse("#0000ff")->luminance(), 0.0722, 1e-12);
  EXPECT_NEAR(ThemeColor::parse("#808080")->luminance(), 0.21586, 1e-5);
  // The linear part below the threshold: 10/255 is under 0.03928.
  EXPECT_NEAR(ThemeColor::parse("#0a0a0a")->luminance(), (10.0 / 255) / 12.92, 1e-12);
  // Alpha plays no part.
  EXPECT_DOUBLE_EQ(ThemeColor::parse("#80808000")->luminance(), ThemeColor::parse("#808080")->luminance());
}

TEST(ThemeColor, MixedAndWithAlpha) {
  ThemeColor white = ThemeColor::white();
  ThemeColor black = ThemeColor::black().withAlpha(0.5);
  // 1 + (0 - 1) × 0.45 = 0.55, and 0.55 × 255 = 140.25 rounds to 140, or 8c. No alpha digits
  // appear, because the result keeps the alpha of white and not the 0.5 of black.
  EXPECT_EQ(white.mixed(black, 0.45).hex(), "#8c8c8c");
  EXPECT_EQ(black.mixed(white, 1).alpha, 0.5);
  // The fraction is not clamped, the channels are.
  EXPECT_EQ(ThemeColor::parse("#808080")->mixed(white, 3).hex(), "#ffffff");
  // About 0.502 + 0.498 × -3 is -0.99, which clamps to 0; with 3 the sum is near 2 and clamps to
  // 1.
  EXPECT_EQ(ThemeColor::parse("#808080")->mixed(white, -3).hex(), "#000000");
  // 0.28 × 255 = 71.4 rounds to 71, or 47 in hex.
  EXPECT_EQ(white.withAlpha(0.28).hex(), "#ffffff47");
  EXPECT_EQ(white.withAlpha(-1).alpha, 0);
  // 0.9995 × 255 rounds to 255, so alpha counts as full and is left out although the field is
  // below 1.
  EXPECT_EQ(white.withAlpha(0.9995).hex(), "#ffffff");
}

TEST(ThemeAccent, RawWordsAndSystemValues) {
  const auto& all = ThemeAccent::allCases();
  ASSERT_EQ(all.size(), 8u);
  std::vector<std::string> words;
  for (ThemeAccent accent : all) {
    words.emplace_back(accent.rawValue());
    EXPECT_EQ(ThemeAccent::make(accent.rawValue()), accent);
    EXPECT_TRUE(ThemeColor::parse(accent.hex()));
  }
  EXPECT_EQ(words, (std::vector<std::string>{"blue", "purple", "pink", "red", "orange", "yellow", "green", "graphite"}));
  EXPECT_EQ(ThemeAccent(ThemeAccent::pink).hex(), "#f74f9e");
  EXPECT_EQ(ThemeAccent(ThemeAccent::graphite).system(),
            (ThemeAccent::System{-1, "0.847059 0.847059 0.862745 Graphite"}));
  // 0 is a real number here, belonging to red, so it cannot be used to mean that none is set.
  EXPECT_EQ(ThemeAccent(ThemeAccent::red).system().number, 0);
  EXPECT_FALSE(ThemeAccent::make("Pink"));
  EXPECT_FALSE(ThemeAccent::make("teal"));
}

}  // namespace
}  // namespace theme_color_test
}  // namespace vesk
