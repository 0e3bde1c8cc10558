#include "VeskCore/documents/markdown_tree.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

namespace vesk {
namespace {

struct Extensions {
  cmark_syntax_extension* table;
  cmark_syntax_extension* strikethrough;
  cmark_syntax_extension* tasklist;
};

// Registered once: registration writes globals without a lock.
const Extensions& extensions() {
  static const Extensions found = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return Extensions{cmark_find_syntax_extension("table"), cmark_find_syntax_extension("strikethrough"),
                      cmark_find_syntax_extension("tasklist")};
  }();
  return found;
}

// cmark-gfm switches its table of special inline characters on and off in
// globals while one parser finishes, so two parses must not overlap.
std::mutex& parseLock() {
  static std::mutex lock;
  return lock;
}

std::string_view view(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// The memory of one tree: the parser's nodes and strings are carved from
// large blocks and all given back at once with the tree, which is far
// cheaper than freeing a large document node by node.
class NodeArena {
 public:
  void* allocate(std::size_t bytes) {
    // As cmark's own allocator does, give up on a size no memory can hold.
    if (bytes > SIZE_MAX / 2) std::abort();
    const std::size_t rounded = (bytes + 15) & ~std::size_t{15};
    if (rounded != 0 && rounded <= kLargestReused) {
      if (FreeChunk*& head = freed_[rounded / 16 - 1]) {
        FreeChunk* chunk = std::exchange(head, head->next);
        auto* block = reinterpret_cast<std::byte*>(chunk) - kHeader;
        std::memcpy(block, &bytes, sizeof bytes);
        return chunk;
      }
    }
    std::size_t need = kHeader + rounded;
    std::byte* block;
    if (need > kLargestBlock / 4) {
      blocks_.push_back(std::unique_ptr<std::byte[]>(new std::byte[need]));
      block = blocks_.back().get();
    } else {
      if (!current_ || used_ + need > size_) {
        // Blocks double from a small first one, so a short text costs little and a long one few blocks.
        size_ = current_ ? std::min(size_ * 2, kLargestBlock) : kFirstBlock;
        while (size_ < need) size_ *= 2;
        blocks_.push_back(std::unique_ptr<std::byte[]>(new std::byte[size_]));
        current_ = blocks_.back().get();
        used_ = 0;
      }
      block = current_ + used_;
      used_ += need;
    }
    std::memcpy(block, &bytes, sizeof bytes);
    return block + kHeader;
  }

  // A freed small piece is kept for the next of its size: the parser frees
  // many short-lived nodes and buffers, and fresh memory costs page faults.
  void release(void* pointer) {
    const std::size_t rounded = (sizeOf(pointer) + 15) & ~std::size_t{15};
    if (rounded == 0 || rounded > kLargestReused) return;
    FreeChunk*& head = freed_[rounded / 16 - 1];
    head = new (pointer) FreeChunk{head};
  }

  static std::size_t sizeOf(void* pointer) {
    std::size_t bytes;
    std::memcpy(&bytes, static_cast<std::byte*>(pointer) - kHeader, sizeof bytes);
    return bytes;
  }

 private:
  struct FreeChunk {
    FreeChunk* next;
  };
  static constexpr std::size_t kHeader = 16;
  static constexpr std::size_t kLargestReused = 1024;
  std::array<FreeChunk*, kLargestReused / 16> freed_{};
  static constexpr std::size_t kFirstBlock = 1 << 14;
  static constexpr std::size_t kLargestBlock = 1 << 20;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* current_ = nullptr;
  std::size_t size_ = 0;  // of the current block
  std::size_t used_ = 0;
};

// The arena of the tree being parsed or read on this thread; cmark's
// allocator hooks carry no context of their own.
thread_local NodeArena* currentArena = nullptr;

class ArenaScope {
 public:
  explicit ArenaScope(NodeArena* arena) : previous_(std::exchange(currentArena, arena)) {}
  ~ArenaScope() { currentArena = previous_; }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  NodeArena* previous_;
};

NodeArena& arena() {
  // Every call into cmark that may allocate runs inside an ArenaScope.
  if (!currentArena) std::abort();
  return *currentArena;
}

void* arenaCalloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > (SIZE_MAX - 64) / size) std::abort();
  void* pointer = arena().allocate(count * size);
  std::memset(pointer, 0, count * size);
  return pointer;
}

void* arenaRealloc(void* pointer, std::size_t bytes) {
  if (!pointer) return arenaCalloc(1, bytes);
  std::size_t old = NodeArena::sizeOf(pointer);
  if (bytes <= old) return pointer;
  void* grown = arena().allocate(bytes);
  std::memcpy(grown, pointer, old);
  arena().release(pointer);
  return grown;
}

