// Markdown to one self-contained HTML page for the app's web view: a strict
// content security policy, an optional base address, the title, one style
// sheet and a main element whose top-level blocks record the source lines they
// came from. Formulas and diagrams come finished from the app (DocumentExtras).
// Static functions, no state; any number of renderings may run at once on
// different threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/documents/document_extras.h"
#include "VeskCore/documents/html_allowlist.h"
#include "VeskCore/documents/markdown_input.h"
#include "VeskCore/documents/markdown_style.h"
#include "VeskCore/documents/markdown_tree.h"
#include "VeskCore/documents/math_text.h"

namespace vesk::MarkdownRenderer {

// The most bytes of HTML the Markdown of one page may take.
inline constexpr std::int64_t documentPageBytes = std::int64_t{64} << 20;

// The sentence a page cut at that bound ends with.
inline constexpr std::string_view kPageCutSentence = "The rest isn't shown: the page would be too long.";

// The sentence above a text whose parse went past its bound, shown as it stands.
inline constexpr std::string_view kParseRefusedSentence =
    "This Markdown is too costly to render, so here's its source.";

// One rendering of Markdown to HTML fragments, shared by the Markdown,
// conversation and notebook pages. Its flags only ever go from false to true
// and decide the extra style rules.
class Fragments {
 public:
  explicit Fragments(DocumentExtras given) : extras(std::move(given)) {}

  DocumentExtras extras;
  bool usesMath = false;
  bool hasDiagrams = false;
  bool hasPendingDiagrams = false;

  // The page's rules for raw HTML, one set for the whole page. With
  // `allowlistRawHTML` (a Markdown document's page), every block of html()
  // that holds raw HTML is cut down to HTMLAllowlist (its code blocks kept
  // whole), or shows its raw HTML as text when the cut is refused; blocks
  // without raw HTML are written as they are. `remoteImages` says whether
  // the page shows images from https servers (its content security policy
  // does the same); `parseBudget`, when set, is the processor time every cut
  // of the page shares; `markdownBudget`, when set, the time every Markdown
  // parse of the page shares (a text whose parse goes past it, or past the
  // parse's own bound, shows as its source under kParseRefusedSentence).
  bool allowlistRawHTML = false;
  bool remoteImages = false;
  HTMLAllowlist::TimeBudget* parseBudget = nullptr;
  HTMLAllowlist::TimeBudget* markdownBudget = nullptr;

  // What the page may still take, shared by every text written through
  // these fragments: the bytes of HTML, charged as blocks are written (the
  // block that crosses the bound is closed where it stands, and the
  // fragment ends with the note; once they are spent, every fragment is
  // the note alone), and what its tables may cost the parser (see
  // MarkdownInput). A rendered formula that would not fit shows as source.
  std::int64_t pageBytes = documentPageBytes;
  TableBudget tables;

  // The fragment of a Markdown text. With a line offset, every top-level block
  // sits in a source-line wrapper whose lines are counted from that offset;
  // without one there are no wrappers.
  std::string html(std::string_view markdown, std::optional<int> lineOffset);

  // The body of a conversation page from the Markdown a transcript was
  // written as: a header with what comes before the first turn, then one
  // article per turn, its speaker lines and a bubble of its blocks, the
  // blocks after a "did" mark set off. Every block is written as blockHTML
  // writes it, lines counted from the offset. The stretch between two turn
  // marks is parsed on its own, so nothing a turn leaves open (a code fence,
  // raw HTML) runs into the next. The text is an agent's: a block's raw HTML
  // is shown as text unless it is plain markup (no classes, styles, forms or
  // frames) that leaves nothing open and closes nothing of the page.
  std::string conversationHTML(std::string_view markdown, std::optional<int> lineOffset);

  // Whether the page's bytes ran out: a fragment ended with the note.
  bool pageCut() const { return pageCut_; }
  // The note a page cut at its bytes ends with (kPageCutSentence); marks the page cut.
  void appendCutNote(std::string& out);

  // html without wrappers, for text that must not shape the rest of its
  // page: when its raw HTML would leave something open there (an element, a
  // comment, a tag, a formatting element that the browser would carry on),
  // close something of the page, or bring a style element, whose rules reach
  // every part of the page, all its raw HTML is shown as text. Otherwise the
  // fragment is cut down to the elements and attributes of HTMLAllowlist
  // (code blocks kept whole), or its raw HTML is shown as text when the
  // allowlist refuses it.
  std::string containedHTML(std::string_view markdown);

  // One top-level node with its wrapper. `tall` lists the multi-line display
  // formulas (spans with an end line), in order.
  std::string blockHTML(MarkdownNode node, std::optional<int> lineOffset, const std::vector<MathText::Span>& tall);

  // Heading anchors, task-list items, diagrams and formulas on a joined
  // fragment; with the first formulas' markup made ahead (see Parsed).
  std::string finish(std::string html, const MathText::Extracted& math,
                     const std::vector<std::optional<std::string>>* made = nullptr, std::size_t madeBytes = 0);

