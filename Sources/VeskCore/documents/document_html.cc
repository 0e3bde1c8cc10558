/*
 * Turns a parsed Markdown tree into HTML and answers questions about raw HTML found in it.
 * DocumentHTML::visit walks the tree without recursion, calling enter as it reaches a node and
 * leave once its children are done; both append to one result string. The current column, the
 * alignments and the table flags are set on entering a table, its head or a row and read by the
 * cells beneath, so the order of the walk matters. The free functions work on bytes alone: the
 * escapers copy text, and the markup tests step from "<" to "<", with readTag and commentEnd
 * finding where a construct ends.
 */
#include "VeskCore/documents/document_html.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "VeskCore/core/unicode.h"

namespace vesk::MarkdownRenderer {
namespace {

// The bytes the escapes replace: 1 in text and attributes, 2 in attributes only.
constexpr std::array<unsigned char, 256> kEscaped = [] {
  // Bytes not named here stay 0 and are copied as they are. The levels are ordered so that one
  // comparison with the caller's highest level decides.
  std::array<unsigned char, 256> escaped{};
  escaped['&'] = escaped['<'] = escaped['>'] = 1;
  escaped['"'] = 2;
  return escaped;
}();

// Copies unescaped stretches whole instead of byte by byte. For "a<b", the "<" at 1 flushes "a",
// writes "&lt;" and moves run to 2, and the final append adds "b".
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  const unsigned char stops = quotes ? 2 : 1;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char kind = kEscaped[static_cast<unsigned char>(text[i])];
    // In text, stops is 1, so a quotation mark (2) stays part of the run; in attributes it is
    // replaced.
    if (kind == 0 || kind > stops) continue;
    out.append(text.data() + run, i - run);
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += "&quot;"; break;
    }
    run = i + 1;
  }
  // The tail after the last escape, or the whole text when nothing needed escaping.
  out.append(text.data() + run, text.size() - run);
}

