// quick_open generate FILE COUNT: writes COUNT source-like paths, one a line.
// quick_open match FILE QUERY: ranks every path of FILE against QUERY with the
// quick-open matcher (the file read and the paths matched by all processors;
// a path that passes the quick test is lowered once into a reused buffer) and
// prints the matching paths, best first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "VeskCore/text/quick_open.h"

namespace {

using vesk::FuzzyMatcher::Scratch;

const char* kWords[] = {"view", "model", "store", "parser", "token", "buffer", "config", "render", "layout",
                        "index", "query", "cache", "panel", "socket", "remote", "diff", "status", "theme",
                        "editor", "session", "format", "widget", "helper", "reader", "writer", "table",
                        "Sources", "Tests", "lib", "src", "main", "util", "core", "app", "docs", "build"};
const char* kExtensions[] = {".c", ".h", ".cc", ".swift", ".py", ".js", ".ts", ".md", ".json", ".rs"};

int generate(const char* file, long count) {
  std::mt19937_64 rng(12);
  auto word = [&] { return std::string(kWords[rng() % (sizeof kWords / sizeof *kWords)]); };
  std::string out;
  for (long i = 0; i < count; ++i) {
    const int depth = 1 + static_cast<int>(rng() % 6);
    // Each path gets 1 to 6 folders. About one folder in three joins two words, as in view_model/.
    for (int d = 0; d < depth; ++d) out += word() + (rng() % 3 == 0 ? std::string("_") + word() : std::string()) + "/";
    out += word() + (rng() % 2 ? word() : "") + std::to_string(rng() % 100) +
           kExtensions[rng() % (sizeof kExtensions / sizeof *kExtensions)] + "\n";
  }
  std::FILE* f = std::fopen(file, "w");
  if (f == nullptr) return 1;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  return 0;
}

// The whole file, read by all processors at once with pread() into one
// uninitialised buffer.
struct Whole {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

// When the file can't be opened, the result is a null buffer of size 0, which match() handles as a
// file without lines.
Whole readWhole(const char* file, unsigned workers) {
  Whole whole;
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return whole;
  struct stat st {};
  fstat(fd, &st);
  const auto size = static_cast<std::size_t>(st.st_size);
  // Plain new char[] leaves the bytes unset, whereas make_unique would first write zeros over the
  // whole buffer.
  whole.bytes.reset(new char[size + 1]);
  std::vector<std::size_t> got(workers, 0);
  auto part = [&](unsigned w) {
    // Neighbouring shares compute their common edge with the same formula, so they leave no gap or
    // overlap: 10 bytes for 4 workers split at 2, 5 and 7.
    const std::size_t begin = size * w / workers;
    const std::size_t end = size * (w + 1) / workers;
    std::size_t at = begin;
    while (at < end) {
      // pread() takes its own offset, so the threads can share one descriptor without moving a
      // common file position. After a short read the loop goes on from where it stopped.
      ssize_t n = pread(fd, whole.bytes.get() + at, end - at, static_cast<off_t>(at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    got[w] = at - begin;
  };
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(part, w);
  part(0);
  // The joins must come before close() and before `got` is read, as the threads use both.
  for (auto& t : pool) t.join();
  close(fd);
  whole.size = size;
  // Keeps only the unbroken run of bytes from the start of the file. If 10 bytes are split among 4
  // workers and share 1 (bytes 2 to 4) gets one byte, the size becomes 2 + 1 = 3, and later shares
  // are dropped even when they were read in full.
  for (unsigned w = 0; w < workers; ++w) {
    if (got[w] != size * (w + 1) / workers - size * w / workers) whole.size = size * w / workers + got[w];
    if (whole.size != size) break;
  }
  return whole;
}

// Holds a place in the file's bytes instead of the text, so sorting moves small records. The
// 32-bit offset requires a file below 4 GiB.
struct Hit {
  std::int64_t score;
  std::uint32_t offset;
  std::uint32_t length;
};

int match(const char* file, std::string_view query) {
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  const Whole whole = readWhole(file, workers);
  const std::string_view data(whole.bytes.get(), whole.size);
  const std::vector<std::string> pieces = vesk::FuzzyMatcher::pieces(query);
  // Lines of equal score keep their order in the file. As no two hits share an offset, the output
  // doesn't depend on the number of workers.
  auto better = [](const Hit& a, const Hit& b) { return a.score != b.score ? a.score > b.score : a.offset < b.offset; };
  std::vector<std::vector<Hit>> found(workers);
  // The search begins one byte early so that a position already at a line start stays put. In
  // "ab\ncd\n", 1 moves to 3, and 3 finds the newline at 2 and remains 3.
  auto lineStartAtOrAfter = [&](std::size_t at) {
    if (at == 0 || at >= data.size()) return std::min(at, data.size());
    std::size_t nl = data.find('\n', at - 1);
    return nl == std::string_view::npos ? data.size() : nl + 1;
  };
  auto work = [&](unsigned w) {
    Scratch scratch;
    // Both edges are moved by the same rule, so each line belongs to exactly one worker. A share
    // that lies inside one long line comes out empty.
    const std::size_t begin = lineStartAtOrAfter(data.size() * w / workers);
    const std::size_t end = lineStartAtOrAfter(data.size() * (w + 1) / workers);
    // The app keeps a lower-case copy beside its index; here each line is
    // lowered into one reused buffer just before it is matched.
    std::string lowerLine;
    for (std::size_t start = begin; start < end;) {
      const void* nlp = std::memchr(data.data() + start, '\n', end - start);
      std::size_t stop = nlp ? static_cast<std::size_t>(static_cast<const char*>(nlp) - data.data()) : end;
      std::string_view line(data.data() + start, stop - start);
      if (!line.empty() && vesk::FuzzyMatcher::mayMatchPieces(pieces, line)) {
        lowerLine.resize(line.size());
        for (std::size_t k = 0; k < line.size(); ++k) {
          const auto c = static_cast<unsigned char>(line[k]);
          // The cast wraps bytes below 'A' to large values, so one comparison tests both ends of A
          // to Z. 'Q' (81) gives 16 and becomes 113, 'q'; '@' (64) gives 255 and stays, as do
          // bytes above 127.
          lowerLine[k] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
        }
        std::string_view lc(lowerLine);
        if (auto m = vesk::FuzzyMatcher::matchPieces(pieces, line, lc, vesk::FuzzyMatcher::nameStart(line), scratch)) {
          found[w].push_back({m->score, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(line.size())});
        }
      }
      start = stop + 1;
    }
    std::sort(found[w].begin(), found[w].end(), better);
  };
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work, w);
  work(0);
  for (auto& t : pool) t.join();
  // Each share is sorted already: merge them.
  std::vector<Hit> all;
  for (auto& part : found) {
    const auto middle = static_cast<std::ptrdiff_t>(all.size());
    all.insert(all.end(), part.begin(), part.end());
    std::inplace_merge(all.begin(), all.begin() + middle, all.end(), better);
  }
  std::string out;
  out.reserve(all.size() * 48);
  for (const Hit& h : all) {
    out.append(data.substr(h.offset, h.length));
    out.push_back('\n');
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "generate") return generate(argv[2], std::atol(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "match") return match(argv[2], argv[3]);
  std::fprintf(stderr, "usage: quick_open generate FILE COUNT | match FILE QUERY\n");
  return 64;
}
