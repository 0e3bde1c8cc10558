/*
 * Appends bytes to a log file and reads its last lines back as clean text. An append writes first
 * and checks the size afterwards, so a file passes its limit briefly before it is cut. Reading
 * takes a bounded tail as raw bytes, decodes it to code points, splits and trims those, and
 * encodes each line again. Both hold the same process-wide lock while they touch the file.
 */
#include "VeskCore/core/capped_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::CappedLog {
namespace {

constexpr std::size_t kTailBytes = 0x4000;

std::mutex& logLock() {
  static std::mutex lock;
  return lock;
}

// Bytes written before the first failure.
std::size_t writeSome(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal that interrupts the write before any byte went out is no failure; a short write
      // just goes round the loop again.
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Code points of UTF-8 text; each maximal invalid part becomes U+FFFD.
std::u32string decodeReplacing(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char c = at(i);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so these fall
    // to the last branch, as do stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2, value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, value = c & 0x0F;
      // The narrowed second byte rejects overlong forms (after E0 and F0), surrogates (after ED)
      // and values above U+10FFFF (after F4).
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, value = c & 0x07;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < length && i + k < n; ++k) {
      unsigned char next = at(i + k);
      if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) break;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      value = (value << 6) | (next & 0x3F);
    }
    if (k == length) {
      out.push_back(value);
    } else {
      out.push_back(0xFFFD);
    }
    // Only the accepted bytes are skipped, so the byte that broke a sequence is read again as a
    // new start: E2 82 41 gives U+FFFD and then 'A'.
    i += k;
  }
  return out;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isLineBreak(char32_t c) {
  return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Space separators (Unicode category Zs) and the tab.
bool isBlank(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

void append(std::string_view bytes, const std::filesystem::path& path, std::size_t limit) {
  if (bytes.empty()) return;
  std::lock_guard guard(logLock());
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return;
  // The seek puts the write position at the end and yields the old size in one call.
  off_t end = ::lseek(fd.get(), 0, SEEK_END);
  const auto oldSize = static_cast<std::uint64_t>(end < 0 ? 0 : end);
  const std::size_t written = writeSome(fd.get(), bytes);
  fd.reset();
  if (oldSize + written <= limit) return;

  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader) return;
  auto whole = readAll(reader.get());
  reader.reset();
  if (!whole) return;
  // With a limit of 1000, a 950-byte file given 100 more reaches 1050 and keeps its last 500. The
  // cut counts bytes, so the first line left may be a partial one.
  const std::size_t keep = std::min(whole->size(), limit / 2);
  (void)DurableFile::write(std::string_view(*whole).substr(whole->size() - keep), path);
}

std::vector<std::string> lastLines(const std::filesystem::path& path, std::size_t count) {
  std::string tail;
  {
    std::lock_guard guard(logLock());
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kTailBytes) {
      if (::lseek(fd.get(), st.st_size - static_cast<off_t>(kTailBytes), SEEK_SET) < 0) return {};
    }
    auto bytes = readAll(fd.get());
    if (!bytes) return {};
    tail = std::move(*bytes);
  }
  // The file may have grown between fstat and the read, or not be a regular file, so the tail is
  // cut to size again.
  if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);

  std::vector<std::string> lines;
  std::u32string text = decodeReplacing(tail);
  std::size_t start = 0;
  // Runs one step past the end so that a last line without a line break is taken too. The empty
  // piece inside "\r\n" is dropped below.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !isLineBreak(text[i])) continue;
    std::size_t first = start, last = i;
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    if (first < last) {
      std::string line;
      for (std::size_t k = first; k < last; ++k) appendUTF8(line, text[k]);
      lines.push_back(std::move(line));
    }
    start = i + 1;
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

}  // namespace vesk::CappedLog
