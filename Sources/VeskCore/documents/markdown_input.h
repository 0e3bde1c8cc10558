// A Markdown text measured once before any parser reads it: made valid
// UTF-8, its nesting and its tables bounded (past a bound they show as
// text), and what the steps after it need to know (whether it may hold
// formulas, where its lines start, which lines plainly belong to fenced
// code). Every parse of Markdown starts from one, so what the parser makes
// of a text is bounded before it runs. One value belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// What the tables of one page may still cost the parser, shared by every
// text of the page: the cells it makes (each row is padded to its table's
// width) and the cells it walks past while making them (a row costs the
// square of its cells). Charged as each text is measured.
struct TableBudget {
  std::int64_t cells = std::int64_t{1} << 20;
  std::int64_t work = std::int64_t{1} << 27;
};

class MarkdownInput {
 public:
  // A line that opens more nested quotes and lists than this has the
  // markers past them written as text.
  static constexpr int kMostOpenedByALine = 64;

  // Measures a text in one pass. Invalid UTF-8 reads as U+FFFD. A line
  // (ended as the parser ends lines: a line feed, a carriage return, or
  // both) that opens more than kMostOpenedByALine quotes or lists has a
  // backslash before the marker past them. The tables a run of lines
  // between blank lines could hold are charged to `tables` at their widest;
  // when they do not fit in what is left, no table of the run is made: a
  // backslash goes before each line that could be a table's delimiter row,
  // and nothing is charged. Never fails.
  static MarkdownInput measure(std::string_view text, TableBudget& tables);
  // With a budget of its own.
  static MarkdownInput measure(std::string_view text);

  MarkdownInput(MarkdownInput&& other) noexcept;
  MarkdownInput& operator=(MarkdownInput&& other) noexcept;
  MarkdownInput(const MarkdownInput&) = delete;
  MarkdownInput& operator=(const MarkdownInput&) = delete;

  // What the parser reads.
  std::string_view text() const { return text_; }
  // Whether formulas may be found: a "$", or "\[" or "\(", and nowhere the
  // placeholder prefix.
  bool mayHoldMath() const { return mayHoldMath_; }
  // Where each line starts (after each line feed), first 0.
  const std::vector<std::size_t>& lineStarts() const { return lineStarts_; }
  // Per line (split at line feeds), whether it belongs to a fenced code
  // block, when that is plain to see without the parser: the only code
  // blocks are fences at the left margin that open the text or follow a
  // blank line, and no other line could open a code or HTML block, nor end
  // a line with a carriage return alone. Nothing when unsure. Blank lines
  // inside or after an unclosed fence may be counted either way.
  const std::optional<std::vector<bool>>& plainCodeLines() const { return plainCodeLines_; }

  // The text with its formulas swapped for placeholder tokens, as
  // MathText::extract makes it: every line keeps its place, and a token
  // holds no mark of a block or a table, so the bounds still hold. Line
  // starts and code lines no longer apply and are dropped.
  void replaceWithFormulasAsTokens(std::string source);

 private:
  MarkdownInput() = default;
  class Measure;
  std::string owned_;      // the text, when it is not the caller's as it stands
  bool ownsText_ = false;  // text_ is owned_
  std::string_view text_;
  bool mayHoldMath_ = false;
  std::vector<std::size_t> lineStarts_;
  std::optional<std::vector<bool>> plainCodeLines_;
};

}  // namespace vesk