// The HTML tokenizer's end of a tag name.
bool endsTagName(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>'; }

// Expects `at` on a "<" and `name` in lower case, since only the text's letters are folded. End
// tags never match, because the byte after "<" is then a slash.
bool startsTag(std::string_view text, std::size_t at, std::string_view name) {
  if (text.size() - at < name.size() + 1) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = text[at + 1 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  // Text that stops right after the name counts as a match: "<meta" at the very end is a tag once
  // more text follows it. "<metadata" is not, as "d" does not end a name.
  return at + 1 + name.size() == text.size() || endsTagName(text[at + 1 + name.size()]);
}

// The five characters HTML treats as space; unlike std::isspace, no vertical tab and no dependence
// on the locale.
bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes outside A to Z pass unchanged, so UTF-8 sequences in names survive.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A start or end tag whose name begins at `at`: the name in lower case and
// the offset just past its ">", read as the HTML tokenizer reads attributes
// (a ">" inside a quoted value does not end the tag).
struct Tag {
  std::string name;
  // Counted from the start of the text given to readTag, not from the tag's name, so callers can
  // resume scanning there.
  std::size_t end = 0;
  std::vector<std::string> attributes;  // names, in lower case
};

// Gives nothing when the text runs out before the closing ">", so callers can tell an unfinished
// tag from a complete one. For "<a href='x>y'>" with `at` 1, the name is "a", the attribute
// "href", and end is 14, past the second ">".
std::optional<Tag> readTag(std::string_view text, std::size_t at) {
  Tag tag;
  std::size_t i = at;
  while (i < text.size() && !isHTMLSpace(text[i]) && text[i] != '/' && text[i] != '>') tag.name += lowerASCII(text[i++]);
  // By reference: every call moves the shared offset i.
  auto skipSpace = [&] {
    while (i < text.size() && isHTMLSpace(text[i])) ++i;
  };
  while (true) {
    skipSpace();
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '>') break;
    // A slash between attributes only separates them, so "<br/>" and "<br / >" read alike.
    if (text[i] == '/') {
      ++i;
      continue;
    }
    // An attribute's name; its first character may be "=".
    std::string& name = tag.attributes.emplace_back(1, lowerASCII(text[i++]));
    // "=" ends the name from its second character on; the first was taken unconditionally above,
    // which also guarantees that each pass moves forward.
    while (i < text.size() && !isHTMLSpace(text[i]) && text[i] != '/' && text[i] != '>' && text[i] != '=') {
      name += lowerASCII(text[i++]);
    }
    skipSpace();
    if (i >= text.size()) return std::nullopt;
    // An attribute without a value, such as "disabled". The character at i is left unread, as it
    // may be the ">" or the start of the next name.
    if (text[i] != '=') continue;
    ++i;
    skipSpace();
    if (i >= text.size()) return std::nullopt;
    // Three cases: a quoted value runs to the same quote, whatever lies between; an unquoted one
    // runs to a space or ">", with slashes belonging to it, as in "href=a/b"; and a ">" straight
    // after "=" is an empty value, left for the top of the loop to end the tag.
    char quote = text[i];
    if (quote == '"' || quote == '\'') {
      std::size_t close = text.find(quote, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
    } else if (quote != '>') {
      while (i < text.size() && !isHTMLSpace(text[i]) && text[i] != '>') ++i;
    }
  }
  // The loop is left only with i on the closing ">".
  tag.end = i + 1;
  return tag;
}

// Just past the comment whose "<!--" ends at `at`, by the tokenizer's comment states.
std::optional<std::size_t> commentEnd(std::string_view text, std::size_t at) {
  // The two start states exist because a comment may close at once: "<!-->" and "<!--->" are both
  // complete. The end states follow "-", "--" and "--!" inside the comment.
  enum class State { start, startDash, comment, endDash, end, endBang };
  State state = State::start;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    switch (state) {
      case State::start:
      case State::startDash:
        if (c == '>') return i + 1;
        if (c == '-') {
          // A second dash at the start already makes a "--", so "<!---->" goes through startDash
          // and end and closes at its ">".
          state = state == State::start ? State::startDash : State::end;
        } else {
          state = State::comment;
        }
        break;
      case State::comment: state = c == '-' ? State::endDash : State::comment; break;
      case State::endDash: state = c == '-' ? State::end : State::comment; break;
      case State::end:
        if (c == '>') return i + 1;
        // More dashes keep the state, so "--->" still closes the comment; "--!" closes it too if
        // ">" follows.
        state = c == '!' ? State::endBang : c == '-' ? State::end : State::comment;
        break;
      case State::endBang:
        if (c == '>') return i + 1;
        state = c == '-' ? State::endDash : State::comment;
        break;
    }
  }
  // The text ended inside the comment, which would then take in whatever is written after it.
  return std::nullopt;
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements whose content the browser may read as text rather than markup; for some, such as
// noscript, that depends on its settings.
bool isRawTextElement(std::string_view name) {
  return isOneOf(name, {"title", "textarea", "style", "xmp", "iframe", "noembed", "noframes", "noscript", "script"});
}

// Whether the end tag of `name` (lower case) starts at `at`.
bool startsEndTag(std::string_view text, std::size_t at, std::string_view name) {
  // The 3 stands for "<", "/" and one byte after the name, so the reads below stay within the
  // text. An end tag cut off right after its name does not count.
  if (text.size() - at < name.size() + 3 || text[at] != '<' || text[at + 1] != '/') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lowerASCII(text[at + 2 + i]) != name[i]) return false;
  }
  char after = text[at + 2 + name.size()];
  return isHTMLSpace(after) || after == '/' || after == '>';
}

// When another end tag arrives, isBalancedMarkup treats these as closed, as in "<ul><li>one</ul>".
bool hasOptionalEndTag(std::string_view name) {
  return isOneOf(name, {"p", "li", "dt", "dd", "rt", "rp", "tr", "td", "th", "thead", "tbody", "tfoot", "colgroup"});
}

