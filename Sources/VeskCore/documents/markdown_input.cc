#include "VeskCore/documents/markdown_input.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "VeskCore/core/utf8_text.h"
#include "VeskCore/documents/math_text.h"

namespace vesk {
namespace {

// Sums and products that stop growing long before they could overflow.
constexpr std::int64_t kHuge = std::int64_t{1} << 61;
constexpr std::int64_t kMostCellsCounted = std::int64_t{1} << 24;

std::int64_t cappedSum(std::int64_t a, std::int64_t b) { return std::min(a + b, kHuge); }

std::int64_t cappedProduct(std::int64_t a, std::int64_t b) {
  if (a != 0 && b > kHuge / a) return kHuge;
  return a * b;
}

std::int64_t squared(std::int64_t cells) {
  cells = std::min(cells, kMostCellsCounted);
  return cells * cells;
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The white space of the parser's table rows.
bool isRowSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A line of "-", "*" or "_" alone (with blanks): a thematic break, not list markers.
bool isThematicBreak(std::string_view line) {
  char mark = 0;
  int count = 0;
  for (char c : line) {
    if (c == ' ' || c == '\t') continue;
    if ((c != '-' && c != '*' && c != '_') || (mark && c != mark)) return false;
    mark = c;
    ++count;
  }
  return count >= 3;
}

// Where the block-quote or list marker past the limit starts on a line, and
// where the backslash that makes it text goes; nothing while the line opens
// no more than `limit` blocks. The parser's work grows with the lines times
// the blocks open at once, and one short line of "> > > ..." or "- - - ..."
// opens thousands.
std::optional<std::size_t> excessMarker(std::string_view line, int limit) {
  std::size_t at = 0;
  for (int opened = 0;; ++opened) {
    while (at < line.size() && isSpaceOrTab(line[at])) ++at;
    if (at >= line.size()) return std::nullopt;
    auto blankAfter = [&](std::size_t i) { return i < line.size() && isSpaceOrTab(line[i]); };
    std::size_t escape = at;
    std::size_t next;
    char c = line[at];
    if (c == '>') {
      next = at + 1;
    } else if ((c == '-' || c == '+' || c == '*') && blankAfter(at + 1)) {
      next = at + 1;
    } else if (isDigit(c)) {
      std::size_t digits = at;
      while (digits < line.size() && digits - at < 9 && isDigit(line[digits])) ++digits;
      if (digits >= line.size() || (line[digits] != '.' && line[digits] != ')') || !blankAfter(digits + 1)) {
        return std::nullopt;
      }
      escape = digits;
      next = digits + 1;
    } else {
      return std::nullopt;
    }
    if (opened >= limit) return escape;
    at = next;
  }
}

// Where a line's content starts after every quote and list marker that may
// open a container before it.
std::size_t afterContainerMarkers(std::string_view line) {
  std::size_t at = 0;
  while (true) {
    while (at < line.size() && isSpaceOrTab(line[at])) ++at;
    if (at >= line.size()) return at;
    char c = line[at];
    auto blankAfter = [&](std::size_t i) { return i >= line.size() || isSpaceOrTab(line[i]); };
    if (c == '>') {
      ++at;
    } else if ((c == '-' || c == '+' || c == '*') && blankAfter(at + 1)) {
      ++at;
    } else if (isDigit(c)) {
      std::size_t digits = at;
      while (digits < line.size() && digits - at < 9 && isDigit(line[digits])) ++digits;
      if (digits >= line.size() || (line[digits] != '.' && line[digits] != ')') || !blankAfter(digits + 1)) return at;
      at = digits + 1;
    } else {
      return at;
    }
  }
}

// The cells of a table's delimiter row ("|:--|--:|", "-|-", ":--"), or
// nothing for any other text. A row of dashes alone without a pipe or a
// colon underlines a heading or breaks the text; it makes no table.
std::optional<std::int64_t> delimiterCells(std::string_view row) {
  std::size_t at = 0;
  const std::size_t end = row.size();
  bool pipe = false;
  bool colon = false;
  std::int64_t cells = 0;
  while (at < end && isRowSpace(row[at])) ++at;
  if (at < end && row[at] == '|') {
    pipe = true;
    ++at;
  }
  while (true) {
    while (at < end && isRowSpace(row[at])) ++at;
    if (at >= end) break;
    if (row[at] == ':') {
      colon = true;
      ++at;
    }
    const std::size_t dashes = at;
    while (at < end && row[at] == '-') ++at;
    if (at == dashes) return std::nullopt;
    if (at < end && row[at] == ':') {
      colon = true;
      ++at;
    }
    while (at < end && isRowSpace(row[at])) ++at;
    ++cells;
    if (at >= end) break;
    if (row[at] != '|') return std::nullopt;
    pipe = true;
    ++at;
  }
  if (cells == 0 || (!pipe && !colon)) return std::nullopt;
  return cells;
}

// The fenced code of a text, line by line, while it is plain to see: its
// only code blocks are fences at the left margin that open the text or
// follow a blank line (so no container holds them), and no other line
// could open a code block or an HTML block.
class PlainCode {
 public:
  void setUnsure() { unsure_ = true; }

  void line(std::string_view line) {
    if (unsure_) return;
    bool inside = fence_ != 0;
    if (inside) {
      if (closesFence(line)) fence_ = 0;
    } else if (std::size_t run = fenceRun(line)) {
      // A backtick fence has no backtick after its run; such a line is text.
      if (!afterBlank_ || (line[0] == '`' && line.find('`', run) != std::string_view::npos)) {
        unsure_ = true;
        return;
      }
      fence_ = line[0];
      fenceLength_ = run;
      inside = true;
    } else if (mayOpenCodeOrHTML(line)) {
      unsure_ = true;
      return;
    }
    flags_.push_back(inside);
    afterBlank_ = !inside && isBlankLine(line);
  }

  std::optional<std::vector<bool>> take() {
    if (unsure_) return std::nullopt;
    return std::move(flags_);
  }

 private:
  static bool isBlankLine(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return isSpaceOrTab(c); });
  }

