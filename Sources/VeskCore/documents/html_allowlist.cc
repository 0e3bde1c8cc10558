#include "VeskCore/documents/html_allowlist.h"

#include <gumbo.h>
#include <time.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <utility>
#include <vector>

#include "VeskCore/documents/document_html.h"

namespace vesk::HTMLAllowlist {
namespace {

// What becomes of an element of the content.
enum class Fate {
  unwrap,  // the element goes, its content stays (sanitized in its turn)
  keep,    // the element stays with its allowed attributes
  drop,    // the element goes with everything in it
};

// The elements a static page of text needs, each safe because it has no
// behaviour of its own: it opens nothing over the page (no top layer, no
// focus, no frame, no form), loads nothing but an image, and runs nothing.
// An element not named here keeps only its content.
Fate fateOf(GumboTag tag) {
  switch (tag) {
    // Blocks and sections of text: plain boxes in the flow of the page.
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_HR: case GUMBO_TAG_BR: case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_ASIDE: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_CENTER:
    // Lists.
    case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_LI: case GUMBO_TAG_DL: case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    // Phrasing: how a run of text looks, nothing more.
    case GUMBO_TAG_SPAN: case GUMBO_TAG_EM: case GUMBO_TAG_STRONG: case GUMBO_TAG_B: case GUMBO_TAG_I:
    case GUMBO_TAG_U: case GUMBO_TAG_S: case GUMBO_TAG_STRIKE: case GUMBO_TAG_DEL: case GUMBO_TAG_INS:
    case GUMBO_TAG_SUB: case GUMBO_TAG_SUP: case GUMBO_TAG_SMALL: case GUMBO_TAG_BIG: case GUMBO_TAG_MARK:
    case GUMBO_TAG_CODE: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP: case GUMBO_TAG_VAR: case GUMBO_TAG_TT:
    case GUMBO_TAG_ABBR: case GUMBO_TAG_Q: case GUMBO_TAG_CITE: case GUMBO_TAG_DFN: case GUMBO_TAG_WBR:
    case GUMBO_TAG_RUBY: case GUMBO_TAG_RT: case GUMBO_TAG_RP:
    // Tables: the most common rich output of a notebook.
    case GUMBO_TAG_TABLE: case GUMBO_TAG_CAPTION: case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT: case GUMBO_TAG_TR: case GUMBO_TAG_TH: case GUMBO_TAG_TD: case GUMBO_TAG_COLGROUP:
    case GUMBO_TAG_COL:
    // A link follows only on a click, to a checked address; an image shows
    // only what its checked source holds.
    case GUMBO_TAG_A: case GUMBO_TAG_IMG:
    // A disclosure box opens in place, in the flow, only on a click.
    case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY:
    // Only as a disabled check box (a task list's), which takes no input.
    case GUMBO_TAG_INPUT:
      return Fate::keep;
    // Code, styles, resources and documents inside the document: their
    // content is no text of the page, so none of it is shown.
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_IFRAME: case GUMBO_TAG_FRAME:
    case GUMBO_TAG_FRAMESET: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_APPLET:
    case GUMBO_TAG_PARAM: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH: case GUMBO_TAG_HEAD: case GUMBO_TAG_TITLE:
    case GUMBO_TAG_META: case GUMBO_TAG_LINK: case GUMBO_TAG_BASE:
      return Fate::drop;
    default:
      return Fate::unwrap;
  }
}

bool isVoid(GumboTag tag) {
  return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_INPUT ||
         tag == GUMBO_TAG_WBR || tag == GUMBO_TAG_COL;
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFolded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lowerASCII(text[i]) != lower[i]) return false;
  }
  return true;
}

bool startsWithFolded(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && equalsFolded(text.substr(0, lower.size()), lower);
}

bool isDigits(std::string_view text, std::size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (equalsFolded(text, word)) return true;
  }
  return false;
}

