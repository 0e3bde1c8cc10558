#include "VeskCore/documents/csv_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/bit_count.h"
#include "VeskCore/core/platform/page_prefault.h"
#include "VeskCore/core/text_encoding.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/documents/byte_masks.h"

namespace vesk {
namespace {

constexpr std::size_t kSampleBytes = 65536;
// The index pass reads, classifies and scans a piece at a time on the calling
// thread, pieces small enough to stay in the processor's cache between the
// copy out of the page cache and the scan; the index's pages are faulted in a
// few MiB at a time ahead of its writes.
constexpr std::size_t kScanBytes = 131072;
// Files of more bytes than this are indexed in two halves at once.
constexpr std::int64_t kSplitBytes = std::int64_t{16} << 20;
constexpr std::size_t kPrefaultPiece = std::size_t{4} << 20;
constexpr std::size_t kRowBytes = 1048576;

// Up to `length` bytes at `offset`; fewer at the end of the file, and a read
// error ends the data.
std::size_t readAt(int fd, char* buffer, std::size_t length, std::int64_t offset) {
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, buffer + got, length - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::string readString(int fd, std::int64_t offset, std::size_t length) {
  std::string out(length, '\0');
  out.resize(readAt(fd, out.data(), length, offset));
  return out;
}

std::int64_t modificationTime(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// One pass over the records: where each starts, the most fields, and whether
// the row limit stopped it.
class Scanner {
 public:
  Scanner(unsigned char delimiter, std::int64_t start, std::int64_t limit)
      : delimiter_(static_cast<char>(delimiter)), recordStart_(start), limit_(limit) {
    offsets.reserve(1024);
    // The block path assumes the delimiter is no quote or line break.
    fast_ = delimiter_ != '"' && delimiter_ != '\n' && delimiter_ != '\r';
  }

  std::vector<std::int64_t, platform::LargePageAllocator<std::int64_t>> offsets;
  std::int64_t mostFields = 0;
  bool truncated = false;

  // Every byte read on its own, as past the last whole block.
  void readBytesOnly() { fast_ = false; }
  // Whether the bytes are read 64 at a time, by their masks.
  bool readsBlocks() const { return fast_; }

  // Feeds the bytes that start at `base`; false once the limit stopped the scan.
  bool feed(const char* data, std::size_t length, std::int64_t base) {
    std::size_t at = 0;
    if (fast_) {
      // The masks of a run of whole blocks at a time, in one pass the
      // processor's vector unit does best, read while still in its cache.
      const std::size_t blocks = length / ByteMasks::kBlock;
      for (std::size_t done = 0; done < blocks;) {
        const std::size_t run = std::min(blocks - done, kMaskRun);
        ByteMasks::classify(data + at, run, delimiter_, '"', '\n', '\r', masks_);
        for (std::size_t i = 0; i < run; ++i, at += ByteMasks::kBlock) {
          if (!block(masks_[i], base + static_cast<std::int64_t>(at))) return false;
        }
        done += run;
      }
    }
    for (; at < length; ++at) {
      if (!byte(data[at], base + static_cast<std::int64_t>(at))) return false;
    }
    return true;
  }

  // A scan begun at a guessed record start keeps the first line breaks where
  // it ended a record, and the fields of the records it ended there; its most
  // fields counts only the records after the last one kept.
  static constexpr std::size_t kKeptEnds = 256;
  void keepEnds() { keepsEnds_ = true; }
  std::vector<std::int64_t> ends;
  std::vector<std::int64_t> endFields;

  // Watches for a line break where both this scan and one begun further on
  // (its kept ends) end a record: from there the two read alike, and the
  // scan stops with `met` set to that end's place among the other's.
  void watch(const std::vector<std::int64_t>& otherEnds) {
    watched_ = &otherEnds;
    watchedAt_ = 0;
  }
  std::optional<std::size_t> met;

  // Takes over the state and later records of the other scan, which met this
  // one at its kept end `at`; false, nothing taken, when its records are not
  // all there (its own limit stopped it) or would pass this scan's limit.
  bool takeOver(const Scanner& other, std::size_t at) {
    watched_ = nullptr;
    if (other.truncated) return false;
    const auto later = std::upper_bound(other.offsets.begin(), other.offsets.end(), other.ends[at]);
    const auto count = static_cast<std::int64_t>(other.offsets.end() - later);
    if (static_cast<std::int64_t>(offsets.size()) + count > limit_) return false;
    offsets.insert(offsets.end(), later, other.offsets.end());
    mostFields = std::max(mostFields, other.mostFields);
    for (std::size_t k = at + 1; k < other.endFields.size(); ++k) mostFields = std::max(mostFields, other.endFields[k]);
    recordStart_ = other.recordStart_;
    started_ = other.started_;
    fields_ = other.fields_;
    hasContent_ = other.hasContent_;
    quoted_ = other.quoted_;
    justClosed_ = other.justClosed_;
    afterReturn_ = other.afterReturn_;
    return true;
  }

  void finish(std::int64_t end) {
    if (started_) {
      bool full = static_cast<std::int64_t>(offsets.size()) >= limit_;
      append();
      // A last record without a line break counts against the limit too.
      if (full) {
        truncated = true;
        return;
      }
    }
    if (!offsets.empty()) offsets.push_back(end);
  }

 private:
  void append() {
    offsets.push_back(recordStart_);
    mostFields = std::max(mostFields, fields_);
  }

  // A line break at p; false when the limit stops the scan.
  bool endRecord(char c, std::int64_t p) {
    if (c == '\n' && afterReturn_ && p == recordStart_) {
      recordStart_ = p + 1;
      return true;
    }
    if (started_) {
      bool full = static_cast<std::int64_t>(offsets.size()) >= limit_;
      append();
      if (full) {
        truncated = true;
        return false;
      }
    }
    if (keepsEnds_ && ends.size() < kKeptEnds) {
      ends.push_back(p);
      endFields.push_back(started_ ? fields_ : 0);
      mostFields = 0;
    }
    recordStart_ = p + 1;
    started_ = false;
    fields_ = 1;
    hasContent_ = false;
    quoted_ = false;
    justClosed_ = false;
    afterReturn_ = c == '\r';
    if (watched_) {
      while (watchedAt_ < watched_->size() && (*watched_)[watchedAt_] < p) ++watchedAt_;
      if (watchedAt_ == watched_->size()) {
        watched_ = nullptr;  // past all the other's kept ends: the two never meet
      } else if ((*watched_)[watchedAt_] == p) {
        watched_ = nullptr;
        met = watchedAt_;
        return false;
      }
    }
    return true;
  }

  bool byte(char c, std::int64_t p) {
    if (quoted_) {
      if (c == '"') {
        quoted_ = false;
        justClosed_ = true;
      }
      return true;
    }
    if (justClosed_) {
      justClosed_ = false;
      if (c == '"') {
        quoted_ = true;
        return true;
      }
    }
    if (c == delimiter_) {
      ++fields_;
      hasContent_ = false;
      started_ = true;
    } else if (c == '"') {
      if (!hasContent_) quoted_ = true;
      hasContent_ = true;
      started_ = true;
    } else if (c == '\n' || c == '\r') {
      return endRecord(c, p);
    } else {
      hasContent_ = true;
      started_ = true;
    }
    return true;
  }

  // 64 bytes at once. Most blocks have every quote that opens a quoted run at
  // a field's start (after a delimiter, a line break or a closing quote):
  // then each quote flips between inside and outside, the prefix parity of
  // the quotes tells which bytes are quoted, and only the line breaks outside
  // are visited. Other blocks are stepped through run by run.
  bool block(const ByteMasks::Masks& m, std::int64_t base) {
    const std::uint64_t delimiters = m.a, quotes = m.b, breaks = m.cd;
    returns_ = m.d;
    std::uint64_t inside = quotes;  // bit i: quoted after byte i, if every quote flips
    inside ^= inside << 1;
    inside ^= inside << 2;
    inside ^= inside << 4;
    inside ^= inside << 8;
    inside ^= inside << 16;
    inside ^= inside << 32;
    if (quoted_) inside = ~inside;
    const std::uint64_t opening = quotes & inside, closing = quotes & ~inside;
    // A quote at the block's first byte opens a run when the carried state lets it.
    const std::uint64_t firstMayOpen = (!quoted_ && (justClosed_ || !hasContent_)) ? 1 : 0;
    if ((opening & ~(((delimiters | breaks | closing) << 1) | firstMayOpen)) == 0) {
      return parityBlock(delimiters & ~inside, breaks & ~inside, inside, closing, base);
    }
    return steppedBlock(delimiters, quotes, breaks, base);
  }

  // The line break at bit `at` of the block: CR or LF, from the masks alone.
  char lineBreak(unsigned at) const { return (returns_ >> at) & 1 ? '\r' : '\n'; }

  bool parityBlock(std::uint64_t delimiters, std::uint64_t breaks, std::uint64_t inside, std::uint64_t closing,
                   std::int64_t base) {
    unsigned i = 0;
    for (; breaks; breaks &= breaks - 1) {
      unsigned end = static_cast<unsigned>(std::countr_zero(breaks));
      if (end > i) {
        std::uint64_t run = (~std::uint64_t{0} << i) & ((std::uint64_t{1} << end) - 1);
        fields_ += bitCount(delimiters & run);
        started_ = true;
        hasContent_ = !((delimiters >> (end - 1)) & 1);
      }
      quoted_ = false;
      justClosed_ = false;
      if (!endRecord(lineBreak(end), base + end)) return false;
      i = end + 1;
    }
    if (i < 64) {
      fields_ += bitCount(delimiters & (~std::uint64_t{0} << i));
      started_ = true;
      hasContent_ = !(delimiters >> 63);
      quoted_ = inside >> 63;
      justClosed_ = closing >> 63;
    }
    return true;
  }

  // Run by run: between quotes and line breaks only delimiters are counted.
  bool steppedBlock(std::uint64_t delimiters, std::uint64_t quotes, std::uint64_t breaks, std::int64_t base) {
    unsigned i = 0;
    while (i < 64) {
      std::uint64_t above = ~std::uint64_t{0} << i;
      if (quoted_) {
        std::uint64_t next = quotes & above;
        if (!next) return true;
        i = static_cast<unsigned>(std::countr_zero(next)) + 1;
        quoted_ = false;
        justClosed_ = true;
        continue;
      }
      if (justClosed_) {
        justClosed_ = false;
        if ((quotes >> i) & 1) {
          quoted_ = true;
          ++i;
          continue;
        }
      }
      std::uint64_t special = (quotes | breaks) & above;
      unsigned end = special ? static_cast<unsigned>(std::countr_zero(special)) : 64;
      if (end > i) {
        std::uint64_t run = end == 64 ? above : above & ((std::uint64_t{1} << end) - 1);
        fields_ += bitCount(delimiters & run);
        started_ = true;
        hasContent_ = !((delimiters >> (end - 1)) & 1);
      }
      if (end == 64) return true;
      if ((quotes >> end) & 1) {
        if (!hasContent_) quoted_ = true;
        hasContent_ = true;
        started_ = true;
      } else if (!endRecord(lineBreak(end), base + end)) {
        return false;
      }
      i = end + 1;
    }
    return true;
  }

  static constexpr std::size_t kMaskRun = 64;
  char delimiter_;
  bool fast_ = true;
  ByteMasks::Masks masks_[kMaskRun];
  std::uint64_t returns_ = 0;  // the CRs of the block being read
  std::int64_t recordStart_;
  std::int64_t limit_;
  bool started_ = false;
  std::int64_t fields_ = 1;
  bool hasContent_ = false;
  bool quoted_ = false;
  bool justClosed_ = false;
  bool afterReturn_ = false;
  bool keepsEnds_ = false;
  const std::vector<std::int64_t>* watched_ = nullptr;
  std::size_t watchedAt_ = 0;
};

struct Scanned {
  std::int64_t end = 0;  // where the bytes read end
  bool stopped = false;  // the scanner stopped before them
};

// Feeds the bytes from `from` to `to` to the scanner a piece at a time, the
// index's pages faulted in a few MiB ahead of it, up to `indexBytes` of them;
// ends early when the scanner stops, the file ends or a stop is asked for.
Scanned scanRange(int fd, Scanner& scanner, std::int64_t from, std::int64_t to, std::size_t indexBytes,
                  const std::stop_token& stop = {}) {
  std::size_t prefaulted = scanner.offsets.size() * sizeof(std::int64_t);
  std::unique_ptr<char[]> buffer(new char[kScanBytes]);
  Scanned out{from, false};
  while (out.end < to && !stop.stop_requested()) {
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(kScanBytes, to - out.end));
    const std::size_t got = readAt(fd, buffer.get(), wanted, out.end);
    if (!scanner.feed(buffer.get(), got, out.end)) {
      out.stopped = true;
      return out;
    }
    out.end += static_cast<std::int64_t>(got);
    if (got < wanted) break;  // the file ended early
    const std::size_t filled = scanner.offsets.size() * sizeof(std::int64_t);
    if (prefaulted < indexBytes && filled + kPrefaultPiece / 2 > prefaulted) {
      const std::size_t piece = std::min(kPrefaultPiece, indexBytes - prefaulted);
      platform::prefaultPages(reinterpret_cast<char*>(scanner.offsets.data()) + prefaulted, piece);
      prefaulted += piece;
    }
  }
  return out;
}

std::string decodedField(const std::string& bytes) {
  if (utf8::isValid(bytes)) return bytes;
  if (auto decoded = TextEncodings::decode(bytes, TextEncoding::windows1252)) return std::move(decoded->text);
  return utf8::repaired(bytes);
}

char folded(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool matchesAt(const char* at, std::string_view needle) {
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (folded(at[i]) != needle[i]) return false;
  }
  return true;
}

// The first (or, backwards, the last) match wholly inside the bytes.
std::optional<std::size_t> search(std::string_view bytes, std::string_view needle, bool last) {
  if (bytes.size() < needle.size()) return std::nullopt;
  std::size_t count = bytes.size() - needle.size() + 1;  // possible starts
  std::size_t distance = needle.size() - 1;
  std::optional<std::size_t> found;
  std::size_t k = 0;
  for (; k + ByteMasks::kBlock <= count; k += ByteMasks::kBlock) {
    std::uint64_t candidates = ByteMasks::foldedPair(bytes.data() + k, distance, needle.front(), needle.back());
    while (candidates) {
      std::size_t at = k + static_cast<std::size_t>(std::countr_zero(candidates));
      candidates &= candidates - 1;
      if (!matchesAt(bytes.data() + at, needle)) continue;
      if (!last) return at;
      found = at;
    }
  }
  for (; k < count; ++k) {
    if (!matchesAt(bytes.data() + k, needle)) continue;
    if (!last) return k;
    found = k;
  }
  return found;
}

bool isHorizontalSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

std::string CSVFile::Changed::description() const {
  return "The file changed on disk after it was opened, so its rows are no longer where they were. Open it again.";
}

std::optional<CSVFile> CSVFile::open(const std::string& path, std::optional<unsigned char> delimiter,
                                     std::int64_t maximumRows) {
  // Non-blocking, so a named pipe cannot hold the open; only regular files are indexed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  CSVFile file;
  file.size_ = static_cast<std::int64_t>(info.st_size);
  file.modified_ = modificationTime(info);
  std::string sample = readString(fd.get(), 0, kSampleBytes);
  std::int64_t start = sample.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  file.delimiter_ = delimiter ? *delimiter : detectDelimiter(std::string_view(sample).substr(start), path);

  const std::int64_t rowLimit = std::max<std::int64_t>(maximumRows, 0);
  Scanner scanner(file.delimiter_, start, rowLimit + 1);
  // Room for as many rows as the sample's line length suggests, so the index is not copied as it grows.
  std::int64_t lines = std::count(sample.begin(), sample.end(), '\n');
  std::size_t expected = 0;
  if (lines > 0 && file.size_ > static_cast<std::int64_t>(sample.size())) {
    std::int64_t guess = file.size_ / std::max<std::int64_t>(static_cast<std::int64_t>(sample.size()) / lines, 1);
    scanner.offsets.reserve(static_cast<std::size_t>(std::min(guess + guess / 8, rowLimit + 2)));
    expected = static_cast<std::size_t>(std::min(guess, rowLimit + 2));
  }
  {
    // The bytes the file's status gave at open and no more: a file that grows
    // (or a file whose status tells nothing of its bytes) costs no more than that.
    // A large file's second half is scanned on a helper from a guessed record
    // start (the middle), while this thread scans the first half and
    // then on until the two end a record at the same line break.
    const std::size_t indexBytes = expected * sizeof(std::int64_t);
    const std::int64_t middle = scanner.readsBlocks() ? secondHalf(start, file.size_) : file.size_;
    const bool split = middle < file.size_;
    Scanner second(file.delimiter_, middle, rowLimit + 1);
    second.keepEnds();
    Scanned secondScanned;
    bool secondFailed = false;
    // Declared after all it uses: should this thread's scan throw, the helper is stopped and joined first.
    std::jthread helper;
    if (split) {
      try {
        second.offsets.reserve(expected / 2 + expected / 8);
        helper = std::jthread([&](std::stop_token stop) {
          try {
            secondScanned = scanRange(fd.get(), second, middle, file.size_, indexBytes / 2, stop);
          } catch (const std::exception&) {
            secondFailed = true;  // out of memory: its half is read again here
          }
        });
      } catch (const std::exception&) {
        // No helper to be had: this thread reads on alone.
      }
    }
    Scanned scanned = scanRange(fd.get(), scanner, start, helper.joinable() ? middle : file.size_, indexBytes);
    if (helper.joinable()) {
      // A scan that stopped in the first half (the row limit, a file cut short) wants nothing of the helper's.
      if (scanned.stopped || scanned.end < middle) helper.request_stop();
      helper.join();
      if (!scanned.stopped && scanned.end == middle) {
        if (!secondFailed) scanner.watch(second.ends);
        scanned = scanRange(fd.get(), scanner, middle, file.size_, indexBytes);
        if (scanner.met) {
          if (scanner.takeOver(second, *scanner.met)) {
            scanned = secondScanned;
          } else {
            // Met, but the helper's rows can't be taken: on alone from the line break where they met.
            scanned = scanRange(fd.get(), scanner, second.ends[*scanner.met] + 1, file.size_, indexBytes);
          }
        }
      }
    }
    if (!scanned.stopped) scanner.finish(scanned.end);
  }
  file.isTruncated_ = scanner.truncated;
  file.columnCount_ = scanner.mostFields;
  auto& offsets = scanner.offsets;
  if (offsets.size() >= 2) {
    std::size_t length = static_cast<std::size_t>(std::min<std::int64_t>(offsets[1] - offsets[0], kRowBytes));
    file.header_ = fields(readString(fd.get(), offsets[0], length), file.delimiter_);
  }
  if (!offsets.empty()) {
    offsets.erase(offsets.begin());
    file.offsets_ = std::move(offsets);
  }
  file.descriptor_ = std::move(fd);
  // A file that moved while it was read has an index of neither version.
  file.stale_ = file.changed();
  return file;
}

std::int64_t CSVFile::secondHalf(std::int64_t start, std::int64_t end) {
  if (end - start <= kSplitBytes) return end;
  return start + (end - start) / 2 / static_cast<std::int64_t>(kScanBytes) * static_cast<std::int64_t>(kScanBytes);
}

bool CSVFile::changed() const {
  if (stale_) return true;
  struct stat info {};
  if (::fstat(descriptor_.get(), &info) != 0) return true;
  return static_cast<std::int64_t>(info.st_size) != size_ || modificationTime(info) != modified_;
}

CSVFile::Records CSVFile::records(std::string_view bytes, unsigned char delimiter, bool wholeBlocks) {
  Scanner scanner(delimiter, 0, std::numeric_limits<std::int64_t>::max());
  if (!wholeBlocks) scanner.readBytesOnly();
  scanner.feed(bytes.data(), bytes.size(), 0);
  scanner.finish(static_cast<std::int64_t>(bytes.size()));
  return Records{std::vector<std::int64_t>(scanner.offsets.begin(), scanner.offsets.end()), scanner.mostFields};
}

unsigned char CSVFile::detectDelimiter(std::string_view sample, std::string_view path) {
  std::map<char, int> counts{{',', 0}, {'\t', 0}, {';', 0}, {'|', 0}};
  bool quoted = false;
  for (char c : sample) {
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\n' || c == '\r') {
      break;
    } else if (auto found = counts.find(c); found != counts.end()) {
      ++found->second;
    }
  }
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension(path.substr(dot + 1));
    for (char& c : extension) c = folded(c);
    if (extension == "tsv" && counts['\t'] > 0) return '\t';
  }
  if (counts[','] + counts['\t'] + counts[';'] + counts['|'] == 0) return ',';
  char chosen = ',';
  for (char candidate : {'\t', ';', '|'}) {
    if (counts[candidate] > counts[chosen]) chosen = candidate;
  }
  return static_cast<unsigned char>(chosen);
}

std::vector<std::string> CSVFile::fields(std::string_view bytes, unsigned char delimiter) {
  std::vector<std::string> out;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < bytes.size() && bytes[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == static_cast<char>(delimiter)) {
      out.push_back(decodedField(field));
      field.clear();
    } else if (c == '\n' || c == '\r') {
      break;
    } else {
      field += c;
    }
  }
  out.push_back(decodedField(field));
  return out;
}