void arenaFree(void* pointer) {
  // Outside a scope there is nothing to keep it for; the arena holds it anyway.
  if (pointer && currentArena) currentArena->release(pointer);
}

cmark_mem arenaMemory{arenaCalloc, arenaRealloc, arenaFree};

// A setext underline: "=" or "-" alone, after any quote and list indentation.
bool isUnderline(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  std::size_t start = line.find_first_not_of(" \t>");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  return line.find_first_not_of(line.front() == '=' ? "=" : "-") == std::string_view::npos &&
         (line.front() == '=' || line.front() == '-');
}

bool isBlankLine(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

// The parsed text, for the positions the parser reports wrongly.
struct MarkdownNode::Source {
  mutable NodeArena arena;
  std::string text;
  mutable std::vector<std::size_t> lineStarts;  // made on first use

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

MarkdownTree::MarkdownTree(cmark_node* root, std::unique_ptr<MarkdownNode::Source> source)
    : root_(root), source_(std::move(source)) {}

MarkdownTree MarkdownTree::parse(std::string_view text) { return parse(MarkdownInput::measure(text)); }

MarkdownTree MarkdownTree::parse(const MarkdownInput& input) {
  const Extensions& found = extensions();
  auto source = std::make_unique<MarkdownNode::Source>();
  source->text = input.text();
  std::string_view text = source->text;
  std::lock_guard<std::mutex> hold(parseLock());
  ArenaScope scope(&source->arena);
  // The measure made the text valid UTF-8, so the parser need not check it again.
  cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_SOURCEPOS | CMARK_OPT_SMART, &arenaMemory);
  for (cmark_syntax_extension* extension : {found.table, found.strikethrough, found.tasklist}) {
    if (extension) cmark_parser_attach_syntax_extension(parser, extension);
  }
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* root = cmark_parser_finish(parser);
  cmark_parser_free(parser);
  return MarkdownTree(root, std::move(source));
}

MarkdownTree::MarkdownTree(MarkdownTree&& other) noexcept
    : root_(std::exchange(other.root_, nullptr)), source_(std::move(other.source_)) {}

MarkdownTree& MarkdownTree::operator=(MarkdownTree&& other) noexcept {
  if (this != &other) {
    root_ = std::exchange(other.root_, nullptr);
    source_ = std::move(other.source_);
  }
  return *this;
}

// The nodes live in the source's arena and go with it.
MarkdownTree::~MarkdownTree() = default;

MarkdownKind MarkdownNode::kind() const {
  cmark_node_type type = cmark_node_get_type(node_);
  switch (type) {
    case CMARK_NODE_DOCUMENT: return MarkdownKind::document;
    case CMARK_NODE_BLOCK_QUOTE: return MarkdownKind::blockQuote;
    case CMARK_NODE_LIST:
      return cmark_node_get_list_type(node_) == CMARK_ORDERED_LIST ? MarkdownKind::orderedList
                                                                   : MarkdownKind::unorderedList;
    case CMARK_NODE_ITEM: return MarkdownKind::listItem;
    case CMARK_NODE_CODE_BLOCK: return MarkdownKind::codeBlock;
    case CMARK_NODE_HTML_BLOCK: return MarkdownKind::htmlBlock;
    case CMARK_NODE_PARAGRAPH: return MarkdownKind::paragraph;
    case CMARK_NODE_HEADING: return MarkdownKind::heading;
    case CMARK_NODE_THEMATIC_BREAK: return MarkdownKind::thematicBreak;
    case CMARK_NODE_TEXT: return MarkdownKind::text;
    case CMARK_NODE_SOFTBREAK: return MarkdownKind::softBreak;
    case CMARK_NODE_LINEBREAK: return MarkdownKind::lineBreak;
    case CMARK_NODE_CODE: return MarkdownKind::inlineCode;
    case CMARK_NODE_HTML_INLINE: return MarkdownKind::inlineHTML;
    case CMARK_NODE_EMPH: return MarkdownKind::emphasis;
    case CMARK_NODE_STRONG: return MarkdownKind::strong;
    case CMARK_NODE_LINK: return MarkdownKind::link;
    case CMARK_NODE_IMAGE: return MarkdownKind::image;
    default: break;
  }
  // The extensions' kinds are numbered when they register, so they are told
  // apart by their extension and name.
  cmark_syntax_extension* extension = cmark_node_get_syntax_extension(node_);
  const Extensions& found = extensions();
  if (extension && extension == found.strikethrough) return MarkdownKind::strikethrough;
  if (extension && extension == found.table) {
    std::string_view name = view(cmark_node_get_type_string(node_));
    if (name == "table") return MarkdownKind::table;
    if (name == "table_cell") return MarkdownKind::tableCell;
    if (name == "table_header" || name == "table_row") {
      return cmark_gfm_extensions_get_table_row_is_header(node_) ? MarkdownKind::tableHead : MarkdownKind::tableRow;
    }
  }
  return MarkdownKind::other;
}

std::optional<SourceRange> MarkdownNode::range() const {
  int startLine = cmark_node_get_start_line(node_);
  if (startLine <= 0) return std::nullopt;
  SourceRange range{{startLine, cmark_node_get_start_column(node_)},
                    {cmark_node_get_end_line(node_), cmark_node_get_end_column(node_) + 1}};
  // The parser ends a list at column 0 of the line after it, past the blank lines that closed it:
  // the list ends at the end of its last line that holds anything.
  if (range.upper.column == 1 && range.upper.line > startLine && source_) {
    int line = range.upper.line - 1;
    while (line > startLine && isBlankLine(source_->line(line))) --line;
    std::string_view last = source_->line(line);
    if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
    range.upper = {line, static_cast<int>(last.size()) + 1};
  }
  // The parser ends an underlined heading on the line that closed it, one past its underline.
  if (cmark_node_get_type(node_) == CMARK_NODE_HEADING && range.upper.line > startLine && source_ &&
      !isUnderline(source_->line(range.upper.line)) && isUnderline(source_->line(range.upper.line - 1))) {
    range.upper.line -= 1;
    std::string_view underline = source_->line(range.upper.line);
    if (!underline.empty() && underline.back() == '\r') underline.remove_suffix(1);
    range.upper.column = static_cast<int>(underline.size()) + 1;
  }
  return range;
}

std::optional<MarkdownNode> MarkdownNode::firstChild() const {
  cmark_node* child = cmark_node_first_child(node_);
  if (!child) return std::nullopt;
  return wrap(child);
}

std::optional<MarkdownNode> MarkdownNode::next() const {
  cmark_node* sibling = cmark_node_next(node_);
  if (!sibling) return std::nullopt;
  return wrap(sibling);
}

std::optional<MarkdownNode> MarkdownNode::parent() const {
  cmark_node* up = cmark_node_parent(node_);
  if (!up) return std::nullopt;
  return wrap(up);
}

std::vector<MarkdownNode> MarkdownNode::children() const {
  std::vector<MarkdownNode> out;
  for (cmark_node* child = cmark_node_first_child(node_); child; child = cmark_node_next(child)) {
    out.push_back(wrap(child));
  }
  return out;
}

std::string_view MarkdownNode::literal() const {
  switch (cmark_node_get_type(node_)) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE:
    case CMARK_NODE_HTML_INLINE:
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_CODE_BLOCK: {
      ArenaScope scope(&source_->arena);
      return view(cmark_node_get_literal(node_));
    }
    default: return {};
  }
}