// An address as a browser reads it: tabs and line breaks anywhere are
// removed, controls and spaces at either end are trimmed.
std::string browserAddress(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  std::size_t start = 0;
  while (start < out.size() && static_cast<unsigned char>(out[start]) <= 0x20) ++start;
  std::size_t end = out.size();
  while (end > start && static_cast<unsigned char>(out[end - 1]) <= 0x20) --end;
  return out.substr(start, end - start);
}

// The scheme of an address, lower-cased; nothing for a relative address.
std::optional<std::string> schemeOf(std::string_view address) {
  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = address[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    // A "/", "?" or "#" before the colon makes it part of a relative path.
    if (!ok) return std::nullopt;
  }
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) scheme += lowerASCII(address[i]);
  return scheme;
}

// A link may lead to web pages, mail, or places beside the document: no
// address that runs code (javascript:) or carries a document of its own (data:).
std::optional<std::string> linkAddress(std::string_view value) {
  std::string address = browserAddress(value);
  std::optional<std::string> scheme = schemeOf(address);
  if (scheme && *scheme != "http" && *scheme != "https" && *scheme != "mailto") return std::nullopt;
  return address;
}

// An image comes from the content itself (a data address of an image type)
// or from beside the document; from an https server only where the page's
// policy shows such images anyway.
std::optional<std::string> imageAddress(std::string_view value, bool remoteImages) {
  std::string address = browserAddress(value);
  std::optional<std::string> scheme = schemeOf(address);
  if (!scheme) {
    if (address.starts_with("//") || address.starts_with("\\\\") || address.starts_with("/\\") ||
        address.starts_with("\\/")) {
      return std::nullopt;
    }
    return address;
  }
  if (*scheme == "https" && remoteImages) return address;
  if (*scheme != "data") return std::nullopt;
  std::string_view rest = std::string_view(address).substr(5);
  for (std::string_view type : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp"}) {
    if (startsWithFolded(rest, type) && rest.size() > type.size() && (rest[type.size()] == ';' || rest[type.size()] == ',')) {
      return address;
    }
  }
  return std::nullopt;
}

// The value an attribute may keep on an element, or nothing to leave it out.
// Each allowed attribute only describes text, a table's shape, a list's
// numbering, an image's size or a checked address: none gives a class, id,
// style, position, focus, popover, command or script.
std::optional<std::string> allowedValue(GumboTag tag, std::string_view name, std::string_view value, bool remoteImages) {
  // A tooltip and a language: text about the text.
  if (name == "title") return std::string(value);
  if (name == "lang") {
    if (value.size() > 35) return std::nullopt;
    for (char c : value) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return std::nullopt;
    }
    return std::string(value);
  }
  switch (tag) {
    case GUMBO_TAG_A:
      if (name == "href") return linkAddress(value);
      return std::nullopt;
    case GUMBO_TAG_IMG:
      if (name == "src") return imageAddress(value, remoteImages);
      if (name == "alt") return std::string(value);
      if ((name == "width" || name == "height") && isDigits(value, 5)) return std::string(value);
      return std::nullopt;
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
      if ((name == "colspan" || name == "rowspan") && isDigits(value, 4)) return std::string(value);
      if (name == "align" && isOneOf(value, {"left", "center", "right", "justify"})) return std::string(value);
      return std::nullopt;
    case GUMBO_TAG_TABLE:
      if (name == "border" && isDigits(value, 2)) return std::string(value);
      return std::nullopt;
    case GUMBO_TAG_COL:
    case GUMBO_TAG_COLGROUP:
      if (name == "span" && isDigits(value, 4)) return std::string(value);
      return std::nullopt;
    case GUMBO_TAG_OL:
      if (name == "start" && isDigits(value.starts_with('-') ? value.substr(1) : value, 9)) return std::string(value);
      if (name == "reversed") return std::string();
      if (name == "type" && isOneOf(value, {"1", "a", "i"})) return std::string(value);
      return std::nullopt;
    case GUMBO_TAG_LI:
      if (name == "value" && isDigits(value, 9)) return std::string(value);
      return std::nullopt;
    case GUMBO_TAG_DETAILS:
      if (name == "open") return std::string();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string_view attributeValue(const GumboElement& element, std::string_view name) {
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    if (name == attribute->name) return attribute->value;
  }
  return {};
}

