/*
 * Trims, compares, capitalises and reads text as UTF-8 for the theme readers. The two Unicode
 * walkers, trimming and capitalising, share one white-space test and step by whole code points, so
 * no character is ever cut in half. The trimming functions return views into the caller's text,
 * which must outlive them. File reading reports failures as values, naming the call that failed.
 */
#include "VeskCore/settings/theme_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "VeskCore/core/l10n.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::ThemeText {

namespace {

// Tab to carriage return and U+0085 are control characters by category, so they need their own
// test before the separator categories are asked. A negative c is ICU's mark for ill-formed UTF-8
// and counts as no white space.
bool isWhiteSpaceOrLineEnd(UChar32 c) {
  if (c < 0) return false;
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  int8_t type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

icu::UnicodeString unicodeString(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

std::string_view trimmedOfWhiteSpace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!isWhiteSpaceOrLineEnd(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    // The lower bound is start, not 0, so the backward walk cannot enter what the first loop
    // trimmed; text of white space alone ends with start equal to length and gives an empty view.
    U8_PREV(bytes, start, previous, c);
    if (!isWhiteSpaceOrLineEnd(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string_view trimmedOfBlanks(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a == b || unicode::lowercased(a) == unicode::lowercased(b);
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  const icu::Locale locale = L10n::currentLocale();
  icu::UnicodeString haystack = unicodeString(text);
  icu::UnicodeString needle = unicodeString(part);
  haystack.toLower(locale);
  needle.toLower(locale);
  return haystack.indexOf(needle) >= 0;
}

// "solarized dark" gives "Solarized Dark", but "high-contrast" gives "High-contrast", since only
// white space starts a word. Ill-formed bytes are copied unchanged and use up the word start.
std::string capitalized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  bool wordStart = true;
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !wordStart || isWhiteSpaceOrLineEnd(c)) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      icu::UnicodeString(u_totitle(c)).toUTF8String(out);
    }
    wordStart = isWhiteSpaceOrLineEnd(c);
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) { return TextRules::nonEmptyLines(text); }

tl::expected<std::string, SystemError> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe; the regular-file
  // check below then turns it away.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return tl::unexpected(lastSystemError("open", path.string()));
  struct stat st;
  // Asks the open descriptor, not the path, so the file checked is the one read even if the path
  // is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(lastSystemError("fstat", path.string()));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(SystemError{"open", path.string(), EINVAL});
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return tl::unexpected(SystemError{"read", path.string(), EFBIG});
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(lastSystemError("read", path.string()));
    if (n == 0) break;
    // The file may grow after fstat, so the limit is checked again before each append.
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
      return tl::unexpected(SystemError{"read", path.string(), EFBIG});
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::filesystem::path joined(const std::filesystem::path& folder, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return (folder / std::filesystem::path(std::string(relative))).lexically_normal();
}

}  // namespace vesk::ThemeText
