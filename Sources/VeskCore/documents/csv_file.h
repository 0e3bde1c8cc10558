// A comma-, tab-, semicolon- or pipe-separated file of any size, shown as a
// table without being loaded: opening indexes where every row starts (one
// pass, up to a row limit) and rows are read back one positioned read at a
// time. Guesses the numeric columns and searches the raw bytes. A file that
// changes on disk while open is reported as changed, never shown as shifted
// rows. Built complete and never changed afterwards: rows may be read and
// searches run from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/platform/page_prefault.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk {

class CSVFile {
 public:
  static constexpr std::int64_t defaultMaximumRows = 5000000;

  // The file is no longer what was indexed: its size or modification time moved.
  struct Changed {
    std::string description() const;
    bool operator==(const Changed&) const = default;
  };

  struct FindOptions {
    std::optional<std::int64_t> from = std::nullopt;  // the data row to search after (before, backwards); none: from the edge
    bool backwards = false;
    std::function<bool()> isCancelled = nullptr;  // polled on the calling thread, before each window it reads
  };

  // The indexed file; nothing when it cannot be opened or is not a regular
  // file. Without a delimiter, the first line decides (".tsv" prefers tabs).
  static std::optional<CSVFile> open(const std::string& path, std::optional<unsigned char> delimiter = std::nullopt,
                                     std::int64_t maximumRows = defaultMaximumRows);

  CSVFile(CSVFile&&) = default;
  CSVFile& operator=(CSVFile&&) = default;
  CSVFile(const CSVFile&) = delete;
  CSVFile& operator=(const CSVFile&) = delete;

  unsigned char delimiter() const { return delimiter_; }
  const std::vector<std::string>& header() const { return header_; }
  // The most fields of any record the scan ended (header included).
  std::int64_t columnCount() const { return columnCount_; }
  // The row limit was reached and the file has more rows.
  bool isTruncated() const { return isTruncated_; }
  // Data rows, the header not counted.
  std::int64_t rowCount() const { return offsets_.empty() ? 0 : static_cast<std::int64_t>(offsets_.size()) - 1; }

  // The fields of data row i (0-based); empty for an index out of range.
  // Rows longer than 1 MiB are cut there.
  tl::expected<std::vector<std::string>, Changed> row(std::int64_t index) const;

  // The columns whose non-empty cells in the first `sampling` rows look
  // numeric at least nine times in ten.
  tl::expected<std::set<std::int64_t>, Changed> numericColumns(std::int64_t sampling) const;

  // The data row of the next match of a text, its ASCII letters in any case,
  // wrapping round at the end; nothing when there is none or the search was cancelled.
  tl::expected<std::optional<std::int64_t>, Changed> find(std::string_view text, const FindOptions& options) const;
  tl::expected<std::optional<std::int64_t>, Changed> find(std::string_view text) const { return find(text, FindOptions()); }

  // The pieces, for their tests.
  // How many bytes find reads at a time; windows overlap by the text's length less one.
  static constexpr std::size_t searchWindowBytes = 131072;
  // A part of the file at least this long is searched in two halves at once.
  static constexpr std::int64_t kSplitSearchBytes = 16 << 20;
  // Where the index pass of the bytes from `start` to `end` begins its second
  // half, read at once beside the first as if a record started there; `end`
  // when the bytes are read as one.
  static std::int64_t secondHalf(std::int64_t start, std::int64_t end);
  static unsigned char detectDelimiter(std::string_view sample, std::string_view path);
  // The fields of the first record in the bytes.
  static std::vector<std::string> fields(std::string_view bytes, unsigned char delimiter);
  static bool looksNumeric(std::string_view text);
  // Where each record of the bytes starts (and where the last one ends), and
  // the most fields of one, as the index pass finds them; with wholeBlocks
  // false every byte is read on its own, as the pass reads the bytes after
  // the last whole 64.
  struct Records {
    std::vector<std::int64_t> starts;
    std::int64_t mostFields = 0;
    bool operator==(const Records&) const = default;
  };
  static Records records(std::string_view bytes, unsigned char delimiter, bool wholeBlocks = true);

 private:
  CSVFile() = default;
  bool changed() const;
  std::int64_t rowContaining(std::int64_t offset) const;
  enum class Stop { none, cancelled, changed };
  std::optional<std::int64_t> searchPart(std::string_view needle, std::int64_t begin, std::int64_t end, bool backwards,
                                         const std::function<bool()>& isCancelled, Stop& stop) const;
  // One thread's search of the bytes from begin to end: the first match (the last, backwards).
  std::optional<std::int64_t> searchRange(std::string_view needle, std::int64_t begin, std::int64_t end, bool backwards,
                                          const std::function<bool()>& isCancelled, Stop& stop) const;

  unsigned char delimiter_ = ',';
  std::vector<std::string> header_;
  std::int64_t columnCount_ = 0;
  // Where each record starts, then where the last one ends; large files' on large pages.
  std::vector<std::int64_t, platform::LargePageAllocator<std::int64_t>> offsets_;
  bool isTruncated_ = false;
  UniqueFd descriptor_;
  // What the file was when indexed.
  std::int64_t size_ = 0;
  std::int64_t modified_ = 0;  // nanoseconds since the epoch
  bool stale_ = false;         // it changed while it was being indexed
};

}  // namespace vesk
