/*
 * Turns Markdown text into a flat array of nodes linked by index and answers questions about them.
 * A short text is parsed in this process; a longer one goes to a helper held to a time limit, and
 * its tree is checked link by link before a handle can read it. Either way the result is a
 * heap-allocated Source, whose views point at its own tree or at the helper's. Handles are an
 * index and a pointer to that Source, so they survive a move of the tree but not its end. A
 * refused parse leaves a lone document node, so readers need no special case.
 */
#include "VeskCore/documents/markdown_tree.h"

#include <time.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "VeskCore/documents/html_allowlist.h"
#include "VeskCore/documents/markdown_bounded_parse.h"
#include "VeskCore/documents/markdown_parse_core.h"

namespace vesk {

using MarkdownParseCore::kNone;
using MarkdownParseCore::Node;
using MarkdownParseCore::Piece;

namespace {

// A setext underline: "=" or "-" alone, after any quote and list indentation.
bool isUnderline(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // For "> ---" this skips two characters and leaves "---". A line of nothing but spaces and quote
  // marks has no start and is no underline.
  std::size_t start = line.find_first_not_of(" \t>");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  // The first character picks the one mark allowed, so a mixed run such as "=-=" fails.
  return line.find_first_not_of(line.front() == '=' ? "=" : "-") == std::string_view::npos &&
         (line.front() == '=' || line.front() == '-');
}

// Carriage returns count as blank because lines are split at line feeds alone. A line holding just
// ">" is not blank.
bool isBlankLine(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

// The parsed text and its nodes.
struct MarkdownNode::Source {
  // A copy of the input, so the tree doesn't depend on the caller's text; line() reads it to
  // correct ranges.
  std::string text;
  // The nodes and their strings: a tree parsed here, or the helper's as it wrote it.
  MarkdownParseCore::Tree tree;
  BoundedParse::WrittenTree written;
  // Views into either `tree` or `written`, whichever holds the result; they must be set again
  // whenever that storage changes.
  std::span<const Node> nodes;
  std::string_view strings;
  bool refused = false;
  // Filled inside a const method without a lock, so even reading ranges from two threads at once
  // would race.
  mutable std::vector<std::size_t> lineStarts;  // made on first use

  // Call this after the last change to `tree`: growth of its storage would leave the views
  // dangling.
  void useOwnTree() {
    nodes = tree.nodes;
    strings = tree.strings;
  }

  // Offsets count into `strings`, not into `text`. An offset past the end would make substr throw;
  // takeTree rules that out for a helper's tree.
  std::string_view piece(Piece at) const { return strings.substr(at.offset, at.length); }

  // The 1-based line, without its line feed; empty past the end.
  std::string_view line(int number) const {
    if (lineStarts.empty()) {
      lineStarts.push_back(0);
      for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        lineStarts.push_back(at + 1);
      }
    }
    if (number < 1 || static_cast<std::size_t>(number) > lineStarts.size()) return {};
    std::size_t start = lineStarts[number - 1];
    std::size_t end = static_cast<std::size_t>(number) < lineStarts.size() ? lineStarts[number] - 1 : text.size();
    return std::string_view(text).substr(start, end - start);
  }
};

namespace {

// Adding in 64 bits keeps a huge offset from wrapping round: 4294967295 + 2 stays 4294967297 and
// fails. An empty piece right at the end passes.
bool validPiece(Piece piece, std::size_t size) {
  return static_cast<std::uint64_t>(piece.offset) + piece.length <= size;
}

// Takes the helper's tree into `source`; false for anything but a tree of
// one document whose links each lead forward to a node reached once, with
// every field in range.
bool takeTree(BoundedParse::WrittenTree& tree, MarkdownNode::Source& source) {
  const std::span<const Node> nodes = tree.nodes();
  const std::string_view strings = tree.strings();
  const std::uint64_t count = nodes.size();
  // kNone stands for "no link", so no real index may reach it.
  if (count == 0 || count >= kNone) return false;
  std::vector<bool> reached(count, false);
  for (std::uint64_t i = 0; i < count; ++i) {
    const Node& node = nodes[i];
    auto index = static_cast<std::uint32_t>(i);
    // Checked before kind() is used, so that the comparisons below see a known kind.
    if (node.kindByte > static_cast<std::uint8_t>(MarkdownKind::other)) return false;
    if ((node.kind() == MarkdownKind::document) != (i == 0)) return false;
    if (node.task < -1 || node.task > 1 || node.hasLanguage > 1) return false;
    if (i == 0 ? node.parent != kNone : node.parent >= index) return false;
    if (node.firstChild != kNone) {
      // Links that lead only forward can't form a cycle, so walks over the tree come to an end.
      if (node.firstChild <= index || node.firstChild >= count || reached[node.firstChild]) return false;
      if (nodes[node.firstChild].parent != index) return false;
      reached[node.firstChild] = true;
    }
    if (node.next != kNone) {
      if (i == 0 || node.next <= index || node.next >= count || reached[node.next]) return false;
      // Siblings must share a parent, or climbing from the last one would lead plainText out of
      // its container.
      if (nodes[node.next].parent != node.parent) return false;
      reached[node.next] = true;
    }
    if (!validPiece(node.primary, strings.size()) || !validPiece(node.secondary, strings.size())) return false;
    if (node.kind() == MarkdownKind::table) {
      for (char mark : strings.substr(node.primary.offset, node.primary.length)) {
        if (mark != 0 && mark != 'l' && mark != 'c' && mark != 'r') return false;
      }
    }
  }
  for (std::uint64_t i = 1; i < count; ++i) {
    if (!reached[i]) return false;
  }
  // The views were taken before the move and are kept after it, so moving a WrittenTree must leave
  // its data where it is.
  source.nodes = nodes;
  source.strings = strings;
  source.written = std::move(tree);
  return true;
}

// Counts processor time of the calling thread alone, so waiting and other threads' work are not
// charged.
std::int64_t threadNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::mutex& boundLock() {
  static std::mutex lock;
  return lock;
}

// Hold boundLock() while using the reference; bound() returns a copy, so a parse keeps one set of
// limits even if setBound runs meanwhile.
MarkdownParseBound& currentBound() {
  static MarkdownParseBound bound;
  return bound;
}

}  // namespace

MarkdownTree::MarkdownTree(std::unique_ptr<MarkdownNode::Source> source) : source_(std::move(source)) {}

void MarkdownTree::setBound(MarkdownParseBound bound) {
  std::lock_guard<std::mutex> hold(boundLock());
  currentBound() = std::move(bound);
}

MarkdownParseBound MarkdownTree::bound() {
  std::lock_guard<std::mutex> hold(boundLock());
  return currentBound();
}

MarkdownTree MarkdownTree::parse(std::string_view text) { return parse(MarkdownInput::measure(text)); }

MarkdownTree MarkdownTree::parse(const MarkdownInput& input, HTMLAllowlist::TimeBudget* budget,
                                 const std::function<void()>& meanwhile) {
  auto source = std::make_unique<MarkdownNode::Source>();
  const MarkdownParseBound limits = bound();
  // The default 5000 ms becomes 5,000,000,000 ns; a page budget with 3,000,000 ns left lowers it
  // to that. Negative values count as 0, which refuses the parse.
  std::int64_t nanoseconds = std::max<std::int64_t>(limits.processorMilliseconds, 0) * 1'000'000;
  if (budget) nanoseconds = std::min(nanoseconds, std::max<std::int64_t>(budget->nanoseconds, 0));
  // The time check comes first, so a spent budget refuses even a one-word text. With the default
  // limit, 1024 bytes are parsed here and 1025 go to the helper.
  if (nanoseconds > 0 && input.text().size() <= limits.inProcessBytes) {
    // Charged as the helper's parse is, so that many short texts share the page's budget too.
    source->text = input.text();
    const std::int64_t started = threadNanoseconds();
    MarkdownParseCore::parse(source->text, SIZE_MAX, source->tree);
    source->useOwnTree();
    // Charged after the fact, so the budget may drop below zero; the next parse reads that as
    // nothing left. `meanwhile` runs after the charge and costs the page nothing.
    if (budget) budget->nanoseconds -= threadNanoseconds() - started;
    if (meanwhile) meanwhile();
    return MarkdownTree(std::move(source));
  }
  // The tree's own copy of the text is made while the helper parses.
  bool ran = false;
  auto alongside = [&] {
    ran = true;
    source->text = input.text();
    if (meanwhile) meanwhile();
  };
  std::optional<BoundedParse::Answer> answer;
  if (nanoseconds > 0) answer = BoundedParse::run(limits, input.text(), nanoseconds, alongside);
  // Covers a helper that was not started or returned without calling back: the text is still
  // copied and `meanwhile` still runs, once.
  if (!ran) alongside();
  if (budget && answer) budget->nanoseconds -= answer->nanoseconds;
  // A missing answer, an answer without a tree and a tree that fails the checks all end here.
  // takeTree changes `source` only on success, so nothing half taken is left behind.
  if (!answer || !answer->tree || !takeTree(*answer->tree, *source)) {
    source->tree.nodes.assign(1, Node{});
    source->tree.nodes[0].kindByte = static_cast<std::uint8_t>(MarkdownKind::document);
    source->tree.strings.clear();
    source->useOwnTree();
    source->refused = true;
  }
  return MarkdownTree(std::move(source));
}

bool MarkdownTree::refused() const { return source_->refused; }

// The Source keeps its address, so existing handles stay valid. The moved-from tree holds none and
// may only be assigned to or destroyed.
MarkdownTree::MarkdownTree(MarkdownTree&& other) noexcept : source_(std::move(other.source_)) {}

MarkdownTree& MarkdownTree::operator=(MarkdownTree&& other) noexcept {
  if (this != &other) source_ = std::move(other.source_);
  return *this;
}

// Defined here because destroying the unique_ptr needs the complete Source, which the header only
// declares.
MarkdownTree::~MarkdownTree() = default;

std::optional<MarkdownNode> MarkdownNode::wrap(std::uint32_t index) const {
  if (index == kNone) return std::nullopt;
  return MarkdownNode(index, source_);
}

MarkdownKind MarkdownNode::kind() const { return source_->nodes[index_].kind(); }

std::optional<SourceRange> MarkdownNode::range() const {
  const Node& node = source_->nodes[index_];
  int startLine = node.startLine;
  if (startLine <= 0) return std::nullopt;
  // The parser's end column is the last character's own, so one is added: "# Hi" ends at column 4
  // and gives 5.
  SourceRange range{{startLine, node.startColumn}, {node.endLine, node.endColumn + 1}};
  // The parser ends a list at column 0 of the line after it, past the blank lines that closed it:
  // the list ends at the end of its last line that holds anything.
  if (range.upper.column == 1 && range.upper.line > startLine) {
    int line = range.upper.line - 1;
    while (line > startLine && isBlankLine(source_->line(line))) --line;
    std::string_view last = source_->line(line);
    if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
    range.upper = {line, static_cast<int>(last.size()) + 1};
  }
  // The parser ends an underlined heading on the line that closed it, one past its underline.
  if (node.kind() == MarkdownKind::heading && range.upper.line > startLine &&
      !isUnderline(source_->line(range.upper.line)) && isUnderline(source_->line(range.upper.line - 1))) {
    range.upper.line -= 1;
    std::string_view underline = source_->line(range.upper.line);
    if (!underline.empty() && underline.back() == '\r') underline.remove_suffix(1);
    range.upper.column = static_cast<int>(underline.size()) + 1;
  }
  return range;
}

std::optional<MarkdownNode> MarkdownNode::firstChild() const { return wrap(source_->nodes[index_].firstChild); }

std::optional<MarkdownNode> MarkdownNode::next() const { return wrap(source_->nodes[index_].next); }

std::optional<MarkdownNode> MarkdownNode::parent() const { return wrap(source_->nodes[index_].parent); }

std::vector<MarkdownNode> MarkdownNode::children() const {
  std::vector<MarkdownNode> out;
  for (std::uint32_t child = source_->nodes[index_].firstChild; child != kNone; child = source_->nodes[child].next) {
    out.push_back(MarkdownNode(child, source_));
  }
  return out;
}

// `primary` holds a link's destination or a table's alignment marks in other kinds, so those must
// give empty text here.
std::string_view MarkdownNode::literal() const {
  const Node& node = source_->nodes[index_];
  switch (node.kind()) {
    case MarkdownKind::text:
    case MarkdownKind::inlineCode:
    case MarkdownKind::inlineHTML:
    case MarkdownKind::htmlBlock:
    case MarkdownKind::codeBlock: return source_->piece(node.primary);
    default: return {};
  }
}

int MarkdownNode::headingLevel() const {
  const Node& node = source_->nodes[index_];
  return node.kind() == MarkdownKind::heading ? node.number : 0;
}

// Shares the `number` field with headingLevel, so the kind decides how it is read. A bullet list
// returns its stored number too.
int MarkdownNode::listStart() const {
  const Node& node = source_->nodes[index_];
  return node.kind() == MarkdownKind::orderedList || node.kind() == MarkdownKind::unorderedList ? node.number : 0;
}

// The flag tells a block with no info string from one whose string is empty.
std::optional<std::string_view> MarkdownNode::language() const {
  const Node& node = source_->nodes[index_];
  if (node.kind() != MarkdownKind::codeBlock || !node.hasLanguage) return std::nullopt;
  return source_->piece(node.secondary);
}

namespace {

bool isLinkOrImage(MarkdownKind kind) { return kind == MarkdownKind::link || kind == MarkdownKind::image; }

}  // namespace

std::string_view MarkdownNode::destination() const {
  const Node& node = source_->nodes[index_];
  return isLinkOrImage(node.kind()) ? source_->piece(node.primary) : std::string_view();
}

std::string_view MarkdownNode::title() const {
  const Node& node = source_->nodes[index_];
  return isLinkOrImage(node.kind()) ? source_->piece(node.secondary) : std::string_view();
}

std::optional<bool> MarkdownNode::taskChecked() const {
  const Node& node = source_->nodes[index_];
  if (node.task < 0) return std::nullopt;
  return node.task == 1;
}

// One entry per mark keeps positions in step with columns: 'l', 0, 'r' gives left, nothing, right.
std::vector<std::optional<ColumnAlignment>> MarkdownNode::columnAlignments() const {
  std::vector<std::optional<ColumnAlignment>> out;
  const Node& node = source_->nodes[index_];
  if (node.kind() != MarkdownKind::table) return out;
  for (char mark : source_->piece(node.primary)) {
    switch (mark) {
      case 'l': out.push_back(ColumnAlignment::left); break;
      case 'c': out.push_back(ColumnAlignment::center); break;
      case 'r': out.push_back(ColumnAlignment::right); break;
      default: out.push_back(std::nullopt); break;
    }
  }
  return out;
}

// Starts below `node`, so the node's own text is never included and one without children gives an
// empty string.
std::string plainText(MarkdownNode node) {
  std::string out;
  // Depth first without recursion: descriptions may nest deeply.
  std::optional<MarkdownNode> at = node.firstChild();
  while (at) {
    switch (at->kind()) {
      case MarkdownKind::text:
      case MarkdownKind::inlineCode:
      case MarkdownKind::inlineHTML: out += at->literal(); break;
      case MarkdownKind::softBreak:
      case MarkdownKind::lineBreak: out += ' '; break;
      default: break;
    }
    if (auto child = at->firstChild()) {
      at = child;
      continue;
    }
    // Climbs until some ancestor has a next sibling or `node` is reached. In "a *b* c" the text
    // "b" has no sibling, so the walk goes up to the emphasis and on to " c", giving "a b c".
    while (at && *at != node) {
      if (auto sibling = at->next()) {
        at = sibling;
        break;
      }
      at = at->parent();
    }
    if (at && *at == node) break;
  }
  return out;
}

}  // namespace vesk
