// Whole-line scan: preparing a line, tokens, cleaning and the path test.
#include "VeskCore/text/path_link_detector.h"

#include <algorithm>

#include "VeskCore/core/web_address.h"
#include "VeskCore/text/path_patterns.h"

namespace vesk::PathLinkDetector {

namespace {

using PathPatterns::Pattern;

// The decoded path of a file:// URL (any host), or absent when the text is
// not a well-formed file URL.
std::optional<std::string> fileURLPath(std::string_view url) {
  constexpr std::string_view scheme = "file://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  // A host with no path gives an empty string, which cleanToken refuses just like an absent one.
  if (slash == std::string_view::npos) return std::string();
  rest = rest.substr(slash);
  // The query and fragment are cut before decoding, so that an encoded "?" or "#" stays part of
  // the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = percentDecodedStrictly(rest);
  if (!path) return std::nullopt;
  if (TerminalCharacters::of(*path).text() != *path) return std::nullopt;  // not UTF-8
  return path;
}

bool isOpener(const TerminalCharacters& c, int i) { return c.is(i, U'"') || c.is(i, U'\'') || c.is(i, U'`'); }

// The dot is not in this list, so "./a.c" and "../a.c" keep their beginning.
bool isLeadingPunctuation(const TerminalCharacters& c, int i) {
  switch (c.first(i)) {
    case U'(': case U'[': case U'{': case U'<': case U'\'': case U'"': case U'`': case U'=':
      return c.is(i, c.first(i));
    default:
      return false;
  }
}

// Closing brackets are listed here too; cleanToken asks isBalancedClose before it drops one.
bool isTrailingPunctuation(const TerminalCharacters& c, int i) {
  switch (c.first(i)) {
    case U'.': case U',': case U';': case U':': case U'!': case U'?': case U')': case U']': case U'}':
    case U'>': case U'\'': case U'"': case U'`':
      return c.is(i, c.first(i));
    default:
      return false;
  }
}

// A cheap test made before the trailingLocation expression runs, since that needs a colon followed
// by a digit.
bool hasColonDigit(const TerminalCharacters& c, int from, int to) {
  for (int i = from; i + 1 < to; ++i) {
    if (c.is(i, U':') && c.first(i + 1) >= U'0' && c.first(i + 1) <= U'9') return true;
  }
  return false;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Path test over the characters c[from, to).
bool looksLikePath(const TerminalCharacters& c, int from, int to, bool quoted) {
  // A trailing :line[:col][:] is not part of the path.
  if (to > from && (c.is(to - 1, U':') || (c.first(to - 1) >= U'0' && c.first(to - 1) <= U'9')) &&
      hasColonDigit(c, from, to)) {
    // Group 1 is the path alone: for "src/app.c:12:5:" the test goes on with "src/app.c".
    if (auto m = PathPatterns::match(Pattern::trailingLocation, c, from, to, true)) to = m->characterEnd(c, 1);
  }
  if (to <= from) return false;
  // Offsets past the end answer false, so the tests below need no length checks of their own.
  auto is = [&](int offset, char32_t ch) { return from + offset < to && c.is(from + offset, ch); };
  const int length = to - from;
  bool hasSlash = false, hasScheme = false;
  for (int i = from; i < to; ++i) {
    if (!c.is(i, U'/')) continue;
    hasSlash = true;
    // A slash between a colon and another slash marks "://".
    if (i > from && c.is(i - 1, U':') && i + 1 < to && c.is(i + 1, U'/')) hasScheme = true;
  }
  // Web addresses and other schemes are refused here, before their slashes could make them pass as
  // paths.
  if (hasScheme) return c.text(from, std::min(to, from + 7)) == "file://";
  // Command options are refused even when they hold a slash, as in "-I/usr/include".
  if (is(0, U'-')) return false;
  if (is(0, U'/') || (is(0, U'~') && is(1, U'/')) || (is(0, U'.') && is(1, U'/')) ||
      (is(0, U'.') && is(1, U'.') && is(2, U'/'))) {
    // A lone "/" is refused, while "~/" and "./" pass.
    return length > 1;
  }
  if (length == 1 && is(0, U'~')) return true;
  // Unquoted text made of digits, dots and slashes, such as "1.2.3" or "3/4", is taken for a
  // version or a fraction. Quotes lift this rule, so a quoted "3/4" passes by its slash.
  if (!quoted) {
    bool plain = true;
    for (int i = from; i < to && plain; ++i) plain = c.is(i, U'.') || c.is(i, U'/') || c.isNumber(i);
    if (plain) return false;
  }
  if (hasSlash) return true;
  int dot = -1;
  for (int i = to - 1; i >= from; --i) {
    if (c.is(i, U'.')) {
      dot = i;
      break;
    }
  }
  // With no slash, the name must have an extension. This refuses both a missing dot (dot is -1)
  // and a dot in first place, as in ".bashrc".
  if (dot <= from) return false;
  const int extension = to - dot - 1;
  if (extension < 1 || extension > 12) return false;
  bool letter = false;
  for (int i = dot + 1; i < to; ++i) {
    if (c.isLetter(i)) {
      letter = true;
    } else if (!c.isNumber(i)) {
      return false;
    }
  }
  // One letter is required: "song.mp3" passes, but "v1.20" does not, because its extension is
  // "20".
  return letter;
}

}  // namespace

// Unlike isTokenBreak, this counts a space as a break even after a backslash.
bool inTokenBreaks(const TerminalCharacters& c, int i) {
  switch (c.first(i)) {
    case U' ': case U'\t': case U'|': case U'"': case U'\'': case U'`': case U'<': case U'>':
    case 0x2502: case 0x2503: case 0x00B7: case 0x2022: case 0x276F: case 0x203A: case 0x23BF: case 0x2192:
      return c.is(i, c.first(i));
    default:
      return false;
  }
}

std::string stripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  // The length of the UTF-8 scalar starting at i (1 for a stray byte).
  auto scalarLength = [&](std::size_t i) -> std::size_t {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte announces the length; the loop below shortens it to the bytes that really
    // follow, so a truncated sequence does not swallow the next character.
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return k;
    }
    return length;
  };
  std::size_t i = 0;
  while (i < n) {
    char ch = text[i];
    if (ch != '\x1b') {
      // C2 A0 is the UTF-8 form of the no-break space. It must become a plain space, because the
      // token rules test for that one.
      if (ch == '\xC2' && i + 1 < n && text[i + 1] == '\xA0') {
        out += ' ';
        i += 2;
      } else {
        out += ch;
        ++i;
      }
      continue;
    }
    // An ESC that ends the text is dropped.
    if (i + 1 >= n) break;
    char next = text[i + 1];
    if (next == '[') {
      // CSI: parameters run up to a final byte from 0x40 to 0x7E. In ESC [31m the digits lie below
      // that range and "m" ends the sequence. Without a final byte the rest of the text is
      // dropped.
      std::size_t j = i + 2;
      while (j < n && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
      i = j < n ? j + 1 : n;
    } else if (next == ']') {
      // OSC: the payload is dropped up to BEL or ESC backslash. The visible text of a terminal
      // hyperlink stands between two such sequences and so is kept.
      std::size_t j = i + 2;
      while (j < n && text[j] != '\x07' && text[j] != '\x1b') ++j;
      if (j >= n) {
        i = n;
      } else if (text[j] == '\x07') {
        i = j + 1;
      } else if (j + 1 < n && text[j + 1] == '\\') {
        i = j + 2;
      } else {
        i = j;  // an ESC alone ends it and begins the next sequence
      }
    } else if (next >= 0x20 && next <= 0x2F) {
      // ESC, intermediates, one final byte: character-set designations such as
      // ESC ( B, which `tput sgr0` writes, ESC ) 0 or ESC # 8.
      std::size_t j = i + 1;
      while (j < n && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
      // A byte that cannot be the final one is left in place and read again as ordinary text or as
      // a new sequence.
      i = j < n && text[j] >= 0x30 && text[j] <= 0x7E ? j + 1 : j;
    } else {
      // The escape takes one whole UTF-8 scalar with it, so that no stray continuation bytes reach
      // the output.
      i += 1 + scalarLength(i + 1);
    }
  }
  return out;
}

std::vector<PathCandidate> candidates(std::string_view line) {
  return scan(TerminalCharacters::of(stripANSI(line), maxScannedLength));
}

bool isTokenBreak(const TerminalCharacters& c, int position) {
  if (c.is(position, U' ')) return position == 0 || !c.is(position - 1, U'\\');
  return inTokenBreaks(c, position);
}

std::optional<int> closingQuote(int position, const TerminalCharacters& c) {
  const char32_t quote = c.first(position);
  // An apostrophe after a letter, as in "don't", does not open a quotation.
  if (quote == U'\'' && position > 0 && c.isLetter(position - 1)) return std::nullopt;
  for (int f = position + 1; f < c.size(); ++f) {
    if (c.is(f, quote)) {
      // An empty quotation ends the search; a later quote is not tried.
      if (f == position + 1) return std::nullopt;
      return f;
    }
  }
  return std::nullopt;
}

// Tries, at position b, a quoted path, then a break character, then the argument of a tool call,
// then the plain token. Every branch moves b forward, which is what ends the loop.
std::vector<PathCandidate> scan(const TerminalCharacters& c) {
  std::vector<PathCandidate> found;
  const int n = c.size();
  int b = 0;
  while (b < n) {
    if (isOpener(c, b)) {
      if (auto f = closingQuote(b, c)) {
        // When the quoted text is no path, the quote is passed over below as a break character and
        // the words inside are scanned as ordinary tokens.
        if (looksLikePath(c, b + 1, *f, true)) {
          auto candidate = parseGluedLocation(c, b + 1, *f);
          // Quoted text is taken whole, with its spaces and punctuation, and does not go through
          // cleanToken.
          if (!candidate) candidate = PathCandidate{c.text(b + 1, *f), std::nullopt, std::nullopt, {b + 1, *f}};
          applyFollowingLocation(*candidate, c, *f);
          found.push_back(std::move(*candidate));
          b = *f + 1;
          continue;
        }
      }
    }
    if (inTokenBreaks(c, b)) {
      ++b;
      continue;
    }
    int i = b;
    while (i < n && !isTokenBreak(c, i)) ++i;
    if (auto argument = toolCallArgument(c, b, i)) {
      auto candidate = cleanToken(c, argument->start, argument->end);
      // If the argument is no path, the whole token still gets its turn below.
      if (candidate && looksLikePath(candidate->path, false)) {
        found.push_back(std::move(*candidate));
        b = i;
        continue;
      }
    }
    auto candidate = cleanToken(c, b, i);
    if (candidate && looksLikePath(candidate->path, false)) {
      b = std::max(i, candidate->range.end + 1);
      found.push_back(std::move(*candidate));
      continue;
    }
    b = i;
  }
  return found;
}

// The text before the first parenthesis must look like a plain name, so "Main.java(12,5)" is
// refused for its dot and left to parseGluedLocation. "Read(src/main.c)," gives the range from 5
// to 15.
std::optional<CharacterRange> toolCallArgument(const TerminalCharacters& c, int start, int end) {
  int open = start;
  while (open < end && !c.is(open, U'(')) ++open;
  if (open >= end || open == start) return std::nullopt;
  for (int i = start; i < open; ++i) {
    if (!(c.isLetter(i) || c.isNumber(i) || c.is(i, U'_') || c.is(i, U'-'))) return std::nullopt;
  }
  // Searching from the end finds the outermost parenthesis, so a path that holds parentheses
  // itself stays whole.
  int close = end - 1;
  while (close > open && !c.is(close, U')')) --close;
  if (close <= open + 1) return std::nullopt;
  for (int i = close + 1; i < end; ++i) {
    if (!isTrailingPunctuation(c, i)) return std::nullopt;
  }
  return CharacterRange{open + 1, close};
}

bool isBalancedClose(char32_t close, const TerminalCharacters& c, int start, int end) {
  char32_t open = close == U')' ? U'(' : close == U']' ? U'[' : close == U'}' ? U'{' : 0;
  // Quotes, ">" and sentence punctuation have no opener here and therefore count as unbalanced,
  // which lets cleanToken strip them.
  if (open == 0) return false;
  int opens = 0, closes = 0;
  for (int i = start; i < end; ++i) {
    if (c.is(i, open)) ++opens;
    if (c.is(i, close)) ++closes;
  }
  return opens >= closes;
}

// Trims the front, then prefers a location glued to the token. Only without one does it trim the
// end and look for a location in the text that follows. File URLs and escaped spaces are decoded
// last, so the range still describes the text as displayed.
std::optional<PathCandidate> cleanToken(const TerminalCharacters& c, int start, int end) {
  const int n = c.size();
  while (start < end && isLeadingPunctuation(c, start)) ++start;
  // Drops a key before the first "=" when a slash or dot follows it: "--file=src/a.c" begins at
  // "src", while "MODE=fast" stays whole.
  for (int u = start; u < end; ++u) {
    if (!c.is(u, U'=')) continue;
    for (int j = u + 1; j < end; ++j) {
      if (c.is(j, U'/') || c.is(j, U'.')) {
        start = u + 1;
        break;
      }
    }
    break;
  }
  if (start >= end) return std::nullopt;

  std::optional<PathCandidate> candidate = parseGluedLocation(c, start, end);
  if (candidate) {
    if (!candidate->col && (c.is(end - 1, U',') || c.is(end - 1, U':'))) {
      // file(12, 5) split at the space: the column follows the break.
      if (auto m = PathPatterns::match(Pattern::splitColumn, c, end, std::min(end + 48, n), false)) {
        // In "file(12, 5)" the token is "file(12," and its range ended at 7; it now ends at 11,
        // after the closing parenthesis.
        candidate->col = m->number(c, 1);
        candidate->range.end = m->end;
      }
    }
  } else {
    while (end > start && isTrailingPunctuation(c, end - 1)) {
      // "foo(bar)." loses its dot but keeps the parenthesis; "bar)" loses it.
      if (isBalancedClose(c.first(end - 1), c, start, end)) break;
      if (end - start == 1) return std::nullopt;
      --end;
    }
    candidate = PathCandidate{c.text(start, end), std::nullopt, std::nullopt, {start, end}};
    int after = end - 1;
    const std::string& token = candidate->path;
    if (endsWith(token, ":line") || endsWith(token, ":lines")) {
      int colon = end - 1;
      while (!c.is(colon, U':')) --colon;
      candidate->path = c.text(start, colon);
      candidate->range.end = colon;
      after = colon - 1;
    } else if (token.find("://") == std::string::npos) {
      // A query is cut from the path but stays in the range. URLs are left alone here because
      // fileURLPath cuts their query itself.
      for (int q = start + 1; q < end; ++q) {
        if (c.is(q, U'?')) {
          candidate->path = c.text(start, q);
          break;
        }
      }
    }
    applyFollowingLocation(*candidate, c, after);
  }
  if (candidate->path.empty()) return std::nullopt;
  if (startsWith(candidate->path, "file://")) {
    auto path = fileURLPath(candidate->path);
    if (!path || path->empty()) return std::nullopt;
    candidate->path = std::move(*path);
  }
  // After the erase, at stands on the space itself, and the increment steps past it.
  for (std::size_t at = 0; (at = candidate->path.find("\\ ", at)) != std::string::npos; ++at) {
    candidate->path.erase(at, 1);
  }
  return candidate;
}

bool looksLikePath(std::string_view text, bool quoted) {
  TerminalCharacters c = TerminalCharacters::of(text);
  return looksLikePath(c, 0, c.size(), quoted);
}

}  // namespace vesk::PathLinkDetector
