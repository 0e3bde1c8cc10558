// Terminal text: carriage returns and backspaces settled, SGR runs as spans,
// and real programs' coloured output read as the aha program reads it.
#include "VeskCore/documents/terminal_text.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "document_tools.h"
#include "support/temp_dir.h"

namespace vesk {
namespace terminal_text_test {
namespace {

using TerminalText::Color;

// One row for both parameterised suites below: input is the raw bytes a program sent, escapes
// included, and expected is the settled text in one suite and the HTML in the other.
struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// TextCase. A failing row then shows its name instead of a dump of its members.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Settling : public ::testing::TestWithParam<TextCase> {};

TEST_P(Settling, LeavesWhatTheScreenShowed) { EXPECT_EQ(TerminalText::settled(GetParam().input), GetParam().expected); }

// A return drops what the line held once other text follows it or the text ends:
// "10%\r50%\r100%\n" keeps only "100%", and a last "next\r" leaves nothing. Directly before a
// newline it drops only itself, so "abc\r\n" becomes "abc\n". A backspace stops at the start of
// the text and takes a letter together with its combining accent. In "old\rnew\b\bw" the return
// removes "old", the two backspaces leave "n", and "w" makes "nw". Colour sequences pass through
// untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, Settling,
    ::testing::Values(TextCase{"NothingToDo", "a\x1b[31mb\x1b[0m\n", "a\x1b[31mb\x1b[0m\n"},
                      TextCase{"Progress", "10%\r50%\r100%\ndone", "100%\ndone"},
                      TextCase{"ReturnAtTheEnd", "abc\r\nnext\r", "abc\n"},
                      TextCase{"LoneReturnEmptiesTheLine", "gone\r", ""},
                      TextCase{"Backspace", "ab\bc", "ac"},
                      TextCase{"BackspacesAtTheStart", "\b\bx", "x"},
                      TextCase{"BackspaceTakesAWholeCharacter", "ne\u0301\bw", "nw"},
                      TextCase{"ReturnThenBackspace", "old\rnew\b\bw", "nw"}),
    [](const auto& row) { return std::string(row.param.name); });

class ToHTML : public ::testing::TestWithParam<TextCase> {};

TEST_P(ToHTML, WritesSpans) { EXPECT_EQ(TerminalText::html(GetParam().input), GetParam().expected); }

// Two rows reach this colour by different ways: palette entry 196, and the direct form 300;-5;0,
// whose parts are clamped to 255, 0 and 0. The same pair is checked for readable() further down.
const std::string kRed = "light-dark(rgb(255,0,0),rgb(255,91,91))";

// The 16 basic colours become classes and the others an inline style, and a later foreground
// replaces an earlier one of either kind. A missing parameter counts as a reset wherever it
// stands, so "31;" sets red and clears it again before "x". A reset ends the span without opening
// a new one. The literal is split after \x07 because a hex escape takes in every hex digit that
// follows, and the "b" would become part of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToHTML,
    ::testing::Values(
        TextCase{"NoEscapeOnlyEscaped", "a < b & \"c\" > d", "a &lt; b &amp; \"c\" &gt; d"},
        TextCase{"BoldRedThenReset", "\x1b[1;31mword\x1b[0m other",
                 "<span class=\"ansi-fg31 ansi-bold\">word</span> other"},
        TextCase{"LaterForegroundReplaces", "\x1b[31m\x1b[32mx", "<span class=\"ansi-fg32\">x</span>"},
        TextCase{"BackgroundBeside", "\x1b[41;97mx\x1b[49my",
                 "<span class=\"ansi-bg41 ansi-fg97\">x</span><span class=\"ansi-fg97\">y</span>"},
        TextCase{"Colour256ReplacesClass", "\x1b[31m\x1b[38;5;196mx",
                 "<span style=\"color:" + kRed + "\">x</span>"},
        TextCase{"TrueColourClamped", "\x1b[38;2;300;-5;0mx",
                 "<span style=\"color:" + kRed + "\">x</span>"},
        TextCase{"TrueBackground", "\x1b[48;2;1;2;3mx", "<span style=\"background:rgb(1,2,3)\">x</span>"},
        TextCase{"EmptyParametersReset", "\x1b[31ma\x1b[mb\x1b[32mc\x1b[;md",
                 "<span class=\"ansi-fg31\">a</span>b<span class=\"ansi-fg32\">c</span>d"},
        TextCase{"TrailingSemicolonResets", "\x1b[31;mx", "x"},
        TextCase{"Colour256WithoutCode", "\x1b[38;5mx", "x"},
        TextCase{"ColonFormResets", "\x1b[31m\x1b[38:5:196mx", "x"},
        TextCase{"SpansAreNotMerged", "\x1b[1ma\x1b[1mb",
                 "<span class=\"ansi-bold\">a</span><span class=\"ansi-bold\">b</span>"},
        TextCase{"OtherSequencesVanish", "\x1b[31ma\x1b]0;title\x07" "b\x1b[2Kc\x1b]8;;x\x1b\\d",
                 "<span class=\"ansi-fg31\">abcd</span>"},
        TextCase{"CharacterSetSelection", "\x1b(Bx", "Bx"},
        TextCase{"UnterminatedControl", "before\x1b[31", "before"},
        TextCase{"UnterminatedCommand", "before\x1b]0;title", "before"},
        TextCase{"EscapeAtTheEnd", "x\x1b", "x"},
        TextCase{"InvalidUTF8", "\x1b[1m\xff<", "<span class=\"ansi-bold\">\xEF\xBF\xBD&lt;</span>"}),
    [](const auto& row) { return std::string(row.param.name); });

// Entries 16 to 231 form a cube of six levels a channel: 0, 95, 135, 175, 215 and 255. For 110 the
// offset is 94 = 2*36 + 3*6 + 4, which gives levels 2, 3 and 4, so 135, 175 and 215. From 232 on
// the greys rise by 10 from 8, and 255 is 8 + 23*10 = 238. Numbers past either end don't fail: 999
// gives the lightest grey and -4 the darkest.
TEST(TerminalColours, PaletteCubeAndGreys) {
  EXPECT_EQ(TerminalText::color256(1), (Color{194, 54, 33}));
  EXPECT_EQ(TerminalText::color256(15), (Color{233, 235, 235}));
  EXPECT_EQ(TerminalText::color256(16), (Color{0, 0, 0}));
  EXPECT_EQ(TerminalText::color256(196), (Color{255, 0, 0}));
  EXPECT_EQ(TerminalText::color256(110), (Color{135, 175, 215}));
  EXPECT_EQ(TerminalText::color256(231), (Color{255, 255, 255}));
  EXPECT_EQ(TerminalText::color256(232), (Color{8, 8, 8}));
  EXPECT_EQ(TerminalText::color256(255), (Color{238, 238, 238}));
  EXPECT_EQ(TerminalText::color256(999), (Color{238, 238, 238}));
  EXPECT_EQ(TerminalText::color256(-4), (Color{8, 8, 8}));
}

// The first value is for a light background, so bright colours are darkened there, and the second
// is for a dark one, where dark colours are lightened. White drops to 128 and black rises to 140.
// Pure red is dark enough to stay as it is on light, while on dark its green and blue rise to 91.
TEST(TerminalColours, ReadableOnBothBackgrounds) {
  EXPECT_EQ(TerminalText::readable({255, 255, 255}), "light-dark(rgb(128,128,128),rgb(255,255,255))");
  EXPECT_EQ(TerminalText::readable({0, 0, 0}), "light-dark(rgb(0,0,0),rgb(140,140,140))");
  // Between the two thresholds a colour moves a little for each.
  EXPECT_EQ(TerminalText::readable({135, 135, 135}), "light-dark(rgb(128,128,128),rgb(140,140,140))");
  EXPECT_EQ(TerminalText::readable({255, 0, 0}), "light-dark(rgb(255,0,0),rgb(255,91,91))");
  EXPECT_EQ(TerminalText::css({1, 2, 3}), "rgb(1,2,3)");
}

// The text of an HTML fragment, byte by byte, each byte with the colours and
// weight in force: "b" for bold, "f" and the 16-colour index, "k" and the
// background's. Understands our classes and aha's stylesheet classes.
std::vector<std::pair<char, std::string>> styledBytes(const std::string& html) {
  // Both black and dimgray stand for index 0. Whether a foreground is the bright one is decided by
  // "highlighted" in the tag, which adds 8 below.
  static const std::map<std::string, std::string> kAha = {
      {"black", "f0"}, {"dimgray", "f0"}, {"red", "f1"},    {"green", "f2"}, {"yellow", "f3"},
      {"blue", "f4"},  {"purple", "f5"},  {"cyan", "f6"},   {"white", "f7"}, {"bold", "b"}};
  std::vector<std::pair<char, std::string>> out;
  // The key of each span still open, innermost last. A byte takes only the innermost key: nothing
  // is inherited from the spans around it.
  std::vector<std::string> open;
  for (std::size_t i = 0; i < html.size();) {
    if (html.compare(i, 6, "</span") == 0) {
      // The check lets a closing tag with no open span pass, as pop_back on an empty vector is
      // undefined.
      if (!open.empty()) open.pop_back();
      i = html.find('>', i) + 1;
      continue;
    }
    // Only span tags are taken out. Other markup would come through as text and make the two texts
    // differ.
    if (html.compare(i, 5, "<span") == 0) {
      std::size_t end = html.find('>', i);
      std::string tag = html.substr(i, end - i);
      std::size_t quote = tag.find("class=\"");
      std::string key;
      // Searched in the whole tag before the names are walked, so it doesn't matter where the word
      // stands among them.
      bool bright = tag.find("highlighted") != std::string::npos;
      // A span with only an inline style keeps an empty key, so colours outside the basic 16 don't
      // show in the result.
      if (quote != std::string::npos) {
        std::istringstream names(tag.substr(quote + 7, tag.find('"', quote + 7) - quote - 7));
        for (std::string name; names >> name;) {
          if (name == "ansi-bold") key += "b";
          if (name.rfind("ansi-fg", 0) == 0) {
            int n = std::stoi(name.substr(7));
            // 30 to 37 become 0 to 7 and 90 to 97 become 8 to 15: 31 gives "f1" and 97 gives
            // "f15".
            key += "f" + std::to_string(n >= 90 ? n - 90 + 8 : n - 30);
          }
          if (name.rfind("ansi-bg", 0) == 0) {
            int n = std::stoi(name.substr(7));
            // The same for backgrounds: 41 gives "k1" and 100 gives "k8".
            key += "k" + std::to_string(n >= 100 ? n - 100 + 8 : n - 40);
          }
          if (auto found = kAha.find(name); found != kAha.end()) {
            std::string part = found->second;
            // Red, "f1", becomes "f9". Bold has no index, so it is left alone.
            if (bright && part[0] == 'f') part = "f" + std::to_string(std::stoi(part.substr(1)) + 8);
            key += part;
          }
          // The table holds foregrounds, so substr(1) drops the "f" and "bg-red" becomes "k1".
          if (name.rfind("bg-", 0) == 0 && kAha.count(name.substr(3))) key += "k" + kAha.at(name.substr(3)).substr(1);
        }
      }
      // The two programs may name their classes in different orders. Sorted by character, "f1b"
      // and "bf1" both become "1bf".
      std::sort(key.begin(), key.end());
      open.push_back(key);
      i = end + 1;
      continue;
    }
    char c = html[i];
    std::size_t step = 1;
    // An entity counts as the single byte it stands for, which keeps positions in our HTML and
    // aha's in step. Other bytes are taken one at a time, so a multibyte character gives several
    // entries.
    for (auto [entity, plain] : {std::pair{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}}) {
      std::string e(entity);
      if (html.compare(i, e.size(), e) == 0) {
        c = plain;
        step = e.size();
      }
    }
    out.emplace_back(c, open.empty() ? "" : open.back());
    i += step;
  }
  return out;
}

// Real programs' coloured output: ls, git diff and gcc, captured as a terminal gets them.
struct Capture {
  std::string name;
  std::string bytes;
};

std::vector<Capture> captures(const test::TempDir& folder) {
  std::vector<Capture> out;
  std::filesystem::create_directories(folder / "listing" / "folder");
  folder.write("listing/plain.txt", "x");
  folder.write("listing/run.sh", "#!/bin/sh\n");
  // Without add, the call would replace the mode and leave the file with the execute bit alone.
  std::filesystem::permissions(folder / "listing/run.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  // The target is relative to the link's own folder, so it points at the file written above and
  // the link isn't dangling.
  std::filesystem::create_symlink("plain.txt", folder / "listing/link");
  // Colour has to be forced, as the output goes to the test and not to a terminal.
  auto ls = test::debianProgram("ls", {"--color=always", "-la", "--time-style=+", "."}, folder / "listing");
  out.push_back({"ls", ls.out});

  std::filesystem::path repository = folder / "repository";
  std::filesystem::create_directories(repository);
  folder.write("repository/notes.txt", "alpha\nbeta <b>\ngamma & delta\n");
  test::debianProgram("git", {"init", "-q", "."}, repository);
  test::debianProgram("git", {"add", "."}, repository);
  // A commit needs an identity. Given with -c, it doesn't depend on the configuration of the
  // machine.
  test::debianProgram("git", {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-qm", "one"},
                      repository);
  // Written after the commit and not staged, so git diff has a changed line and an added one to
  // colour. The "<" and "&" in them also put the escaping on both sides to the test.
  folder.write("repository/notes.txt", "alpha\nbeta <i>\ngamma & delta\nepsilon\n");
  auto diff = test::debianProgram("git", {"diff", "--color=always"}, repository);
  out.push_back({"git diff", diff.out});

  folder.write("broken.c", "int main(void) {\n  return missing + 1;\n}\n");
  // The undeclared name makes the compilation fail on purpose. Diagnostics go to standard error,
  // so that stream is kept and the exit code isn't checked.
  auto gcc = test::debianProgram("gcc", {"-fdiagnostics-color=always", "-c", "broken.c", "-o", "/dev/null"},
                                 folder.path());
  out.push_back({"gcc", gcc.err});
  return out;
}

TEST(TerminalTextBesideAha, RealProgramsReadAlike) {
  test::TempDir folder;
  for (const Capture& capture : captures(folder)) {
    SCOPED_TRACE(capture.name);
    ASSERT_NE(capture.bytes.find("\x1b["), std::string::npos) << "the capture has no colours: " << capture.bytes;
    folder.write("capture.txt", capture.bytes);
    // With no header, aha's output is compared from its first byte. The stylesheet option makes it
    // write the class names that styledBytes knows.
    auto aha = test::debianProgram("aha", {"--no-header", "--stylesheet", "-f", (folder / "capture.txt").string()});
    ASSERT_EQ(aha.exitCode, 0) << aha.err;
    auto ours = styledBytes(TerminalText::html(capture.bytes));
    auto theirs = styledBytes(aha.out);
    std::string ourText, theirText;
    for (auto& [c, style] : ours) ourText += c;
    for (auto& [c, style] : theirs) theirText += c;
    // This has to stop the test: the loop below indexes theirs with positions from ours, which is
    // only in range when both are equally long.
    ASSERT_EQ(ourText, theirText);
    // Unstyled bytes count as a style too, so three means plain text and at least two others.
    std::set<std::string> styles;
    for (auto& [c, style] : ours) styles.insert(style);
    EXPECT_GE(styles.size(), 3u) << "too few styles for the comparison to mean much";
    for (std::size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i].second, theirs[i].second) << "at byte " << i << " in: " << ourText.substr(0, i + 1);
    }
  }
}

}  // namespace
}  // namespace terminal_text_test
}  // namespace vesk
