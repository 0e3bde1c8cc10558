#include "VeskCore/documents/markdown_parse_core.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

namespace vesk::MarkdownParseCore {
namespace {

// The helper program's exit codes past its memory bound and on a bad call.
constexpr int kOverMemoryExit = 3;
constexpr int kBadCallExit = 2;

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

// The memory of one parse: the parser's nodes and strings are carved from
// large blocks and all given back at once when its tree is copied, which is
// far cheaper than freeing a large document node by node. Blocks of a few
// MiB lie on large pages: a long text's parse touches tens of MiB, and each
// small page's first touch is a fault.
class NodeArena {
 public:
  // Past this many bytes in all, the helper program ends at once.
  std::size_t mostBytes = SIZE_MAX;

  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena() {
    for (const Block& block : blocks_) {
      if (block.large) {
        platform::unmapLargePages(block.data, block.size);
      } else {
        delete[] block.data;
      }
    }
  }

  // `zeroed` tells whether the piece is known to hold zeros already.
  void* allocate(std::size_t bytes, bool& zeroed) {
    zeroed = false;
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
      if (need > mostBytes - std::min(taken_, mostBytes)) std::_Exit(kOverMemoryExit);
      const Block& own = newBlock(need);
      taken_ += need;
      block = own.data;
      zeroed = own.large;
    } else {
      if (!current_ || used_ + need > size_) {
        // Blocks double from a small first one, so a short text costs little and a long one few blocks.
        size_ = current_ ? std::min(size_ * 2, kLargestBlock) : kFirstBlock;
        while (size_ < need) size_ *= 2;
        if (size_ > mostBytes - std::min(taken_, mostBytes)) std::_Exit(kOverMemoryExit);
        taken_ += size_;
        const Block& fresh = newBlock(size_);
        current_ = fresh.data;
        currentZeroed_ = fresh.large;
        used_ = 0;
      }
      block = current_ + used_;
      used_ += need;
      zeroed = currentZeroed_;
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
  // Large ones come fresh from the system, so they hold zeros.
  struct Block {
    std::byte* data;
    std::size_t size;
    bool large;
  };

  const Block& newBlock(std::size_t bytes) {
    blocks_.reserve(blocks_.size() + 1);
    if (bytes >= platform::LargePageAllocator<std::byte>::kLargeBytes) {
      if (void* mapped = platform::mapLargePages(bytes)) {
        return blocks_.emplace_back(Block{static_cast<std::byte*>(mapped), bytes, true});
      }
    }
    return blocks_.emplace_back(Block{new std::byte[bytes], bytes, false});
  }

  static constexpr std::size_t kHeader = 16;
  static constexpr std::size_t kLargestReused = 1024;
  std::array<FreeChunk*, kLargestReused / 16> freed_{};
  static constexpr std::size_t kFirstBlock = 1 << 14;
  static constexpr std::size_t kLargestBlock = 4 << 20;
  std::vector<Block> blocks_;
  std::byte* current_ = nullptr;
  bool currentZeroed_ = false;
  std::size_t size_ = 0;  // of the current block
  std::size_t used_ = 0;
  std::size_t taken_ = 0;  // in all blocks
};

// The arena of the parse on this thread; cmark's allocator hooks carry no
// context of their own.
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
  bool zeroed = false;
  void* pointer = arena().allocate(count * size, zeroed);
  if (!zeroed) std::memset(pointer, 0, count * size);
  return pointer;
}

void* arenaRealloc(void* pointer, std::size_t bytes) {
  if (!pointer) return arenaCalloc(1, bytes);
  std::size_t old = NodeArena::sizeOf(pointer);
  if (bytes <= old) return pointer;
  bool zeroed = false;
  void* grown = arena().allocate(bytes, zeroed);
  std::memcpy(grown, pointer, old);
  arena().release(pointer);
  return grown;
}

void arenaFree(void* pointer) {
  // Outside a scope there is nothing to keep it for; the arena holds it anyway.
  if (pointer && currentArena) currentArena->release(pointer);
}

cmark_mem arenaMemory{arenaCalloc, arenaRealloc, arenaFree};

MarkdownKind kindOf(cmark_node* node) {
  cmark_node_type type = cmark_node_get_type(node);
  switch (type) {
    case CMARK_NODE_DOCUMENT: return MarkdownKind::document;
    case CMARK_NODE_BLOCK_QUOTE: return MarkdownKind::blockQuote;
    case CMARK_NODE_LIST:
      return cmark_node_get_list_type(node) == CMARK_ORDERED_LIST ? MarkdownKind::orderedList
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
  cmark_syntax_extension* extension = cmark_node_get_syntax_extension(node);
  const Extensions& found = extensions();
  if (extension && extension == found.strikethrough) return MarkdownKind::strikethrough;
  if (extension && extension == found.table) {
    std::string_view name = view(cmark_node_get_type_string(node));
    if (name == "table") return MarkdownKind::table;
    if (name == "table_cell") return MarkdownKind::tableCell;
    if (name == "table_header" || name == "table_row") {
      return cmark_gfm_extensions_get_table_row_is_header(node) ? MarkdownKind::tableHead : MarkdownKind::tableRow;
    }
  }
  return MarkdownKind::other;
}

Piece kept(std::string& strings, std::string_view text) {
  Piece piece{static_cast<std::uint32_t>(strings.size()), static_cast<std::uint32_t>(text.size())};
  strings.append(text);
  return piece;
}

// The node's own fields; links are set by the walk.
Node copied(cmark_node* from, std::string& strings) {
  Node node;
  node.kindByte = static_cast<std::uint8_t>(kindOf(from));
  node.startLine = cmark_node_get_start_line(from);
  node.startColumn = cmark_node_get_start_column(from);
  node.endLine = cmark_node_get_end_line(from);
  node.endColumn = cmark_node_get_end_column(from);
  switch (cmark_node_get_type(from)) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE:
    case CMARK_NODE_HTML_INLINE:
    case CMARK_NODE_HTML_BLOCK: node.primary = kept(strings, view(cmark_node_get_literal(from))); break;
    case CMARK_NODE_CODE_BLOCK: {
      node.primary = kept(strings, view(cmark_node_get_literal(from)));
      std::string_view info = view(cmark_node_get_fence_info(from));
      node.hasLanguage = !info.empty();
      node.secondary = kept(strings, info);
      break;
    }
    case CMARK_NODE_HEADING: node.number = cmark_node_get_heading_level(from); break;
    case CMARK_NODE_LIST: node.number = cmark_node_get_list_start(from); break;
    case CMARK_NODE_LINK:
    case CMARK_NODE_IMAGE:
      node.primary = kept(strings, view(cmark_node_get_url(from)));
      node.secondary = kept(strings, view(cmark_node_get_title(from)));
      break;
    case CMARK_NODE_ITEM: {
      const Extensions& found = extensions();
      if (found.tasklist && cmark_node_get_syntax_extension(from) == found.tasklist) {
        node.task = cmark_gfm_extensions_get_tasklist_item_checked(from) ? 1 : 0;
      }
      break;
    }
    default: break;
  }
  if (node.kind() == MarkdownKind::table) {
    std::uint16_t columns = cmark_gfm_extensions_get_table_columns(from);
    const std::uint8_t* marks = cmark_gfm_extensions_get_table_alignments(from);
    node.primary = Piece{static_cast<std::uint32_t>(strings.size()), columns};
    for (std::uint16_t i = 0; i < columns; ++i) strings += static_cast<char>(marks ? marks[i] : 0);
  }
  return node;
}

// The parser's tree as our nodes, in preorder, walked without recursion
// (once: each node's first look misses the processor's caches).
void copyTree(cmark_node* root, Tree& out) {
  std::vector<std::uint32_t> lastChild;
  lastChild.reserve(out.nodes.capacity());
  auto add = [&](cmark_node* from, std::uint32_t parent) {
    const auto index = static_cast<std::uint32_t>(out.nodes.size());
    out.nodes.push_back(copied(from, out.strings));
    out.nodes.back().parent = parent;
    lastChild.push_back(kNone);
    if (parent != kNone) {
      if (lastChild[parent] == kNone) {
        out.nodes[parent].firstChild = index;
      } else {
        out.nodes[lastChild[parent]].next = index;
      }
      lastChild[parent] = index;
    }
    return index;
  };
  cmark_node* at = root;
  std::uint32_t atIndex = add(root, kNone);
  while (true) {
    if (cmark_node* child = cmark_node_first_child(at)) {
      atIndex = add(child, atIndex);
      at = child;
      continue;
    }
    while (at != root && !cmark_node_next(at)) {
      at = cmark_node_parent(at);
      atIndex = out.nodes[atIndex].parent;
    }
    if (at == root) break;
    at = cmark_node_next(at);
    atIndex = add(at, out.nodes[atIndex].parent);
  }
}

}  // namespace

void parse(std::string_view text, std::size_t mostBytes, Tree& out) {
  const Extensions& found = extensions();
  NodeArena arena;
  arena.mostBytes = mostBytes;
  std::lock_guard<std::mutex> hold(parseLock());
  ArenaScope scope(&arena);
  // The measure made the text valid UTF-8, so the parser need not check it again.
  cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_SOURCEPOS | CMARK_OPT_SMART, &arenaMemory);
  for (cmark_syntax_extension* extension : {found.table, found.strikethrough, found.tasklist}) {
    if (extension) cmark_parser_attach_syntax_extension(parser, extension);
  }
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* root = cmark_parser_finish(parser);
  cmark_parser_free(parser);
  // Room for the tree as long texts make it (a node for every seven or
  // nine bytes), so that it is mostly copied in place once; the strings
  // are mostly pieces of the text.
  out.nodes.reserve(out.nodes.size() + text.size() / 6 + 16);
  out.strings.reserve(out.strings.size() + text.size());
  copyTree(root, out);
}

