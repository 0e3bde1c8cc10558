// The HTML of Markdown nodes: fixed tags, text escaped, raw HTML passed
// through (the page's content security policy keeps scripts and foreign
// resources out; meta, link and frame elements, which reach servers beyond
// it, are shown as text), the two escapes every document page uses, and the
// checks that tell whether raw HTML may stand on a page beside other content.
// Stateless apart from one writer's fields; any thread.
#pragma once

#include <cstdint>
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

// Whether HTML leaves nothing open that would swallow what follows it on the
// page: no comment, tag, CDATA section, raw-text element (title, textarea,
// style, xmp, iframe, noembed, noframes, noscript, script), plaintext,
// template or select. Judged so that the answer holds however the browser
// reads the text (inside SVG or MathML those elements are no raw text, and
// CDATA is one only there): a raw-text element holds no "<" before its
// closing tag, and a CDATA section's first ">" is the one that ends it.
bool isSelfContained(std::string_view html);

// Whether raw HTML is plain prose markup: comments, and tags of a short list
// of text elements (no forms, frames, media beyond images, styles or
// dialogs) whose attributes give nothing a class, id, style or behaviour, so
// that it can neither restyle nor imitate the page around it.
bool isPlainMarkup(std::string_view html);

// Whether raw HTML holds a style element (in HTML, SVG or MathML), whose
// rules reach the whole page around it.
bool hasStyleElement(std::string_view html);

// Whether HTML closes each element it opens, in order (an end tag HTML lets
// go unwritten aside), and nothing it did not open, so that nothing of it
// reaches the page's markup before or after it: a formatting element left
// open would be carried into the text after it.
bool isBalancedMarkup(std::string_view html);

// The private-use characters around a kept code block's index.
inline constexpr std::string_view kCodeBlockMark = "\xEE\x80\x80VESKCODE";
inline constexpr std::string_view kCodeBlockEnd = "\xEE\x80\x81";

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
  // Raw HTML written as text, for content that may not shape the page.
  bool rawHTMLAsText = false;
  // Set once raw HTML with a style element was written as HTML.
  bool wroteStyleElement = false;
  // Set once any raw HTML was written as HTML.
  bool wroteRawHTML = false;
  // When set, each code block is kept here and written as kCodeBlockMark,
  // its index in decimal and kCodeBlockEnd: the text of the block stays out
  // of what an allowlist of raw HTML cuts down, and goes back in afterwards.
  std::vector<std::string>* keptCodeBlocks = nullptr;
  // The most bytes result may hold: once a node takes it past them, the
  // writer closes what it has open, writes nothing more and sets `cut`.
  std::size_t limit = SIZE_MAX;
  bool cut = false;

  // Appends the node's HTML to result. Deep trees are walked without recursion.
  void visit(MarkdownNode node);

 private:
  void enter(MarkdownNode node, MarkdownKind kind);
  void leave(MarkdownNode node, MarkdownKind kind);
  void rawHTML(std::string_view html);
  void codeBlock(MarkdownNode node);
  void codeBlock(MarkdownNode node, std::string& out) const;
  void tableCell();
  void image(MarkdownNode node);
  bool inTableBody_ = false;
};

}  // namespace vesk::MarkdownRenderer
