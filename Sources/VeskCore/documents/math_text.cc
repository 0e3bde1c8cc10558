#include "VeskCore/documents/math_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/platform/page_prefault.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/documents/byte_masks.h"
#include "VeskCore/documents/document_html.h"
#include "VeskCore/documents/markdown_tree.h"
#include "VeskCore/documents/text_edits.h"

namespace vesk::MathText {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isQuoteMark(char c) { return c == ' ' || c == '\t' || c == '>'; }

// Without Unicode white space at either end.
std::string_view trimmedOfUnicodeSpace(std::string_view s) { return utf8::trimmed(s, utf8::isWhiteSpace); }

// Each line without its leading run of spaces, tabs and ">".
std::string withoutQuoteMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t skip = 0;
    while (skip < line.size() && isQuoteMark(line[skip])) ++skip;
    out += line.substr(skip);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Lines that belong to code blocks and HTML blocks, one flag per line.
std::vector<bool> protectedFlags(const MarkdownTree& tree, std::size_t lineCount) {
  // Past the parser's bound nothing is known of the blocks, so no line holds a formula.
  if (tree.refused()) return std::vector<bool>(lineCount, true);
  std::vector<bool> flags(lineCount, false);
  MarkdownNode root = tree.document();
  std::optional<MarkdownNode> at = root.firstChild();
  while (at) {
    MarkdownKind kind = at->kind();
    bool leaf = kind == MarkdownKind::codeBlock || kind == MarkdownKind::htmlBlock;
    if (leaf) {
      if (auto range = at->range()) {
        int last = range->upper.column == 1 ? range->upper.line - 1 : range->upper.line;
        for (int line = std::max(range->lower.line - 1, 0); line <= last - 1; ++line) {
          if (static_cast<std::size_t>(line) < lineCount) flags[line] = true;
        }
      }
    }
    // Only containers of blocks can hold code or HTML blocks; inline content is skipped.
    bool container = kind == MarkdownKind::document || kind == MarkdownKind::blockQuote ||
                     kind == MarkdownKind::unorderedList || kind == MarkdownKind::orderedList ||
                     kind == MarkdownKind::listItem || kind == MarkdownKind::other;
    std::optional<MarkdownNode> child;
    if (container) child = at->firstChild();
    if (child) {
      at = child;
      continue;
    }
    while (at && *at != root) {
      if (auto sibling = at->next()) {
        at = sibling;
        break;
      }
      at = at->parent();
    }
    if (at && *at == root) break;
  }
  return flags;
}

std::vector<std::size_t> lineStartsOf(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    starts.push_back(at + 1);
  }
  return starts;
}