// Elements the browser reopens after an end tag that closed them out of order.
bool isFormattingElement(std::string_view name) {
  return isOneOf(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

// Elements that hold no content and take no end tag, so they are never put on the stack of open
// elements.
bool isVoidElement(std::string_view name) {
  return isOneOf(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                        "track", "wbr"});
}

// Elements of prose with no look of their own beyond the page's style sheet.
bool isPlainElement(std::string_view name) {
  // A list of what is accepted: a name not on it, known or unknown, makes isPlainMarkup answer no.
  // Names must come in lower case, as readTag gives them.
  return isOneOf(name, {"a",      "abbr",   "b",      "bdi",     "bdo",   "blockquote", "br",      "caption", "cite",
                        "code",   "col",    "colgroup", "dd",    "del",   "details",    "dfn",     "div",     "dl",
                        "dt",     "em",     "figcaption", "figure", "h1", "h2",         "h3",      "h4",      "h5",
                        "h6",     "hr",     "i",      "img",     "ins",   "kbd",        "li",      "mark",    "ol",
                        "p",      "pre",    "q",      "rp",      "rt",    "ruby",       "s",       "samp",    "small",
                        "span",   "strike", "strong", "sub",     "summary", "sup",      "table",   "tbody",   "td",
                        "tfoot",  "th",     "thead",  "time",    "tr",    "tt",         "u",       "ul",      "var",
                        "wbr"});
}

// Attributes that give content no class, id, style or behaviour of its own.
bool isPlainAttribute(std::string_view name) {
  // Also a list of what is accepted, so class, id, style and event handlers are refused by being
  // absent.
  return isOneOf(name, {"href", "src", "alt", "title", "width", "height", "align", "valign", "colspan", "rowspan",
                        "open", "start", "reversed", "datetime", "cite", "lang", "dir", "abbr", "scope", "span"});
}

// enter writes these nodes completely: a code block from its literal, an image with its children
// flattened into the alt text. Walking the children as well would write them twice.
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

// Only the "<" of the four named start tags is replaced, so such a tag shows as text: "<meta x>"
// becomes "&lt;meta x>". Everything else, end tags included, is copied byte for byte.
void appendRawHTML(std::string& out, std::string_view html) {
  std::size_t copied = 0;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (!startsTag(html, at, "meta") && !startsTag(html, at, "link") && !startsTag(html, at, "iframe") &&
        !startsTag(html, at, "frame")) {
      continue;
    }
    out.append(html.substr(copied, at - copied));
    out += "&lt;";
    // Skips the "<" just replaced; the tag's name and the rest go out with the next stretch.
    copied = at + 1;
  }
  out.append(html.substr(copied));
}

// Whether the markup ends with no construct still open that would take in what follows it. Any
// tag, comment or section that runs off the end gives false, as does a template or select without
// its end tag. Other elements left open, such as a div, do not matter here; isBalancedMarkup looks
// at those.
bool isSelfContained(std::string_view html) {
  // Elements the page's later markup cannot close: a template or a select takes in what follows.
  int templates = 0;
  int selects = 0;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    // A "<" as the last byte could become a tag together with the text written after it.
    if (at + 1 >= html.size()) return false;
    char next = html[at + 1];
    if (isASCIIAlpha(next)) {
      std::optional<Tag> tag = readTag(html, at + 1);
      // No end tag closes plaintext: the browser reads the rest of the page as text.
      if (!tag || tag->name == "plaintext") return false;
      at = tag->end;
      if (tag->name == "template") ++templates;
      if (tag->name == "select") ++selects;
      if (isRawTextElement(tag->name)) {
        // Raw text to its end tag, or markup where the element is no raw text: either way no "<" before that tag.
        std::size_t close = html.find('<', at);
        // The next "<" must begin the element's own end tag, so "<title>a<b></title>" is refused
        // even though its end tag is there.
        if (close == std::string_view::npos || !startsEndTag(html, close, tag->name)) return false;
        std::optional<Tag> end = readTag(html, close + 2);
        if (!end) return false;
        at = end->end;
      }
      continue;
    }
    if (next == '/') {
      if (at + 2 >= html.size()) return false;
      // The tokenizer drops "</>" entirely, so the scan just passes its three bytes.
      if (html[at + 2] == '>') {
        at += 3;
        continue;
      }
      if (isASCIIAlpha(html[at + 2])) {
        std::optional<Tag> tag = readTag(html, at + 2);
        if (!tag) return false;
        // Held at zero so that a stray end tag cannot pay for a later start tag:
        // "</template><template>" still ends with one open.
        if (tag->name == "template") templates = std::max(templates - 1, 0);
        if (tag->name == "select") selects = std::max(selects - 1, 0);
        at = tag->end;
        continue;
      }
      // A bogus comment, to the next ">".
    } else if (next == '!') {
      std::string_view rest = html.substr(at + 2);
      if (rest.starts_with("--")) {
        // Starts just past the four bytes of "<!--".
        std::optional<std::size_t> end = commentEnd(html, at + 4);
        if (!end) return false;
        at = *end;
        continue;
      }
      if (rest.starts_with("[CDATA[")) {
        // A section in SVG or MathML, a bogus comment elsewhere: both must end at one place.
        std::size_t close = html.find("]]>", at + 9);
        // 9 is the length of "<![CDATA[". In "<![CDATA[a]]>" the "]]>" is at 10 and the first ">"
        // at 12, which agree; in "<![CDATA[a>b]]>" a bogus comment would end at the earlier ">",
        // so the answer is no.
        if (close == std::string_view::npos || html.find('>', at + 9) != close + 2) return false;
        at = close + 3;
        continue;
      }
      // A doctype or a bogus comment, to the next ">".
    } else if (next != '?') {
      // A "<" before anything else, as in "a < b", is plain text.
      ++at;
      continue;
    }
    // Reached by doctypes, "<?" and end tags without a letter, such as "</3". The search starts at
    // the third byte, so "<!>" ends there.
    std::size_t end = html.find('>', at + 2);
    if (end == std::string_view::npos) return false;
    at = end + 1;
  }
  return templates == 0 && selects == 0;
}

