// find_in_files LIST QUERY: searches the files named in LIST (one path a line)
// for QUERY with the find-in-files search and prints "path:line:text" per hit.
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "VeskCore/text/content_search.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: find_in_files LIST QUERY\n");
    return 64;
  }
  std::vector<std::string> paths;
  std::ifstream list(argv[1]);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) paths.push_back(std::move(line));
  }
  std::mutex lock;
  std::string out;
  vesk::ContentSearch::Cancellation cancellation;
  vesk::ContentSearch::run(paths, argv[2], cancellation, [&](std::vector<vesk::ContentMatch> hits) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& m : hits) out += m.path + ":" + std::to_string(m.line) + ":" + m.text + "\n";
  });
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