bool CSVFile::looksNumeric(std::string_view text) {
  // Horizontal white space off both ends.
  std::int32_t length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT_OR_FFFD(text.data(), next, length, c);
    if (!isHorizontalSpace(c)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV_OR_FFFD(text.data(), start, previous, c);
    if (!isHorizontalSpace(c)) break;
    end = previous;
  }
  std::string_view trimmed = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  if (trimmed.empty()) return false;
  for (std::string_view currency : {"$", "\u20AC", "\u00A3", "\u00A5"}) {
    if (trimmed.starts_with(currency)) {
      trimmed.remove_prefix(currency.size());
      break;
    }
  }
  if (!trimmed.empty() && trimmed.back() == '%') trimmed.remove_suffix(1);
  std::string rest;
  for (char c : trimmed) {
    if (c != ',') rest += c;
  }
  if (rest.empty()) return false;
  {
    std::int32_t i = 0;
    UChar32 first;
    U8_NEXT_OR_FFFD(rest.data(), i, static_cast<std::int32_t>(rest.size()), first);
    if (u_isalpha(first)) return false;
  }
  // An optional sign, then a decimal or hexadecimal floating-point number filling the rest.
  std::string_view number = rest;
  if (number.front() == '+' || number.front() == '-') number.remove_prefix(1);
  std::chars_format format = std::chars_format::general;
  if (number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X')) {
    number.remove_prefix(2);
    format = std::chars_format::hex;
  }
  if (number.empty() || number.front() == '+' || number.front() == '-') return false;
  double value = 0;
  auto [ptr, error] = std::from_chars(number.data(), number.data() + number.size(), value, format);
  bool whole = ptr == number.data() + number.size();
  return whole && (error == std::errc() || error == std::errc::result_out_of_range);
}