  // The CSS this rendering needs beyond the base style sheet; read after the
  // fragments are made.
  std::string extraStyles() const;

  // Every diagram code block as a figure: drawn, failed or pending.
  std::string placeDiagrams(std::string_view html);

  // The HTML that replaces one formula's placeholder.
  std::string renderedMath(const MathText::Span& span);

  // The formula as the app renders it, in its span; nothing when the extras
  // render nothing for it (renderedMath then shows its source).
  std::optional<std::string> displayedMath(const MathText::Span& span);
  // The same before the page's budget: the rendered formula in its span.
  std::optional<std::string> mathMarkup(const MathText::Span& span) const;
  // renderedMath appended to `out`, from the markup made ahead when given
  // (`made` holds nothing where the extras rendered nothing).
  void appendMath(std::string& out, const MathText::Span& span, const std::optional<std::string>* made);
  // Whether a formula's markup fits what is left of the page; charged when it does.
  bool takesPage(std::string_view markup);

 private:
  // A text measured, its formulas taken out and parsed.
  struct Parsed {
    MathText::Extracted math;
    std::vector<MathText::Span> tall;
    MarkdownTree tree;
    // The markup of the first formulas (nothing where the extras render
    // nothing), made while the parse ran, up to the page's bytes.
    std::vector<std::optional<std::string>> mathMade;
    std::size_t mathMadeBytes = 0;
    std::size_t sourceBytes = 0;
    std::string_view markdown;  // as given, for a refused parse
  };
  // The sentence of a refused parse and the text escaped, within the page's
  // bytes (past them, cut where it stands and true).
  bool appendRefused(std::string& out, std::string_view markdown);
  Parsed parsed(std::string_view markdown);
  // The bytes a fragment may still take before it is cut.
  std::size_t bytesLeft() const { return pageBytes > 0 ? static_cast<std::size_t>(pageBytes) : 0; }
  // Charges what was written to the page.
  void charge(std::string_view written) { pageBytes -= static_cast<std::int64_t>(written.size()); }
  // blockHTML for a conversation, with its raw HTML as text unless that is
  // plain markup that leaves nothing open and closes nothing around it.
  std::string conversationBlockHTML(MarkdownNode node, std::optional<int> lineOffset,
                                    const std::vector<MathText::Span>& tall);
  // html, with the whole fragment cut down to HTMLAllowlist when
  // `allowlisted`; nothing when the allowlist refuses it.
  std::optional<std::string> written(const Parsed& text, std::optional<int> lineOffset, bool allowlisted);
  void appendBlock(std::string& out, MarkdownNode node, std::optional<int> lineOffset,
                   const std::vector<MathText::Span>& tall, DocumentHTML& writer);
  // The HTML of a block that holds raw HTML, cut down to HTMLAllowlist.
  std::string allowlistedBlock(MarkdownNode node, const DocumentHTML& writer);
  // The allowlist's options for this page, code blocks put back from `codeBlocks`.
  HTMLAllowlist::Options cutOptions(const std::vector<std::string>& codeBlocks) const;
  bool pageCut_ = false;
  bool rawHTMLAsText_ = false;
  bool wroteStyleElement_ = false;  // by the last html()
  bool wroteRawHTML_ = false;       // by the last html()
};

// The whole page of a Markdown text, with its flags. A body that begins with
// the conversation mark is a conversation page: conversationHTML, the
// conversation style sheet, the main class "conversation", and a policy that
// lets no image come from the network (the text is an agent's). Any other
// page cuts its raw HTML down to HTMLAllowlist (`allowlistRawHTML`), images
// from https servers allowed as its policy allows them, all its cuts within
// one budget of processor time (documentParseMilliseconds). Every page's
// Markdown parses share another budget of that time.
RenderedDocument render(std::string_view markdown, const std::optional<std::string>& baseHref, std::string_view title,
                        const DocumentExtras& extras);

// The processor time all the cuts of one Markdown document's page share.
inline constexpr std::int64_t documentParseMilliseconds = 5000;

// render without extras: formulas show as source, diagrams stay pending.
std::string page(std::string_view markdown, const std::optional<std::string>& baseHref, std::string_view title);

// Whether a page may show images from the network.
enum class RemoteImages { allowed, refused };

// The page skeleton around a body fragment, put around it in place where
// its room allows. mainClass is written unescaped.
std::string wrap(std::string main, const std::optional<std::string>& baseHref, std::string_view title,
                 std::string_view stylesheet, const std::optional<std::string>& mainClass,
                 RemoteImages images = RemoteImages::allowed);

// The content security policy of every page: no scripts, forms or plugins;
// images from the app's file scheme, data and https; a base address only of
// baseHref's own scheme.
std::string contentSecurityPolicy(const std::optional<std::string>& baseHref);
// The same without https images, for pages of text that came from elsewhere.
std::string contentSecurityPolicyWithoutRemoteImages(const std::optional<std::string>& baseHref);

// The 64-bit FNV-1a hash of a diagram's (escaped) source, in base 36.
std::string diagramKey(std::string_view source);

}  // namespace vesk::MarkdownRenderer
