#include "VeskCore/documents/document_html.h"

#include <fmt/format.h>

#include "VeskCore/core/unicode.h"

namespace vesk::MarkdownRenderer {
namespace {

void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"':
        if (quotes) entity = "&quot;";
        break;
      default: break;
    }
    if (!entity) continue;
    out.append(text.data() + run, i - run);
    out += entity;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// The HTML tokenizer's end of a tag name.
bool endsTagName(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>'; }

bool startsTag(std::string_view text, std::size_t at, std::string_view name) {
  if (text.size() - at < name.size() + 1) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = text[at + 1 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return at + 1 + name.size() == text.size() || endsTagName(text[at + 1 + name.size()]);
}

bool skipsChildren(MarkdownKind kind) {
  return kind == MarkdownKind::codeBlock || kind == MarkdownKind::image;
}

}  // namespace

void appendEscapedText(std::string& out, std::string_view text) { appendEscaped(out, text, false); }

void appendEscapedAttribute(std::string& out, std::string_view text) { appendEscaped(out, text, true); }

std::string escapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedText(out, text);
  return out;
}

std::string escapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedAttribute(out, text);
  return out;
}

void appendRawHTML(std::string& out, std::string_view html) {
  std::size_t copied = 0;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (!startsTag(html, at, "meta") && !startsTag(html, at, "link") && !startsTag(html, at, "iframe") &&
        !startsTag(html, at, "frame")) {
      continue;
    }
    out.append(html.substr(copied, at - copied));
    out += "&lt;";
    copied = at + 1;
  }
  out.append(html.substr(copied));
}

void DocumentHTML::visit(MarkdownNode root) {
  // The kinds of the open nodes, so each node's kind is asked once.
  std::vector<MarkdownKind> open;
  MarkdownNode at = root;
  while (true) {
    MarkdownKind kind = at.kind();
    enter(at, kind);
    std::optional<MarkdownNode> child;
    if (!skipsChildren(kind)) child = at.firstChild();
    if (child) {
      open.push_back(kind);
      at = *child;
      continue;
    }
    while (true) {
      leave(at, kind);
      if (at == root) return;
      if (auto sibling = at.next()) {
        at = *sibling;
        break;
      }
      at = *at.parent();
      kind = open.back();
      open.pop_back();
    }
  }
}

void DocumentHTML::enter(MarkdownNode node, MarkdownKind kind) {
  switch (kind) {
    case MarkdownKind::paragraph: result += "<p>"; break;
    case MarkdownKind::heading: fmt::format_to(std::back_inserter(result), "<h{}>", node.headingLevel()); break;
    case MarkdownKind::blockQuote: result += "<blockquote>\n"; break;
    case MarkdownKind::thematicBreak: result += "<hr />\n"; break;
    case MarkdownKind::codeBlock: codeBlock(node); break;
    case MarkdownKind::htmlBlock:
    case MarkdownKind::inlineHTML: appendRawHTML(result, node.literal()); break;
    case MarkdownKind::unorderedList: result += "<ul>\n"; break;
    case MarkdownKind::orderedList:
      if (node.listStart() == 1) {
        result += "<ol>\n";
      } else {
        fmt::format_to(std::back_inserter(result), "<ol start=\"{}\">\n", node.listStart());
      }
      break;
    case MarkdownKind::listItem:
      result += "<li>";
      if (auto checked = node.taskChecked()) {
        result += *checked ? "<input type=\"checkbox\" disabled=\"\" checked=\"\" /> "
                           : "<input type=\"checkbox\" disabled=\"\" /> ";
      }
      break;
    case MarkdownKind::table:
      result += "<table>\n";
      alignments = node.columnAlignments();
      inTableBody_ = false;
      break;
    case MarkdownKind::tableHead:
      result += "<thead>\n<tr>\n";
      inTableHead = true;
      column = 0;
      break;
    case MarkdownKind::tableRow:
      // The body opens with its first row, so a table without rows has none.
      if (!inTableBody_) {
        result += "<tbody>\n";
        inTableBody_ = true;
      }
      result += "<tr>\n";
      column = 0;
      break;
    case MarkdownKind::tableCell: tableCell(); break;
    case MarkdownKind::text: appendEscapedText(result, node.literal()); break;
    case MarkdownKind::emphasis: result += "<em>"; break;
    case MarkdownKind::strong: result += "<strong>"; break;
    case MarkdownKind::strikethrough: result += "<del>"; break;
    case MarkdownKind::inlineCode:
      result += "<code>";
      appendEscapedText(result, node.literal());
      result += "</code>";
      break;
    case MarkdownKind::link:
      result += "<a href=\"";
      appendEscapedAttribute(result, node.destination());
      result += "\">";
      break;
    case MarkdownKind::image: image(node); break;
    case MarkdownKind::softBreak: result += '\n'; break;
    case MarkdownKind::lineBreak: result += "<br />\n"; break;
    case MarkdownKind::document:
    case MarkdownKind::other: break;
  }
}

