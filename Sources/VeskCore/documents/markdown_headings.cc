/*
 * Ties places in a Markdown source to places in its page. The page side finds heading elements in
 * finished HTML and gives them ids; the source side splits off front matter, parses the body and
 * lists its top-level headings with their lines. Both pass through headingText, slugify and a
 * SlugCounts of their own, so a change to any of these moves ids and source anchors together. The
 * last part goes from page to source: it reduces selected text and source lines to a common bare
 * form and looks for one in the other. No state outlives a call except the per-thread character
 * breaker.
 */
#include "VeskCore/documents/markdown_headings.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/documents/document_html.h"
#include "VeskCore/documents/markdown_tree.h"
#include "VeskCore/documents/text_edits.h"

namespace vesk::MarkdownRenderer {
namespace {

// A fence candidate without horizontal white space at both ends and a trailing carriage return.
std::string_view trimmedFenceLine(std::string_view line) {
  // Only the end loses a carriage return, so "--- \r" from a CRLF text still reads as "---".
  return utf8::trimmedEnd(utf8::trimmedStart(line, utf8::isBlank),
                          [](char32_t c) { return c == U'\r' || utf8::isBlank(c); });
}

// Calls visit(start, end) for each user-perceived character of a UTF-8 text;
// stops when visit answers false.
template <typename Visit>
void forEachCharacter(std::string_view text, Visit visit) {
  // ASCII text needs no ICU: apart from CR LF, each byte is a character of its own.
  if (unicode::isASCII(text)) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A carriage return and a line feed form one character.
      std::size_t end = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? i + 2 : i + 1;
      if (!visit(i, end)) return;
      i = end - 1;
    }
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The breaker is kept for each thread and each visitor type, since it is costly to make and
  // holds a position. Its creation reports to `status` only on the first call, so later calls
  // learn of a failure from the null pointer alone. On failure no character is visited.
  thread_local std::unique_ptr<icu::BreakIterator> breaker(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (!breaker || U_FAILURE(status)) {
    if (utext) utext_close(utext);
    return;
  }
  // Over a UTF-8 UText the breaker's positions are byte offsets, so they can index the text
  // directly.
  breaker->setText(utext, status);
  int32_t start = breaker->first();
  for (int32_t end = breaker->next(); end != icu::BreakIterator::DONE; start = end, end = breaker->next()) {
    if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end))) break;
  }
  utext_close(utext);
}

// Needs a non-empty text, as U8_NEXT reads a byte before it checks anything. Malformed UTF-8 gives
// a negative value.
UChar32 firstCodePoint(std::string_view text) {
  int32_t at = 0;
  UChar32 c = -1;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, static_cast<int32_t>(text.size()), c);
  return c;
}

// The text with every placeholder token replaced by its formula's source.
std::string withFormulaSources(std::string_view text, const std::vector<MathText::Span>& math) {
  if (math.empty()) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(MathText::kTokenPrefix); at != std::string_view::npos;
       at = text.find(MathText::kTokenPrefix, at + 1)) {
    std::size_t end = at + MathText::kTokenPrefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // A token is the prefix, digits and "Z". Anything else stays as text, and the search goes on
    // one byte later.
    if (end >= text.size() || text[end] != 'Z') continue;
    auto index = MathText::tokenIndex(text.substr(at, end + 1 - at));
    // The number alone is not enough: the text must equal the token recorded for that formula, so
    // text that merely resembles a token is kept.
    if (!index || *index >= math.size() || math[*index].token != text.substr(at, end + 1 - at)) continue;
    out.append(text.substr(copied, at - copied));
    out += math[*index].original;
    copied = end + 1;
    at = end;
  }
  out.append(text.substr(copied));
  return out;
}

// The search resumes after each match in the original text, so replacements are never searched
// again. `from` must not be empty, or the search would not advance.
std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return text;
  std::string out;
  std::size_t start = 0;
  for (; at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start);
  return out;
}