class Scanner {
 public:
  Scanner(std::string_view bytes, std::vector<bool> protectedLines, std::vector<std::size_t> lineStarts,
          std::size_t firstToken)
      : bytes_(bytes), firstToken_(firstToken), protected_(std::move(protectedLines)), lineStarts_(std::move(lineStarts)) {
    platform::reserveMapped(output_, bytes.size() + 64);
    // Room for a formula for every two "$" (up to a bound in proportion to
    // the text), so that the list is not copied as it grows.
    const auto dollars = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '$'));
    spans_.reserve(std::min(dollars / 2, bytes.size() * 4 / sizeof(Span)));
  }

  Extracted run() {
    std::size_t lines = lineStarts_.size();
    std::size_t line = 0;
    while (line < lines) {
      if (isBreakLine(line)) {
        output_.append(bytes_.substr(lineStarts_[line], lineEnd(line) - lineStarts_[line]));
        ++line;
        continue;
      }
      std::size_t next = line + 1;
      while (next < lines && !isBreakLine(next)) ++next;
      scanChunk(lineStarts_[line], next < lines ? lineStarts_[next] : bytes_.size());
      line = next;
    }
    // Tokens replace whole formulas between ASCII delimiters, so valid text stays valid.
    return Extracted{std::move(output_), std::move(spans_)};
  }

 private:
  // Where line i ends: the next line's start, or the end of the text.
  std::size_t lineEnd(std::size_t i) const { return i + 1 < lineStarts_.size() ? lineStarts_[i + 1] : bytes_.size(); }

  bool isBreakLine(std::size_t i) const {
    if (i < protected_.size() && protected_[i]) return true;
    for (std::size_t at = lineStarts_[i]; at < lineEnd(i); ++at) {
      if (!isBlank(bytes_[at])) return false;
    }
    return true;
  }

  std::size_t lineOf(std::size_t offset) const {
    auto after = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
    return static_cast<std::size_t>(after - lineStarts_.begin()) - 1;
  }

  // Where the run of spaces, tabs and ">" that opens a line ends (remembered
  // for the last line asked, which is asked again and again).
  std::size_t quoteMarksEnd(std::size_t line) {
    if (line != quoteLine_) {
      std::size_t at = lineStarts_[line];
      std::size_t end = lineEnd(line);
      while (at < end && isQuoteMark(bytes_[at])) ++at;
      quoteLine_ = line;
      quoteEnd_ = at;
    }
    return quoteEnd_;
  }

  // Whether everything before offset on its line is spaces, tabs or ">".
  bool onlyQuoteMarksBefore(std::size_t offset) { return offset <= quoteMarksEnd(lineOf(offset)); }

  std::size_t runLength(std::size_t at, std::size_t end, char c) const {
    std::size_t n = 0;
    while (at + n < end && bytes_[at + n] == c) ++n;
    return n;
  }

  void scanChunk(std::size_t start, std::size_t end) {
    copied_ = start;
    chunkStart_ = start;
    runsByLength_.clear();
    runsIndexed_ = false;
    closings_[0].clear();
    closings_[1].clear();
    directScanned_ = 0;
    std::size_t at = start;
    while ((at = ByteMasks::firstOf(bytes_, at, end, '`', '\\', '$')) < end) {
      char c = bytes_[at];
      if (c == '`') {
        at = afterCodeSpan(at, end);
      } else if (c == '\\') {
        at = afterBackslash(at, end);
      } else {
        std::size_t run = runLength(at, end, '$');
        std::optional<std::size_t> closed;
        if (run == 1) closed = inlineDollar(at, end);
        if (run == 2) closed = displayDollars(at, end);
        at = closed ? *closed : at + run;
      }
    }
    output_.append(bytes_.substr(copied_, end - copied_));
  }

  // A code span is copied as it stands; an unmatched run of backticks is
  // passed. The chunk's runs are indexed by length once, so a long paragraph
  // of unmatched runs is not searched again for each of them.
  std::size_t afterCodeSpan(std::size_t at, std::size_t end) {
    std::size_t run = runLength(at, end, '`');
    if (!runsIndexed_) {
      for (std::size_t look = chunkStart_; look < end;) {
        const void* tick = std::memchr(bytes_.data() + look, '`', end - look);
        if (!tick) break;
        look = static_cast<std::size_t>(static_cast<const char*>(tick) - bytes_.data());
        std::size_t length = runLength(look, end, '`');
        runsByLength_[length].push_back(look);
        look += length;
      }
      runsIndexed_ = true;
    }
    // The first whole run of the same length after this one.
    auto found = runsByLength_.find(run);
    if (found != runsByLength_.end()) {
      auto next = std::upper_bound(found->second.begin(), found->second.end(), at + run - 1);
      if (next != found->second.end()) return *next + run;
    }
    return at + run;
  }

  // Where the closing "\" + closer is that a search from `from` finds:
  // backslash pairs are skipped, anything else moves one byte. Answered for
  // every start at once, backwards over the chunk, on first use.
  std::optional<std::size_t> closingBackslash(std::size_t from, std::size_t end, char closer) {
    std::vector<std::size_t>& found = closings_[closer == ']' ? 0 : 1];
    constexpr std::size_t kNone = std::string_view::npos;
    // Most closers are a few bytes on: searched for directly, until the
    // chunk's searches have read as many bytes as the chunk holds.
    if (found.empty()) {
      const std::size_t allowance = end - chunkStart_ + 256;
      std::size_t look = from;
      while (look + 1 < end && directScanned_ < allowance) {
        ++directScanned_;
        if (bytes_[look] != '\\') {
          ++look;
        } else if (bytes_[look + 1] == closer) {
          return look;
        } else {
          look += 2;
        }
      }
      if (look + 1 >= end) return std::nullopt;
    }
    if (found.empty()) {
      found.assign(end - chunkStart_ + 2, kNone);
      for (std::size_t look = end; look-- > chunkStart_;) {
        std::size_t& here = found[look - chunkStart_];
        if (look + 1 >= end) continue;
        if (bytes_[look] == '\\') {
          here = bytes_[look + 1] == closer ? look : found[look + 2 - chunkStart_];
        } else {
          here = found[look + 1 - chunkStart_];
        }
      }
    }
    if (from >= end) return std::nullopt;
    std::size_t close = found[from - chunkStart_];
    if (close == kNone) return std::nullopt;
    return close;
  }

  std::size_t afterBackslash(std::size_t at, std::size_t end) {
    if (at + 1 >= end) return at + 1;
    char next = bytes_[at + 1];
    if (next == '[') {
      if (!onlyQuoteMarksBefore(at)) return at + 2;
      auto close = closingBackslash(at + 2, end, ']');
      if (!close) return at + 2;
      std::size_t after = *close + 2;
      for (std::size_t look = after; look < end && bytes_[look] != '\n'; ++look) {
        char c = bytes_[look];
        if (c != ' ' && c != '\t' && c != '\r') return at + 2;
      }
      emit(at, after, at + 2, *close, true);
      return after;
    }
    if (next == '(') {
      if (end - (at + 2) < 2) return at + 2;
      auto close = closingBackslash(at + 2, end, ')');
      if (!close) return at + 2;
      emit(at, *close + 2, at + 2, *close, false);
      return *close + 2;
    }
    return at + 2;
  }

  std::optional<std::size_t> inlineDollar(std::size_t p, std::size_t end) {
    if (p > 0 && (isLetter(bytes_[p - 1]) || isDigit(bytes_[p - 1]))) return std::nullopt;
    if (p + 1 >= end || isBlank(bytes_[p + 1])) return std::nullopt;
    bool backslash = false;
    std::size_t look = p + 1;
    while (look < end) {
      char c = bytes_[look];
      if (c == '\n' || c == '`') return std::nullopt;
      if (c == '\\') {
        backslash = true;
        look += 2;
        continue;
      }
      if (c == '$') break;
      ++look;
    }
    if (look >= end) return std::nullopt;
    if (isBlank(bytes_[look - 1])) return std::nullopt;
    if (look + 1 < end) {
      char after = bytes_[look + 1];
      if (after == '$' || isLetter(after) || isDigit(after)) return std::nullopt;
    }
    // "$5 and 6$" is prose, "$5x$" a formula.
    if (!backslash && isDigit(bytes_[p + 1])) {
      for (std::size_t k = p + 2; k + 1 < look; ++k) {
        if (isLetter(bytes_[k]) && isLetter(bytes_[k + 1])) return std::nullopt;
      }
    }
    emit(p, look + 1, p + 1, look, false);
    return look + 1;
  }

  std::optional<std::size_t> displayDollars(std::size_t p, std::size_t end) {
    bool content = false;
    std::size_t look = p + 2;
    while (look + 1 < end) {
      char c = bytes_[look];
      if (isBlank(c)) {
        ++look;
      } else if (c == '\\') {
        content = true;
        look += 2;
      } else if (c == '$') {
        if (bytes_[look + 1] != '$' || !content) return std::nullopt;
        emit(p, look + 2, p + 2, look, true);
        return look + 2;
      } else {
        content = true;
        ++look;
      }
    }
    return std::nullopt;
  }

  // The formula [a, b) with its TeX in [c, d) becomes a token; the lines it
  // covered stay as empty lines (quoted inside a block quote).
  void emit(std::size_t a, std::size_t b, std::size_t c, std::size_t d, bool display) {
    std::size_t startLine = lineOf(a);
    std::size_t endLine = lineOf(std::max(b - 1, a));
    std::string_view prefix = bytes_.substr(lineStarts_[startLine], a - lineStarts_[startLine]);
    bool quotePrefix = a <= quoteMarksEnd(startLine);
    bool inQuote = quotePrefix && prefix.find('>') != std::string_view::npos;

    Span span;
    span.token.reserve(kTokenPrefix.size() + 12);
    span.token = kTokenPrefix;
    span.token += std::to_string(firstToken_ + spans_.size());
    span.token += 'Z';
    span.display = display;
    // The text is valid UTF-8 and the delimiters ASCII, so both stay valid.
    if (inQuote && endLine > startLine) {
      span.tex = trimmedOfUnicodeSpace(withoutQuoteMarks(bytes_.substr(c, d - c)));
      span.original = withoutQuoteMarks(bytes_.substr(a, b - a));
    } else {
      span.tex = trimmedOfUnicodeSpace(bytes_.substr(c, d - c));
      span.original = bytes_.substr(a, b - a);
    }
    if (endLine > startLine) span.endLine = static_cast<int>(endLine);

    output_.append(bytes_.substr(copied_, a - copied_));
    output_ += span.token;
    // The first line's quote marks repeat on the lines the formula covered,
    // unless that would write more than the formula took: then each line
    // keeps its own, so no text grows beyond its size.
    bool repeatPrefix = prefix.size() * (endLine - startLine) <= b - a;
    for (std::size_t line = startLine + 1; line <= endLine; ++line) {
      output_ += '\n';
      if (!inQuote) continue;
      if (repeatPrefix) {
        output_ += prefix;
      } else {
        output_.append(bytes_.substr(lineStarts_[line], quoteMarksEnd(line) - lineStarts_[line]));
      }
    }
    copied_ = b;
    spans_.push_back(std::move(span));
  }

  std::string_view bytes_;
  std::size_t firstToken_ = 0;
  std::size_t chunkStart_ = 0;
  std::size_t quoteLine_ = std::string_view::npos;
  std::size_t quoteEnd_ = 0;
  std::map<std::size_t, std::vector<std::size_t>> runsByLength_;  // backtick runs of the chunk
  bool runsIndexed_ = false;
  std::size_t directScanned_ = 0;  // bytes the chunk's direct closer searches read
  std::vector<std::size_t> closings_[2];  // for "\]" and "\)", by start
  std::vector<bool> protected_;
  std::vector<std::size_t> lineStarts_;
  std::string output_;
  std::vector<Span> spans_;
  std::size_t copied_ = 0;
};

}  // namespace

