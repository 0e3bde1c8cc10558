// Diagrams and formulas, which the app draws: figures by diagram key, and the
// markup around a rendered formula.
#include <cstdint>

#include "VeskCore/core/utf8_text.h"
#include "VeskCore/documents/markdown_renderer.h"

namespace vesk::MarkdownRenderer {
namespace {

// The opening is matched byte for byte, so a code block whose tag carries any other class or
// attribute is left as it stands.
constexpr std::string_view kDiagramOpening = "<pre><code class=\"language-mermaid\">";
constexpr std::string_view kCodeClosing = "</code></pre>";

}  // namespace

// The key is the 64-bit FNV-1a hash of the bytes, written in base 36. Bytes are read as unsigned,
// so those above 127 give the same key whatever the sign of char.
std::string diagramKey(std::string_view source) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : source) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  // The loop below would write no digit at all for zero.
  if (hash == 0) return "0";
  std::string digits;
  while (hash > 0) {
    // Remainders come lowest digit first, hence the insertion at the front: 71 gives "z" (35),
    // then "1", so "1z".
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[hash % 36]);
    hash /= 36;
  }
  return digits;
}

std::string Fragments::placeDiagrams(std::string_view html) {
  if (html.find(kDiagramOpening) == std::string_view::npos) return std::string(html);
  hasDiagrams = true;
  std::string out;
  out.reserve(html.size() + 256);
  std::string_view rest = html;
  while (true) {
    std::size_t opening = rest.find(kDiagramOpening);
    if (opening == std::string_view::npos) break;
    std::size_t closing = rest.find(kCodeClosing, opening + kDiagramOpening.size());
    // A block that is never closed stays in the rest and is copied unchanged after the loop.
    if (closing == std::string_view::npos) break;
    out.append(rest.substr(0, opening));
    std::string_view source = rest.substr(opening + kDiagramOpening.size(), closing - opening - kDiagramOpening.size());
    rest = rest.substr(closing + kCodeClosing.size());

    std::string key = diagramKey(source);
    std::string attributes = "data-key=\"" + key + "\" data-diagram=\"";
    // The source is text-escaped already; only its quotes need escaping here.
    for (char c : source) {
      if (c == '"') {
        attributes += "&quot;";
      } else {
        attributes += c;
      }
    }
    attributes += '"';

    auto found = extras.diagrams.find(key);
    if (found == extras.diagrams.end()) {
      hasPendingDiagrams = true;
      out += "<figure class=\"mermaid pending\" " + attributes + "><pre><code>";
      out += source;
      out += "</code></pre></figure>";
    } else if (found->second.kind == DocumentExtras::Diagram::Kind::drawn) {
      out += "<figure class=\"mermaid\" " + attributes + ">";
      // A drawn diagram's text is markup and goes in as it is, while a broken one's text is a
      // plain message and is escaped.
      out += found->second.text;
      out += "</figure>";
    } else {
      out += "<figure class=\"mermaid broken\" " + attributes + "><pre><code>";
      out += source;
      out += "</code></pre><figcaption>";
      appendEscapedText(out, found->second.text);
      out += "</figcaption></figure>";
    }
  }
  out.append(rest);
  return out;
}

std::string Fragments::renderedMath(const MathText::Span& span) {
  std::string out;
  appendMath(out, span, nullptr);
  return out;
}

// A null `made` means the formula is still to be rendered here. A non-null one holds the result of
// an earlier attempt, and an empty optional in it means that attempt failed, so it is not tried
// again.
void Fragments::appendMath(std::string& out, const MathText::Span& span, const std::optional<std::string>* made) {
  std::optional<std::string> markup;
  if (!made) markup = mathMarkup(span);
  const std::optional<std::string>& shown = made ? *made : markup;
  // takesPage also charges the page for the markup, so it is called once for each formula, just
  // before it is written.
  if (shown && takesPage(*shown)) {
    out += *shown;
    return;
  }
  out += "<code class=\"math-failed\">";
  appendEscapedText(out, span.original);
  out += "</code>";
}

std::optional<std::string> Fragments::displayedMath(const MathText::Span& span) {
  std::optional<std::string> markup = mathMarkup(span);
  if (!markup || !takesPage(*markup)) return std::nullopt;
  return markup;
}

bool Fragments::takesPage(std::string_view markup) {
  // A formula the page has no room for shows as its source.
  if (static_cast<std::int64_t>(markup.size()) > pageBytes) return false;
  charge(markup);
  usesMath = true;
  return true;
}

// The wrapper is part of the returned markup, so its bytes count when takesPage compares the size
// with what the page has left.
std::optional<std::string> Fragments::mathMarkup(const MathText::Span& span) const {
  std::optional<std::string> rendered;
  if (extras.renderMath) rendered = extras.renderMath(span.tex, span.display);
  if (!rendered) return std::nullopt;
  std::string out = span.display ? "<span class=\"math math-display\" data-tex=\"" : "<span class=\"math\" data-tex=\"";
  appendEscapedAttribute(out, span.original);
  out += "\">";
  out += utf8::isValid(*rendered) ? *rendered : utf8::repaired(*rendered);
  out += "</span>";
  return out;
}

}  // namespace vesk::MarkdownRenderer