tl::expected<std::vector<std::string>, CSVFile::Changed> CSVFile::row(std::int64_t index) const {
  if (changed()) return tl::unexpected(Changed{});
  if (index < 0 || index >= rowCount()) return std::vector<std::string>{};
  auto i = static_cast<std::size_t>(index);
  std::size_t length = static_cast<std::size_t>(std::min<std::int64_t>(offsets_[i + 1] - offsets_[i], kRowBytes));
  return fields(readString(descriptor_.get(), offsets_[i], length), delimiter_);
}

tl::expected<std::set<std::int64_t>, CSVFile::Changed> CSVFile::numericColumns(std::int64_t sampling) const {
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> counts;  // numeric, other
  std::int64_t rows = std::min(std::max<std::int64_t>(sampling, 0), rowCount());
  for (std::int64_t i = 0; i < rows; ++i) {
    auto cells = row(i);
    if (!cells) return tl::unexpected(cells.error());
    for (std::size_t column = 0; column < cells->size(); ++column) {
      const std::string& cell = (*cells)[column];
      if (cell.empty()) continue;
      auto& [numeric, other] = counts[static_cast<std::int64_t>(column)];
      ++(looksNumeric(cell) ? numeric : other);
    }
  }
  std::set<std::int64_t> out;
  for (const auto& [column, count] : counts) {
    if (count.first > 0 && count.first >= 9 * count.second) out.insert(column);
  }
  return out;
}