  // Whether a line could open a code block or an HTML block: after what
  // could be quote and list markers and their spaces, a "<", a run of three
  // backticks or tildes, a tab, or four spaces (code indentation, in or out
  // of a container).
  static bool mayOpenCodeOrHTML(std::string_view line) {
    int spaces = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
      char c = line[at];
      if (c == ' ') {
        if (++spaces == 4) return !isBlankLine(line.substr(at));
        continue;
      }
      spaces = 0;
      if (c == '\t') return !isBlankLine(line.substr(at));
      if (c == '>' || c == '-' || c == '+' || c == '*' || c == '.' || c == ')' || isDigit(c)) continue;
      if (c == '<') return true;
      if (c == '`' || c == '~') return at + 2 < line.size() && line[at + 1] == c && line[at + 2] == c;
      return false;
    }
    return false;
  }

  // The length of the run of fence characters (three or more backticks or
  // tildes) a line starts with at the left margin; 0 for none.
  static std::size_t fenceRun(std::string_view line) {
    if (line.empty() || (line[0] != '`' && line[0] != '~')) return 0;
    std::size_t n = line.find_first_not_of(line[0]);
    if (n == std::string_view::npos) n = line.size();
    return n >= 3 ? n : 0;
  }

  bool closesFence(std::string_view line) const {
    std::size_t at = 0;
    while (at < line.size() && at < 3 && line[at] == ' ') ++at;
    std::size_t run = 0;
    while (at + run < line.size() && line[at + run] == fence_) ++run;
    return run >= fenceLength_ && isBlankLine(line.substr(at + run));
  }

  bool unsure_ = false;
  char fence_ = 0;
  std::size_t fenceLength_ = 0;
  bool afterBlank_ = true;
  std::vector<bool> flags_;
};

// The bytes the pass stops at.
enum ByteClass : unsigned char { kOther, kLineEnd, kPipe, kDollar, kBackslash, kTokenStart, kNotASCII };