int MarkdownNode::headingLevel() const { return cmark_node_get_heading_level(node_); }

int MarkdownNode::listStart() const { return cmark_node_get_list_start(node_); }

std::optional<std::string_view> MarkdownNode::language() const {
  if (cmark_node_get_type(node_) != CMARK_NODE_CODE_BLOCK) return std::nullopt;
  ArenaScope scope(&source_->arena);
  std::string_view info = view(cmark_node_get_fence_info(node_));
  if (info.empty()) return std::nullopt;
  return info;
}

std::string_view MarkdownNode::destination() const {
  ArenaScope scope(&source_->arena);
  return view(cmark_node_get_url(node_));
}

std::string_view MarkdownNode::title() const {
  ArenaScope scope(&source_->arena);
  return view(cmark_node_get_title(node_));
}

std::optional<bool> MarkdownNode::taskChecked() const {
  if (cmark_node_get_type(node_) != CMARK_NODE_ITEM) return std::nullopt;
  const Extensions& found = extensions();
  if (!found.tasklist || cmark_node_get_syntax_extension(node_) != found.tasklist) return std::nullopt;
  return cmark_gfm_extensions_get_tasklist_item_checked(node_);
}

std::vector<std::optional<ColumnAlignment>> MarkdownNode::columnAlignments() const {
  std::vector<std::optional<ColumnAlignment>> out;
  if (kind() != MarkdownKind::table) return out;
  std::uint16_t columns = cmark_gfm_extensions_get_table_columns(node_);
  const std::uint8_t* marks = cmark_gfm_extensions_get_table_alignments(node_);
  out.reserve(columns);
  for (std::uint16_t i = 0; i < columns; ++i) {
    switch (marks ? marks[i] : 0) {
      case 'l': out.push_back(ColumnAlignment::left); break;
      case 'c': out.push_back(ColumnAlignment::center); break;
      case 'r': out.push_back(ColumnAlignment::right); break;
      default: out.push_back(std::nullopt); break;
    }
  }
  return out;
}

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
