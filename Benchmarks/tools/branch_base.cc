// branch_base generate ROOT BRANCHES WORKTREES: makes ROOT/repo, a repository
//   on main with a small tree and BRANCHES branches written by git
//   fast-import, one every three hours back from ROOT/now (so the newer ones
//   are recent and the rest stale), every fifth one merged into main; then
//   WORKTREES worktrees on the newest unmerged branches, each with two edited
//   files and one new one.
// branch_base list ROOT: our other-work listing of ROOT/repo at ROOT/now, one
//   line per branch: name, commits, files, uncommitted.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tool_files.h"
#include "VeskCore/git/other_work.h"

namespace {

namespace fs = std::filesystem;

constexpr long hour = 3600;

using benchtool::run;
using benchtool::writeFile;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A fast-import data block.
std::string data(const std::string& text) { return "data " + std::to_string(text.size()) + "\n" + text + "\n"; }

int generate(const fs::path& root, long branches, long worktrees) {
  const long now = 1'750'000'000;
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  writeFile(root / "now", std::to_string(now));
  const std::string git = "git -C " + quoted(repo) + " -c gc.auto=0 -c user.name=bench -c user.email=b@x ";
  if (run(git + "init -q -b main") != 0) return 1;

  // main: a small tree, then ten commits, the newest a day old.
  std::string stream;
  for (int c = 0; c < 10; ++c) {
    const long date = now - (10 - c) * 24 * hour;
    stream += "commit refs/heads/main\nmark :" + std::to_string(c + 1) + "\ncommitter bench <b@x> " +
              std::to_string(date) + " +0000\n" + data("main " + std::to_string(c));
    if (c > 0) stream += "from :" + std::to_string(c) + "\n";
    for (int f = 0; f < (c == 0 ? 200 : 5); ++f) {
      const int file = c == 0 ? f : (c * 37 + f * 11) % 200;
      stream += "M 100644 inline src/part" + std::to_string(file / 20) + "/file" + std::to_string(file) + ".txt\n" +
                data("line one of " + std::to_string(file) + "\nchanged in " + std::to_string(c) + "\n");
    }
  }
  // The branches, newest first: each from a main commit, one to three commits of its own.
  for (long b = 0; b < branches; ++b) {
    const std::string name = "refs/heads/topic/b" + std::to_string(1000 + b);
    const int base = 1 + static_cast<int>(b % 10);
    if (b % 5 == 4) {
      stream += "reset " + name + "\nfrom :" + std::to_string(base) + "\n\n";
      continue;
    }
    const long date = now - (b + 1) * 3 * hour;
    for (int c = 0; c < 1 + b % 3; ++c) {
      stream += "commit " + name + "\ncommitter bench <b@x> " + std::to_string(date - (2 - c) * 60) + " +0000\n" +
                data("topic " + std::to_string(b) + " step " + std::to_string(c));
      if (c == 0) stream += "from :" + std::to_string(base) + "\n";
      stream += "M 100644 inline src/topic" + std::to_string(b) + ".txt\n" + data("work " + std::to_string(c) + "\n");
      stream += "M 100644 inline src/part" + std::to_string(b % 10) + "/file" + std::to_string(b % 200) + ".txt\n" +
                data("edited by topic " + std::to_string(b) + "\n");
    }
  }
  writeFile(root / "import", stream);
  if (run(git + "fast-import --quiet < " + quoted(root / "import")) != 0) return 1;
  if (run(git + "checkout -q main") != 0) return 1;

  for (long w = 0, b = 0; w < worktrees; ++b) {
    if (b % 5 == 4) continue;
    const std::string branch = "topic/b" + std::to_string(1000 + b);
    const fs::path tree = root / ("tree" + std::to_string(w));
    if (run(git + "worktree add -q " + quoted(tree) + " " + branch) != 0) return 1;
    writeFile(tree / "src/part0/file0.txt", "edited in the worktree\n");
    writeFile(tree / "src/part1/file10.txt", "edited in the worktree\n");
    writeFile(tree / "notes.txt", "new\n");
    ++w;
  }
  return 0;
}

int list(const fs::path& root) {
  std::ifstream in(root / "now");
  long now = 0;
  in >> now;
  auto lines = vesk::Git::otherWork({(root / "repo").string()},
                                    std::chrono::system_clock::time_point(std::chrono::seconds(now)));
  std::string out;
  for (const vesk::WorkLine& line : lines) {
    out += line.branch + " " + std::to_string(line.commits) + " " + std::to_string(line.files) + " " +
           std::to_string(line.uncommitted) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return lines.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "generate") return generate(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  if (argc == 3 && std::string(argv[1]) == "list") return list(argv[2]);
  std::fprintf(stderr, "usage: branch_base generate ROOT BRANCHES WORKTREES | list ROOT\n");
  return 64;
}