bool cannotContainMath(std::string_view text) {
  if (text.find('$') != std::string_view::npos) return false;
  for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at + 1)) {
    if (at + 1 < text.size() && (text[at + 1] == '[' || text[at + 1] == '(')) return false;
  }
  return true;
}

std::optional<std::vector<int>> protectedLinesWithoutParsing(std::string_view text) {
  const MarkdownInput input = MarkdownInput::measure(text);
  const std::optional<std::vector<bool>>& flags = input.plainCodeLines();
  if (!flags) return std::nullopt;
  std::vector<int> lines;
  for (std::size_t i = 0; i < flags->size(); ++i) {
    if ((*flags)[i]) lines.push_back(static_cast<int>(i));
  }
  return lines;
}

std::vector<int> protectedLines(std::string_view text) {
  std::vector<bool> flags = protectedFlags(MarkdownTree::parse(text), lineStartsOf(text).size());
  std::vector<int> lines;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) lines.push_back(static_cast<int>(i));
  }
  return lines;
}

std::vector<Span> extract(MarkdownInput& input, std::size_t first) {
  if (!input.mayHoldMath()) return {};
  // The lines of code and HTML blocks come from the parser only when they are not plain to see.
  std::optional<std::vector<bool>> flags = input.plainCodeLines();
  if (!flags) flags = protectedFlags(MarkdownTree::parse(input), input.lineStarts().size());
  Extracted found = Scanner(input.text(), std::move(*flags), input.lineStarts(), first).run();
  input.replaceWithFormulasAsTokens(std::move(found.source));
  return std::move(found.spans);
}

