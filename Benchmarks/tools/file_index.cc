// file_index generate ROOT FILES: writes a source-like tree of FILES text files
// under ROOT (a few hundred of them hold the word "vesk_needle_token") and
// makes it one git repository with everything committed.
// file_index index ROOT: the quick-open index of ROOT, relative paths to standard output.
// file_index walk ROOT: the plain folder walk of ROOT, full paths to standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "VeskCore/text/file_index.h"

namespace {

const char* kWords[] = {"view", "model", "store", "parser", "token", "buffer", "config", "render", "layout",
                        "index", "query", "cache", "panel", "socket", "remote", "diff", "status", "theme",
                        "editor", "session", "format", "widget", "helper", "reader", "writer", "table"};
const char* kExtensions[] = {".c", ".h", ".cc", ".swift", ".py", ".js", ".ts", ".md", ".json", ".rs"};

std::string word(std::mt19937_64& rng) { return kWords[rng() % (sizeof kWords / sizeof *kWords)]; }

void writeFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int generate(const std::string& root, long files) {
  namespace fs = std::filesystem;
  std::mt19937_64 rng(11);
  fs::create_directories(root);
  long made = 0;
  std::vector<std::string> folders;
  for (int a = 0; made < files; ++a) {
    for (int b = 0; b < 25 && made < files; ++b) {
      for (int c = 0; c < 10 && made < files; ++c) {
        std::string folder = root + "/" + word(rng) + std::to_string(a) + "/" + word(rng) + "_" + std::to_string(b) +
                             "/" + word(rng) + std::to_string(c);
        fs::create_directories(folder);
        for (int i = 0; i < 20 && made < files; ++i, ++made) {
          std::string text;
          const int lines = 10 + static_cast<int>(rng() % 80);
          for (int l = 0; l < lines; ++l) {
            text += "    ";
            const int n = 3 + static_cast<int>(rng() % 8);
            for (int k = 0; k < n; ++k) {
              if (k) text += ' ';
              text += word(rng);
              if (rng() % 7 == 0) text += std::string("(") + std::to_string(rng() % 1000) + ")";
            }
            text += (rng() % 10 == 0) ? ";\r\n" : ";\n";
          }
          if (rng() % 300 == 0) text += "    let vesk_needle_token = 1;\n";
          writeFile(folder + "/" + word(rng) + "_" + word(rng) + std::to_string(i) +
                        kExtensions[rng() % (sizeof kExtensions / sizeof *kExtensions)],
                    text);
        }
      }
    }
  }
  const std::string q = "'" + root + "'";
  return run("cd " + q + " && git init -q -b main && git add -A && git -c gc.auto=0 -c user.name=bench -c user.email=b@x commit -q -m tree && git gc -q");
}

// Written in pieces as git writes its listing, not gathered whole first.
void print(const std::vector<vesk::IndexedFile>& files, bool relative) {
  std::string out;
  out.reserve(65536 + 4096);
  for (const auto& f : files) {
    out += relative ? f.relative() : std::string_view(f.path());
    out += '\n';
    if (out.size() >= 65536) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "generate") return generate(argv[2], std::atol(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "index") {
    auto result = vesk::FileIndexer::index({argv[2]}, vesk::ExcludeMatcher({".git"}), 10000000, [] { return false; });
    print(result.files, true);
    std::fflush(stdout);
    _exit(0);  // the process ends here: no need to free the index piece by piece
  }
  if (argc == 3 && std::string(argv[1]) == "walk") {
    print(vesk::FileIndexer::walk({argv[2]}, vesk::ExcludeMatcher(), 10000000), false);
    std::fflush(stdout);
    _exit(0);
  }
  std::fprintf(stderr, "usage: file_index generate ROOT FILES | index ROOT | walk ROOT\n");
  return 64;
}