bool hasAttribute(const GumboElement& element, std::string_view name) {
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    if (name == static_cast<const GumboAttribute*>(element.attributes.data[i])->name) return true;
  }
  return false;
}

// The start tag of a kept element; nothing when the element itself goes (an
// input that is no check box).
std::optional<std::string> startTag(const GumboElement& element, bool remoteImages) {
  std::string_view name = gumbo_normalized_tagname(element.tag);
  std::string out = "<";
  out += name;
  if (element.tag == GUMBO_TAG_INPUT) {
    if (!equalsFolded(attributeValue(element, "type"), "checkbox")) return std::nullopt;
    out += " type=\"checkbox\" disabled=\"\"";
    if (hasAttribute(element, "checked")) out += " checked=\"\"";
    out += '>';
    return out;
  }
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    std::optional<std::string> value = allowedValue(element.tag, attribute->name, attribute->value, remoteImages);
    if (!value) continue;
    out += ' ';
    out += attribute->name;
    out += "=\"";
    MarkdownRenderer::appendEscapedAttribute(out, *value);
    out += '"';
  }
  out += '>';
  return out;
}

// Every block the parser holds, so that a parse given up half-way frees all
// of it; and the budgets the parse is held to.
struct Arena {
  struct Header {
    Header* previous;
    Header* next;
    std::size_t size;
    std::size_t padding;  // keeps the block after the header 16-byte aligned
  };
  Header* newest = nullptr;
  std::size_t bytes = 0;
  std::size_t mostBytes = 0;
  std::int64_t deadlineNanoseconds = 0;
  unsigned calls = 0;
  std::jmp_buf* giveUp = nullptr;

  ~Arena() {
    while (newest) {
      Header* previous = newest->previous;
      std::free(newest);
      newest = previous;
    }
  }
};

std::int64_t threadNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The parser asks for memory at every node it makes, so a budget checked
// here bounds both its time and its size. Past either, the parse is given up
// (nothing of the parser's runs after this, and every block it had is freed
// with the arena).
void* arenaAllocate(void* userdata, size_t size) {
  auto* arena = static_cast<Arena*>(userdata);
  bool overTime = (++arena->calls % 64 == 0) && threadNanoseconds() > arena->deadlineNanoseconds;
  if (overTime || size > arena->mostBytes - arena->bytes) std::longjmp(*arena->giveUp, 1);
  auto* header = static_cast<Arena::Header*>(std::malloc(sizeof(Arena::Header) + size));
  if (header == nullptr) std::longjmp(*arena->giveUp, 1);
  header->previous = arena->newest;
  header->next = nullptr;
  header->size = size;
  if (arena->newest) arena->newest->next = header;
  arena->newest = header;
  arena->bytes += size;
  return header + 1;
}

void arenaFree(void* userdata, void* pointer) {
  if (pointer == nullptr) return;
  auto* arena = static_cast<Arena*>(userdata);
  auto* header = static_cast<Arena::Header*>(pointer) - 1;
  if (header->previous) header->previous->next = header->next;
  if (header->next) {
    header->next->previous = header->previous;
  } else {
    arena->newest = header->previous;
  }
  arena->bytes -= header->size;
  std::free(header);
}

// The parse, or nothing when it went past its budget. Kept apart from any
// object with a destructor, which a given-up parse would skip.
GumboOutput* parseWithin(const GumboOptions* options, const char* text, std::size_t size, std::jmp_buf* giveUp) {
  if (setjmp(*giveUp) != 0) return nullptr;
  return gumbo_parse_with_options(options, text, size);
}

