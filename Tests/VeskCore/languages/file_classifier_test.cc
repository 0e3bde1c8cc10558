#include "VeskCore/languages/file_classifier.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

struct TextCase {
  const char* name;
  std::string bytes;
  bool text;
};

class LikelyText : public ::testing::TestWithParam<TextCase> {};

TEST_P(LikelyText, DecidesFromTheSample) { EXPECT_EQ(FileClassifier::isLikelyText(GetParam().bytes), GetParam().text); }

const std::string kFill(8190, 'a');

INSTANTIATE_TEST_SUITE_P(
    Languages, LikelyText,
    ::testing::Values(TextCase{"Nothing", "", true}, TextCase{"Ascii", "hello\n", true},
                      TextCase{"Utf8", "gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC", true},
                      TextCase{"Nul", std::string("ab\0cd", 5), false},
                      TextCase{"NulPastTheSample", std::string(8192, 'a') + std::string(1, '\0'), true},
                      TextCase{"Latin1", "caf\xE9 au lait", false},
                      TextCase{"EuroCutBySample", kFill + "\xE2\x82\xAC", true},
                      TextCase{"CutAtTheEndOfTheFile", "abc\xF0\x9F\x98", true}, TextCase{"LoneLeadByte", "\xC3", true},
                      TextCase{"StrayContinuationAtTheEnd", "abc\x80", false},
                      TextCase{"InvalidBeforeACut",
                               "\xFF"
                               "abc\xE2\x82",
                               false},
                      TextCase{"BadSecondByteAtTheEnd", "abc\xE0\x80", false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vesk
