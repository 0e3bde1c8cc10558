/*
 * Checks the two results that ChangedText draws from an old and a new text: the replaced stretches
 * of the old text, and a line diff with hunks. Tables pin the results for small cases, while
 * random tests check that the changes rebuild the new text and touch no more lines than a
 * longest-common-subsequence table allows. The last test writes the diff out and lets GNU patch
 * rebuild the text. Equal lines differ between the two: changes compares exact units with
 * terminators, while fileDiff ignores terminators and takes canonically equal text as equal.
 */
#include "VeskCore/text/changed_text.h"

#include <random>

#include <gtest/gtest.h>

#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace changed_text_test {
namespace {

using Kind = DiffLine::Kind;

// The diff in the form people and patch read: one line per entry.
std::string unified(const FileDiff& diff) {
  std::string out;
  for (const DiffLine& l : diff.lines) {
    switch (l.kind) {
      // A hunk row already holds its whole "@@" header, so it gets no prefix; the other kinds are
      // told apart by the first character alone.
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
    // Ranges are {location, length} in UTF-16 units of the old text: "two\n" follows the 4 units
    // of "one\n", so replacing it is {4, 4}. Later changes aren't shifted by earlier ones.
    std::u16string from, to;
    // With a limit of 10, the change from b and d to B and D is two changes that leave c alone;
    // with 2, the same texts give one change {2, 6} that covers b, c and d.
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
      // A lone CR ends the line before the shared tail, so one changed line stays one line.
      {u"a\rb\rc\r", u"a\rB\rc\r", 1, {{{2, 2}, u"B\r"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChangedText::changes(c.from, c.to, c.lineLimit), c.changes) << utf8(c.from) << " -> " << utf8(c.to);
  }
}

TEST(ChangedText, RandomTextsTurnIntoEachOther) {
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(3105);
  // "\n" is listed twice to make breaks more frequent. A "\r" followed by a "\n" piece joins into
  // one CR LF, so line ends also form across pieces.
  const std::vector<std::u16string> pieces = {u"a", u"b", u"ab", u"\n", u"\n", u"\r", u"\r\n", u"\u2028", u"x\n"};
  const auto randomText = [&]() {
    std::u16string s;
    const int n = std::uniform_int_distribution<int>(0, 25)(rng);
    for (int i = 0; i < n; ++i) s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    const UTF16Text from = randomText();
    // Even rounds only append to the old text, which gives a long shared start; odd rounds take an
    // unrelated text. When the old text ends in "\r" and the addition starts with "\n", the
    // terminator of an existing line changes too.
    const UTF16Text to = i % 2 ? randomText() : UTF16Text(from.units() + randomText());
    // The limit may change how coarse the changes are, but not the text they produce.
    for (const std::int64_t limit : {0, 3, 1000}) {
      const std::vector<TextChange> changes = ChangedText::changes(from, to, limit);
      for (std::size_t k = 1; k < changes.size(); ++k) {
        // Changes come in ascending order without overlap; one may start exactly where the one
        // before it ends.
        ASSERT_LE(changes[k - 1].range.end(), changes[k].range.location);
      }
      ASSERT_EQ(applyingChanges(from, changes), to) << utf8(from.view()) << " -> " << utf8(to.view());
    }
  }
}

TEST(ChangedText, Moved) {
  // The first change turns 3 units into 2, so offsets behind it move back by 1: 7 becomes 6. An
  // offset inside the replaced stretch goes to its start, 3 to 2. An offset at the insertion point
  // lands behind the inserted text: 8 - 1 + 3 is 10.
  const std::vector<TextChange> changes{{{2, 3}, u"XY"}, {{8, 0}, u"+++"}};
  const std::pair<UTF16Offset, UTF16Offset> cases[] = {{0, 0}, {2, 2}, {3, 2}, {5, 4}, {7, 6}, {8, 10}, {9, 11}};
  for (const auto& [offset, moved] : cases) EXPECT_EQ(ChangedText::moved(offset, changes), moved) << offset;
}

TEST(ChangedText, LinesOfAStretch) {
  const UTF16Text text(u"a\r\nb\u2028c\rd");
  // The text has 8 units while the stretch ends at 9, so the end is also cut to the text and the
  // last line is just "d".
  const auto lines = ChangedText::lines(text, {2, 7});  // starts on the LF of the CR LF
  std::vector<std::u16string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"\n", u"b\u2028", u"c\r", u"d"}));
  // Ranges count from the start of the whole text, not of the stretch: "b" is unit 3 and its
  // separator unit 4.
  EXPECT_EQ(lines[1].range, (TextRange{3, 2}));
  // An empty stretch has no lines, even though offset 4 lies within one.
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
      {u"\u00E8\nx\n", u"e\u0300\nx\n", 3, ""},  // the first combining mark: composition still applies
      // Lines longer than the runs the splitter passes over whole, ended by lone CRs only.
      {u"the first line of a file saved with carriage returns\rthe second line of that same file\r"
       u"and a third line that stays as it was\r",
       u"the first line of a file saved with carriage returns\rthe second line of that other file\r"
       u"and a third line that stays as it was\r",
       0, "@@ -2,1 +2,1 @@\n-the second line of that same file\n+the second line of that other file\n"},
      {u"a\rb\u2028c\r\n", u"a\nB\nc\n", 3, "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      // Lines longer than the runs the splitter passes over whole, each terminator amid plain letters.
      {u"a line long enough to pass a run of units\u0085the second line, plain ascii text here\u2029"
       u"third line, \u00A0with a no-break space and more\r\nfourth",
       u"a line long enough to pass a run of units\nthe second line, plain ascii text there\n"
       u"third line, \u00A0with a no-break space and more\nfourth",
       1,
       "@@ -1,3 +1,3 @@\n a line long enough to pass a run of units\n-the second line, plain ascii text here\n"
       "+the second line, plain ascii text there\n third line, \u00A0with a no-break space and more\n"},
  };
  for (const auto& c : cases) {
    const FileDiff diff = ChangedText::fileDiff(c.from, c.to, c.context);
    EXPECT_EQ(unified(diff), c.unified) << utf8(c.from) << " -> " << utf8(c.to);
    // Comparing two texts directly sets none of the fields that describe a file.
    EXPECT_FALSE(diff.isBinary || diff.isTooLarge || diff.note || diff.oldRelative);
  }
  const FileDiff one = ChangedText::fileDiff(u"k\nx\n", u"k\ny\n", 3);
  // One header, the shared line k, then the removed row ahead of the added one. Line numbers count
  // from 1, and a row has none for the side it doesn't occur on.
  ASSERT_EQ(one.lines.size(), 4u);
  EXPECT_EQ(one.lines[1], (DiffLine{Kind::context, 1, 1, "k"}));
  EXPECT_EQ(one.lines[2], (DiffLine{Kind::removed, 2, std::nullopt, "x"}));
  EXPECT_EQ(one.lines[3], (DiffLine{Kind::added, std::nullopt, 2, "y"}));
}

TEST(ChangedText, HunksJoinWhenChangesAreCloseEnough) {
  std::u16string twenty;
  for (int i = 1; i <= 20; ++i) twenty += u"l" + utf16(std::to_string(i)) + u"\n";
  // Builds the same twenty lines less the given numbers, so each missing number is one removed row
  // and nothing is added.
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
  // With l12 gone, the context l6 to l8 and l9 to l11 touched, giving one hunk. Here the second
  // context starts at l10, so l9 belongs to neither hunk. The second hunk starts at old row 10 but
  // new row 9, because l5 is already gone.
  EXPECT_EQ(headers(ChangedText::fileDiff(twenty, without({5, 13}), 3)),
            (std::vector<std::string>{"@@ -2,7 +2,6 @@", "@@ -10,7 +9,6 @@"}));
}

// The number of lines to remove and insert to turn one list into the other:
// the plain quadratic table of longest common subsequences.
template <class Line>
std::size_t editDistance(const std::vector<Line>& a, const std::vector<Line>& b) {
  // common[i][j] is the longest common subsequence of a from i on and b from j on. The extra row
  // and column stand for an exhausted list and stay 0.
  std::vector<std::vector<std::size_t>> common(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  // Each cell reads its neighbours at i + 1 and j + 1, so the table is filled from the end.
  // Testing before the decrement keeps the unsigned index from wrapping below 0.
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  // A line kept in both lists is neither removed nor inserted, so it is taken off both sizes: a,
  // b, c against a, c is 3 + 2 - 2 * 2, or 1.
  return a.size() + b.size() - 2 * common[0][0];
}

// Lines with their LF; the last may lack it.
std::vector<std::u16string> linesWithBreaks(std::u16string_view text) {
  std::vector<std::u16string> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t newline = text.find(u'\n', start);
    // The end includes the LF, so "a" and "a\n" count as different lines. A final LF opens no
    // further empty line, and an empty text gives no lines.
    const std::size_t end = newline == std::u16string_view::npos ? text.size() : newline + 1;
    out.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Random edits of random texts: the changes give the new text, and both the
// changes and the unified diff remove and insert no more lines than needed.
TEST(ChangedText, RandomEditsAreMinimal) {
  std::mt19937 rng(3106);
  const std::vector<std::u16string> words = {u"a", u"b", u"c", u"", u"dd", u"a b", u"e"};
  const auto pick = [&](std::size_t most) { return std::uniform_int_distribution<std::size_t>(0, most)(rng); };
  const auto randomLines = [&](std::size_t most) {
    std::vector<std::u16string> lines(pick(most));
    for (auto& l : lines) l = words[pick(words.size() - 1)];
    return lines;
  };
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::u16string> oldLines = randomLines(30);
    std::vector<std::u16string> newLines = oldLines;
    for (std::size_t k = pick(8); k > 0; --k) {
      const std::size_t at = pick(newLines.size());
      // at may equal the size, a place where a line can be inserted but not erased, so the bound
      // is tested first.
      if (at < newLines.size() && rng() % 2) {
        newLines.erase(newLines.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        const auto more = randomLines(3);
        newLines.insert(newLines.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
      }
    }
    // Every seventh round compares unrelated texts instead of an edited copy.
    if (round % 7 == 0) newLines = randomLines(30);
    std::u16string before, after;
    for (const auto& l : oldLines) before += l + u"\n";
    for (const auto& l : newLines) after += l + u"\n";
    // Dropping the last LF makes the final line differ for changes but not for fileDiff. If that
    // line is blank, it vanishes altogether.
    if (round % 5 == 0 && !after.empty()) after.pop_back();  // no final line break
    SCOPED_TRACE(utf8(before) + " -> " + utf8(after));

    // The old text has at most 30 lines and the new one at most 30 + 8 * 3, or 54. That is far
    // below the limit, so the changes have to be minimal here.
    const std::vector<TextChange> changes = ChangedText::changes(before, after, 1000);
    ASSERT_EQ(applyingChanges(before, changes), UTF16Text(after));
    std::size_t changed = 0;
    for (const TextChange& c : changes) {
      // The replaced stretches are cut from the old text and counted as removed lines; the
      // inserted text counts as added ones. A changed line therefore counts twice, as it does in
      // editDistance.
      changed += linesWithBreaks(std::u16string_view(before).substr(static_cast<std::size_t>(c.range.location),
                                                                    static_cast<std::size_t>(c.range.length)))
                     .size();
      changed += linesWithBreaks(c.text).size();
    }
    ASSERT_EQ(changed, editDistance(linesWithBreaks(before), linesWithBreaks(after)));

    std::size_t rows = 0;
    for (const DiffLine& l : ChangedText::fileDiff(before, after, 3).lines) {
      rows += l.kind == Kind::removed || l.kind == Kind::added ? 1 : 0;
    }
    // The diff leaves terminators out, so its minimum is taken over lines without them: "a"
    // against "a\n" costs 2 above and 0 here.
    const auto withoutBreaks = [](std::u16string_view text) {
      std::vector<std::u16string> lines = linesWithBreaks(text);
      for (auto& l : lines) {
        if (!l.empty() && l.back() == u'\n') l.pop_back();
      }
      return lines;
    };
    ASSERT_EQ(rows, editDistance(withoutBreaks(before), withoutBreaks(after)));
  }
}

// Two blocks that change places: thousands of lines removed and inserted,
// and every line that can stay, stays.
TEST(ChangedText, ManyChangedLinesStayExact) {
  std::u16string from, to, first, second;
  for (int i = 0; i < 3000; ++i) {
    // The remainder makes each line occur three times in its block, so lines can't be paired by
    // being unique. The two blocks share no line.
    first += u"first " + utf16(std::to_string(i % 1000)) + u"\n";
    second += u"second " + utf16(std::to_string(i % 1000)) + u"\n";
  }
  from = first + second;
  to = second + first;
  std::size_t removed = 0, added = 0, context = 0;
  for (const DiffLine& l : ChangedText::fileDiff(from, to, 0).lines) {
    removed += l.kind == Kind::removed ? 1 : 0;
    added += l.kind == Kind::added ? 1 : 0;
    context += l.kind == Kind::context ? 1 : 0;
  }
  // No common subsequence can mix the blocks in both orders, so at best one block of 3000 stays
  // and the other is removed and added again.
  EXPECT_EQ(removed, 3000u);
  EXPECT_EQ(added, 3000u);
  EXPECT_EQ(context, 0u);

  const std::vector<TextChange> changes = ChangedText::changes(from, to, 1'000'000);
  EXPECT_EQ(applyingChanges(from, changes), UTF16Text(to));
  std::int64_t replaced = 0;
  for (const TextChange& c : changes) replaced += c.range.length.value();
  // Lines of first are one unit shorter than those of second, so this sum also fixes which block
  // moves: first is replaced and second stays.
  EXPECT_EQ(replaced, static_cast<std::int64_t>(first.size()));  // one block stays in place

  // Every other line changed: the unchanged ones stay context.
  from.clear();
  to.clear();
  for (int i = 0; i < 5000; ++i) {
    from += u"same " + utf16(std::to_string(i)) + u"\nold " + utf16(std::to_string(i)) + u"\n";
    to += u"same " + utf16(std::to_string(i)) + u"\nnew " + utf16(std::to_string(i)) + u"\n";
  }
  const std::vector<TextChange> alternate = ChangedText::changes(from, to, 1'000'000);
  // An unchanged line stands between any two changed ones, so no two changes may merge.
  EXPECT_EQ(alternate.size(), 5000u);
  EXPECT_EQ(applyingChanges(from, alternate), UTF16Text(to));
}

// Texts that share only their first and last lines: everything between is
// removed and then added.
TEST(ChangedText, VeryDifferentTexts) {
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
  // The hunk covers head, 2500 changed lines and tail on both sides, 2502 rows each.
  EXPECT_EQ(diff.lines.front().text, "@@ -1,2502 +1,2502 @@");
  EXPECT_EQ(diff.lines.size(), 1u + 2 + 2500 * 2);
  // Row 0 is the header and row 1 is head, so the removed rows fill 2 to 2501 and the added ones
  // start at 2502.
  EXPECT_EQ(diff.lines[2].kind, Kind::removed);
  EXPECT_EQ(diff.lines[2502].kind, Kind::added);

  const std::vector<TextChange> changes = ChangedText::changes(from, to, 1'000'000);
  EXPECT_EQ(applyingChanges(from, changes), UTF16Text(to));
  // The removed and added lines share one place in the old text, so they make a single
  // replacement.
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
    // Every line gets an LF because unified writes no mark for a missing final line break, which
    // patch would need to rebuild such a text.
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
    // Equal texts give no rows at all, which leaves nothing for patch to apply.
    if (before == after) {
      EXPECT_TRUE(diff.lines.empty());
      continue;
    }
    const auto oldFile = dir.write("old.txt", before);
    // unified writes only hunks, so the two file header lines are added here.
    const auto patchFile = dir.write("change.patch", "--- old.txt\n+++ new.txt\n" + unified(diff));
    const auto outFile = dir / "out.txt";
    // No fuzz means that patch rejects a hunk whose context doesn't match exactly, instead of
    // skipping over wrong context rows. Force keeps it from asking questions, and -o leaves the
    // old file as it is.
    const test::ProgramResult run = test::runProgram(
        "/usr/bin/patch", {"--quiet", "--force", "--fuzz=0", "-o", outFile.string(), oldFile.string(), patchFile.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err << unified(diff);
    ASSERT_EQ(test::readFile(outFile), after) << unified(diff);
  }
}

}  // namespace
}  // namespace changed_text_test
}  // namespace vesk
