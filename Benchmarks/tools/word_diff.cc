// word_diff generate DIR: writes the inputs: line-old.txt and line-new.txt,
//   two 2,000-unit lines with no word in common; worst-old.txt and
//   worst-new.txt, two 2,000-unit lines of one-character pieces from one
//   alphabet in random orders (the whole table is filled); rewrite-old.txt
//   and rewrite-new.txt, 50,000 lines of code with one word changed in each.
// word_diff line OLD NEW [TIMES]: the changed ranges of the first lines of the
//   files; with TIMES, computed that many times and the seconds they took
//   (without reading the files or starting the process) printed last.
// word_diff file OLD NEW: the two files' line differences, their side-by-side
//   rows and the changed ranges of every paired line; the last line printed
//   counts the pairs and those with ranges.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tool_files.h"
#include "VeskCore/git/diff_rows.h"
#include "VeskCore/git/word_diff.h"
#include "VeskCore/text/changed_text.h"

namespace {

using benchtool::readAll;

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Words of one vocabulary joined by spaces, cut to exactly `units` characters.
std::string wordLine(std::mt19937_64& rng, const std::vector<std::string>& vocabulary, std::size_t units) {
  std::string line;
  while (line.size() < units) {
    if (!line.empty()) line += ' ';
    line += vocabulary[rng() % vocabulary.size()] + std::to_string(rng() % 100);
  }
  line.resize(units);
  return line;
}

std::string codeLine(std::mt19937_64& rng, const std::vector<std::string>& words) {
  const auto word = [&] { return words[rng() % words.size()]; };
  return std::string(rng() % 3 * 4, ' ') + word() + "_" + std::to_string(rng() % 1000) + " = " + word() + "(" +
         std::to_string(rng() % 100000) + ", " + word() + ", " + word() + ");";
}

int generate(const std::string& dir) {
  std::mt19937_64 rng(2000);
  const std::vector<std::string> left{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  const std::vector<std::string> right{"one", "two", "three", "four", "five", "six", "seven", "eight"};
  writeFile(dir + "/line-old.txt", wordLine(rng, left, 2000) + "\n");
  writeFile(dir + "/line-new.txt", wordLine(rng, right, 2000) + "\n");

  const std::string alphabet = "(),;.+-*/=<>ab";
  std::string worstOld, worstNew;
  for (int i = 0; i < 2000; ++i) worstOld += alphabet[rng() % alphabet.size()];
  for (int i = 0; i < 2000; ++i) worstNew += alphabet[rng() % alphabet.size()];
  writeFile(dir + "/worst-old.txt", worstOld + "\n");
  writeFile(dir + "/worst-new.txt", worstNew + "\n");

  const std::vector<std::string> words{"value", "count", "index", "result", "buffer", "name", "path", "total", "item"};
  std::string oldText, newText;
  for (int i = 0; i < 50'000; ++i) {
    const std::string line = codeLine(rng, words);
    oldText += line + "\n";
    // One word of the line replaced by a word it does not hold.
    std::string edited = line;
    const std::size_t at = edited.find(words[0]) != std::string::npos ? edited.find(words[0]) : std::string::npos;
    if (at != std::string::npos) {
      edited.replace(at, words[0].size(), "renamed");
    } else {
      const std::size_t paren = edited.find('(');
      edited.insert(paren + 1, "changed_");
    }
    newText += edited + "\n";
  }
  writeFile(dir + "/rewrite-old.txt", oldText);
  writeFile(dir + "/rewrite-new.txt", newText);
  return 0;
}

std::string rangesText(const std::vector<vesk::TextRange>& ranges) {
  std::string out;
  for (const vesk::TextRange& r : ranges) {
    out += ' ' + std::to_string(r.location.value()) + ',' + std::to_string(r.length.value());
  }
  return out;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

int line(const char* oldPath, const char* newPath, long times) {
  const std::string oldLine = firstLine(readAll(oldPath));
  const std::string newLine = firstLine(readAll(newPath));
  const auto start = std::chrono::steady_clock::now();
  vesk::WordDiff::Ranges r;
  for (long i = 0; i < std::max(times, 1L); ++i) r = vesk::WordDiff::ranges(oldLine, newLine);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::string out = "-" + rangesText(r.old) + "\n+" + rangesText(r.new_) + "\n";
  if (times > 0) out += "seconds " + std::to_string(took.count()) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int file(const char* oldPath, const char* newPath) {
  const vesk::UTF16Text from = vesk::UTF16Text::fromUTF8(readAll(oldPath));
  const vesk::UTF16Text to = vesk::UTF16Text::fromUTF8(readAll(newPath));
  const vesk::FileDiff diff = vesk::ChangedText::fileDiff(from, to, 3);
  std::string out;
  std::size_t pairs = 0, marked = 0;
  for (const vesk::SideBySideRow& row : vesk::DiffRows::sideBySide(diff.lines)) {
    if (!row.left || !row.right || *row.left == *row.right) continue;
    ++pairs;
    const vesk::DiffLine& oldLine = diff.lines[*row.left];
    const vesk::DiffLine& newLine = diff.lines[*row.right];
    const vesk::WordDiff::Ranges r = vesk::WordDiff::ranges(oldLine.text, newLine.text);
    if (r.old.empty() && r.new_.empty()) continue;
    ++marked;
    out += std::to_string(oldLine.oldLine->value()) + " -" + rangesText(r.old) + " +" + rangesText(r.new_) + "\n";
  }
  out += "pairs " + std::to_string(pairs) + ", with ranges " + std::to_string(marked) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 3) return generate(argv[2]);
  if (mode == "line" && (argc == 4 || argc == 5)) return line(argv[2], argv[3], argc == 5 ? std::atol(argv[4]) : 0);
  if (mode == "file" && argc == 4) return file(argv[2], argv[3]);
  std::fprintf(stderr, "usage: word_diff generate DIR | line OLD NEW [TIMES] | file OLD NEW\n");
  return 2;
}
