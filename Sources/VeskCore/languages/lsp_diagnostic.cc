/*
 * Prints one diagnostic as a single line in the path:line:column form that compilers use, whatever
 * line breaks its message holds. printed() joins the pieces: saturatingSum() shifts the positions,
 * word() names the severity and oneLine() folds the message.
 */
#include "VeskCore/languages/lsp_diagnostic.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "VeskCore/languages/saturating_sum.h"

namespace vesk {

namespace {

bool breaksLine(UChar32 c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Tab is a control character, not a space separator, so it is tested by itself; the c >= 0 check
// keeps out the negative value that U8_NEXT gives for malformed bytes.
bool isHorizontalBlank(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

// The message's pieces between line breaks, trimmed of blanks, empty ones dropped, joined by single spaces.
std::string oneLine(std::string_view text) {
  std::string out;
  // ICU's macros work here with 32-bit offsets, so text past INT32_MAX bytes is left out.
  const auto size = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  auto flush = [&](std::int32_t from, std::int32_t to) {
    std::int32_t start = from;
    while (start < to) {
      std::int32_t next = start;
      UChar32 c;
      U8_NEXT(text.data(), next, to, c);
      if (!isHorizontalBlank(c)) break;
      start = next;
    }
    std::int32_t end = to;
    while (end > start) {
      std::int32_t previous = end;
      UChar32 c;
      U8_PREV(text.data(), start, previous, c);
      if (!isHorizontalBlank(c)) break;
      end = previous;
    }
    // Blank pieces add no space: " a \r\n\n b" becomes "a b".
    if (end == start) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  };
  std::int32_t pieceStart = 0;
  std::int32_t at = 0;
  while (at < size) {
    std::int32_t here = at;
    UChar32 c;
    U8_NEXT(text.data(), at, size, c);
    if (breaksLine(c)) {
      flush(pieceStart, here);
      pieceStart = at;
    }
  }
  flush(pieceStart, size);
  return out;
}

}  // namespace

std::optional<LSPDiagnostic::Severity> LSPDiagnostic::severityFromRaw(std::int64_t raw) {
  switch (raw) {
    case 1: return Severity::error;
    case 2: return Severity::warning;
    case 3: return Severity::information;
    case 4: return Severity::hint;
    default: return std::nullopt;
  }
}

std::string_view LSPDiagnostic::word(Severity severity) {
  switch (severity) {
    case Severity::error: return "error";
    case Severity::warning: return "warning";
    case Severity::information: return "info";
    case Severity::hint: return "hint";
  }
  return "error";
}

std::string LSPDiagnostic::printed(std::string_view path) const {
  return fmt::format("{}:{}:{}: {}: {}", path, saturatingSum(line, 1), saturatingSum(character, 1), word(severity),
                     oneLine(message));
}

}  // namespace vesk
