/*
 * Finds where a symbol is defined or used by searching the text of a list of files, without a
 * language server. run() and references() both hand their paths to forEachFile(), which reads the
 * files on several threads and passes each file's bytes to a body made for that worker. The bodies
 * gather matches under a mutex, and the ordering starts after all workers are joined, so the order
 * in which threads finish does not decide the order of the files. run() grades lines through
 * candidates() and keeps the best through ranked(); references() keeps every whole-word line it is
 * given. Both prefer files of the same language family as `near`.
 */
#include "VeskCore/language_servers/definition_search.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/language_servers/symbol_matches.h"
#include "VeskCore/languages/language_catalog.h"

namespace vesk {

// For example "src/a.cc:12:5". The line's text is not part of it, so two locations at the same
// place share an id.
std::string SymbolLocation::id() const { return path + ":" + std::to_string(line) + ":" + std::to_string(column); }

namespace DefinitionSearch {

namespace {

// One worker's read buffer: grown to the largest file it has read, never past
// maximumFileBytes, left uninitialised.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;

  char* ensure(std::size_t size) {
    // Growing drops the old bytes, so a view from an earlier read dies here. The size must not
    // exceed maximumFileBytes, because the cap would otherwise give a block smaller than asked;
    // readFile() checks that first. With 65536 held and 70000 asked, doubling gives 131072, if the
    // cap allows it.
    if (capacity < size) {
      std::size_t grown = std::min(std::max<std::size_t>({size, capacity * 2, 65536}), maximumFileBytes);
      data.reset(new char[grown]);
      capacity = grown;
    }
    return data.get();
  }
};

// The bytes of a regular file of at most maximumFileBytes, judged by the
// path's own attributes (a link is no regular file); nothing otherwise.
std::optional<std::string_view> readFile(const std::string& path, ReadBuffer& buffer) {
  struct stat st {};
  // The returned view points into the worker's buffer and lasts until the next read with it.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > maximumFileBytes) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  // An empty file is a success with no bytes, unlike the absent result of a failure.
  if (size == 0) return std::string_view();
  // The path may have changed since lstat: O_NOFOLLOW refuses a link put in its place, and
  // O_NONBLOCK keeps the open from waiting on a pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  char* into = buffer.ensure(size);
  std::size_t have = 0;
  bool failed = false;
  // Never more than the size seen: a file that grows meanwhile stays bounded.
  while (have < size) {
    ssize_t got = ::pread(fd, into + have, size - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    // Zero means the file shrank after lstat; the bytes read so far are still returned.
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return std::string_view(into, have);
}

unsigned processorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this thread may run on, which can be fewer than the machine has.
  // hardware_concurrency() may answer 0, so the fallback is held to at least 1.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Whether the file can hold a whole-word use at all: such a use is the
// symbol's exact bytes in an excerpt of the file, so a file without them has
// none. Symbols that repairing invalid bytes could produce skip the test.
// (The content search's matches whose excerpt lacks those bytes are left out
// the same way, by SymbolMatches.)
bool mayHold(std::string_view data, std::string_view symbol) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  if (symbol.empty() || data.size() < symbol.size()) return false;
  // The file's raw bytes may lack such a symbol although its repaired excerpt shows it, so the
  // answer has to be a cautious yes.
  if (symbol.find(replacement) != std::string_view::npos || !utf8::isValid(symbol)) return true;
  return SymbolMatches::holds(data, symbol);
}

// Families of paths, each looked up once.
class Families {
 public:
  // The reference stays good while later paths are added, since a std::map does not move its
  // entries.
  const std::string& of(const std::string& path) {
    auto it = known_.find(path);
    if (it == known_.end()) it = known_.emplace(path, family(path)).first;
    return it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> known_;
};

}  // namespace

// Paths of no known language are grouped by extension regardless of case.
std::string family(std::string_view path) {
  if (auto language = LanguageCatalog::languageForPath(path)) return language->familyName();
  return unicode::lowercased(LanguageCatalog::pathExtension(LanguageCatalog::lastPathComponent(path)));
}

// Path and text are copied into each location, so the results outlive the worker's buffer that
// `data` points into.
std::vector<std::pair<SymbolLocation, int>> candidates(std::string_view data, std::string_view path,
                                                       std::string_view symbol, Patterns::Scorer& scorer) {
  std::vector<std::pair<SymbolLocation, int>> kept;
  if (!mayHold(data, symbol)) return kept;
  for (const ContentMatch& match : SymbolMatches::exactLines(data, {}, symbol, definitionMatchesPerFile)) {
    if (!isWhole(match, symbol)) continue;
    std::string_view trimmed = trimmedOfBlanks(match.text);
    // The text is trimmed for the anchored expressions, but the column is still the match's own,
    // which lets score() tell an indented assignment from one at the line's start.
    int grade = scorer.score(trimmed, match.column);
    if (grade > 0)
      kept.emplace_back(SymbolLocation{std::string(path), match.line, match.column, std::string(trimmed)}, grade);
  }
  return kept;
}

std::vector<SymbolLocation> ranked(std::vector<std::pair<SymbolLocation, int>> items, std::string_view near) {
  std::vector<SymbolLocation> best;
  if (items.empty()) return best;
  int top = 0;
  for (const auto& item : items) top = std::max(top, item.second);
  for (auto& item : items)
    if (item.second == top) best.push_back(std::move(item.first));

  Families families;
  const std::string nearFamily = family(near);
  // Other families are dropped only when at least one location shares the family of `near`;
  // otherwise all stay, so this step never empties the list.
  if (std::any_of(best.begin(), best.end(),
                  [&](const SymbolLocation& l) { return families.of(l.path) == nearFamily; })) {
    std::erase_if(best, [&](const SymbolLocation& l) { return families.of(l.path) != nearFamily; });
  }

  const std::string_view nearFolder = LanguageCatalog::deletingLastPathComponent(near);
  std::map<std::string, std::pair<int, std::size_t>, std::less<>> keys;  // rank and length of each path
  for (const auto& l : best) {
    if (keys.contains(l.path)) continue;
    // With `near` as "src/a/x.cc", that file ranks 0, "src/a/y.cc" ranks 1 and "src/b/z.cc" ranks
    // 2.
    int rank = l.path == near ? 0 : LanguageCatalog::deletingLastPathComponent(l.path) == nearFolder ? 1 : 2;
    keys.emplace(l.path, std::pair{rank, utf8::characterCount(l.path)});
  }
  // Every path in `best` has a key by now, so find() cannot miss. Equal ranks go by shorter path,
  // then by path, and within one file by line.
  std::stable_sort(best.begin(), best.end(), [&](const SymbolLocation& a, const SymbolLocation& b) {
    const auto& ka = keys.find(a.path)->second;
    const auto& kb = keys.find(b.path)->second;
    if (ka.first != kb.first) return ka.first < kb.first;
    if (ka.second != kb.second) return ka.second < kb.second;
    if (a.path == b.path) return a.line < b.line;
    return a.path < b.path;
  });
  return best;
}

// A cancelled search still returns the ranking of what was found until then, so the caller has to
// look at `cancellation` to tell a partial answer from a full one.
std::vector<SymbolLocation> run(const std::vector<std::string>& paths, std::string_view symbol, std::string_view near,
                                ContentSearch::Cancellation& cancellation, const Options& options) {
  std::optional<Patterns> patterns = Patterns::make(symbol);
  if (!patterns) return {};
  std::mutex lock;
  std::vector<std::pair<SymbolLocation, int>> items;
  forEachFile(
      paths, cancellation,
      [&]() -> Body {
        // One scorer for each worker, as its matchers change with every line. The shared pointer
        // keeps the returned closure copyable.
        auto scorer = std::make_shared<Patterns::Scorer>(*patterns);
        return [&, scorer](std::string_view bytes, const std::string& path) {
          auto found = candidates(bytes, path, symbol, *scorer);
          if (found.empty()) return;
          // Taken only after the file has been searched, so workers wait for each other just for
          // the append.
          std::lock_guard guard(lock);
          std::move(found.begin(), found.end(), std::back_inserter(items));
        };
      },
      options);
  std::vector<std::pair<SymbolLocation, int>> collected;
  {
    std::lock_guard guard(lock);
    collected = std::move(items);
  }
  std::vector<SymbolLocation> best = ranked(std::move(collected), near);
  // Cut after ranking, so the locations dropped are the lowest ranked.
  if (best.size() > maximumDefinitions) best.resize(maximumDefinitions);
  return best;
}

std::vector<SymbolLocation> references(const std::vector<std::string>& paths, std::string_view symbol,
                                       std::string_view near, ContentSearch::Cancellation& cancellation,
                                       const Options& options) {
  // One file's uses, in line order; the path stays in `paths` until the end.
  struct Use {
    std::int64_t line;
    std::int64_t column;
    std::string text;
  };
  struct Group {
    // Points at an element of `paths`, which must stay unchanged until the locations are built at
    // the end.
    const std::string* path;
    std::string family;
    std::vector<Use> uses;
  };
  std::mutex lock;
  std::vector<Group> groups;
  forEachFile(
      paths, cancellation,
      [&]() -> Body {
        return [&](std::string_view bytes, const std::string& path) {
          if (!mayHold(bytes, symbol)) return;
          // Taking the address works because forEachFile() passes the element of `paths` itself; a
          // copy passed there would leave this pointer dangling.
          Group group{&path, {}, {}};
          // The path of each match is not needed: an empty one saves a copy a line.
          for (ContentMatch& match : SymbolMatches::exactLines(bytes, {}, symbol, referenceMatchesPerFile)) {
            if (isWhole(match, symbol))
              group.uses.push_back({match.line, match.column, std::string(trimmedOfBlanks(match.text))});
          }
          if (group.uses.empty()) return;
          group.family = family(path);
          std::lock_guard guard(lock);
          groups.push_back(std::move(group));
        };
      },
      options);
  std::vector<Group> collected;
  {
    std::lock_guard guard(lock);
    collected = std::move(groups);
  }
  const std::string nearFamily = family(near);
  if (std::any_of(collected.begin(), collected.end(), [&](const Group& g) { return g.family == nearFamily; })) {
    std::erase_if(collected, [&](const Group& g) { return g.family != nearFamily; });
  }
  // Groups arrive in the order workers finish; sorting by path undoes that and brings groups of
  // the same path together for the merge below.
  std::stable_sort(collected.begin(), collected.end(),
                   [](const Group& a, const Group& b) { return *a.path < *b.path; });

  std::vector<SymbolLocation> uses;
  for (std::size_t i = 0; i < collected.size() && uses.size() < maximumReferences;) {
    // A path listed twice gives two groups: their uses meet by line.
    std::size_t end = i + 1;
    while (end < collected.size() && *collected[end].path == *collected[i].path) ++end;
    std::vector<Use> merged;
    for (std::size_t k = i; k < end; ++k)
      std::move(collected[k].uses.begin(), collected[k].uses.end(), std::back_inserter(merged));
    if (end - i > 1)
      std::stable_sort(merged.begin(), merged.end(), [](const Use& a, const Use& b) { return a.line < b.line; });
    for (auto& use : merged) {
      // The limit can fall in the middle of a file, whose later lines are then left out.
      if (uses.size() == maximumReferences) break;
      uses.push_back(SymbolLocation{*collected[i].path, use.line, use.column, std::move(use.text)});
    }
    i = end;
  }
  return uses;
}

// `perWorker` is called once on each thread, possibly at the same time, and its body then sees
// that thread's files one after another. Anything shared between bodies needs its own lock.
void forEachFile(const std::vector<std::string>& paths, ContentSearch::Cancellation& cancellation,
                 const std::function<Body()>& perWorker, const Options& options) {
  if (paths.empty()) return;
  // Rounds up so that a short last chunk counts: with 25 paths and chunks of 10 it gives 3, the
  // last holding 5.
  const std::size_t chunks = (paths.size() + pathsPerWorker - 1) / pathsPerWorker;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    Body body = perWorker();
    ReadBuffer buffer;
    for (;;) {
      // Relaxed order is enough, since the counter only has to give each chunk to one worker; the
      // joins below make the results visible to the caller.
      const std::size_t chunk = next.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= chunks) return;
      const std::size_t end = std::min(paths.size(), (chunk + 1) * pathsPerWorker);
      for (std::size_t i = chunk * pathsPerWorker; i < end; ++i) {
        // Leaves only this chunk. The worker goes on claiming chunks and stops at the first path
        // of each, so it runs out without reading more files.
        if (cancellation.isCancelled()) break;
        // A file that cannot be read is passed over without a report.
        if (auto bytes = readFile(paths[i], buffer)) body(*bytes, paths[i]);
      }
    }
  };
  unsigned threads = options.workers != 0 ? options.workers : processorsAvailable();
  // More threads than chunks would find nothing to do; a list that fits one chunk runs on the
  // calling thread alone.
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, chunks));
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is itself a worker.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The workers refer to locals of this function and of its caller, so none may still run when it
  // returns.
  for (auto& thread : pool) thread.join();
}

}  // namespace DefinitionSearch

}  // namespace vesk