// Whether every tag and every attribute in the markup is on the plain lists. Comments are passed
// over; doctypes, CDATA sections, processing instructions and malformed end tags give false. Text
// without any "<" is plain.
bool isPlainMarkup(std::string_view html) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at)) {
    std::string_view rest = html.substr(at + 1);
    bool end = rest.starts_with('/');
    // The length test comes first so that the letter after "<" or "</" is only read if it exists.
    if (rest.size() > (end ? 1u : 0u) && isASCIIAlpha(rest[end ? 1 : 0])) {
      std::optional<Tag> tag = readTag(html, at + (end ? 2 : 1));
      if (!tag || !isPlainElement(tag->name)) return false;
      for (const std::string& attribute : tag->attributes) {
        if (!isPlainAttribute(attribute)) return false;
      }
      at = tag->end;
    } else if (rest.starts_with("!--")) {
      std::optional<std::size_t> close = commentEnd(html, at + 4);
      if (!close) return false;
      at = *close;
    } else if (end || rest.starts_with('!') || rest.starts_with('?')) {
      return false;
    } else {
      // A "<" that opens nothing is text, even as the last byte, which isSelfContained refuses.
      ++at;
    }
  }
  return true;
}

// Looks at bytes, not structure: a "<style" inside a comment or an attribute value counts too, so
// a yes may be given where the browser would see no style element.
bool hasStyleElement(std::string_view html) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (startsTag(html, at, "style")) return true;
  }
  return false;
}

// Matches end tags against a stack of the open elements. "<ul><li>a</ul>" passes, because li is
// closed implicitly before ul is compared; "<b><i>x</b></i>" fails at "</b>", as i is on top and
// needs its own end tag. Elements still open at the end are allowed unless they are formatting or
// table elements, so "<div>" alone passes and "<b>" alone does not.
bool isBalancedMarkup(std::string_view html) {
  std::vector<std::string> open;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at)) {
    std::string_view rest = html.substr(at + 1);
    bool end = rest.starts_with('/');
    if (rest.size() <= (end ? 1u : 0u) || !isASCIIAlpha(rest[end ? 1 : 0])) {
      if (rest.starts_with("!--")) {
        std::optional<std::size_t> close = commentEnd(html, at + 4);
        if (!close) return false;
        at = *close;
      } else {
        ++at;
      }
      continue;
    }
    std::optional<Tag> tag = readTag(html, at + (end ? 2 : 1));
    if (!tag) return false;
    at = tag->end;
    // Before the stack is touched, so a void element's end tag, such as "</br>", is ignored as
    // well.
    if (isVoidElement(tag->name)) continue;
    if (!end) {
      open.push_back(std::move(tag->name));
      continue;
    }
    // An end tag closes the element opened last, once those whose end tag may go unwritten are closed.
    while (!open.empty() && open.back() != tag->name && hasOptionalEndTag(open.back())) open.pop_back();
    // Either the end tag has nothing to close, or it would close elements out of order.
    if (open.empty() || open.back() != tag->name) return false;
    open.pop_back();
  }
  // A formatting element left open is carried into the text after it, and a table's
  // cells keep the page's later end tags from closing anything.
  return std::none_of(open.begin(), open.end(), [](const std::string& name) {
    return isFormattingElement(name) || isOneOf(name, {"table", "caption", "colgroup", "thead", "tbody", "tfoot", "tr",
                                                       "td", "th"});
  });
}

