// turn_snapshot generate ROOT FILES: writes FILES small text files under ROOT
//   in folders of 100, commits them as one repository, packs it (as a cloned
//   or collected repository is) and lets the index learn their times.
// turn_snapshot change ROOT COUNT: edits COUNT files spread over the tree (the
//   same edit every time).
// turn_snapshot store ROOT STORES: the store folder of ROOT's snapshots.
// turn_snapshot snapshot ROOT STORES: one snapshot of ROOT, its tree id to
//   standard output; exit 1 without one.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tool_files.h"
#include "VeskCore/agents/turn_snapshots.h"

namespace {

namespace fs = std::filesystem;

using benchtool::run;
using benchtool::writeFile;

fs::path fileAt(const fs::path& root, long index) {
  return root / ("part" + std::to_string(index / 2000)) / ("group" + std::to_string(index / 100 % 20)) /
         ("file" + std::to_string(index) + ".txt");
}

int generate(const fs::path& root, long files) {
  std::mt19937_64 rng(26);
  for (long made = 0; made < files; ++made) {
    fs::path path = fileAt(root, made);
    if (made % 100 == 0) fs::create_directories(path.parent_path());
    std::string text;
    for (int l = 0; l < 8; ++l) text += "    value_" + std::to_string(rng() % 100000) + " = item(" + std::to_string(rng() % 1000) + ");\n";
    writeFile(path, text);
  }
  std::string command = "cd '";
  command += root.string();
  command +=
      "' && git init -q -b main && git add -A && git -c gc.auto=0 -c user.name=bench -c user.email=b@x "
      "commit -q -m tree && git repack -adq && git update-index -q --refresh >/dev/null";
  return run(command);
}

int change(const fs::path& root, long count) {
  long files = 0;
  while (fs::exists(fileAt(root, files))) files += 100;
  if (count <= 0 || files == 0) return 1;
  const long step = files / count;
  for (long i = 0; i < count; ++i) {
    const fs::path path = fileAt(root, i * step);
    writeFile(path, "changed " + std::to_string(i) + "\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (argc == 4 && command == "generate") return generate(argv[2], std::atol(argv[3]));
  if (argc == 4 && command == "change") return change(argv[2], std::atol(argv[3]));
  if (argc == 4 && command == "store") {
    std::printf("%s\n", vesk::TurnSnapshots(argv[3]).storeDirectory(argv[2]).c_str());
    return 0;
  }
  if (argc == 4 && command == "snapshot") {
    auto tree = vesk::TurnSnapshots(argv[3]).snapshot(argv[2]);
    if (!tree) return 1;
    std::printf("%s\n", tree->c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: turn_snapshot generate ROOT FILES | change ROOT COUNT | store ROOT STORES | "
                       "snapshot ROOT STORES\n");
  return 64;
}
