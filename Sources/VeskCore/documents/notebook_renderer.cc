#include "VeskCore/documents/notebook_renderer.h"

#include <utility>

#include <fmt/format.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/l10n.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/documents/html_allowlist.h"
#include "VeskCore/documents/markdown_style.h"
#include "VeskCore/documents/terminal_text.h"

namespace vesk::NotebookRenderer {
namespace {

using MarkdownRenderer::appendEscapedText;
using MarkdownRenderer::escapeAttribute;
using MarkdownRenderer::escapeText;
using MarkdownRenderer::Fragments;

std::size_t bytes(std::int64_t limit) { return limit < 0 ? 0 : static_cast<std::size_t>(limit); }

std::string note(std::string_view sentence) { return "<p class=\"nb-note\">" + escapeText(sentence) + "</p>"; }

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` at `at` starts with the lower-case ASCII `word`, in any letter case.
bool startsWithFolded(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lowerASCII(text[at + i]) != word[i]) return false;
  }
  return true;
}

std::size_t findFolded(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1)) {
    if (startsWithFolded(text, at, word)) return at;
  }
  return std::string_view::npos;
}

// The code point at `at` (U+FFFD for a broken sequence) and where the next starts.
UChar32 codePoint(std::string_view text, std::size_t at, std::size_t& next) {
  std::int32_t i = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_NEXT_OR_FFFD(text.data(), i, static_cast<std::int32_t>(text.size()), c);
  next = static_cast<std::size_t>(i);
  return c;
}

// A regular expression's word character (\w).
bool isWordCharacter(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (c == 0x200C || c == 0x200D || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int category = u_charType(c);
  return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_COMBINING_SPACING_MARK ||
         category == U_DECIMAL_DIGIT_NUMBER || category == U_CONNECTOR_PUNCTUATION;
}

// A regular expression's white space (\s): tab, line feed, form feed, carriage return and separators.
bool isSpaceCharacter(UChar32 c) {
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r') return true;
  int category = u_charType(c);
  return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

// Every element `<name\b … </name\s*>` (shortest), removed; an unclosed one
// stays. One pass: the closing tag found for one opener serves every opener
// before it, and once no closing tag follows an opener none follows a later
// one, so no byte is searched twice.
std::string withoutElements(std::string_view html, std::string_view name) {
  std::string opening = "<" + std::string(name);
  std::string closing = "</" + std::string(name);
  // The first closing tag at or after `from`: where it starts and ends.
  auto closingTag = [&](std::size_t from) -> std::optional<std::pair<std::size_t, std::size_t>> {
    for (std::size_t close = findFolded(html, closing, from); close != std::string_view::npos;
         close = findFolded(html, closing, close + 1)) {
      std::size_t at = close + closing.size();
      while (at < html.size() && html[at] != '>') {
        std::size_t following = at;
        if (!isSpaceCharacter(codePoint(html, at, following))) break;
        at = following;
      }
      if (at < html.size() && html[at] == '>') return std::pair{close, at + 1};
    }
    return std::nullopt;
  };
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  std::optional<std::pair<std::size_t, std::size_t>> next;  // the closing tag found last
  while (true) {
    std::size_t start = findFolded(html, opening, search);
    if (start == std::string_view::npos) break;
    std::size_t after = start + opening.size();
    std::size_t following = after;
    if (after < html.size() && isWordCharacter(codePoint(html, after, following))) {
      search = start + 1;
      continue;
    }
    if (!next || next->first < after) next = closingTag(after);
    if (!next) break;
    out.append(html.substr(copied, start - copied));
    copied = search = next->second;
  }
  if (copied == 0) return std::string(html);
  out.append(html.substr(copied));
  return out;
}

// "<template" and "</template" in any case with their bracket escaped.
std::string withoutTemplateTags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t copied = 0;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    bool tag = startsWithFolded(html, at + 1, "template") || startsWithFolded(html, at + 1, "/template");
    if (!tag) continue;
    out.append(html.substr(copied, at - copied));
    out += "&lt;";
    copied = at + 1;
  }
  out.append(html.substr(copied));
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool isBase64(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '=';
    if (!ok) return false;
  }
  return true;
}

// Whether the text is empty or all white space and line breaks.
bool isBlank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = at;
    UChar32 c = codePoint(text, at, next);
    if (!u_isUWhiteSpace(c)) return false;
    at = next;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!u_isUWhiteSpace(codePoint(text, start, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t next = begin;
    if (!u_isUWhiteSpace(codePoint(text, begin, next)) || next != end) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

// One page's (or one outputsHTML call's) shared state.
struct Writer {
  Fragments& fragments;
  const Limits& limits;
  std::int64_t budget;
  // The processor time the page's cuts of raw HTML share, and the time its
  // Markdown parses share.
  HTMLAllowlist::TimeBudget parseBudget;
  HTMLAllowlist::TimeBudget markdownBudget;

  Writer(Fragments& pageFragments, const Limits& pageLimits)
      : fragments(pageFragments), limits(pageLimits), budget(pageLimits.page),
        parseBudget{std::max<std::int64_t>(pageLimits.parseMilliseconds, 0) * 1'000'000},
        markdownBudget{parseBudget} {
    // One policy for the whole page: no image from a server, every cut
    // charged to the page's budget, and the Markdown of cells and outputs
    // within the page's size.
    fragments.remoteImages = false;
    fragments.parseBudget = &parseBudget;
    fragments.markdownBudget = &markdownBudget;
    fragments.pageBytes = pageLimits.page;
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Terminal text, settled, converted, and cut in the middle past the limit.
  std::string terminal(std::string_view text, std::int64_t limit) const {
    std::string settled = TerminalText::settled(text);
    std::size_t n = settled.size();
    if (n <= bytes(limit)) return TerminalText::html(settled);
    std::string_view all = settled;
    std::string_view head = all.substr(0, bytes(limit) * 3 / 4);
    if (std::size_t feed = head.rfind('\n'); feed != std::string_view::npos) head = head.substr(0, feed);
    std::string_view tail = all.substr(n - bytes(limit) / 4);
    if (std::size_t feed = tail.find('\n'); feed != std::string_view::npos) tail = tail.substr(feed + 1);
    std::int64_t hidden = static_cast<std::int64_t>(n - head.size() - tail.size());
    std::string cut = "\n\n" + L10n::display("… %@ of output not shown.", {NotebookRenderer::size(hidden)}) + "\n\n";
    std::string out = TerminalText::html(utf8::repaired(head));
    out += "<span class=\"nb-cut\">";
    appendEscapedText(out, cut);
    out += "</span>";
    out += TerminalText::html(utf8::repaired(tail));
    return out;
  }

  // An HTML output in its shadow root; nothing when the output would leave
  // an element, a comment or a tag open, which would take the rest of the
  // page into the shadow root and out of the reader's sight.
  std::optional<std::string> htmlOutput(std::string_view html) {
    std::string clean = withoutScripts(utf8::isValid(html) ? html : utf8::repaired(html));
    if (clean.size() > bytes(limits.html)) {
      return note(L10n::display("HTML output not shown: it's %@.",
                                {NotebookRenderer::size(static_cast<std::int64_t>(clean.size()))}));
    }
    // Past the page's budget for cuts, the output gives way at once.
    if (fragments.parseBudget && fragments.parseBudget->spent()) return std::nullopt;
    // Meta, link and frame tags reach servers beyond the page's policy, so they show as text.
    std::string content;
    content.reserve(clean.size());
    MarkdownRenderer::appendRawHTML(content, withoutTemplateTags(clean));
    if (!MarkdownRenderer::isSelfContained(content)) return std::nullopt;
    // Only what a static page needs: nothing opens over the page, restyles it or runs.
    HTMLAllowlist::Options cut;
    cut.budget = fragments.parseBudget;
    std::optional<std::string> allowed = HTMLAllowlist::sanitized(content, cut);
    if (!allowed) return std::nullopt;
    content = std::move(*allowed);
    std::string out = "<div class=\"nb-html\"><template shadowrootmode=\"open\"><style>";
    out += outputStyle();
    out += "</style>";
    out += content;
    out += "</template></div>";
    return out;
  }

  std::string image(std::string_view mime, std::string_view data, std::optional<std::int64_t> width,
                    std::optional<std::int64_t> height) const {
    if (data.size() > bytes(limits.image)) {
      return note(L10n::display("Image not shown: it's %@.",
                                {NotebookRenderer::size(static_cast<std::int64_t>(data.size() * 3 / 4))}));
    }
    std::string encoded;
    if (mime == "image/svg+xml") {
      encoded = base64(data);
    } else {
      encoded.reserve(data.size());
      for (char c : data) {
        if (c != '\n' && c != '\r' && c != ' ') encoded += c;
      }
    }
    if (!isBase64(encoded)) return note(L10n::display("This image can't be read."));
    std::string out = "<img class=\"nb-image\"";
    if (width) {
      out += fmt::format(" width=\"{}\"", *width);
    } else if (height) {
      out += fmt::format(" height=\"{}\"", *height);
    }
    out += " src=\"data:";
    out += mime;
    out += ";base64,";
    out += encoded;
    out += "\" alt=\"\">";
    return out;
  }

  std::optional<std::string> math(std::string_view latex) const {
    std::string_view text = trimmed(latex);
    std::string_view tex = text;
    static constexpr std::pair<std::string_view, std::string_view> kDelimiters[] = {
        {"$$", "$$"}, {"\\[", "\\]"}, {"\\(", "\\)"}, {"$", "$"}};
    for (const auto& [open, close] : kDelimiters) {
      if (text.size() >= open.size() + close.size() && text.starts_with(open) && text.ends_with(close)) {
        tex = text.substr(open.size(), text.size() - open.size() - close.size());
        break;
      }
    }
    MathText::Span span{"", std::string(tex), true, std::string(text), std::nullopt};
    std::optional<std::string> shown = fragments.displayedMath(span);
    if (!shown) return std::nullopt;
    return "<div class=\"nb-math\">" + *shown + "</div>";
  }

  std::string streamBlock(std::string_view html) const {
    return "<pre class=\"nb-stream\"><code>" + std::string(html) + "</code></pre>";
  }

  std::string display(const Notebook::Display& output) {
    const auto& data = output.data;
    auto html = data.find("text/html");
    // An HTML output that cannot be shown safely gives way to the output's other forms, or to its source.
    std::optional<std::string> shownHTML;
    if (html != data.end()) shownHTML = htmlOutput(html->second);
    if (shownHTML && !hasScript(html->second)) return *shownHTML;
    for (const char* mime : {"image/svg+xml", "image/png", "image/jpeg"}) {
      auto found = data.find(mime);
      if (found != data.end()) return image(mime, found->second, output.width, output.height);
    }
    if (shownHTML) return *shownHTML + note(L10n::display("This output needs scripts, which don't run here."));
    if (auto markdown = data.find("text/markdown"); markdown != data.end()) {
      return "<div class=\"nb-markdown\">" + fragments.containedHTML(markdown->second) + "</div>";
    }
    auto plain = data.find("text/plain");
    if (auto latex = data.find("text/latex"); latex != data.end()) {
      if (auto shown = math(latex->second)) return *shown;
      if (plain == data.end()) return streamBlock(escapeText(utf8::repaired(latex->second)));
    }
    if (plain != data.end()) return streamBlock(terminal(plain->second, limits.text));
    if (html != data.end()) return streamBlock(terminal(html->second, limits.text));
    if (data.empty()) return {};
    return note(L10n::display("Output of type %@ isn't shown here.", {data.begin()->first}));
  }

  // A cell's outputs, within the budget; a note counts what did not fit.
  std::string outputs(const std::vector<Notebook::Output>& list) {
    std::string out;
    std::int64_t leftOut = 0;
    for (std::size_t i = 0; i < list.size();) {
      if (budget < 1) {
        ++leftOut;
        ++i;
        continue;
      }
      const Notebook::Output& output = list[i];
      std::string converted;
      if (const auto* stream = std::get_if<Notebook::Stream>(&output)) {
        // Consecutive writes to one stream read as one text.
        std::string text = stream->text;
        std::size_t j = i + 1;
        for (; j < list.size(); ++j) {
          const auto* next = std::get_if<Notebook::Stream>(&list[j]);
          if (!next || next->name != stream->name) break;
          text += next->text;
        }
        i = j;
        converted = terminal(text, limits.text);
        out += stream->name == "stderr" ? "<pre class=\"nb-stream nb-stderr\"><code>" : "<pre class=\"nb-stream\"><code>";
        out += converted;
        out += "</code></pre>";
      } else if (const auto* error = std::get_if<Notebook::Error>(&output)) {
        ++i;
        std::string text = error->traceback.empty() ? error->name + ": " + error->message
                                                    : fmt::format("{}", fmt::join(error->traceback, "\n"));
        converted = terminal(text, limits.text);
        out += "<pre class=\"nb-error\"><code>";
        out += converted;
        out += "</code></pre>";
      } else {
        ++i;
        converted = display(std::get<Notebook::Display>(output));
        out += converted;
      }
      budget -= static_cast<std::int64_t>(converted.size());
    }
    if (leftOut == 1) {
      out += note(L10n::display("1 more output not shown. This notebook's outputs are too large for one page."));
    } else if (leftOut > 1) {
      out += note(L10n::display("%@ more outputs not shown. This notebook's outputs are too large for one page.",
                                {std::to_string(leftOut)}));
    }
    return out;
  }
};

std::string withAttachments(std::string source, const std::map<std::string, std::string>& attachments) {
  for (const auto& [name, url] : attachments) {
    std::string reference = "attachment:" + name;
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = source.find(reference); at != std::string::npos; at = source.find(reference, at + reference.size())) {
      out.append(source, copied, at - copied);
      out += url;
      copied = at + reference.size();
    }
    if (copied == 0) continue;
    out.append(source, copied);
    source = std::move(out);
  }
  return source;
}

}  // namespace

bool hasScript(std::string_view html) {
  return findFolded(html, "<script", 0) != std::string_view::npos ||
         findFolded(html, "<iframe", 0) != std::string_view::npos;
}

std::string withoutScripts(std::string_view html) {
  if (!hasScript(html)) return std::string(html);
  return withoutElements(withoutElements(html, "script"), "iframe");
}

std::string outputsHTML(const std::vector<Notebook::Output>& outputs, const DocumentExtras& extras,
                        const Limits& limits) {
  Fragments fragments(extras);
  Writer writer(fragments, limits);
  std::string html = writer.outputs(outputs);
  std::string styles = fragments.extraStyles();
  if (styles.empty()) return html;
  return "<style>" + styles + "</style>" + html;
}

RenderedDocument render(const Notebook& notebook, const PageOptions& options) {
  Fragments fragments(options.extras);
  Writer writer(fragments, options.limits);
  std::string language = notebook.language.value_or("python");
  std::string body;
  bool wroteCell = false;
  for (std::size_t i = 0; i < notebook.cells.size(); ++i) {
    const Notebook::Cell& cell = notebook.cells[i];
    bool blank = isBlank(cell.source);
    if (blank && cell.outputs.empty() && (!options.interactive || cell.kind == Notebook::CellKind::raw)) continue;
    wroteCell = true;
    // The page is charged as it is written: outputs against their own
    // budget, Markdown where it is written, the rest of the cell here.
    const std::size_t before = body.size();
    std::size_t chargedElsewhere = 0;
    std::string lines = fmt::format("data-line=\"{}\" data-line-end=\"{}\"", i, i);
    switch (cell.kind) {
      case Notebook::CellKind::code: {
        body += "<section class=\"nb-cell\" data-kind=\"code\" " + lines + "><div class=\"nb-prompt\">";
        if (options.interactive) {
          body += "<button class=\"nb-run\" title=\"" + escapeAttribute(L10n::display("Run Cell (⇧↩)")) +
                  "\" aria-label=\"" + escapeAttribute(L10n::display("Run Cell")) + "\">▶</button>";
        }
        body += "<span class=\"nb-count\">[";
        body += cell.executionCount ? std::to_string(*cell.executionCount) : " ";
        body += "]</span></div><div class=\"nb-body\"><pre class=\"nb-input\"><code>";
        std::optional<std::string> highlighted;
        if (options.highlight) highlighted = options.highlight(cell.source, language);
        body += highlighted ? *highlighted : escapeText(utf8::repaired(cell.source));
        body += "</code></pre>";
        std::string outputs = writer.outputs(cell.outputs);
        chargedElsewhere = outputs.size();
        if (!outputs.empty()) body += "<div class=\"nb-outputs\">" + outputs + "</div>";
        body += "</div></section>\n";
        break;
      }
      case Notebook::CellKind::markdown: {
        body += "<section class=\"nb-cell\" data-kind=\"markdown\" " + lines +
                "><div class=\"nb-prompt\"></div><div class=\"nb-body nb-markdown\">";
        // A cell's raw HTML must not take the cells after it out of sight.
        std::string markdown = fragments.containedHTML(withAttachments(cell.source, cell.attachments));
        chargedElsewhere = markdown.size();
        body += markdown;
        if (blank && options.interactive) body += note(L10n::display("Empty. Double-click to write."));
        body += "</div></section>\n";
        break;
      }
      case Notebook::CellKind::raw:
        body += "<section class=\"nb-cell\" " + lines +
                "><div class=\"nb-prompt\"></div><div class=\"nb-body\"><pre class=\"nb-raw\"><code>";
        body += escapeText(utf8::repaired(cell.source));
        body += "</code></pre></div></section>\n";
        break;
    }
    fragments.pageBytes -= static_cast<std::int64_t>(body.size() - before - chargedElsewhere);
    // Past the page's size the page ends with the sentence.
    if (fragments.pageCut()) break;
    if (fragments.pageBytes <= 0) {
      fragments.appendCutNote(body);
      break;
    }
  }
  if (!wroteCell && !options.interactive) body += note(L10n::display("This notebook has no cells."));
  if (options.interactive) {
    body += "<div class=\"nb-add\"><button class=\"nb-add-code\">" + escapeText(L10n::display("+ Code")) +
            "</button><button class=\"nb-add-markdown\">+ Markdown</button></div>\n";
  }
  std::string stylesheet(MarkdownRenderer::baseStyleSheet());
  stylesheet += notebookStyleRules();
  stylesheet += fragments.extraStyles();
  // A notebook is content from elsewhere: like a conversation, its page loads no image from a server.
  return RenderedDocument{MarkdownRenderer::wrap(std::move(body), options.baseHref, options.title, stylesheet, std::nullopt,
                                                 MarkdownRenderer::RemoteImages::refused),
                          fragments.hasDiagrams, fragments.hasPendingDiagrams};
}

}  // namespace vesk::NotebookRenderer
