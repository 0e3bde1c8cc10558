// The parse itself, shared by this process and the parse helper program
// (vesk-markdown), which is built from this file and cmark-gfm alone: the
// parser's tree copied into our own nodes, and the form the helper writes
// it in (docs/formats/markdown-tree.md). Any thread; parses do not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/platform/page_prefault.h"
#include "VeskCore/documents/markdown_tree.h"

namespace vesk::MarkdownParseCore {

inline constexpr std::uint32_t kNone = UINT32_MAX;

// A stretch of the tree's string bytes.
struct Piece {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// One node as the parser made it; links are indexes in preorder.
struct Node {
  // A MarkdownKind, kept as a byte so that a read tree is checked before it is one.
  std::uint8_t kindByte = static_cast<std::uint8_t>(MarkdownKind::other);
  std::int8_t task = -1;  // -1: no task item; else whether checked
  std::uint8_t hasLanguage = 0;
  std::uint8_t unused = 0;
  std::int32_t startLine = 0;
  std::int32_t startColumn = 0;
  std::int32_t endLine = 0;
  std::int32_t endColumn = 0;
  std::int32_t number = 0;  // a heading's level or a list's start
  std::uint32_t parent = kNone;
  std::uint32_t firstChild = kNone;
  std::uint32_t next = kNone;
  // By kind: a literal (text, code, HTML, a code block's code), a link's or
  // an image's destination, or a table's column alignments (a byte each:
  // 0, 'l', 'c' or 'r'); then a code block's info string, or a title.
  Piece primary, secondary;

  MarkdownKind kind() const { return static_cast<MarkdownKind>(kindByte); }
};

// The written form opens with these bytes, then the node and string byte
// counts, the nodes as they lie in memory and the strings (docs/formats/markdown-tree.md).
inline constexpr std::string_view kTreeMagic = "VMDTREE1";

// The nodes of one parse, the document first, and the bytes their pieces
// point into. A long text's nodes take many MiB, on large pages.
using Nodes = std::vector<Node, platform::LargePageAllocator<Node>>;
struct Tree {
  Nodes nodes;
  std::string strings;
};

// Parses a text (valid UTF-8) as every page does, into `out`. Past
// `mostBytes` of parser memory the process ends at once (exit code 3), so
// only the helper program passes a bound.
void parse(std::string_view text, std::size_t mostBytes, Tree& out);

// The tree in its written form.
std::string written(const Tree& tree);

// Writes the tree in that form to `fd`, without a copy of it; false when a write fails.
bool writeTree(int fd, const Tree& tree);

// The byte count of the written form's header (the magic and the two counts).
inline constexpr std::size_t kTreeHeaderBytes = kTreeMagic.size() + 2 * sizeof(std::uint64_t);

// The helper program: parses the text on standard input and writes its tree
// on standard output within the bounds it is called with (decimal: the
// bytes of input, of memory, and the seconds of processor time), limits set
// before it reads a byte; a file it writes holds at most the memory's bytes. Its exit code. Only the helper's main calls it:
// the limits hold for the whole process.
int helperMain(int argc, char** argv);

}  // namespace vesk::MarkdownParseCore
