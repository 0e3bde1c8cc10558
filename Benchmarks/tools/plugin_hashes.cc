// plugin_hashes generate DIR FILES MEGABYTES: makes a plugin tree of FILES
//   files in nested folders, MEGABYTES in all, of varied sizes and
//   pseudo-random contents (the same every time).
// plugin_hashes hash DIR: lists DIR as a plugin and hashes it, one line per
//   file ("<file hash>  <relative path>"), then the tree hash.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "VeskCore/plugins/plugin_tree.h"

namespace {

namespace fs = std::filesystem;

int generate(const fs::path& root, long files, long megabytes) {
  std::mt19937_64 random(20260315);
  const std::uint64_t total = static_cast<std::uint64_t>(megabytes) << 20;
  const std::uint64_t average = total / static_cast<std::uint64_t>(files);
  std::string block(4 << 20, '\0');
  for (char& c : block) c = static_cast<char>(random());
  std::uint64_t written = 0;
  for (long i = 0; i < files; ++i) {
    // Sizes from a few bytes to about twice the average, ending on the total.
    std::uint64_t size = i + 1 == files ? (total > written ? total - written : 0) : random() % (2 * average + 1);
    size = std::min<std::uint64_t>(size, block.size());
    const fs::path folder = root / ("lib" + std::to_string(i % 40)) / ("part" + std::to_string(i % 13));
    fs::create_directories(folder);
    std::ofstream out(folder / ("file" + std::to_string(i) + ".js"), std::ios::binary);
    out.write(block.data() + random() % (block.size() - size + 1), static_cast<std::streamsize>(size));
    if (!out) {
      std::perror(folder.c_str());
      return 1;
    }
    written += size;
  }
  return 0;
}

int hash(const fs::path& root) {
  const auto listing = vesk::PluginTree::list(root);
  const auto hashes = vesk::PluginTree::hashes(root, listing);
  std::string out;
  for (const auto& [path, digest] : hashes) out += digest + "  " + path + "\n";
  out += vesk::PluginTree::treeHash(hashes) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 5) return generate(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  if (mode == "hash" && argc == 3) return hash(argv[2]);
  std::fprintf(stderr, "usage: plugin_hashes generate DIR FILES MEGABYTES | hash DIR\n");
  return 2;
}