void DocumentHTML::leave(MarkdownNode node, MarkdownKind kind) {
  switch (kind) {
    case MarkdownKind::paragraph: result += "</p>\n"; break;
    case MarkdownKind::heading: fmt::format_to(std::back_inserter(result), "</h{}>\n", node.headingLevel()); break;
    case MarkdownKind::blockQuote: result += "</blockquote>\n"; break;
    case MarkdownKind::unorderedList: result += "</ul>\n"; break;
    case MarkdownKind::orderedList: result += "</ol>\n"; break;
    case MarkdownKind::listItem: result += "</li>\n"; break;
    case MarkdownKind::table:
      if (inTableBody_) result += "</tbody>\n";
      inTableBody_ = false;
      result += "</table>\n";
      break;
    case MarkdownKind::tableHead:
      inTableHead = false;
      result += "</tr>\n</thead>\n";
      break;
    case MarkdownKind::tableRow: result += "</tr>\n"; break;
    case MarkdownKind::tableCell: result += inTableHead ? "</th>\n" : "</td>\n"; break;
    case MarkdownKind::emphasis: result += "</em>"; break;
    case MarkdownKind::strong: result += "</strong>"; break;
    case MarkdownKind::strikethrough: result += "</del>"; break;
    case MarkdownKind::link: result += "</a>"; break;
    default: break;
  }
}

void DocumentHTML::codeBlock(MarkdownNode node) {
  std::optional<std::string_view> language = node.language();
  std::string_view code = node.literal();
  result += "<pre><code";
  if (language) {
    result += " class=\"language-";
    appendEscapedAttribute(result, *language);
    result += '"';
  }
  result += '>';
  // Diagram sources stay plain: they are drawn later, not highlighted.
  std::optional<std::string> highlighted;
  if (language && highlight && unicode::lowercased(*language) != "mermaid") highlighted = highlight(code, *language);
  if (highlighted) {
    result += *highlighted;
  } else {
    appendEscapedText(result, code);
  }
  result += "</code></pre>\n";
}

void DocumentHTML::tableCell() {
  result += inTableHead ? "<th" : "<td";
  if (column >= 0 && static_cast<std::size_t>(column) < alignments.size() && alignments[column]) {
    switch (*alignments[column]) {
      case ColumnAlignment::left: result += " align=\"left\""; break;
      case ColumnAlignment::center: result += " align=\"center\""; break;
      case ColumnAlignment::right: result += " align=\"right\""; break;
    }
  }
  ++column;
  result += '>';
}

void DocumentHTML::image(MarkdownNode node) {
  result += "<img";
  if (std::string_view source = node.destination(); !source.empty()) {
    result += " src=\"";
    appendEscapedAttribute(result, source);
    result += '"';
  }
  if (std::string alt = plainText(node); !alt.empty()) {
    result += " alt=\"";
    appendEscapedAttribute(result, alt);
    result += '"';
  }
  if (std::string_view title = node.title(); !title.empty()) {
    result += " title=\"";
    appendEscapedAttribute(result, title);
    result += '"';
  }
  result += " />";
}

}  // namespace vesk::MarkdownRenderer
