// The conversation page's body: the turns of a transcript written as Markdown
// laid out as a header and one article per turn.
#include <fmt/format.h>

#include "VeskCore/conversations/conversation_markdown.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/documents/markdown_renderer.h"

namespace vesk::MarkdownRenderer {
namespace {

constexpr std::string_view kYouMark = "<!-- vesk:you -->";
constexpr std::string_view kAgentMark = "<!-- vesk:agent -->";
constexpr std::string_view kDidMark = "<!-- vesk:did -->";

bool isMark(std::string_view text) {
  return text == Conversations::documentMark || text == kYouMark || text == kAgentMark || text == kDidMark;
}

// A line that holds a mark alone, indented less than a code block is.
bool isMarkLine(std::string_view line) {
  std::size_t indent = line.find_first_not_of(' ');
  if (indent == std::string_view::npos || indent > 3) return false;
  return isMark(TextRules::trimmed(line));
}

// The text from one mark line to the next, and the 0-based line it starts on.
struct Section {
  std::string_view text;
  int firstLine = 0;
};

std::vector<Section> sections(std::string_view text) {
  std::vector<Section> out;
  std::size_t start = 0;
  int startLine = 0;
  int line = 0;
  for (std::size_t at = 0; at < text.size(); ++line) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (at > start && isMarkLine(text.substr(at, end - at))) {
      out.push_back({text.substr(start, at - start), startLine});
      start = at;
      startLine = line;
    }
    at = end + 1;
  }
  out.push_back({text.substr(start), startLine});
  return out;
}

// Whether every piece of raw HTML in a block is plain markup.
bool rawHTMLIsPlain(MarkdownNode block) {
  std::vector<MarkdownNode> pending{block};
  while (!pending.empty()) {
    MarkdownNode node = pending.back();
    pending.pop_back();
    MarkdownKind kind = node.kind();
    if ((kind == MarkdownKind::htmlBlock || kind == MarkdownKind::inlineHTML) && !isPlainMarkup(node.literal())) {
      return false;
    }
    for (std::optional<MarkdownNode> child = node.firstChild(); child; child = child->next()) pending.push_back(*child);
  }
  return true;
}

}  // namespace

std::string Fragments::conversationBlockHTML(MarkdownNode node, std::optional<int> lineOffset,
                                             const std::vector<MathText::Span>& tall) {
  std::string out = blockHTML(node, lineOffset, tall);
  if (isSelfContained(out) && isBalancedMarkup(out) && rawHTMLIsPlain(node)) return out;
  rawHTMLAsText_ = true;
  out = blockHTML(node, lineOffset, tall);
  rawHTMLAsText_ = false;
  return out;
}

std::string Fragments::conversationHTML(std::string_view text, std::optional<int> lineOffset) {
  std::string out = "<header class=\"conversation\">";
  bool turnOpen = false;
  bool bubbleOpen = false;
  bool speakerNamed = false;
  bool didPending = false;
  auto closeOpen = [&] {
    if (!turnOpen) {
      out += "</header>";
      return;
    }
    if (bubbleOpen) out += "</div>";
    out += "</article>";
  };

  MathText::Extracted math;
  // The page is charged as it is written; past its bytes, it ends with the note.
  std::size_t charged = 0;
  auto chargeWritten = [&] {
    pageBytes -= static_cast<std::int64_t>(out.size() - charged);
    charged = out.size();
  };
  bool cut = false;
  for (const Section& section : sections(text)) {
    if (cut) break;
    // Each section is measured and its formulas found on its own, so that a
    // fence a turn leaves open hides none of the next turn's; tokens are
    // numbered on across the page.
    MarkdownInput input = MarkdownInput::measure(section.text, tables);
    std::vector<MathText::Span> spans = MathText::extract(input, math.spans.size());
    std::vector<MathText::Span> tall;
    for (const MathText::Span& span : spans) {
      if (span.endLine) tall.push_back(span);
    }
    math.spans.insert(math.spans.end(), spans.begin(), spans.end());
    std::optional<int> offset;
    if (lineOffset) offset = *lineOffset + section.firstLine;

    MarkdownTree tree = MarkdownTree::parse(input, markdownBudget);
    if (tree.refused()) {
      // The stretch shows as it stands, in the turn it belongs to.
      chargeWritten();
      if (pageBytes <= 0) {
        cut = true;
        break;
      }
      if (turnOpen && !bubbleOpen) {
        out += "<div class=\"bubble\">";
        bubbleOpen = true;
      }
      chargeWritten();
      if (appendRefused(out, section.text)) cut = true;
      charged = out.size();
      continue;
    }
    for (std::optional<MarkdownNode> node = tree.document().firstChild(); node; node = node->next()) {
      chargeWritten();
      if (pageBytes <= 0) {
        cut = true;
        break;
      }
      MarkdownKind kind = node->kind();
      if (kind == MarkdownKind::htmlBlock) {
        std::string_view mark = TextRules::trimmed(node->literal());
        if (mark == Conversations::documentMark) continue;
        if (mark == kYouMark || mark == kAgentMark) {
          closeOpen();
          out += mark == kYouMark ? "<article class=\"turn you\">" : "<article class=\"turn agent\">";
          turnOpen = true;
          bubbleOpen = false;
          speakerNamed = false;
          continue;
        }
        if (mark == kDidMark) {
          didPending = true;
          continue;
        }
      }
      if (turnOpen && !bubbleOpen) {
        // The heading that opens a turn names its speaker; one the turn's text begins with is its own, shown.
        if (kind == MarkdownKind::heading && !speakerNamed) {
          out += "<div class=\"speaker\">";
          appendEscapedText(out, plainText(*node));
          out += "</div>";
          speakerNamed = true;
          continue;
        }
        out += "<div class=\"bubble\">";
        bubbleOpen = true;
      }
      std::string block = conversationBlockHTML(*node, offset, tall);
      if (didPending) {
        out += "<div class=\"did\">";
        out += block;
        out += "</div>";
        didPending = false;
      } else {
        out += block;
      }
    }
  }
  closeOpen();
  if (cut) appendCutNote(out);
  chargeWritten();
  return finish(std::move(out), math);
}

}  // namespace vesk::MarkdownRenderer