constexpr std::array<unsigned char, 256> kByteClasses = [] {
  std::array<unsigned char, 256> classes{};
  classes['\n'] = kLineEnd;
  classes['\r'] = kLineEnd;
  classes['|'] = kPipe;
  classes['$'] = kDollar;
  classes['\\'] = kBackslash;
  classes[static_cast<unsigned char>(MathText::kTokenPrefix[0])] = kTokenStart;
  for (int c = 0x80; c < 256; ++c) classes[c] = kNotASCII;
  return classes;
}();

}  // namespace

class MarkdownInput::Measure {
 public:
  Measure(std::string_view text, TableBudget tables) : text_(text), tables_(tables) {}

  // False at the first invalid UTF-8 sequence.
  bool run() {
    const char* bytes = text_.data();
    const std::size_t size = text_.size();
    if (text_.starts_with("\xEF\xBB\xBF")) plain_.setUnsure();  // which the parser skips
    lineStarts_.push_back(0);
    std::size_t start = 0;
    while (true) {
      std::size_t at = start;
      std::int64_t pipes = 0;
      for (; at < size; ++at) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        const unsigned char kind = kByteClasses[c];
        if (kind == kOther) continue;
        if (kind == kLineEnd) break;
        switch (kind) {
          case kPipe: ++pipes; break;
          case kDollar: math_ = true; break;
          case kBackslash:
            if (at + 1 < size && (bytes[at + 1] == '[' || bytes[at + 1] == '(')) math_ = true;
            break;
          case kTokenStart:
            if (text_.compare(at, MathText::kTokenPrefix.size(), MathText::kTokenPrefix) == 0) token_ = true;
            break;
          default: {
            const std::size_t length = utf8::sequenceLength(text_.substr(at));
            if (length == 0) return false;
            at += length - 1;
          }
        }
      }
      line(start, text_.substr(start, at - start), pipes);
      if (at >= size) break;
      std::size_t next = at + 1;
      bool lineFeed = bytes[at] == '\n';
      if (bytes[at] == '\r' && next < size && bytes[next] == '\n') {
        ++next;
        lineFeed = true;
      }
      // A carriage return alone ends a line for the parser only.
      if (!lineFeed) plain_.setUnsure();
      start = next;
      if (lineFeed) lineStarts_.push_back(start);
    }
    endRun();
    return true;
  }

  // The measured text into `input` (whose text is owned_ when `owned`),
  // edits made; the budget charged.
  void finish(MarkdownInput& input, bool owned, TableBudget& tables) {
    tables = tables_;
    input.mayHoldMath_ = math_ && !token_;
    input.plainCodeLines_ = plain_.take();
    std::sort(edits_.begin(), edits_.end());
    edits_.erase(std::unique(edits_.begin(), edits_.end()), edits_.end());
    if (!edits_.empty()) {
      std::string edited;
      edited.reserve(text_.size() + edits_.size());
      std::size_t copied = 0;
      for (std::size_t at : edits_) {
        edited.append(text_.substr(copied, at - copied));
        edited += '\\';
        copied = at;
      }
      edited.append(text_.substr(copied));
      input.owned_ = std::move(edited);
      owned = true;
      // Each line moves by the backslashes before it.
      std::size_t before = 0;
      for (std::size_t& lineStart : lineStarts_) {
        while (before < edits_.size() && edits_[before] < lineStart) ++before;
        lineStart += before;
      }
    }
    input.lineStarts_ = std::move(lineStarts_);
    input.ownsText_ = owned;
    input.text_ = owned ? std::string_view(input.owned_) : text_;
  }

 private:
  void line(std::size_t offset, std::string_view line, std::int64_t pipes) {
    if (auto excess = excessMarker(line, kMostOpenedByALine); excess && !isThematicBreak(line)) {
      edits_.push_back(offset + *excess);
    }
    plain_.line(line);

    // Tables never cross a blank line.
    if (std::all_of(line.begin(), line.end(), isSpaceOrTab)) {
      endRun();
      return;
    }
    const std::int64_t cells = std::min(pipes + 1, kMostCellsCounted);
    // A delimiter row under a line of the same run: a table, or at least a
    // head and a delimiter row the parser reads as rows to compare.
    if (!runCells_.empty()) {
      std::size_t content = afterContainerMarkers(line);
      std::optional<std::int64_t> delimiter = delimiterCells(line.substr(content));
      if (!delimiter) {
        // What follows a formula that ends the line after its first: once
        // the formula is a token on the line before, it may be a delimiter row.
        std::size_t tail = line.size();
        while (tail > 0 && (isRowSpace(line[tail - 1]) || line[tail - 1] == '|' || line[tail - 1] == '-' ||
                            line[tail - 1] == ':')) {
          --tail;
        }
        if (tail > 0 && tail < line.size() && (line[tail - 1] == '$' || line[tail - 1] == ')')) {
          delimiter = delimiterCells(line.substr(tail));
          content = tail;
          while (content < line.size() && isRowSpace(line[content])) ++content;
        }
      }
      if (delimiter) {
        delimiters_.push_back(offset + content);
        delimiterWork_ = cappedSum(delimiterWork_, cappedSum(squared(*delimiter), squared(runCells_.back())));
        widest_ = std::max(widest_, std::min(*delimiter, kMostCellsCounted));
      }
    }
    runCells_.push_back(cells);
  }

  // The run's tables charged at their widest: every line of the run a row
  // padded to the widest delimiter row, each row costing the square of its
  // cells; or, past what is left, every delimiter row of the run as text.
  void endRun() {
    if (!delimiters_.empty()) {
      std::int64_t work = delimiterWork_;
      for (std::int64_t cells : runCells_) work = cappedSum(work, squared(std::max(cells, widest_)));
      const std::int64_t cells = cappedProduct(static_cast<std::int64_t>(runCells_.size()), widest_);
      if (cells <= tables_.cells && work <= tables_.work) {
        tables_.cells -= cells;
        tables_.work -= work;
      } else {
        edits_.insert(edits_.end(), delimiters_.begin(), delimiters_.end());
      }
    }
    runCells_.clear();
    delimiters_.clear();
    delimiterWork_ = 0;
    widest_ = 0;
  }

  std::string_view text_;
  TableBudget tables_;
  bool math_ = false;
  bool token_ = false;
  PlainCode plain_;
  std::vector<std::size_t> lineStarts_;
  std::vector<std::size_t> edits_;  // where a backslash goes
  // The run of lines since the last blank line.
  std::vector<std::int64_t> runCells_;
  std::vector<std::size_t> delimiters_;
  std::int64_t delimiterWork_ = 0;
  std::int64_t widest_ = 0;
};