// The text of a heading's inner HTML: tags removed, formulas as source, the
// three entities of the text escape read back.
std::string headingText(std::string_view inner, const std::vector<MathText::Span>& math) {
  std::string stripped;
  stripped.reserve(inner.size());
  std::size_t at = 0;
  while (at < inner.size()) {
    std::size_t open = inner.find('<', at);
    if (open == std::string_view::npos) break;
    std::size_t close = inner.find('>', open + 1);
    if (close == std::string_view::npos) break;
    // "<>" is no tag, as a tag needs at least one character inside. The "<" is kept here and the
    // ">" follows as ordinary text.
    if (close == open + 1) {
      stripped.append(inner.substr(at, open + 1 - at));
      at = open + 1;
      continue;
    }
    stripped.append(inner.substr(at, open - at));
    at = close + 1;
  }
  stripped.append(inner.substr(std::min(at, inner.size())));
  // Formulas go back in only after the tags are gone, since a formula such as "a<b>c" would
  // otherwise lose its middle as a tag.
  std::string text = withFormulaSources(stripped, math);
  text = replacedAll(std::move(text), "&lt;", "<");
  text = replacedAll(std::move(text), "&gt;", ">");
  // The ampersand comes last so that nothing is read back twice: "&amp;lt;" ends as "&lt;", not as
  // "<".
  return replacedAll(std::move(text), "&amp;", "&");
}

// Slugs numbered per call: "intro", "intro-1", "intro-2".
class SlugCounts {
 public:
  // Counts are kept under the slug before its suffix, so headings must be passed in document
  // order, with one instance for each document.
  std::string anchor(std::string_view text) {
    std::string slug = slugify(text);
    int& count = counts_[slug];
    int before = count++;
    return before == 0 ? slug : fmt::format("{}-{}", slug, before);
  }

 private:
  std::unordered_map<std::string, int> counts_;
};

// Lower-cased, without white space and the Markdown marks that the page does not show.
std::string normalisedForMatching(std::string_view text) {
  std::string lowered = unicode::lowercased(text);
  std::string out;
  out.reserve(lowered.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lowered.data());
  int32_t length = static_cast<int32_t>(lowered.size());
  int32_t at = 0;
  while (at < length) {
    int32_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    // Malformed bytes give a negative value and are kept. The test against 0x80 comes before the
    // narrowing to char, which could otherwise turn a higher code point into one of the marks.
    if (c >= 0 && (u_isUWhiteSpace(c) || (c < 0x80 && std::string_view("*_`~[]()#>|-").find(static_cast<char>(c)) !=
                                                          std::string_view::npos))) {
      continue;
    }
    out.append(lowered, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
  }
  return out;
}

// Cuts between whole characters, never inside one; a text shorter than `count` comes back whole.
std::string firstCharacters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  std::size_t seen = 0;
  forEachCharacter(text, [&](std::size_t, std::size_t characterEnd) {
    if (seen == count) return false;
    ++seen;
    end = characterEnd;
    return true;
  });
  return std::string(text.substr(0, end));
}

// Pieces of a selection between new-line characters.
std::vector<std::string_view> selectedLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t width = 0;
    // The separators are LF, VT, FF and CR, then U+0085, U+2028 and U+2029 by their UTF-8 bytes.
    // CR LF counts as two and leaves an empty piece between, which sourceLines drops.
    if (c >= 0x0A && c <= 0x0D) {
      width = 1;
    } else if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
      width = 2;
    } else if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[at + 2]) == 0xA8 || static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
      width = 3;
    }
    if (width == 0) {
      ++at;
      continue;
    }
    out.push_back(text.substr(start, at - start));
    at += width;
    start = at;
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

