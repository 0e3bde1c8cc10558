// The Markdown document tree: GitHub-flavoured CommonMark parsed by cmark-gfm
// (source positions, smart punctuation, tables, strikethrough and task lists;
// no autolinks, no tag filter), seen through small typed handles. A tree is
// owned by one thread at a time; parsing may run on any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/documents/markdown_input.h"

struct cmark_node;

namespace vesk {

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

  bool operator==(const MarkdownNode& other) const { return node_ == other.node_; }

  struct Source;

 private:
  friend class MarkdownTree;
  MarkdownNode(cmark_node* node, const Source* source) : node_(node), source_(source) {}
  MarkdownNode wrap(cmark_node* node) const { return MarkdownNode(node, source_); }
  cmark_node* node_;
  const Source* source_;
};

// One parsed document; owns every node its handles point at.
class MarkdownTree {
 public:
  // Parses a text as measured with a table budget of its own (invalid UTF-8
  // reads as U+FFFD; deep nesting and costly tables show as text, see
  // MarkdownInput), which keeps the parse's time and memory in proportion to
  // the text. Never fails.
  static MarkdownTree parse(std::string_view text);
  // Parses a measured text as it stands.
  static MarkdownTree parse(const MarkdownInput& input);

  MarkdownTree(MarkdownTree&& other) noexcept;
  MarkdownTree& operator=(MarkdownTree&& other) noexcept;
  MarkdownTree(const MarkdownTree&) = delete;
  MarkdownTree& operator=(const MarkdownTree&) = delete;
  ~MarkdownTree();

  MarkdownNode document() const { return MarkdownNode(root_, source_.get()); }
  // The document's top-level blocks in order.
  std::vector<MarkdownNode> topLevel() const { return document().children(); }

 private:
  MarkdownTree(cmark_node* root, std::unique_ptr<MarkdownNode::Source> source);
  cmark_node* root_;
  std::unique_ptr<MarkdownNode::Source> source_;
};

// The plain text of an inline container (an image's description): the text of
// its text and code nodes and inline HTML, each break read as one space.
std::string plainText(MarkdownNode node);

}  // namespace vesk
