// Find in files: a literal searched in a list of local files by parallel
// workers, within budgets (4 MiB per file, 200 hits per file, 500 per search).
// `run` blocks its caller; `found` is called from worker threads, possibly at
// the same time. `matches` is a pure function; any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct ContentMatch {
  std::string path;
  std::int64_t line = 0;         // from 1, counted by "\n"
  std::int64_t column = 0;       // 1 + characters before the hit on its line
  std::string text;              // excerpt of the line around the hit
  std::int64_t matchOffset = 0;  // byte offset of the hit in text
  std::int64_t matchLength = 0;  // the query's byte length

  // path:line:column
  std::string id() const;
  bool operator==(const ContentMatch&) const = default;
};

namespace ContentSearch {

inline constexpr std::size_t maximumFileBytes = 4194304;
inline constexpr std::size_t maximumMatches = 500;
inline constexpr std::size_t matchesPerFile = 200;
inline constexpr std::size_t chunkSize = 64;

// A cancel flag shared by the caller and every worker; once set it stays set.
class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

using Found = std::function<void(std::vector<ContentMatch>)>;

// Searches the files in parallel chunks of 64 and returns when all are done.
// An empty query or list returns at once. Once 500 hits are delivered the
// search sets `cancellation`; a cancelled search delivers no further chunk.
// `workers` 0 means one per processor.
void run(const std::vector<std::string>& paths, std::string_view query, Cancellation& cancellation,
         const Found& found, unsigned workers = 0);

// The hits in one file's bytes, in file order: the first hit of each line,
// at most `limit` (at least one when there is any). Nothing for a file with a
// NUL byte in its first 8 KiB. A query without capitals ignores ASCII case.
std::vector<ContentMatch> matches(std::string_view bytes, std::string_view path, std::string_view query,
                                  std::int64_t limit);

}  // namespace ContentSearch

}  // namespace vesk