namespace {

// The written form's pieces in order: the header, the nodes as they lie in memory, the strings.
struct Pieces {
  std::array<char, kTreeHeaderBytes> header;
  std::string_view nodes;
  std::string_view strings;
};

Pieces piecesOf(const Tree& tree) {
  Pieces pieces{};
  const std::uint64_t counts[2] = {tree.nodes.size(), tree.strings.size()};
  std::memcpy(pieces.header.data(), kTreeMagic.data(), kTreeMagic.size());
  std::memcpy(pieces.header.data() + kTreeMagic.size(), counts, sizeof counts);
  pieces.nodes = std::string_view(reinterpret_cast<const char*>(tree.nodes.data()), tree.nodes.size() * sizeof(Node));
  pieces.strings = tree.strings;
  return pieces;
}

}  // namespace

std::string written(const Tree& tree) {
  const Pieces pieces = piecesOf(tree);
  std::string out(pieces.header.data(), pieces.header.size());
  out += pieces.nodes;
  out += pieces.strings;
  return out;
}

bool writeTree(int fd, const Tree& tree) {
  Pieces form = piecesOf(tree);
  iovec pieces[3] = {{form.header.data(), form.header.size()},
                     {const_cast<char*>(form.nodes.data()), form.nodes.size()},
                     {const_cast<char*>(form.strings.data()), form.strings.size()}};
  iovec* at = pieces;
  int left = 3;
  while (left > 0) {
    ssize_t put = writev(fd, at, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    auto done = static_cast<std::size_t>(put);
    while (left > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --left;
    }
    if (left > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return true;
}

namespace {

// The helper's program and the libraries it loads, beyond what the parser may take.
constexpr std::uint64_t kProgramBytes = std::uint64_t{64} << 20;

std::optional<std::uint64_t> decimal(const char* text) {
  std::string_view digits(text);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool readInput(std::uint64_t bytes, std::string& text) {
  text.resize(bytes);
  std::size_t have = 0;
  while (have < bytes) {
    ssize_t got = read(STDIN_FILENO, text.data() + have, bytes - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// The input where it lies, when it is a sealed file of exactly `bytes`: no
// copy, and no writer can change or shorten it under the parse. Nothing for
// any other input, which is read instead.
std::optional<std::string_view> sealedInput(std::uint64_t bytes) {
  constexpr int kFixed = F_SEAL_WRITE | F_SEAL_SHRINK;
  const int seals = fcntl(STDIN_FILENO, F_GET_SEALS);
  struct stat status{};
  if (bytes == 0 || seals < 0 || (seals & kFixed) != kFixed || fstat(STDIN_FILENO, &status) != 0 ||
      static_cast<std::uint64_t>(status.st_size) != bytes) {
    return std::nullopt;
  }
  void* mapped = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, STDIN_FILENO, 0);
  if (mapped == MAP_FAILED) return std::nullopt;
  return std::string_view(static_cast<const char*>(mapped), bytes);
}

}  // namespace

int helperMain(int argc, char** argv) {
  if (argc != 4) return kBadCallExit;
  std::optional<std::uint64_t> input = decimal(argv[1]);
  std::optional<std::uint64_t> memory = decimal(argv[2]);
  std::optional<std::uint64_t> seconds = decimal(argv[3]);
  // Bounds no machine reaches are refused, so the sums below can't overflow.
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 48;
  if (!input || !memory || !seconds || *seconds == 0 || *input > *memory || *memory > kLargest ||
      *seconds > kLargest) {
    return kBadCallExit;
  }
  // Past the soft limit the kernel sends SIGXCPU, whose default ends the
  // helper; at the hard one, SIGKILL. The address space holds the memory
  // bound for whatever the allocator hooks do not see.
  rlimit processor{static_cast<rlim_t>(*seconds), static_cast<rlim_t>(*seconds + 1)};
  const std::uint64_t mostSpace = *memory + *input + *memory / 2 + kProgramBytes;
  rlimit space{static_cast<rlim_t>(mostSpace), static_cast<rlim_t>(mostSpace)};
  // A helper ended at its bound leaves no core behind. Its tree, written to
  // a file, holds no more than the memory bound; a write past it ends the helper.
  rlimit noCore{0, 0};
  rlimit treeFile{static_cast<rlim_t>(*memory), static_cast<rlim_t>(*memory)};
  if (setrlimit(RLIMIT_CORE, &noCore) != 0 || setrlimit(RLIMIT_CPU, &processor) != 0 ||
      setrlimit(RLIMIT_AS, &space) != 0 || setrlimit(RLIMIT_FSIZE, &treeFile) != 0) {
    return kBadCallExit;
  }
  std::string read;
  std::optional<std::string_view> text = sealedInput(*input);
  if (!text) {
    if (!readInput(*input, read)) return kBadCallExit;
    text = read;
  }
  Tree tree;
  parse(*text, *memory, tree);
  return writeTree(STDOUT_FILENO, tree) ? 0 : kBadCallExit;
}

}  // namespace vesk::MarkdownParseCore
