#include "VeskCore/text/changed_text.h"

#include <random>

#include <gtest/gtest.h>

#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using Kind = DiffLine::Kind;

// The diff in the form people and patch read: one line per entry.
std::string unified(const FileDiff& diff) {
  std::string out;
  for (const DiffLine& l : diff.lines) {
    switch (l.kind) {
      case Kind::hunk: out += l.text; break;
      case Kind::context: out += " " + l.text; break;
      case Kind::added: out += "+" + l.text; break;
      case Kind::removed: out += "-" + l.text; break;
    }
    out += "\n";
  }
  return out;
}

TEST(ChangedText, Changes) {
  const struct Case {
    std::u16string from, to;
    std::int64_t lineLimit;
    std::vector<TextChange> changes;
  } cases[] = {
      {u"same\n", u"same\n", 10, {}},
      {u"one\ntwo\nthree\n", u"one\ntvo\nthree\n", 10, {{{4, 4}, u"tvo\n"}}},
      {u"a\nb\nc\nd\n", u"a\nB\nc\nD\n", 10, {{{2, 2}, u"B\n"}, {{6, 2}, u"D\n"}}},
      {u"a\nb\nc\nd\n", u"a\nB\nc\nD\n", 2, {{{2, 6}, u"B\nc\nD\n"}}},  // too many lines: one coarse change
      {u"a\nb", u"a\nb\nc", 10, {{{2, 1}, u"b\nc"}}},  // the old last line gains a terminator
      {u"a\nb\n", u"a\nx\nb\n", 10, {{{2, 0}, u"x\n"}}},
      {u"a\nx\nb\n", u"a\nb\n", 10, {{{2, 2}, u""}}},
      {u"", u"a\n", 10, {{{0, 0}, u"a\n"}}},
      {u"a\r\nb\r\n", u"a\r\nc\r\n", 10, {{{3, 3}, u"c\r\n"}}},
      {u"k\ncaf\u00E9\nz\n", u"k\ncafe\u0301\nz\n", 10, {{{2, 5}, u"cafe\u0301\n"}}},  // exact, not canonical
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChangedText::changes(c.from, c.to, c.lineLimit), c.changes) << utf8(c.from) << " -> " << utf8(c.to);
  }
}

TEST(ChangedText, RandomTextsTurnIntoEachOther) {
  std::mt19937 rng(3105);
  const std::vector<std::u16string> pieces = {u"a", u"b", u"ab", u"\n", u"\n", u"\r", u"\r\n", u"\u2028", u"x\n"};
  const auto randomText = [&]() {
    std::u16string s;
    const int n = std::uniform_int_distribution<int>(0, 25)(rng);
    for (int i = 0; i < n; ++i) s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    const UTF16Text from = randomText();
    const UTF16Text to = i % 2 ? randomText() : UTF16Text(from.units() + randomText());
    for (const std::int64_t limit : {0, 3, 1000}) {
      const std::vector<TextChange> changes = ChangedText::changes(from, to, limit);
      for (std::size_t k = 1; k < changes.size(); ++k) {
        ASSERT_LE(changes[k - 1].range.end(), changes[k].range.location);
      }
      ASSERT_EQ(applyingChanges(from, changes), to) << utf8(from.view()) << " -> " << utf8(to.view());
    }
  }
}

TEST(ChangedText, Moved) {
  const std::vector<TextChange> changes{{{2, 3}, u"XY"}, {{8, 0}, u"+++"}};
  const std::pair<UTF16Offset, UTF16Offset> cases[] = {{0, 0}, {2, 2}, {3, 2}, {5, 4}, {7, 6}, {8, 10}, {9, 11}};
  for (const auto& [offset, moved] : cases) EXPECT_EQ(ChangedText::moved(offset, changes), moved) << offset;
}

TEST(ChangedText, LinesOfAStretch) {
  const UTF16Text text(u"a\r\nb\u2028c\rd");
  const auto lines = ChangedText::lines(text, {2, 7});  // starts on the LF of the CR LF
  std::vector<std::u16string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"\n", u"b\u2028", u"c\r", u"d"}));
  EXPECT_EQ(lines[1].range, (TextRange{3, 2}));
  EXPECT_TRUE(ChangedText::lines(text, {4, 0}).empty());
}

