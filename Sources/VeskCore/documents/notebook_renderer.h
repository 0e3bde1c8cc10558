// A parsed notebook as one self-contained HTML page in the Markdown pages'
// frame, style sheet and writer: code cells with prompt, highlighted source
// and outputs, Markdown cells rendered with their attachments inlined, raw
// cells as text. Outputs show in the richest form the page can show safely
// (HTML in a shadow root without scripts or frames, its meta and link tags
// shown as text, images as data URLs, TeX
// through the app's renderer, Markdown, terminal text with colours); every
// kind has a size limit and the page an output budget, and what is left out
// leaves a note; past the page's size the page ends with a sentence (the
// Markdown of cells and outputs is bounded as every Markdown page's is).
// Every step from an output to the page is linear in the
// output's size or runs after its size limit, and the cuts of raw HTML share
// one budget of processor time per page. The page shows no image from a
// server, whether an output or a cell names it in Markdown or in raw HTML.
// No output or cell can take the cells after it out of sight:
// HTML that would leave an element, a comment or a tag open gives way to the
// output's other forms (or shows as its source), and such raw HTML in
// Markdown shows as text. The page's content security policy runs no script
// of any output. Stateless; several pages may render at once on different threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/documents/document_extras.h"
#include "VeskCore/documents/markdown_renderer.h"
#include "VeskCore/documents/notebook.h"

namespace vesk::NotebookRenderer {

// Sizes in UTF-8 bytes.
struct Limits {
  std::int64_t text = 200000;      // one stream, error or plain text, after settling (cut in the middle)
  std::int64_t html = 4194304;     // one HTML output, after scripts and frames are removed
  std::int64_t image = 25165824;   // one image's data as stored
  // The outputs of a whole page (or of one outputsHTML call); and, apart,
  // the rest of the page: past that, the page ends with a sentence.
  std::int64_t page = 134217728;
  // The processor time, in milliseconds, that every cut of raw HTML of one
  // page (outputs and Markdown cells, or one outputsHTML call) shares: each
  // takes what is left; once it is spent, outputs give way as refused ones
  // do and Markdown cells show their raw HTML as text.
  std::int64_t parseMilliseconds = 5000;
};

struct PageOptions {
  std::optional<std::string> baseHref;  // for relative links
  std::string title;
  DocumentExtras extras;
  MarkdownRenderer::HighlightFunction highlight;  // code cells' source; nothing shows it plain
  Limits limits;
  bool interactive = false;  // run buttons, blank cells with hints and the add bar, for the app's page script
};

// The whole page of a notebook.
RenderedDocument render(const Notebook& notebook, const PageOptions& options);

// The HTML of outputs on their own, led by a style element when they need extra styles.
std::string outputsHTML(const std::vector<Notebook::Output>& outputs, const DocumentExtras& extras,
                        const Limits& limits = {});

// The HTML without its script and iframe elements (an element without its
// closing tag stays); the text itself when it holds neither.
std::string withoutScripts(std::string_view html);

// Whether the HTML holds "<script" or "<iframe" in any letter case.
bool hasScript(std::string_view html);

// The rules that follow the base style sheet on a notebook page, and the
// style of an HTML output's shadow root.
std::string_view notebookStyleRules();
std::string_view outputStyle();

}  // namespace vesk::NotebookRenderer
