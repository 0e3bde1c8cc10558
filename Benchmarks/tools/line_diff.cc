// line_diff generate DIR LINES PERCENT: writes DIR/old.txt and DIR/new.txt, the
//   second with PERCENT of the lines changed, inserted or removed.
// line_diff diff OLD NEW: prints the unified diff of two files (3 context lines).
// line_diff table MEGABYTES EDITS: one-character edits on a generated text, the
//   line table kept in step by update and by rebuilding; prints both times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "tool_files.h"
#include "VeskCore/text/changed_text.h"
#include "VeskCore/text/line_table.h"

namespace {

// Returns one code-like line without its line break, which the callers add. The indent is 0, 4 or
// 8 spaces, as the remainder is taken before the multiplication.
std::string randomLine(std::mt19937_64& rng) {
  static const char* words[] = {"value", "count", "index", "result", "buffer", "name", "path", "total", "item"};
  const auto word = [&] { return std::string(words[rng() % 9]); };
  return std::string(rng() % 3 * 4, ' ') + word() + "_" + std::to_string(rng() % 1000) + " = " + word() + "(" +
         std::to_string(rng() % 100000) + ", " + word() + ");";
}

using benchtool::readAll;

// The seed is fixed, so one build given the same arguments writes the same pair of files again.
int generate(const std::string& dir, long lines, double percent) {
  std::mt19937_64 rng(50000);
  std::ofstream oldFile(dir + "/old.txt", std::ios::binary);
  std::ofstream newFile(dir + "/new.txt", std::ios::binary);
  std::uniform_real_distribution<double> chance(0, 100);
  for (long i = 0; i < lines; ++i) {
    const std::string line = randomLine(rng) + "\n";
    oldFile << line;
    // The draw lies in [0, 100), so 0 percent keeps every line and 100 keeps none. At 10 percent a
    // draw of 9.9 alters the line and 10.0 keeps it.
    if (chance(rng) >= percent) {
      newFile << line;
      continue;
    }
    // The three cases are about equally likely and write one, two or no lines, so the new file
    // stays about as long as the old one.
    switch (rng() % 3) {
      case 0: newFile << randomLine(rng) << "\n"; break;         // changed
      case 1: newFile << line << randomLine(rng) << "\n"; break;  // one inserted after
      default: break;                                            // removed
    }
  }
  return 0;
}

// Returns 0 when there are no differences and 1 when there are, as the diff command does; the two
// header lines are printed either way.
int diff(const char* oldPath, const char* newPath) {
  const vesk::UTF16Text from = vesk::UTF16Text::fromUTF8(readAll(oldPath));
  const vesk::UTF16Text to = vesk::UTF16Text::fromUTF8(readAll(newPath));
  const vesk::FileDiff d = vesk::ChangedText::fileDiff(from, to, 3);
  std::string out = std::string("--- ") + oldPath + "\n+++ " + newPath + "\n";
  for (const vesk::DiffLine& l : d.lines) {
    switch (l.kind) {
      // A hunk entry gets no marker in front; its text goes out as it stands.
      case vesk::DiffLine::Kind::hunk: break;
      case vesk::DiffLine::Kind::context: out += ' '; break;
      case vesk::DiffLine::Kind::added: out += '+'; break;
      case vesk::DiffLine::Kind::removed: out += '-'; break;
    }
    out += l.text;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return d.lines.empty() ? 0 : 1;
}

// Applies the same edits to two equal texts, one for each table, so that both tables must be equal
// at the end.
int table(double megabytes, long edits) {
  std::mt19937_64 rng(10);
  std::u16string units;
  while (static_cast<double>(units.size()) < megabytes * 1e6) units += vesk::utf16(randomLine(rng) + "\n");
  vesk::UTF16Text text(std::move(units));
  vesk::UTF16Text copy = text;
  vesk::LineTable updated(text);
  vesk::LineTable rebuilt(text);
  using Clock = std::chrono::steady_clock;
  // The braces start both sums at zero; without them the durations would hold indeterminate
  // values.
  Clock::duration updating{};
  Clock::duration rebuilding{};
  for (long i = 0; i < edits; ++i) {
    // The offset stays below the length, so a deletion has a unit to remove. The remainder needs a
    // text that is not empty.
    const auto at = static_cast<vesk::UTF16Offset>(rng() % static_cast<std::uint64_t>(text.length()));
    const bool insert = rng() % 2 == 0;
    const std::u16string typed = rng() % 8 == 0 ? u"\n" : u"x";
    const vesk::TextRange replaced{at, insert ? 0 : 1};
    const std::u16string_view with = insert ? std::u16string_view(typed) : std::u16string_view();
    // Inserting at 10 replaces {10, 0} with one unit, a delta of 1; deleting there replaces {10,
    // 1} with nothing, a delta of -1.
    const auto delta = static_cast<vesk::UTF16Offset>(with.size()) - replaced.length;

    text.replace(replaced, with);
    // The clock starts after the text is edited, so only the work on the table is measured.
    auto start = Clock::now();
    // The range passed is the edited place as it lies in the new text: length 1 after an
    // insertion, 0 after a deletion.
    updated.update({at, static_cast<vesk::UTF16Offset>(with.size())}, delta, text);
    updating += Clock::now() - start;

    copy.replace(replaced, with);
    start = Clock::now();
    rebuilt.rebuild(copy);
    rebuilding += Clock::now() - start;
  }
  if (updated != rebuilt) {
    std::cerr << "line_table: update and rebuild disagree\n";
    return 1;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("line_table: update %.3f s, rebuild %.3f s, for %ld one-character edits on %.0f MB (%lld lines)\n",
              seconds(updating), seconds(rebuilding), edits, megabytes, static_cast<long long>(updated.count()));
  return 0;
}

}  // namespace

// argc counts the program name too, so two paths make 4. Wrong usage exits with 2, apart from the
// 1 that diff returns for differing files.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 5) return generate(argv[2], std::atol(argv[3]), std::atof(argv[4]));
  if (mode == "diff" && argc == 4) return diff(argv[2], argv[3]);
  if (mode == "table" && argc == 4) return table(std::atof(argv[2]), std::atol(argv[3]));
  std::fprintf(stderr, "usage: line_diff generate DIR LINES PERCENT | diff OLD NEW | table MEGABYTES EDITS\n");
  return 2;
}
