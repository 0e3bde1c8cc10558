// git_status generate ROOT FILES CHANGED: writes FILES small text files under
//   ROOT, commits them as one repository, then changes CHANGED of them (most
//   edited, some deleted, some new and untracked) and writes ROOT.diff, a
//   unified diff of 8 MiB.
// git_status scan ROOT: our status scan of ROOT, relative paths to standard output.
// git_status parse DIFF: parses the diff file repeatedly and prints MB/s.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "tool_files.h"
#include "VeskCore/git/diff_parser.h"
#include "VeskCore/git/status_scan.h"

namespace {

namespace fs = std::filesystem;

using benchtool::run;
using benchtool::writeFile;

std::string line(std::mt19937_64& rng) {
  static const char* words[] = {"value", "count", "index", "result", "buffer", "name", "path", "total", "item"};
  return "    " + std::string(words[rng() % 9]) + "_" + std::to_string(rng() % 1000) + " = " + words[rng() % 9] + "(" +
         std::to_string(rng() % 100000) + ");\n";
}

// A diff text of about `bytes` in git's form: files of hunks with context,
// removed and added lines.
std::string diffText(std::size_t bytes, std::mt19937_64& rng) {
  std::string text;
  text.reserve(bytes + 4096);
  for (int file = 0; text.size() < bytes; ++file) {
    const std::string name = "src/module" + std::to_string(file) + ".cc";
    text += "diff --git a/" + name + " b/" + name + "\nindex 1234567..89abcde 100644\n--- a/" + name + "\n+++ b/" +
            name + "\n";
    for (int hunk = 0, at = 1; hunk < 40 && text.size() < bytes; ++hunk, at += 30) {
      text += "@@ -" + std::to_string(at) + ",8 +" + std::to_string(at) + ",9 @@ void function" + std::to_string(hunk) +
              "()\n";
      for (int i = 0; i < 3; ++i) text += " " + line(rng);
      for (int i = 0; i < 2; ++i) text += "-" + line(rng);
      for (int i = 0; i < 3; ++i) text += "+" + line(rng);
      for (int i = 0; i < 3; ++i) text += " " + line(rng);
    }
  }
  text.resize(bytes);
  return text;
}

int generate(const fs::path& root, long files, long changed) {
  std::mt19937_64 rng(20);
  fs::create_directories(root);
  std::vector<fs::path> paths;
  for (long made = 0; made < files; ++made) {
    fs::path folder = root / ("part" + std::to_string(made / 2000)) / ("group" + std::to_string(made / 100 % 20));
    if (made % 100 == 0) fs::create_directories(folder);
    paths.push_back(folder / ("file" + std::to_string(made) + ".txt"));
    std::string text;
    for (int l = 0; l < 8; ++l) text += line(rng);
    writeFile(paths.back(), text);
  }
  const std::string q = "'" + root.string() + "'";
  if (run("cd " + q +
          " && git init -q -b main && git add -A && git -c gc.auto=0 -c user.name=bench "
          "-c user.email=b@x commit -q -m tree") != 0) {
    return 1;
  }
  // Spread the changes over the tree: 80% edited, 10% deleted, 10% new files.
  const long step = files / changed;
  for (long i = 0; i < changed; ++i) {
    const fs::path& path = paths[static_cast<std::size_t>(i * step)];
    if (i % 10 < 8) {
      writeFile(path, line(rng) + line(rng));
    } else if (i % 10 == 8) {
      fs::remove(path);
    } else {
      writeFile(path.parent_path() / ("new" + std::to_string(i) + ".txt"), line(rng));
    }
  }
  // The index learns the unchanged files' times, as after any status that could write it.
  if (run("cd " + q + " && git update-index -q --refresh >/dev/null") > 1) return 1;
  writeFile(root.string() + ".diff", diffText(8 * 1024 * 1024, rng));
  return 0;
}

int scan(const std::string& root) {
  vesk::ChangesScan result = vesk::Git::scanChanges(root);
  if (result.timedOut) return 1;
  std::string out;
  out.reserve(result.files.size() * 40);
  for (const vesk::ChangedFile& file : result.files) {
    out += file.relative;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  _exit(0);  // the process ends here: no need to free the list piece by piece
}

int parse(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (text.empty()) return 1;
  const int rounds = 20;
  std::size_t lines = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) lines += vesk::DiffParser::parse(text).lines.size();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  std::printf("diff_parse: %.1f MB diff, %zu lines, %.4f s each, %.0f MB/s\n", megabytes, lines / rounds,
              seconds / rounds, megabytes * rounds / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "generate") {
    return generate(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  }
  if (argc == 3 && std::string(argv[1]) == "scan") return scan(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "parse") return parse(argv[2]);
  std::fprintf(stderr, "usage: git_status generate ROOT FILES CHANGED | scan ROOT | parse DIFF\n");
  return 64;
}