void appendEscaped(std::string& out, std::string_view text) { MarkdownRenderer::appendEscapedText(out, text); }

// The cut within the parse's own limit and what is left of the page's
// budget, measured from `started` (the thread's processor time).
std::optional<std::string> sanitizedWithin(std::string_view html, const Options& options, std::int64_t started) {
  Arena arena;
  std::int64_t milliseconds =
      options.parseMilliseconds.value_or(2000 + static_cast<std::int64_t>(html.size() / 1024));
  std::int64_t nanoseconds = milliseconds * 1'000'000;
  if (options.budget) {
    if (options.budget->spent()) return std::nullopt;
    nanoseconds = std::min(nanoseconds, options.budget->nanoseconds);
  }
  arena.deadlineNanoseconds = started + nanoseconds;
  arena.mostBytes = (std::size_t{64} << 20) + html.size() * 48;
  std::jmp_buf giveUp;
  arena.giveUp = &giveUp;

  GumboOptions parse = kGumboDefaultOptions;
  parse.allocator = arenaAllocate;
  parse.deallocator = arenaFree;
  parse.userdata = &arena;
  parse.max_errors = 0;
  parse.fragment_context = GUMBO_TAG_DIV;
  parse.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = parseWithin(&parse, html.data(), html.size(), &giveUp);
  if (output == nullptr) return std::nullopt;

  const auto& appendText = options.appendText ? options.appendText : appendEscaped;
  std::string out;
  out.reserve(html.size());
  // Walked without recursion: a step is a node to enter, or the end tag of a
  // kept element to write once its content is written.
  struct Step {
    const GumboNode* node;
    const char* endTag;
  };
  std::vector<Step> steps;
  const GumboVector& top = output->root->v.element.children;
  for (unsigned i = top.length; i > 0; --i) steps.push_back({static_cast<const GumboNode*>(top.data[i - 1]), nullptr});
  while (!steps.empty()) {
    Step step = steps.back();
    steps.pop_back();
    if (step.endTag) {
      out += "</";
      out += step.endTag;
      out += '>';
      continue;
    }
    const GumboNode* node = step.node;
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        appendText(out, node->v.text.text);
        continue;
      case GUMBO_NODE_ELEMENT:
        break;
      default:
        // Comments, CDATA, templates and documents show nothing.
        continue;
    }
    const GumboElement& element = node->v.element;
    Fate fate = element.tag_namespace == GUMBO_NAMESPACE_HTML ? fateOf(element.tag) : Fate::drop;
    if (fate == Fate::drop) continue;
    if (fate == Fate::keep) {
      std::optional<std::string> tag = startTag(element, options.remoteImages);
      if (!tag) continue;
      out += *tag;
      if (isVoid(element.tag)) continue;
      steps.push_back({nullptr, gumbo_normalized_tagname(element.tag)});
      // The parser drops one line feed that opens a pre; written again, the
      // text's own first line feed needs one before it.
      if (element.tag == GUMBO_TAG_PRE && element.children.length > 0) {
        const auto* first = static_cast<const GumboNode*>(element.children.data[0]);
        bool text = first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE;
        if (text && first->v.text.text[0] == '\n') out += '\n';
      }
    }
    for (unsigned i = element.children.length; i > 0; --i) {
      steps.push_back({static_cast<const GumboNode*>(element.children.data[i - 1]), nullptr});
    }
  }
  // The arena frees the whole tree at once.
  return out;
}


}  // namespace

std::optional<std::string> sanitized(std::string_view html, const Options& options) {
  const std::int64_t started = threadNanoseconds();
  std::optional<std::string> cut = sanitizedWithin(html, options, started);
  if (options.budget) options.budget->nanoseconds -= threadNanoseconds() - started;
  return cut;
}

}  // namespace vesk::HTMLAllowlist
