// The HTML of Markdown nodes: fixed tags, text escaped, raw HTML passed
// through (the page's content security policy keeps scripts and foreign
// resources out; meta, link and frame elements, which reach servers beyond
// it, are shown as text), and the two escapes every document page uses.
// Stateless apart from one writer's fields; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/documents/markdown_tree.h"

namespace vesk::MarkdownRenderer {

// "&", "<" and ">" as entities, in that order; quotes stay.
std::string escapeText(std::string_view text);
// escapeText, then "\"" as "&quot;".
std::string escapeAttribute(std::string_view text);
// The same escapes, appended to out.
void appendEscapedText(std::string& out, std::string_view text);
void appendEscapedAttribute(std::string& out, std::string_view text);

// Raw HTML as written, except that meta, link and frame elements are shown
// as text: a refresh, a preconnect or a frame opens a connection to a server
// without any click, before or beyond what the content security policy governs.
void appendRawHTML(std::string& out, std::string_view html);

// Syntax-highlighted HTML for the inside of a code element, or nothing to show
// the code plain. Called on the rendering thread.
using HighlightFunction = std::function<std::optional<std::string>(std::string_view code, std::string_view language)>;

// Writes the HTML of one node and everything under it. One writer per
// top-level node.
struct DocumentHTML {
  std::string result;
  bool inTableHead = false;
  std::vector<std::optional<ColumnAlignment>> alignments;
  int column = 0;
  HighlightFunction highlight;

  // Appends the node's HTML to result. Deep trees are walked without recursion.
  void visit(MarkdownNode node);

 private:
  void enter(MarkdownNode node, MarkdownKind kind);
  void leave(MarkdownNode node, MarkdownKind kind);
  void codeBlock(MarkdownNode node);
  void tableCell();
  void image(MarkdownNode node);
  bool inTableBody_ = false;
};

}  // namespace vesk::MarkdownRenderer