// For "---\na: 1\n---\nText" the closing fence starts at byte 9, so the front matter is the 4
// bytes "a: 1", the body is "Text" and bodyLine is 3.
FrontMatterSplit splitFrontMatter(std::string_view text) {
  FrontMatterSplit whole{std::nullopt, text, 0};
  if (text.substr(0, 4) != "---\n" && text.substr(0, 5) != "---\r\n") return whole;
  std::size_t contentStart = text.find('\n') + 1;
  std::size_t lineStart = contentStart;
  int line = 1;
  // Equality is allowed because a text ending in a line feed has one last empty line starting at
  // its size.
  while (lineStart <= text.size()) {
    std::size_t end = text.find('\n', lineStart);
    std::string_view content = text.substr(lineStart, end == std::string_view::npos ? std::string_view::npos
                                                                                     : end - lineStart);
    std::string_view fence = trimmedFenceLine(content);
    if (fence == "---" || fence == "...") {
      FrontMatterSplit split;
      // A closing fence right after the opening gives front matter that is present but empty. It
      // needs its own case, because the length below would wrap around below zero.
      split.frontMatter = lineStart == contentStart ? std::string_view()
                                                    : text.substr(contentStart, lineStart - 1 - contentStart);
      split.body = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      split.bodyLine = line + 1;
      return split;
    }
    if (end == std::string_view::npos) break;
    lineStart = end + 1;
    ++line;
  }
  // Without a closing fence the opening "---" line belongs to the body too.
  return whole;
}

// "What's New?" becomes "whats-new". Spaces are not merged, so two in a row give two hyphens.
std::string slugify(std::string_view text) {
  std::string lowered = unicode::lowercased(utf8::repaired(text));
  std::string out;
  out.reserve(lowered.size());
  // A character's first code point decides for all of it, so a letter keeps its combining marks
  // and a dropped symbol takes its own along.
  forEachCharacter(lowered, [&](std::size_t start, std::size_t end) {
    std::string_view character = std::string_view(lowered).substr(start, end - start);
    UChar32 c = firstCodePoint(character);
    if (c == ' ') {
      out += '-';
    } else if (c == '-' || c == '_' || (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0)) {
      out += character;
    }
    return true;
  });
  return out;
}

void addHeadingAnchorsInPlace(std::string& page, const std::vector<MathText::Span>& math) {
  // The pattern <h([1-6])>(.*?)</h\1>, matched left to right, in one pass: the
  // next closing tag of each level is remembered, so an opening that is never
  // closed costs no second search.
  const std::string_view html = page;
  // Differs from npos, which in this table means that a search was made and found no further
  // closing tag of that level.
  constexpr std::size_t kNotSearched = std::string_view::npos - 1;
  std::size_t nextClosing[7];
  std::fill(std::begin(nextClosing), std::end(nextClosing), kNotSearched);
  auto closingAfter = [&](int level, std::size_t from) {
    std::size_t& cached = nextClosing[level];
    // `from` only moves forward, so a level found to have no closing tag left needs no further
    // search.
    if (cached == std::string_view::npos) return cached;
    if (cached == kNotSearched || cached < from) cached = html.find(fmt::format("</h{}>", level), from);
    return cached;
  };

  // Each id goes in after its "<hN": the page only grows, so it grows where it lies.
  TextEdits::List ids;
  SlugCounts slugs;
  std::size_t at = html.find("<h");
  while (at != std::string_view::npos) {
    if (at + 3 < html.size() && html[at + 2] >= '1' && html[at + 2] <= '6' && html[at + 3] == '>') {
      int level = html[at + 2] - '0';
      std::size_t close = closingAfter(level, at + 4);
      if (close != std::string_view::npos) {
        std::string_view inner = html.substr(at + 4, close - at - 4);
        const std::string anchor = slugs.anchor(headingText(inner, math));
        // The offset is that of the ">", so "<h2>" becomes "<h2 id=...>". The writer refers to
        // `anchor`, which lives only to the end of this block, so it has to run before then.
        ids.replaceWith(at + 3, 0, [&anchor](std::string& out) {
          out += " id=\"";
          out += anchor;
          out += '"';
        });
        // Skips the five bytes of "</hN>". Any heading markup inside the element just handled is
        // passed over with it.
        at = html.find("<h", close + 5);
        continue;
      }
    }
    at = html.find("<h", at + 1);
  }
  // `html` and the offsets describe the page as it was, so the edits are applied only when the
  // scan is over; the view must not be used after this.
  ids.applyTo(page);
}

std::string addHeadingAnchors(std::string_view html, const std::vector<MathText::Span>& math) {
  // One copy, with room for the edits to lengthen it where it lies.
  std::string page;
  page.reserve(html.size() + html.size() / 4 + 256);
  page = html;
  addHeadingAnchorsInPlace(page, math);
  return page;
}

