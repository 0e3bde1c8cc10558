/*
 * Checks how a file is sorted into a kind, from its path first and from its leading bytes when the
 * path does not settle it. One table feeds raw bytes to the text test, whose window is 8192 bytes.
 * A second table feeds paths together with a callback that hands over the head and counts its
 * calls, so both the answer and the need to read are checked. Single tests cover the words for
 * kinds, the audio check, the language lookup and the window's edges.
 */
#include "VeskCore/languages/file_classifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk {
namespace file_classifier_test {
namespace {

struct TextCase {
  // Becomes the last part of the test's name, so it must be unique within its table and hold just
  // letters, digits and underscores.
  const char* name;
  // A std::string and not a C string, because samples may hold a zero byte. Such rows pass a
  // length, as in std::string("ab\0cd", 5), which would otherwise end after "ab".
  std::string bytes;
  bool text;
};

class LikelyText : public ::testing::TestWithParam<TextCase> {};

TEST_P(LikelyText, DecidesFromTheSample) { EXPECT_EQ(FileClassifier::isLikelyText(GetParam().bytes), GetParam().text); }

// Two bytes short of the window. A three-byte euro sign after it makes 8193 bytes, so the window
// ends in E2 82, and dropping those two leaves valid text.
const std::string kFill(8190, 'a');

// Up to three bytes may be dropped from the end to mend a cut character. "abc" with F0 9F 98
// becomes "abc" and passes. With four FF bytes, one FF is still left after three drops, so it
// fails.
INSTANTIATE_TEST_SUITE_P(
    Languages, LikelyText,
    ::testing::Values(TextCase{"Nothing", "", true}, TextCase{"Ascii", "hello\n", true},
                      TextCase{"Utf8", "gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC", true},
                      TextCase{"Nul", std::string("ab\0cd", 5), false},
                      TextCase{"NulPastTheSample", std::string(8192, 'a') + std::string(1, '\0'), true},
                      TextCase{"Latin1", "caf\xE9 au lait", false},
                      TextCase{"EuroCutBySample", kFill + "\xE2\x82\xAC", true},
                      TextCase{"CutAtTheEndOfTheFile", "abc\xF0\x9F\x98", true},
                      // Dropping one to three bytes from the end is tried only
                      // while something is left, whatever those bytes are.
                      TextCase{"LoneLeadByte", "\xC3", false}, TextCase{"ThreeLeadBytes", "\xF0\x9F\x98", false},
                      TextCase{"InvalidByteAfterOne", "a\xFF", true},
                      TextCase{"StrayContinuationAtTheEnd", "abc\x80", true},
                      TextCase{"BadSecondByteAtTheEnd", "abc\xE0\x80", true},
                      TextCase{"FourBadBytesAtTheEnd", "abc\xFF\xFF\xFF\xFF", false},
                      TextCase{"InvalidBeforeACut",
                               "\xFF"
                               "abc\xE2\x82",
                               false}),
    [](const auto& p) { return std::string(p.param.name); });


struct KindCase {
  const char* name;
  const char* path;
  std::optional<std::string> head;  // nothing: the head cannot be read
  FileKind kind;
  // False where the path alone must decide, so that the callback is not called.
  bool readsHead;
};

class Classify : public ::testing::TestWithParam<KindCase> {};

TEST_P(Classify, DecidesInOrderAndReadsTheHeadOnlyWhenNeeded) {
  const KindCase& c = GetParam();
  int calls = 0;
  FileKind kind = FileClassifier::classify(c.path, [&]() -> std::optional<std::string> {
    ++calls;
    return c.head;
  });
  EXPECT_EQ(rawValue(kind), rawValue(c.kind));
  // The count is exact: a second read of the head fails the row just as a needless one does.
  EXPECT_EQ(calls, c.readsHead ? 1 : 0);
}

// Rows that the path decides carry a head that must not matter: README stays text although its
// head is a zero byte. In the last rows the head decides: an empty one is text, while one that
// cannot be read gives quickLook, as a zero byte does.
INSTANTIATE_TEST_SUITE_P(
    Languages, Classify,
    ::testing::Values(KindCase{"MarkdownUpperCase", "/w/notes.MDX", "x", FileKind::markdown, false},
                      KindCase{"PhotoUpperCase", "/w/photo.JPG", "x", FileKind::image, false},
                      KindCase{"SvgIsNoImage", "/w/logo.svg", "x", FileKind::svg, false},
                      KindCase{"Pdf", "/w/a.pdf", "x", FileKind::pdf, false},
                      KindCase{"Song", "/w/song.mp3", "x", FileKind::media, false},
                      KindCase{"Clip", "/w/clip.mov", "x", FileKind::media, false},
                      KindCase{"Tsv", "/w/data.tsv", "x", FileKind::csv, false},
                      KindCase{"Font", "/w/font.woff2", "x", FileKind::office, false},
                      KindCase{"Keynote", "/w/slides.key", "x", FileKind::office, false},
                      KindCase{"Htm", "/w/report.htm", "x", FileKind::html, false},
                      KindCase{"NotebookAlthoughJson", "/w/analysis.ipynb", "x", FileKind::notebook, false},
                      KindCase{"ReadmeIsCertainText", "/w/README", std::string(1, '\0'), FileKind::text, false},
                      KindCase{"PythonIsCertainText", "/w/x.py", std::string(1, '\0'), FileKind::text, false},
                      KindCase{"AbapByItsHead", "/w/x.abap", "REPORT z.\n", FileKind::text, true},
                      KindCase{"AbapBinaryHead", "/w/x.abap", std::string("\x01\x00", 2), FileKind::quickLook, true},
                      KindCase{"OneZeroByte", "/w/blob", std::string(1, '\0'), FileKind::quickLook, true},
                      KindCase{"EmptyFile", "/w/blob", "", FileKind::text, true},
                      KindCase{"UnreadableHead", "/w/blob", std::nullopt, FileKind::quickLook, true}),
    [](const auto& p) { return std::string(p.param.name); });

// fileKind and rawValue must undo each other for each word listed, and case counts. A new kind
// needs its word added to this list to be covered.
TEST(FileClassifier, KindWordsRoundTripExactly) {
  for (const char* word : {"markdown", "notebook", "text", "image", "svg", "pdf", "media", "html", "csv", "office",
                           "quickLook"}) {
    auto kind = fileKind(word);
    ASSERT_TRUE(kind) << word;
    EXPECT_EQ(rawValue(*kind), word);
  }
  EXPECT_EQ(fileKind("quicklook"), std::nullopt);
  EXPECT_EQ(fileKind("Text"), std::nullopt);
}

TEST(FileClassifier, AudioOnlyAndLanguage) {
  EXPECT_TRUE(FileClassifier::isAudioOnly("/w/song.MP3"));
  EXPECT_FALSE(FileClassifier::isAudioOnly("/w/clip.mov"));
  EXPECT_FALSE(FileClassifier::isAudioOnly("/w/noextension"));
  EXPECT_EQ(FileClassifier::language("/w/x.py"), "python");
  // The path has no extension, so the answer has to come from the first line passed as the second
  // argument.
  EXPECT_EQ(FileClassifier::language("/w/script", "#!/usr/bin/env python3"), "python");
  EXPECT_EQ(FileClassifier::language("/w/blob"), std::nullopt);
}

TEST(FileClassifier, TextByteWindowEdges) {
  // The byte after the window does not count; a window ending in two of four bytes is repaired.
  EXPECT_TRUE(FileClassifier::isLikelyText(std::string(8192, 'a') + "\xC3"));
  EXPECT_TRUE(FileClassifier::isLikelyText(std::string(8190, 'a') + "\xF0\x9F" + "\x98\x80"));
  // The bad byte has 100 good ones behind it, out of reach of the three that may be dropped.
  EXPECT_FALSE(FileClassifier::isLikelyText(std::string(100, 'a') + "\xFF" + std::string(100, 'a')));
}

}  // namespace
}  // namespace file_classifier_test
}  // namespace vesk
