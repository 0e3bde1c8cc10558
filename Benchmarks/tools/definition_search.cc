// definition_search LIST SYMBOL definitions|references: searches the files
// named in LIST (one path a line) for SYMBOL's definitions or its whole-word
// uses and prints "path:line:text" per place found.
#include "VeskCore/language_servers/definition_search.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[3], "definitions") != 0 && std::strcmp(argv[3], "references") != 0)) {
    std::fprintf(stderr, "usage: definition_search LIST SYMBOL definitions|references\n");
    return 64;
  }
  std::vector<std::string> paths;
  std::ifstream list(argv[1]);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) paths.push_back(std::move(line));
  }
  vesk::ContentSearch::Cancellation cancellation;
  const std::string near = "/nowhere/near.unknown-kind";
  auto found = std::strcmp(argv[3], "definitions") == 0
                   ? vesk::DefinitionSearch::run(paths, argv[2], near, cancellation)
                   : vesk::DefinitionSearch::references(paths, argv[2], near, cancellation);
  std::string out;
  for (const auto& l : found) out += l.path + ":" + std::to_string(l.line) + ":" + l.text + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