std::vector<HeadingAnchor> headings(std::string_view markdown) {
  // Measured once, formulas out, parsed once, as the page does it.
  FrontMatterSplit split = splitFrontMatter(markdown);
  MarkdownInput input = MarkdownInput::measure(split.body);
  // The formulas must be taken out before the parse, so that their characters are not read as
  // Markdown. headingText puts their source back through `spans`.
  const std::vector<MathText::Span> spans = MathText::extract(input);
  MarkdownTree tree = MarkdownTree::parse(input);

  std::vector<HeadingAnchor> out;
  SlugCounts slugs;
  for (std::optional<MarkdownNode> node = tree.document().firstChild(); node; node = node->next()) {
    if (node->kind() != MarkdownKind::heading) continue;
    auto range = node->range();
    if (!range) continue;
    // The heading's text as its page shows it, so the slug is the page's id.
    DocumentHTML writer;
    for (std::optional<MarkdownNode> child = node->firstChild(); child; child = child->next()) writer.visit(*child);
    out.push_back(HeadingAnchor{range->lower.line + split.bodyLine, slugs.anchor(headingText(writer.result, spans))});
  }
  return out;
}

std::optional<std::string> anchor(int line, const std::vector<HeadingAnchor>& headings) {
  if (headings.empty() || line < headings.front().line) return std::nullopt;
  const HeadingAnchor* last = &headings.front();
  for (const HeadingAnchor& heading : headings) {
    if (heading.line > line) break;
    last = &heading;
  }
  return last->slug;
}

// Parses the whole text on each call; for several lookups in one text, make the list once and use
// the other overload.
std::optional<std::string> anchor(int line, std::string_view markdown) { return anchor(line, headings(markdown)); }

LineRange sourceLines(int blockStart, int blockEnd, std::string_view selected, std::string_view source) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    // Only line feeds split, so line numbers agree with splitFrontMatter. A carriage return stays
    // on its line and goes as white space in the matching.
    std::size_t end = source.find('\n', start);
    lines.emplace_back(source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return sourceLines(blockStart, blockEnd, selected, lines);
}

LineRange sourceLines(int blockStart, int blockEnd, std::string_view selected, const std::vector<std::string>& lines) {
  int count = static_cast<int>(std::min<std::size_t>(lines.size(), INT32_MAX));
  // A range that is reversed, negative or starts past the source comes back unchanged, before
  // anything indexes `lines` with it.
  if (blockStart < 0 || blockEnd < blockStart || blockStart >= count) return {blockStart, blockEnd};
  int lastLine = std::min(blockEnd, count - 1);

  std::vector<std::string> kept;
  for (std::string_view piece : selectedLines(selected)) {
    std::string normalised = normalisedForMatching(piece);
    if (!normalised.empty()) kept.push_back(std::move(normalised));
  }
  // A selection of nothing but white space and marks has nothing to look for. Returning here also
  // keeps front() and back() off an empty list.
  if (kept.empty()) return {blockStart, lastLine};

  std::vector<std::string> block;
  for (int i = blockStart; i <= lastLine; ++i) block.push_back(normalisedForMatching(lines[i]));
  // Only the first 24 characters of each piece are sought, so a difference further along the line
  // does not prevent a match.
  std::string firstNeedle = firstCharacters(kept.front(), 24);
  std::string lastNeedle = firstCharacters(kept.back(), 24);

  int start = blockStart;
  for (int i = blockStart; i <= lastLine; ++i) {
    if (block[i - blockStart].find(firstNeedle) != std::string::npos) {
      start = i;
      break;
    }
  }
  int end = lastLine;
  // Searched from the bottom while the start was searched from the top, so text that occurs more
  // than once gives the widest range. A piece that is not found leaves its end at the block's
  // edge.
  for (int i = lastLine; i >= blockStart; --i) {
    if (block[i - blockStart].find(lastNeedle) != std::string::npos) {
      end = i;
      break;
    }
  }
  if (end < start) return {blockStart, lastLine};
  return {start, end};
}

}  // namespace vesk::MarkdownRenderer