std::int64_t CSVFile::rowContaining(std::int64_t offset) const {
  if (offsets_.size() < 3) return 0;
  auto after = std::upper_bound(offsets_.begin(), offsets_.end(), offset);
  return std::max<std::int64_t>(static_cast<std::int64_t>(after - offsets_.begin()) - 1, 0);
}

std::optional<std::int64_t> CSVFile::searchPart(std::string_view needle, std::int64_t begin, std::int64_t end,
                                                bool backwards, const std::function<bool()>& isCancelled,
                                                Stop& stop) const {
  // A large part is searched in two halves at once: the half nearer the
  // start here, the other on a helper, whose match counts only when this
  // half has none. The halves overlap by the needle's length less one, so
  // every match lies in exactly one. One wait, at the end.
  const std::int64_t overlap = static_cast<std::int64_t>(needle.size()) - 1;
  if (end - begin < kSplitSearchBytes) return searchRange(needle, begin, end, backwards, isCancelled, stop);
  const std::int64_t middle = begin + (end - begin) / 2;
  const std::int64_t nearFrom = backwards ? middle : begin;
  const std::int64_t nearTo = backwards ? end : middle + overlap;
  const std::int64_t farFrom = backwards ? begin : middle;
  const std::int64_t farTo = backwards ? middle + overlap : end;
  std::optional<std::int64_t> farMatch;
  Stop farStop = Stop::none;
  std::atomic<bool> farDone{false};
  bool farFailed = false;
  // Declared after all it uses: should this thread's search throw, the helper is stopped and joined first.
  std::jthread helper;
  try {
    helper = std::jthread([&](std::stop_token token) {
      try {
        const std::function<bool()> stopped = [&token] { return token.stop_requested(); };
        farMatch = searchRange(needle, farFrom, farTo, backwards, stopped, farStop);
      } catch (const std::exception&) {
        farFailed = true;  // out of memory: its half is searched again here
      }
      farDone.store(true, std::memory_order_release);
    });
  } catch (const std::exception&) {
    // No helper to be had: this thread searches the whole part.
    return searchRange(needle, begin, end, backwards, isCancelled, stop);
  }
  std::optional<std::int64_t> match = searchRange(needle, nearFrom, nearTo, backwards, isCancelled, stop);
  // The caller's cancel is asked here, on its own thread, while the helper reads on.
  while (!match && stop == Stop::none && isCancelled && !farDone.load(std::memory_order_acquire)) {
    if (isCancelled()) {
      stop = Stop::cancelled;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (match || stop != Stop::none) helper.request_stop();
  helper.join();
  if (match || stop != Stop::none) return match;
  if (farFailed) return searchRange(needle, farFrom, farTo, backwards, isCancelled, stop);
  stop = farStop;
  return farMatch;
}

std::optional<std::int64_t> CSVFile::searchRange(std::string_view needle, std::int64_t begin, std::int64_t end,
                                                 bool backwards, const std::function<bool()>& isCancelled,
                                                 Stop& stop) const {
  const std::size_t window = std::max(searchWindowBytes, 2 * needle.size());
  const std::int64_t overlap = static_cast<std::int64_t>(needle.size()) - 1;
  // Windows small enough to stay in the processor's cache from the copy to the search.
  std::unique_ptr<char[]> buffer(new char[window]);
  std::int64_t low = begin;
  std::int64_t high = end;
  while (high - low >= static_cast<std::int64_t>(needle.size())) {
    if (isCancelled && isCancelled()) {
      stop = Stop::cancelled;
      return std::nullopt;
    }
    if (changed()) {
      stop = Stop::changed;
      return std::nullopt;
    }
    // Windows overlap by the needle's length less one, so no match falls between two.
    const auto span = static_cast<std::int64_t>(window);
    std::int64_t from = backwards ? std::max(low, high - span) : low;
    std::int64_t to = backwards ? high : std::min(high, low + span);
    const std::string_view bytes(buffer.get(), readAt(descriptor_.get(), buffer.get(), static_cast<std::size_t>(to - from), from));
    if (auto at = search(bytes, needle, backwards)) return from + static_cast<std::int64_t>(*at);
    if (backwards) {
      if (from == low) break;
      high = from + overlap;
    } else {
      if (to == high) break;
      low = to - overlap;
    }
  }
  return std::nullopt;
}

tl::expected<std::optional<std::int64_t>, CSVFile::Changed> CSVFile::find(std::string_view text,
                                                                        const FindOptions& options) const {
  std::string needle(text);
  for (char& c : needle) c = folded(c);
  if (needle.empty() || offsets_.size() < 2) return std::optional<std::int64_t>();
  if (changed()) return tl::unexpected(Changed{});
  const std::int64_t regionStart = offsets_.front();
  const std::int64_t regionEnd = offsets_.back();
  const std::size_t last = offsets_.size() - 1;
  std::int64_t start;
  if (options.backwards) {
    start = options.from ? offsets_[std::min(static_cast<std::size_t>(std::max<std::int64_t>(*options.from, 0)), last)]
                         : regionEnd;
  } else {
    start = options.from
                ? offsets_[std::min(static_cast<std::size_t>(std::max<std::int64_t>(*options.from, 0)) + 1, last)]
                : regionStart;
  }
  // The part from the start to the region's edge, then the wrapped part.
  Stop stop = Stop::none;
  std::optional<std::int64_t> match;
  if (options.backwards) {
    match = searchPart(needle, regionStart, start, true, options.isCancelled, stop);
    if (!match && stop == Stop::none) match = searchPart(needle, start, regionEnd, true, options.isCancelled, stop);
  } else {
    match = searchPart(needle, start, regionEnd, false, options.isCancelled, stop);
    if (!match && stop == Stop::none) match = searchPart(needle, regionStart, start, false, options.isCancelled, stop);
  }
  if (stop == Stop::changed) return tl::unexpected(Changed{});
  if (!match) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(rowContaining(*match));
}

}  // namespace vesk
