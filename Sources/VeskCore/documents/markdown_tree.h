// The Markdown document tree: GitHub-flavoured CommonMark parsed by cmark-gfm
// (source positions, smart punctuation, tables, strikethrough and task lists;
// no autolinks, no tag filter), copied into our own nodes and seen through
// small typed handles. The parser's cost can't be proved from its code, so
// any text but a short one is parsed in a helper program of ours held to a
// processor-time and memory bound (MarkdownParseBound); past it the tree is
// refused. A tree is owned by one thread at a time; parsing may run on any
// number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/documents/markdown_input.h"

namespace vesk {

namespace HTMLAllowlist {
struct TimeBudget;
}

enum class MarkdownKind : std::uint8_t {
  document,
  blockQuote,
  unorderedList,
  orderedList,
  listItem,
  codeBlock,
  htmlBlock,
  paragraph,
  heading,
  thematicBreak,
  table,
  tableHead,  // the head row of a table
  tableRow,   // a body row
  tableCell,
  text,
  softBreak,
  lineBreak,
  inlineCode,
  inlineHTML,
  emphasis,
  strong,
  strikethrough,
  link,
  image,
  other,  // a kind this system does not write; only its children count
};

enum class ColumnAlignment : std::uint8_t { left, center, right };

// 1-based line and column.
struct SourcePosition {
  int line = 0;
  int column = 0;
  bool operator==(const SourcePosition&) const = default;
};

// From a node's first character to the position after its last one, so the
// upper line is the node's last line.
struct SourceRange {
  SourcePosition lower;
  SourcePosition upper;
  bool operator==(const SourceRange&) const = default;
};

// What one parse may cost, and where the helper program that holds it to
// that cost is.
struct MarkdownParseBound {
  // The helper's processor time (not wall time: a loaded machine stretches
  // that) and the memory the parser may take.
  std::int64_t processorMilliseconds = 5000;
  std::int64_t memoryBytes = std::int64_t{1} << 30;
  // Texts up to this size are parsed in this process: the worst known input
  // of 1 KB (a row of cells, then rows that look like delimiter rows) takes
  // the parser about 20 ms, and its cost grows no faster than the cube of
  // the size, so a short text costs less than starting the helper would.
  std::size_t inProcessBytes = 1024;
  // The helper program; empty: libexec/vesk/vesk-markdown in the folder
  // above the running program's own.
  std::string helper;
};

// A handle on one node of a MarkdownTree; valid while the tree lives.
class MarkdownNode {
 public:
  MarkdownKind kind() const;
  // Nothing for nodes the parser gave no position. A heading underlined with
  // "===" or "---" ends on its underline.
  std::optional<SourceRange> range() const;

  // Children in order, and the way back up.
  std::optional<MarkdownNode> firstChild() const;
  std::optional<MarkdownNode> next() const;
  std::optional<MarkdownNode> parent() const;
  std::vector<MarkdownNode> children() const;

  // The text of a text, inline code, HTML or code block node; empty for others.
  std::string_view literal() const;
  // A heading's level, 1 to 6.
  int headingLevel() const;
  // An ordered list's start number.
  int listStart() const;
  // A code block's language: its info string, or nothing when it has none.
  std::optional<std::string_view> language() const;
  // A link's destination or an image's source (possibly empty).
  std::string_view destination() const;
  // A link's or image's title; empty when none.
  std::string_view title() const;
  // For a task-list item, whether it is checked; nothing for other items.
  std::optional<bool> taskChecked() const;
  // A table's column alignments (nothing for a column without one).
  std::vector<std::optional<ColumnAlignment>> columnAlignments() const;

  bool operator==(const MarkdownNode& other) const { return index_ == other.index_ && source_ == other.source_; }

  struct Source;

 private:
  friend class MarkdownTree;
  MarkdownNode(std::uint32_t index, const Source* source) : index_(index), source_(source) {}
  std::optional<MarkdownNode> wrap(std::uint32_t index) const;
  std::uint32_t index_;
  const Source* source_;
};

// One parsed document; owns every node its handles point at.
class MarkdownTree {
 public:
  // Parses a text as measured with a table budget of its own (invalid UTF-8
  // reads as U+FFFD; deep nesting and costly tables show as text, see
  // MarkdownInput), within the process-wide bound. Never fails: a parse
  // past its bound, or one the helper could not run, gives an empty
  // document that is refused().
  static MarkdownTree parse(std::string_view text);
  // Parses a measured text as it stands. With a page's budget, the parse
  // takes no more processor time than is left of it, and is charged; once
  // the budget is spent, every parse is refused. `meanwhile`, when given,
  // runs once on the calling thread, while a helper parses where one does.
  static MarkdownTree parse(const MarkdownInput& input, HTMLAllowlist::TimeBudget* budget = nullptr,
                            const std::function<void()>& meanwhile = {});

  // The bound every parse is held to, for the whole process (the tests make
  // it small). Any thread.
  static void setBound(MarkdownParseBound bound);
  static MarkdownParseBound bound();

  MarkdownTree(MarkdownTree&& other) noexcept;
  MarkdownTree& operator=(MarkdownTree&& other) noexcept;
  MarkdownTree(const MarkdownTree&) = delete;
  MarkdownTree& operator=(const MarkdownTree&) = delete;
  ~MarkdownTree();

  MarkdownNode document() const { return MarkdownNode(0, source_.get()); }
  // The document's top-level blocks in order.
  std::vector<MarkdownNode> topLevel() const { return document().children(); }
  // Whether the parse went past its bound (or could not be run): the
  // document is then empty, and the page shows the text as it stands.
  bool refused() const;

 private:
  explicit MarkdownTree(std::unique_ptr<MarkdownNode::Source> source);
  std::unique_ptr<MarkdownNode::Source> source_;
};

// The plain text of an inline container (an image's description): the text of
// its text and code nodes and inline HTML, each break read as one space.
std::string plainText(MarkdownNode node);

}  // namespace vesk