MarkdownInput MarkdownInput::measure(std::string_view text, TableBudget& tables) {
  MarkdownInput input;
  Measure measured(text, tables);
  if (measured.run()) {
    measured.finish(input, false, tables);
    return input;
  }
  input.owned_ = utf8::repaired(text);
  Measure again(input.owned_, tables);
  again.run();
  again.finish(input, true, tables);
  return input;
}

MarkdownInput MarkdownInput::measure(std::string_view text) {
  TableBudget own;
  return measure(text, own);
}

MarkdownInput::MarkdownInput(MarkdownInput&& other) noexcept
    : owned_(std::move(other.owned_)),
      ownsText_(other.ownsText_),
      text_(ownsText_ ? std::string_view(owned_) : other.text_),
      mayHoldMath_(other.mayHoldMath_),
      lineStarts_(std::move(other.lineStarts_)),
      plainCodeLines_(std::move(other.plainCodeLines_)) {
  other.ownsText_ = false;
  other.text_ = {};
}

MarkdownInput& MarkdownInput::operator=(MarkdownInput&& other) noexcept {
  if (this == &other) return *this;
  owned_ = std::move(other.owned_);
  ownsText_ = other.ownsText_;
  text_ = ownsText_ ? std::string_view(owned_) : other.text_;
  mayHoldMath_ = other.mayHoldMath_;
  lineStarts_ = std::move(other.lineStarts_);
  plainCodeLines_ = std::move(other.plainCodeLines_);
  other.ownsText_ = false;
  other.text_ = {};
  return *this;
}

void MarkdownInput::replaceWithFormulasAsTokens(std::string source) {
  owned_ = std::move(source);
  ownsText_ = true;
  text_ = owned_;
  mayHoldMath_ = false;
  lineStarts_.clear();
  plainCodeLines_.reset();
}

}  // namespace vesk