TEST(ChangedText, FileDiff) {
  const struct Case {
    std::u16string from, to;
    std::int64_t context;
    std::string unified;
  } cases[] = {
      {u"a\nb\n", u"a\nb\n", 3, ""},
      {u"a\nb", u"a\nb\n", 3, ""},  // only a final line break
      {u"one\ntwo\nthree", u"one\ntwo!\nthree", 3, "@@ -1,3 +1,3 @@\n one\n-two\n+two!\n three\n"},
      {u"", u"a\nb\nc\n", 3, "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n"},
      {u"a\nb\nc\n", u"", 3, "@@ -1,3 +0,0 @@\n-a\n-b\n-c\n"},
      {u"a\nb\nc\nd\n", u"a\nc\nd\nX\n", 0, "@@ -2,1 +1,0 @@\n-b\n@@ -4,0 +4,1 @@\n+X\n"},
      {u"caf\u00E9\nx\n", u"cafe\u0301\ny\n", 0, "@@ -2,1 +2,1 @@\n-x\n+y\n"},  // canonically equal lines
      {u"caf\u00E9\n", u"cafe\u0301\n", 3, ""},
      {u"a\rb\u2028c\r\n", u"a\nB\nc\n", 3, "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
  };
  for (const auto& c : cases) {
    const FileDiff diff = ChangedText::fileDiff(c.from, c.to, c.context);
    EXPECT_EQ(unified(diff), c.unified) << utf8(c.from) << " -> " << utf8(c.to);
    EXPECT_FALSE(diff.isBinary || diff.isTooLarge || diff.note || diff.oldRelative);
  }
  const FileDiff one = ChangedText::fileDiff(u"k\nx\n", u"k\ny\n", 3);
  ASSERT_EQ(one.lines.size(), 4u);
  EXPECT_EQ(one.lines[1], (DiffLine{Kind::context, 1, 1, "k"}));
  EXPECT_EQ(one.lines[2], (DiffLine{Kind::removed, 2, std::nullopt, "x"}));
  EXPECT_EQ(one.lines[3], (DiffLine{Kind::added, std::nullopt, 2, "y"}));
}

TEST(ChangedText, HunksJoinWhenChangesAreCloseEnough) {
  std::u16string twenty;
  for (int i = 1; i <= 20; ++i) twenty += u"l" + utf16(std::to_string(i)) + u"\n";
  const auto without = [&](std::initializer_list<int> gone) {
    std::u16string s;
    for (int i = 1; i <= 20; ++i) {
      if (std::find(gone.begin(), gone.end(), i) == gone.end()) s += u"l" + utf16(std::to_string(i)) + u"\n";
    }
    return s;
  };
  const auto headers = [](const FileDiff& d) {
    std::vector<std::string> out;
    for (const DiffLine& l : d.lines) {
      if (l.kind == Kind::hunk) out.push_back(l.text);
    }
    return out;
  };
  // Removed rows 7 apart share a hunk; 8 apart they do not.
  EXPECT_EQ(headers(ChangedText::fileDiff(twenty, without({5, 12}), 3)), std::vector<std::string>{"@@ -2,14 +2,12 @@"});
  EXPECT_EQ(headers(ChangedText::fileDiff(twenty, without({5, 13}), 3)),
            (std::vector<std::string>{"@@ -2,7 +2,6 @@", "@@ -10,7 +9,6 @@"}));
}

// Far apart texts stop the line-by-line search early and still give a diff that
// turns one into the other.
TEST(ChangedText, VeryDifferentTextsStayBounded) {
  std::u16string from = u"head\n";
  std::u16string to = u"head\n";
  for (int i = 0; i < 2500; ++i) {
    from += u"old " + utf16(std::to_string(i)) + u"\n";
    to += u"new " + utf16(std::to_string(i)) + u"\n";
  }
  from += u"tail\n";
  to += u"tail\n";
  const FileDiff diff = ChangedText::fileDiff(from, to, 1);
  ASSERT_FALSE(diff.lines.empty());
  EXPECT_EQ(diff.lines.front().text, "@@ -1,2502 +1,2502 @@");
  EXPECT_EQ(diff.lines.size(), 1u + 2 + 2500 * 2);
  EXPECT_EQ(diff.lines[2].kind, Kind::removed);
  EXPECT_EQ(diff.lines[2502].kind, Kind::added);

  const std::vector<TextChange> changes = ChangedText::changes(from, to, 1'000'000);
  EXPECT_EQ(applyingChanges(from, changes), UTF16Text(to));
  EXPECT_EQ(changes.size(), 1u);
}

// Random texts: the diff written out and applied by GNU patch gives the new text.
TEST(ChangedText, FileDiffAppliesWithPatch) {
  std::mt19937 rng(9105);
  const std::vector<std::string> words = {"a", "b", "c", "", "dd", "a b"};
  const auto randomLines = [&](int most) {
    std::vector<std::string> lines(std::uniform_int_distribution<std::size_t>(0, most)(rng));
    for (auto& l : lines) l = words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)];
    return lines;
  };
  const auto joined = [](const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  };
  test::TempDir dir;
  for (int i = 0; i < 60; ++i) {
    std::vector<std::string> oldLines = randomLines(40);
    std::vector<std::string> newLines = oldLines;
    for (int k = std::uniform_int_distribution<int>(1, 6)(rng); k > 0; --k) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, newLines.size())(rng);
      if (at < newLines.size() && rng() % 2) {
        newLines.erase(newLines.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        const auto more = randomLines(3);
        newLines.insert(newLines.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
      }
    }
    if (i % 10 == 0) newLines = randomLines(40);
    const std::string before = joined(oldLines);
    const std::string after = joined(newLines);
    const FileDiff diff = ChangedText::fileDiff(UTF16Text::fromUTF8(before), UTF16Text::fromUTF8(after), 3);
    if (before == after) {
      EXPECT_TRUE(diff.lines.empty());
      continue;
    }
    const auto oldFile = dir.write("old.txt", before);
    const auto patchFile = dir.write("change.patch", "--- old.txt\n+++ new.txt\n" + unified(diff));
    const auto outFile = dir / "out.txt";
    const test::ProgramResult run = test::runProgram(
        "/usr/bin/patch", {"--quiet", "--force", "--fuzz=0", "-o", outFile.string(), oldFile.string(), patchFile.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err << unified(diff);
    ASSERT_EQ(test::readFile(outFile), after) << unified(diff);
  }
}

}  // namespace
}  // namespace vesk
