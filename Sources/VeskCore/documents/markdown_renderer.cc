#include "VeskCore/documents/markdown_renderer.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "VeskCore/conversations/conversation_markdown.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/platform/page_prefault.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/documents/html_allowlist.h"
#include "VeskCore/documents/markdown_headings.h"
#include "VeskCore/documents/text_edits.h"

namespace vesk::MarkdownRenderer {
namespace {

// The largest end line of the tall formulas whose tokens occur in the HTML.
// Tokens number their spans without leading zeros, so a longer token is a
// later one and tokens of one length sort as their text: `tall` (in token
// order) is searched without reading a number.
std::optional<int> lastTallLine(std::string_view html, const std::vector<MathText::Span>& tall) {
  std::optional<int> last;
  if (tall.empty()) return last;
  auto before = [](const MathText::Span& span, std::string_view token) {
    return span.token.size() < token.size() || (span.token.size() == token.size() && span.token < token);
  };
  for (std::size_t at = html.find(MathText::kTokenPrefix); at != std::string_view::npos;
       at = html.find(MathText::kTokenPrefix, at + 1)) {
    std::size_t end = at + MathText::kTokenPrefix.size();
    while (end < html.size() && html[end] >= '0' && html[end] <= '9') ++end;
    if (end >= html.size() || html[end] != 'Z') continue;
    const std::string_view token = html.substr(at, end + 1 - at);
    auto found = std::lower_bound(tall.begin(), tall.end(), token, before);
    if (found == tall.end() || found->token != token || !found->endLine) continue;
    last = std::max(last.value_or(*found->endLine), *found->endLine);
  }
  return last;
}

// Writes a text run of the cut, putting back each kept code block (the
// writer's own markup, highlighted with classes) where its mark stands in
// the text; a mark inside an attribute, or of no kept block, stays text.
void appendTextWithCodeBlocks(std::string& out, std::string_view run, const std::vector<std::string>& codeBlocks) {
  std::size_t copied = 0;
  for (std::size_t at = run.find(kCodeBlockMark); at != std::string_view::npos; at = run.find(kCodeBlockMark, at + 1)) {
    std::size_t digits = at + kCodeBlockMark.size();
    std::size_t end = digits;
    while (end < run.size() && end - digits < 10 && run[end] >= '0' && run[end] <= '9') ++end;
    if (end == digits || run.substr(end, kCodeBlockEnd.size()) != kCodeBlockEnd) continue;
    std::size_t index = std::stoul(std::string(run.substr(digits, end - digits)));
    if (index >= codeBlocks.size()) continue;
    appendEscapedText(out, run.substr(copied, at - copied));
    out += codeBlocks[index];
    copied = end + kCodeBlockEnd.size();
  }
  appendEscapedText(out, run.substr(copied));
}

bool isSchemeCharacter(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

Fragments::Parsed Fragments::parsed(std::string_view markdown) {
  // One pass measures the text, then formulas become placeholders, so the parser leaves their TeX alone.
  MarkdownInput input = MarkdownInput::measure(markdown, tables);
  MathText::Extracted math;
  math.spans = MathText::extract(input);
  std::vector<MathText::Span> tall;
  for (const MathText::Span& span : math.spans) {
    if (span.endLine) tall.push_back(span);
  }
  // The formulas' markup is made while the parse runs, as far as the page could hold it.
  std::vector<std::optional<std::string>> made;
  std::size_t madeBytes = 0;
  auto makeMath = [&] {
    std::size_t room = bytesLeft();
    made.reserve(math.spans.size());
    for (const MathText::Span& span : math.spans) {
      std::optional<std::string> markup = mathMarkup(span);
      const std::size_t size = markup ? markup->size() : 0;
      if (size > room) break;
      room -= size;
      madeBytes += size;
      made.push_back(std::move(markup));
    }
  };
  MarkdownTree tree = MarkdownTree::parse(input, markdownBudget, makeMath);
  return Parsed{std::move(math), std::move(tall), std::move(tree), std::move(made), madeBytes, input.text().size(),
                markdown};
}

bool Fragments::appendRefused(std::string& out, std::string_view markdown) {
  std::string block = "<p class=\"parse-refused\">";
  appendEscapedText(block, L10n::display(kParseRefusedSentence));
  block += "</p>\n<pre class=\"parse-refused\"><code>";
  const std::string shown = utf8::isValid(markdown) ? std::string(markdown) : utf8::repaired(markdown);
  const std::string_view closing = "</code></pre>\n";
  bool cut = false;
  // Escaped a piece at a time, so that past the page's bytes the rest is never written.
  std::size_t at = 0;
  while (at < shown.size()) {
    std::size_t end = std::min(shown.size(), at + 4096);
    while (end < shown.size() && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) ++end;
    appendEscapedText(block, std::string_view(shown).substr(at, end - at));
    at = end;
    if (block.size() + closing.size() > bytesLeft()) {
      cut = true;
      break;
    }
  }
  block += closing;
  out += block;
  charge(block);
  return cut;
}

std::string Fragments::html(std::string_view markdown, std::optional<int> lineOffset) {
  return *written(parsed(markdown), lineOffset, false);
}

std::optional<std::string> Fragments::written(const Parsed& text, std::optional<int> lineOffset, bool allowlisted) {
  std::string joined;
  // The page is about twice as long as its text, and two and a half times
  // room leaves some over; with the formulas' markup made, twice the text
  // and that markup. Grown once or not at all: the formulas are put back
  // where it lies. A long one has room for the page's head too, so that it
  // is not copied to take it.
  const std::size_t head = text.sourceBytes >= (64 << 10) ? 16 << 10 : 0;
  const std::size_t body = std::max(text.sourceBytes * 5 / 2, text.sourceBytes * 2 + text.mathMadeBytes);
  platform::reserveMapped(joined, std::min(body + head, bytesLeft()));
  DocumentHTML writer;
  writer.highlight = extras.highlight;
  writer.rawHTMLAsText = rawHTMLAsText_;
  std::vector<std::string> codeBlocks;
  if (allowlisted) writer.keptCodeBlocks = &codeBlocks;
  // Each block is charged to the page as it is written.
  bool cut = false;
  if (text.tree.refused()) cut = pageBytes <= 0 || appendRefused(joined, text.markdown);
  for (std::optional<MarkdownNode> node = text.tree.document().firstChild(); node; node = node->next()) {
    if (pageBytes <= 0) {
      cut = true;
      break;
    }
    writer.limit = bytesLeft();
    const std::size_t before = joined.size();
    appendBlock(joined, *node, lineOffset, text.tall, writer);
    charge(std::string_view(joined).substr(before));
    if (writer.cut) {
      cut = true;
      break;
    }
  }
  wroteStyleElement_ = writer.wroteStyleElement;
  wroteRawHTML_ = writer.wroteRawHTML;
  if (allowlisted) {
    std::optional<std::string> allowed = HTMLAllowlist::sanitized(joined, cutOptions(codeBlocks));
    if (!allowed) return std::nullopt;
    pageBytes -= static_cast<std::int64_t>(allowed->size()) - static_cast<std::int64_t>(joined.size());
    joined = std::move(*allowed);
  }
  if (cut) appendCutNote(joined);
  return finish(std::move(joined), text.math, &text.mathMade, text.mathMadeBytes);
}

void Fragments::appendCutNote(std::string& out) {
  pageCut_ = true;
  out += "<p class=\"page-cut\">";
  appendEscapedText(out, L10n::display(kPageCutSentence));
  out += "</p>\n";
}

HTMLAllowlist::Options Fragments::cutOptions(const std::vector<std::string>& codeBlocks) const {
  HTMLAllowlist::Options options;
  options.appendText = [&codeBlocks](std::string& out, std::string_view run) {
    appendTextWithCodeBlocks(out, run, codeBlocks);
  };
  options.budget = parseBudget;
  options.remoteImages = remoteImages;
  return options;
}

std::string Fragments::blockHTML(MarkdownNode node, std::optional<int> lineOffset,
                                 const std::vector<MathText::Span>& tall) {
  std::string out;
  DocumentHTML writer;
  writer.highlight = extras.highlight;
  writer.rawHTMLAsText = rawHTMLAsText_;
  writer.limit = bytesLeft();
  appendBlock(out, node, lineOffset, tall, writer);
  return out;
}

std::string Fragments::containedHTML(std::string_view markdown) {
  // Measured and parsed once, however many times it is written; only what is kept stays charged.
  const Parsed text = parsed(markdown);
  const std::int64_t left = pageBytes;
  std::string out = *written(text, std::nullopt, false);
  if (!wroteRawHTML_) return out;
  if (!wroteStyleElement_ && isSelfContained(out) && isBalancedMarkup(out)) {
    pageBytes = left;
    if (std::optional<std::string> allowed = written(text, std::nullopt, true)) return *allowed;
  }
  pageBytes = left;
  rawHTMLAsText_ = true;
  out = *written(text, std::nullopt, false);
  rawHTMLAsText_ = false;
  return out;
}

void Fragments::appendBlock(std::string& out, MarkdownNode node, std::optional<int> lineOffset,
                            const std::vector<MathText::Span>& tall, DocumentHTML& writer) {
  // One writer serves every block, reset as a fresh one would start.
  writer.result.clear();
  writer.inTableHead = false;
  writer.alignments.clear();
  writer.column = 0;
  const bool rawBefore = writer.wroteRawHTML;
  writer.wroteRawHTML = false;
  writer.visit(node);
  const bool raw = writer.wroteRawHTML;
  writer.wroteRawHTML = rawBefore || raw;
  std::optional<std::string> cut;
  if (allowlistRawHTML && raw && !writer.rawHTMLAsText) cut = allowlistedBlock(node, writer);
  const std::string& scratch = cut ? *cut : writer.result;

  std::optional<SourceRange> range = node.range();
  if (!lineOffset || !range) {
    out += scratch;
    return;
  }
  int first = range->lower.line - 1 + *lineOffset;
  int last = range->upper.line - 1;
  // A placeholder stands on one line while its formula covered several.
  if (auto tallLast = lastTallLine(scratch, tall)) last = std::max(last, *tallLast);
  last = std::max(last + *lineOffset, first);
  fmt::format_to(std::back_inserter(out), "<div class=\"src\" data-line=\"{}\" data-line-end=\"{}\">", first, last);
  out += scratch;
  out += "</div>\n";
}

std::string Fragments::allowlistedBlock(MarkdownNode node, const DocumentHTML& writer) {
  // The block again with its code blocks kept aside, cut down as a whole.
  std::vector<std::string> codeBlocks;
  DocumentHTML marked;
  marked.highlight = writer.highlight;
  marked.keptCodeBlocks = &codeBlocks;
  marked.limit = writer.limit;
  marked.visit(node);
  if (std::optional<std::string> allowed = HTMLAllowlist::sanitized(marked.result, cutOptions(codeBlocks))) {
    return std::move(*allowed);
  }
  // Refused (past the page's budget, say): its raw HTML shows as text.
  DocumentHTML plain;
  plain.highlight = writer.highlight;
  plain.rawHTMLAsText = true;
  plain.limit = writer.limit;
  plain.visit(node);
  return std::move(plain.result);
}

std::string Fragments::finish(std::string html, const MathText::Extracted& math,
                              const std::vector<std::optional<std::string>>* made, std::size_t madeBytes) {
  // Each step runs only where its markup occurs, and lengthens the page in its own memory.
  if (html.find("<h") != std::string::npos) addHeadingAnchorsInPlace(html, math.spans);
  const std::string_view checkbox = "<li><input type=\"checkbox\"";
  TextEdits::List tasks;
  for (std::size_t at = html.find(checkbox); at != std::string::npos; at = html.find(checkbox, at + checkbox.size())) {
    tasks.replace(at + 3, 0, " class=\"task\"");
  }
  tasks.applyTo(html);
  if (html.find("<pre><code class=\"language-mermaid\">") != std::string::npos) html = placeDiagrams(html);
  MathText::restoreInPlace(
      html, math.spans,
      [&](std::string& out, std::size_t n) {
        appendMath(out, math.spans[n], made && n < made->size() ? &(*made)[n] : nullptr);
      },
      madeBytes);
  return html;
}

std::string Fragments::extraStyles() const {
  std::string out;
  if (usesMath) {
    out += mathStyleRules();
    if (extras.mathStylesheet) out += extras.mathStylesheet();
  }
  if (hasDiagrams) out += diagramStyleRules();
  return out;
}

namespace {

std::string policy(const std::optional<std::string>& baseHref, RemoteImages images) {
  std::string text = images == RemoteImages::allowed ? "default-src 'none'; img-src vesk-file: data: https:; "
                                                       : "default-src 'none'; img-src vesk-file: data:; ";
  text += "media-src vesk-file:; style-src 'unsafe-inline'; font-src vesk-file: data:; form-action 'none'; base-uri ";
  if (!baseHref) {
    text += "'none'";
    return text;
  }
  // Only the scheme goes into the policy: a path could carry ";" and new directives.
  std::size_t colon = baseHref->find(':');
  bool schemed = colon != std::string::npos && colon > 0;
  for (std::size_t i = 0; schemed && i < colon; ++i) schemed = isSchemeCharacter((*baseHref)[i], i == 0);
  if (schemed) {
    for (std::size_t i = 0; i < colon; ++i) {
      char c = (*baseHref)[i];
      text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    text += ':';
  } else {
    text += "'self'";
  }
  return text;
}

}  // namespace

std::string contentSecurityPolicy(const std::optional<std::string>& baseHref) {
  return policy(baseHref, RemoteImages::allowed);
}

std::string contentSecurityPolicyWithoutRemoteImages(const std::optional<std::string>& baseHref) {
  return policy(baseHref, RemoteImages::refused);
}

std::string wrap(std::string main, const std::optional<std::string>& baseHref, std::string_view title,
                 std::string_view stylesheet, const std::optional<std::string>& mainClass, RemoteImages images) {
  std::string page;
  page.reserve(stylesheet.size() + 512);
  page += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"";
  page += policy(baseHref, images);
  page += "\">";
  if (baseHref) {
    page += "<base href=\"";
    appendEscapedAttribute(page, utf8::repaired(*baseHref));
    page += "\">";
  }
  page += "<title>";
  appendEscapedText(page, utf8::repaired(title));
  page += "</title><style>";
  page += stylesheet;
  page += "</style></head><body>";
  if (mainClass) {
    page += "<main class=\"";
    page += *mainClass;
    page += "\">";
  } else {
    page += "<main>";
  }
  // A long page moves up in its own memory rather than into fresh pages;
  // without the room, it is copied once into a page of its exact size rather
  // than into twice its room.
  constexpr std::string_view closing = "</main></body></html>";
  const std::size_t whole = page.size() + main.size() + closing.size();
  if (main.capacity() >= whole) {
    main.insert(0, page);
  } else {
    platform::reserveMapped(page, whole);
    page += main;
    main = std::move(page);
  }
  main += closing;
  // The body was written into room for the longest page; the page keeps what it holds.
  platform::releaseUnusedRoom(main);
  return main;
}

RenderedDocument render(std::string_view markdown, const std::optional<std::string>& baseHref, std::string_view title,
                        const DocumentExtras& extras) {
  // The body is measured (and made valid UTF-8) where it is parsed; the split looks only at ASCII fences.
  FrontMatterSplit split = splitFrontMatter(markdown);

  Fragments fragments(extras);
  // An agent's transcript: turns laid out, and nothing of it reaches the network.
  bool conversation = split.body.starts_with(Conversations::documentMark);
  // Any other document: its raw HTML as cut down by the allowlist, its
  // images as its page's policy allows them, all cuts within one budget.
  // Every page's Markdown parses share another.
  HTMLAllowlist::TimeBudget budget{documentParseMilliseconds * 1'000'000};
  HTMLAllowlist::TimeBudget markdownBudget{documentParseMilliseconds * 1'000'000};
  fragments.markdownBudget = &markdownBudget;
  if (!conversation) {
    fragments.allowlistRawHTML = true;
    fragments.remoteImages = true;
    fragments.parseBudget = &budget;
  }
  std::string main;
  if (split.frontMatter) {
    main += "<pre class=\"front-matter\"><code>";
    appendEscapedText(main, utf8::isValid(*split.frontMatter) ? *split.frontMatter : utf8::repaired(*split.frontMatter));
    main += "</code></pre>\n";
    fragments.pageBytes -= static_cast<std::int64_t>(main.size());
  }
  std::string body = conversation ? fragments.conversationHTML(split.body, split.bodyLine)
                                  : fragments.html(split.body, split.bodyLine);
  if (main.empty()) {
    main = std::move(body);
  } else {
    main += body;
  }
  std::string stylesheet(baseStyleSheet());
  stylesheet += fragments.extraStyles();
  if (!conversation) {
    return RenderedDocument{wrap(std::move(main), baseHref, title, stylesheet, std::nullopt), fragments.hasDiagrams,
                            fragments.hasPendingDiagrams};
  }
  stylesheet += conversationStyleSheet();
  return RenderedDocument{
      wrap(std::move(main), baseHref, title, stylesheet, std::string("conversation"), RemoteImages::refused),
      fragments.hasDiagrams, fragments.hasPendingDiagrams};
}

std::string page(std::string_view markdown, const std::optional<std::string>& baseHref, std::string_view title) {
  return render(markdown, baseHref, title, DocumentExtras{}).html;
}

}  // namespace vesk::MarkdownRenderer
