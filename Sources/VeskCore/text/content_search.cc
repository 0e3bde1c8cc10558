/*
 * Searches files for a literal query and reports at most one hit for each line a hit starts on.
 * Worker threads draw chunks of paths from a shared counter, and each reads its files into a
 * buffer of its own and scans them there. A chunk's hits are handed on together, once they have
 * been charged to a match budget that the workers share under a lock. When the budget can't cover
 * a chunk, the run cancels itself through the caller's cancellation object. A query without
 * capitals matches ASCII letters in either case.
 */
#include "VeskCore/text/content_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "VeskCore/core/utf8_text.h"

namespace vesk {

std::string ContentMatch::id() const { return path + ":" + std::to_string(line) + ":" + std::to_string(column); }

namespace {

// Applied to the file's bytes only: the query must hold no A to Z already, which ignoresCase
// establishes before folding is chosen.
inline char foldByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether the query has no capital letter (full Unicode lowering leaves it as it is).
bool ignoresCase(std::string_view query) {
  bool ascii = true;
  for (char c : query) {
    if (c >= 'A' && c <= 'Z') return false;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  // Only a query with bytes from 0x80 up needs ICU: "É" lowers to something else, so it is
  // searched with its case kept.
  if (ascii) return true;
  std::string text = utf8::repaired(query);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  icu::UnicodeString lower = u;
  lower.toLower(icu::Locale::getRoot());
  return lower == u;
}

// The line is b[s, e) and the hit starts at j with m bytes. The column counts characters from the
// line's start, while the match offset and length count bytes, the offset from the start of the
// excerpt.
ContentMatch makeMatch(std::string_view b, std::size_t s, std::size_t e, std::size_t j, std::size_t m,
                       std::string_view path, std::int64_t line) {
  std::size_t p = s;
  while (p < j && (b[p] == ' ' || b[p] == '\t')) ++p;
  // At most 60 bytes stay before the hit: 100 bytes after the indentation, it gives an excerpt
  // that starts 40 bytes in. Stepping over continuation bytes keeps the excerpt from starting
  // inside a character.
  if (j - p > 60) {
    p = j - 60;
    while (p < j && isContinuation(b[p])) ++p;
  }
  std::size_t x = e;
  if (e - p > 220) {
    x = p + 220;
    const std::size_t hitEnd = j + m;
    // The cut moves back to a character's first byte, but never into the hit.
    if (hitEnd < x) {
      while (x - 1 > hitEnd && isContinuation(b[x])) --x;
    }
  }
  while (x > p && b[x - 1] == '\r') --x;
  ContentMatch hit;
  hit.path = std::string(path);
  hit.line = line;
  hit.column = 1 + static_cast<std::int64_t>(utf8::characterCount(b.substr(s, j - s)));
  hit.text = utf8::repaired(b.substr(p, x - p));
  hit.matchOffset = static_cast<std::int64_t>(j - p);
  hit.matchLength = static_cast<std::int64_t>(m);
  return hit;
}

// The hits with the case rule already decided.
void scan(std::string_view b, std::string_view path, std::string_view q, bool fold, std::int64_t limit,
          std::vector<ContentMatch>& out) {
  const std::size_t m = q.size();
  const std::size_t n = b.size();
  if (m == 0 || n < m) return;
  // Content with a NUL among its first 8192 bytes is treated as binary and gives no hits.
  if (std::memchr(b.data(), 0, std::min<std::size_t>(n, 8192)) != nullptr) return;
  // A "\n" is never the start of a hit: it only moves to the next line.
  if (q[0] == '\n') return;
  const char* base = b.data();
  const std::size_t lastStart = n - m;  // last j with j + m <= n
  const char first = q[0];
  const bool twoCases = fold && first >= 'a' && first <= 'z';
  const char firstUpper = twoCases ? static_cast<char>(first - 32) : first;

  std::size_t pos = 0;
  std::int64_t line = 1;
  std::size_t lineStart = 0;
  std::int64_t lastHitLine = 0;
  // Each letter case keeps its own next candidate, so a rare one is not searched for again at
  // every step. Once a case has run out its candidate is npos, which is never below pos, so it is
  // not looked for again.
  std::size_t nextLower = 0, nextUpper = 0;  // cached candidates at or after pos
  bool haveLower = false, haveUpper = false;
  std::size_t produced = 0;

  auto findFrom = [&](char c, std::size_t from) -> std::size_t {
    if (from > lastStart) return std::string_view::npos;
    const void* hit = std::memchr(base + from, c, lastStart + 1 - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : std::string_view::npos;
  };
  // Moves line and lineStart over the newlines in [from, to). Each newline must be passed exactly
  // once, or later line numbers drift.
  auto countLines = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      const void* nl = std::memchr(base + from, '\n', to - from);
      if (nl == nullptr) break;
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      ++line;
      lineStart = at + 1;
      from = at + 1;
    }
  };

  while (pos <= lastStart) {
    if (!haveLower || nextLower < pos) {
      nextLower = findFrom(first, pos);
      haveLower = true;
    }
    std::size_t j = nextLower;
    if (twoCases) {
      if (!haveUpper || nextUpper < pos) {
        nextUpper = findFrom(firstUpper, pos);
        haveUpper = true;
      }
      j = std::min(j, nextUpper);
    }
    if (j == std::string_view::npos) break;
    countLines(pos, j);
    pos = j;
    if (line == lastHitLine) {
      // Later hits on a line with a hit are passed over: go to its end.
      const void* nl = std::memchr(base + j, '\n', n - j);
      if (nl == nullptr) break;
      // Stays on the newline itself, so that the next countLines call counts it.
      pos = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      continue;
    }
    bool equal;
    if (fold) {
      equal = true;
      for (std::size_t k = 1; k < m; ++k) {
        if (foldByte(base[j + k]) != q[k]) {
          equal = false;
          break;
        }
      }
    } else {
      equal = std::memcmp(base + j + 1, q.data() + 1, m - 1) == 0;
    }
    if (!equal) {
      pos = j + 1;
      continue;
    }
    // Looked for behind the hit, so a query with a line break inside shows text up to the end of
    // the last line it touches.
    const void* nl = std::memchr(base + j + m, '\n', n - (j + m));
    const std::size_t e = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : n;
    out.push_back(makeMatch(b, lineStart, e, j, m, path, line));
    ++produced;
    if (static_cast<std::int64_t>(produced) >= limit) return;
    lastHitLine = line;
    // The byte at j equals the query's first byte, which is no newline, so stepping past it skips
    // no line.
    pos = j + 1;
  }
}

// A read buffer that grows to the largest file a worker has read, never
// past maximumFileBytes, and is left uninitialised.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  // The old contents are dropped, not copied. Because growth is capped, size must not exceed
  // maximumFileBytes; readSmallFile checks that first.
  void ensure(std::size_t size) {
    if (capacity >= size) return;
    std::size_t grown = std::max<std::size_t>({size, capacity * 2, 65536});
    grown = std::min(grown, ContentSearch::maximumFileBytes);
    data.reset(new char[grown]);
    capacity = grown;
  }
};

// Reads a regular file of at most maximumFileBytes with read() (a file cut
// short meanwhile gives fewer bytes, never a fault); false when it is not one
// or cannot be read.
bool readSmallFile(const std::string& path, ReadBuffer& buffer, std::size_t& length) {
  length = 0;
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular-file test and is skipped.
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) > ContentSearch::maximumFileBytes) return false;
  const std::size_t want = static_cast<std::size_t>(st.st_size);
  if (want == 0) return true;
  // The path may have changed since lstat: O_NOFOLLOW refuses a link put in its place, and
  // O_NONBLOCK keeps a FIFO from blocking the open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  buffer.ensure(want);
  bool ok = true;
  while (length < want) {
    ssize_t got = ::read(fd, buffer.data.get() + length, std::min(buffer.capacity, want) - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Searches bytes already in memory; path is only copied into the hits.
std::vector<ContentMatch> ContentSearch::matches(std::string_view bytes, std::string_view path,
                                                 std::string_view query, std::int64_t limit) {
  std::vector<ContentMatch> out;
  scan(bytes, path, query, ignoresCase(query), limit, out);
  return out;
}

void ContentSearch::run(const std::vector<std::string>& paths, std::string_view query, Cancellation& cancellation,
                        const Found& found, unsigned workers) {
  if (query.empty() || paths.empty()) return;
  const bool fold = ignoresCase(query);
  const std::size_t chunks = (paths.size() + chunkSize - 1) / chunkSize;
  std::mutex budgetLock;
  std::size_t room = maximumMatches;
  // Relaxed order is enough, as the counter only gives each chunk to one worker and publishes no
  // other data.
  std::atomic<std::size_t> nextChunk{0};

  auto work = [&] {
    ReadBuffer buffer;
    std::vector<ContentMatch> hits;
    for (;;) {
      const std::size_t chunk = nextChunk.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= chunks) return;
      hits.clear();
      const std::size_t begin = chunk * chunkSize;
      const std::size_t end = std::min(paths.size(), begin + chunkSize);
      bool left = false;
      for (std::size_t i = begin; i < end; ++i) {
        if (cancellation.isCancelled()) {
          left = true;
          break;
        }
        std::size_t length = 0;
        if (!readSmallFile(paths[i], buffer, length)) continue;
        scan(std::string_view(buffer.data.get(), length), paths[i], query, fold,
             static_cast<std::int64_t>(matchesPerFile), hits);
      }
      // A cancelled chunk's hits are dropped whole. The worker then draws the remaining chunk
      // numbers without reading files until none are left.
      if (left || hits.empty() || cancellation.isCancelled()) continue;
      std::size_t take;
      {
        // The lock covers only the budget. found runs outside it, so calls from several workers
        // can overlap and chunks can arrive out of path order.
        std::lock_guard<std::mutex> guard(budgetLock);
        take = std::min(hits.size(), room);
        room -= take;
      }
      const std::size_t count = hits.size();
      if (take > 0) {
        hits.resize(take);
        found(std::move(hits));
        hits = {};
      }
      // With room for 5 and 8 hits, 5 are delivered and the run is cancelled. An exact fit does
      // not cancel; the next chunk with hits gets none and does.
      if (take < count) cancellation.cancel();
    }
  };

  // hardware_concurrency may return 0, hence the floor of one thread.
  unsigned threads = workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, chunks));
  std::vector<std::thread> pool;
  pool.reserve(threads > 0 ? threads - 1 : 0);
  // The calling thread is a worker too, so one thread fewer is started. All are joined before the
  // return because work refers to this call's locals.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

}  // namespace vesk
