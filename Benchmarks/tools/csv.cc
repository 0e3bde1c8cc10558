// csv generate FILE MEGABYTES WORD: writes a CSV of about that size (twelve
//   columns: numbers, dates, words, quoted text with commas, quotes and the
//   odd line break) whose last row alone holds WORD.
// csv open FILE: indexes the file and prints its row count.
// csv rows FILE COUNT: indexes the file, then reads COUNT random rows and
//   prints the mean, the 99th percentile and the slowest time of one read, in
//   milliseconds.
// csv find FILE WORD: indexes the file, then prints the row of WORD and the
//   best of three searches from the first row, in seconds.
// csv search FILE WORD: indexes the file and prints the row of WORD, as a
//   person opening it and searching once does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "VeskCore/documents/csv_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int generate(const char* path, long megabytes, const std::string& word) {
  static const char* words[] = {"alpha", "delta", "river", "stone", "cloud", "maple", "ember", "north",
                                "quartz", "tundra", "harbor", "violet", "copper", "meadow", "signal", "lantern"};
  std::mt19937 random(7);
  std::ofstream out(path, std::ios::binary);
  out << "id,date,amount,ratio,city,category,label,status,count,code,comment,notes\n";
  const std::size_t target = static_cast<std::size_t>(megabytes) * 1000000;
  std::size_t written = 0;
  std::string row;
  for (long id = 0; written < target; ++id) {
    row.clear();
    auto to = std::back_inserter(row);
    fmt::format_to(to, "{},2024-{}-{},{}.{},0.{}", id, 1 + random() % 12, 1 + random() % 28, random() % 100000,
                   random() % 100, random() % 1000000);
    for (int k = 0; k < 4; ++k) fmt::format_to(to, ",{}", words[random() % 16]);
    fmt::format_to(to, ",{},X{},\"", random() % 5000, random() % 1000000);
    for (int k = 0; k < 8; ++k) fmt::format_to(to, "{}{}", words[random() % 16], k % 3 == 2 ? ", " : " ");
    if (random() % 50 == 0) row += "said \"\"yes\"\"";
    if (random() % 500 == 0) row += "\non two lines";
    row += "\",";
    for (int k = 0; k < 14; ++k) fmt::format_to(to, "{} ", words[random() % 16]);
    row += '\n';
    out << row;
    written += row.size();
  }
  out << "last,2024-12-31,1.00,0.5,north,final," << word << ",done,1,X1,\"the end\",tail\n";
  return out ? 0 : 1;
}

std::optional<vesk::CSVFile> open(const char* path) {
  auto file = vesk::CSVFile::open(path);
  if (!file) std::cerr << "csv: cannot open " << path << "\n";
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "generate" && argc == 5) return generate(argv[2], std::atol(argv[3]), argv[4]);
  if (command == "open" && argc == 3) {
    auto file = open(argv[2]);
    if (!file) return 1;
    std::cout << file->rowCount() << (file->isTruncated() ? " (truncated)" : "") << "\n";
    return 0;
  }
  if (command == "rows" && argc == 4) {
    auto file = open(argv[2]);
    if (!file || file->rowCount() == 0) return 1;
    long count = std::max(std::atol(argv[3]), 1L);
    std::mt19937_64 random(11);
    std::vector<double> took;
    for (long i = 0; i < count; ++i) {
      auto start = Clock::now();
      auto row = file->row(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(file->rowCount())));
      took.push_back(seconds(start) * 1000);
      if (!row || row->empty()) return 1;
    }
    double total = 0;
    for (double t : took) total += t;
    std::sort(took.begin(), took.end());
    std::printf("%.4f %.4f %.4f\n", total / static_cast<double>(count), took[took.size() * 99 / 100], took.back());
    return 0;
  }
  if (command == "find" && argc == 4) {
    auto file = open(argv[2]);
    if (!file) return 1;
    double best = 1e9;
    std::optional<std::int64_t> found;
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      auto result = file->find(argv[3], vesk::CSVFile::FindOptions{.from = 0});
      best = std::min(best, seconds(start));
      if (!result) return 1;
      found = *result;
    }
    std::printf("%lld %.4f\n", found ? static_cast<long long>(*found) : -1LL, best);
    return 0;
  }
  if (command == "search" && argc == 4) {
    auto file = open(argv[2]);
    if (!file) return 1;
    auto result = file->find(argv[3], vesk::CSVFile::FindOptions{.from = 0});
    if (!result || !*result) return 1;
    std::printf("%lld\n", static_cast<long long>(**result));
    return 0;
  }
  std::cerr << "usage: csv generate FILE MEGABYTES WORD | open FILE | rows FILE COUNT | find FILE WORD"
               " | search FILE WORD\n";
  return 2;
}