Extracted extract(std::string_view text) {
  MarkdownInput input = MarkdownInput::measure(text);
  std::vector<Span> spans = extract(input);
  return Extracted{std::string(input.text()), std::move(spans)};
}

std::optional<std::size_t> tokenIndex(std::string_view token) {
  if (token.substr(0, kTokenPrefix.size()) != kTokenPrefix) return std::nullopt;
  std::size_t at = kTokenPrefix.size();
  std::size_t n = 0;
  std::size_t digits = 0;
  while (at < token.size() && isDigit(token[at])) {
    if (n > (SIZE_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(token[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0 || at + 1 != token.size() || token[at] != 'Z') return std::nullopt;
  return n;
}

void restoreInPlace(std::string& page, const std::vector<Span>& spans,
                    const std::function<std::string(const Span&)>& render) {
  restoreInPlace(page, spans, [&](std::string& out, std::size_t index) { out += render(spans[index]); });
}

void restoreInPlace(std::string& page, const std::vector<Span>& spans,
                    const std::function<void(std::string& out, std::size_t index)>& append,
                    std::size_t expectedBytes) {
  if (spans.empty()) return;
  const std::string_view html = page;
  // Only "<", ">" and a token's first letter matter; the bytes between are passed in bulk.

  // A formula's HTML is mostly its source and some 40 bytes of markup around it.
  TextEdits::List formulas;
  std::size_t sources = 0;
  for (const Span& span : spans) sources += span.original.size() + 48;
  formulas.reserve(spans.size(), std::max(sources + sources / 8, expectedBytes));
  bool inTag = false;
  std::size_t at = 0;
  while (at < html.size()) {
    at = ByteMasks::firstOf(html, at, html.size(), '<', '>', kTokenPrefix[0]);
    if (at >= html.size()) break;
    char c = html[at];
    if (c == '<') inTag = true;
    if (c == '>') inTag = false;
    if (c != kTokenPrefix[0] || html.compare(at, kTokenPrefix.size(), kTokenPrefix) != 0 ||
        at + kTokenPrefix.size() >= html.size()) {
      ++at;
      continue;
    }
    // Digits, then "Z": the index of a span.
    std::size_t look = at + kTokenPrefix.size();
    std::size_t n = 0;
    bool overflow = false;
    while (look < html.size() && isDigit(html[look])) {
      if (n > (SIZE_MAX - 9) / 10) overflow = true;
      n = n * 10 + static_cast<std::size_t>(html[look] - '0');
      ++look;
    }
    if (overflow || look >= html.size() || html[look] != 'Z' || look == at + kTokenPrefix.size() ||
        n >= spans.size()) {
      ++at;
      continue;
    }
    formulas.replaceWith(at, look + 1 - at, [&](std::string& out) {
      if (inTag) {
        MarkdownRenderer::appendEscapedAttribute(out, spans[n].original);
      } else {
        append(out, n);
      }
    });
    at = look + 1;
  }
  formulas.applyTo(page);
}

std::string restore(std::string_view html, const std::vector<Span>& spans,
                    const std::function<std::string(const Span&)>& render) {
  // One copy, with room for the edits to lengthen it where it lies.
  std::string page;
  page.reserve(html.size() + html.size() / 4 + 256);
  page = html;
  restoreInPlace(page, spans, render);
  return page;
}

}  // namespace vesk::MathText