// Walks the subtree depth first in a loop, so deep nesting grows a vector and not the call stack.
// At the top of the loop, `open` holds the kinds of the ancestors from root down to the parent of
// `at`; every step down pushes one and every step up pops one.
void DocumentHTML::visit(MarkdownNode root) {
  // The kinds of the open nodes, so each node's kind is asked once.
  std::vector<MarkdownKind> open;
  MarkdownNode at = root;
  while (true) {
    MarkdownKind kind = at.kind();
    enter(at, kind);
    // Tested after each enter, so the result may pass the limit by one node's output plus the end
    // tags; a result exactly at the limit is not cut.
    if (result.size() > limit) {
      // Past the limit: what is open is closed, and nothing more is written.
      cut = true;
      while (true) {
        // Closing from the current node up to root keeps the tags paired although later siblings
        // are dropped.
        leave(at, kind);
        if (at == root) return;
        at = *at.parent();
        kind = open.back();
        open.pop_back();
      }
    }
    std::optional<MarkdownNode> child;
    if (!skipsChildren(kind)) child = at.firstChild();
    if (child) {
      open.push_back(kind);
      at = *child;
      continue;
    }
    while (true) {
      // Here the node has no children left to visit. A sibling has the same parent, so `open`
      // stays as it is and the outer loop asks for the sibling's kind; without one, the parent is
      // closed next.
      leave(at, kind);
      if (at == root) return;
      if (auto sibling = at.next()) {
        at = *sibling;
        break;
      }
      // The parent exists, because root was handled above and `at` lies beneath it.
      at = *at.parent();
      kind = open.back();
      open.pop_back();
    }
  }
}

// Writes a node's opening tag, or the whole of a node without an end tag. What is opened here must
// be closed for the same kind in leave, except that the table body is opened by its first row and
// closed by the table.
void DocumentHTML::enter(MarkdownNode node, MarkdownKind kind) {
  switch (kind) {
    case MarkdownKind::paragraph: result += "<p>"; break;
    case MarkdownKind::heading: fmt::format_to(std::back_inserter(result), "<h{}>", node.headingLevel()); break;
    case MarkdownKind::blockQuote: result += "<blockquote>\n"; break;
    case MarkdownKind::thematicBreak: result += "<hr />\n"; break;
    case MarkdownKind::codeBlock: codeBlock(node); break;
    case MarkdownKind::htmlBlock:
      if (rawHTMLAsText) {
        // Its source, as a code block shows it.
        result += "<pre><code>";
        appendEscapedText(result, node.literal());
        result += "</code></pre>\n";
      } else {
        rawHTML(node.literal());
      }
      break;
    case MarkdownKind::inlineHTML:
      if (rawHTMLAsText) {
        appendEscapedText(result, node.literal());
      } else {
        rawHTML(node.literal());
      }
      break;
    case MarkdownKind::unorderedList: result += "<ul>\n"; break;
    case MarkdownKind::orderedList:
      // 1 is where HTML starts a list anyway, so the attribute is only written for other numbers.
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
      // Kept for the whole table: tableCell looks up each cell's alignment by its column.
      alignments = node.columnAlignments();
      inTableBody_ = false;
      break;
    case MarkdownKind::tableHead:
      result += "<thead>\n<tr>\n";
      // Stays set until leave closes the head, so that its cells become th, both opening and
      // closing.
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
    // No tags of their own, but their children are still visited.
    case MarkdownKind::document:
    case MarkdownKind::other: break;
  }
}

// Kinds not listed wrote everything in enter and fall through to the default.
void DocumentHTML::leave(MarkdownNode node, MarkdownKind kind) {
  switch (kind) {
    case MarkdownKind::paragraph: result += "</p>\n"; break;
    case MarkdownKind::heading: fmt::format_to(std::back_inserter(result), "</h{}>\n", node.headingLevel()); break;
    case MarkdownKind::blockQuote: result += "</blockquote>\n"; break;
    case MarkdownKind::unorderedList: result += "</ul>\n"; break;
    case MarkdownKind::orderedList: result += "</ol>\n"; break;
    case MarkdownKind::listItem: result += "</li>\n"; break;
    case MarkdownKind::table:
      // Only if a row opened it; a table with a head alone gets no tbody tags.
      if (inTableBody_) result += "</tbody>\n";
      inTableBody_ = false;
      result += "</table>\n";
      break;
    case MarkdownKind::tableHead:
      inTableHead = false;
      result += "</tr>\n</thead>\n";
      break;
    case MarkdownKind::tableRow: result += "</tr>\n"; break;
    // Relies on cells being left before their head, while the flag still holds.
    case MarkdownKind::tableCell: result += inTableHead ? "</th>\n" : "</td>\n"; break;
    case MarkdownKind::emphasis: result += "</em>"; break;
    case MarkdownKind::strong: result += "</strong>"; break;
    case MarkdownKind::strikethrough: result += "</del>"; break;
    case MarkdownKind::link: result += "</a>"; break;
    default: break;
  }
}

// Once a style element has been seen the flag stays set, and later pieces are not searched again.
void DocumentHTML::rawHTML(std::string_view html) {
  wroteRawHTML = true;
  if (!wroteStyleElement && hasStyleElement(html)) wroteStyleElement = true;
  appendRawHTML(result, html);
}

// With keptCodeBlocks set, the block's HTML goes to that list and the result gets only a
// placeholder with its index. The limit in visit then counts the placeholder, not the block's
// length.
void DocumentHTML::codeBlock(MarkdownNode node) {
  if (keptCodeBlocks) {
    std::string kept;
    codeBlock(node, kept);
    result += kCodeBlockMark;
    // The size before the push is the index the block is about to get: 0 for the first.
    result += std::to_string(keptCodeBlocks->size());
    result += kCodeBlockEnd;
    keptCodeBlocks->push_back(std::move(kept));
    return;
  }
  codeBlock(node, result);
}

// Writes the block to any string, so the kept and the direct path give the same HTML.
void DocumentHTML::codeBlock(MarkdownNode node, std::string& out) const {
  std::optional<std::string_view> language = node.language();
  std::string_view code = node.literal();
  out += "<pre><code";
  if (language) {
    out += " class=\"language-";
    appendEscapedAttribute(out, *language);
    out += '"';
  }
  out += '>';
  // Diagram sources stay plain: they are drawn later, not highlighted.
  std::optional<std::string> highlighted;
  // The name is compared in lower case, so "Mermaid" is left plain too. A block without a language
  // is never highlighted.
  if (language && highlight && unicode::lowercased(*language) != "mermaid") highlighted = highlight(code, *language);
  if (highlighted) {
    // Added without escaping, so the highlighter must return finished HTML; the source itself is
    // escaped below.
    out += *highlighted;
  } else {
    appendEscapedText(out, code);
  }
  out += "</code></pre>\n";
}

void DocumentHTML::tableCell() {
  result += inTableHead ? "<th" : "<td";
  // A row may have more cells than the table has alignments, and a column may have none; both get
  // a cell without the attribute.
  if (column >= 0 && static_cast<std::size_t>(column) < alignments.size() && alignments[column]) {
    switch (*alignments[column]) {
      case ColumnAlignment::left: result += " align=\"left\""; break;
      case ColumnAlignment::center: result += " align=\"center\""; break;
      case ColumnAlignment::right: result += " align=\"right\""; break;
    }
  }
  // Counts unaligned cells as well, to keep in step with the alignments; enter sets it back to 0
  // for the head and for each row.
  ++column;
  result += '>';
}

// Empty parts are left out rather than written as empty attributes. The alt text is gathered from
// the node's children, which visit does not walk for an image.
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
