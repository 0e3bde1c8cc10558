// What the app hands a document rendering (its math, diagram and highlighting
// renderers) and what a page rendering answers. Values; the functions are
// called synchronously on the rendering thread and must be safe on any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "VeskCore/documents/document_html.h"

namespace vesk {

struct DocumentExtras {
  // A diagram the app has drawn, or the reason it could not.
  struct Diagram {
    enum class Kind { drawn, failed };
    Kind kind = Kind::drawn;
    std::string text;  // the SVG, or the failure's message

    static Diagram drawn(std::string svg) { return {Kind::drawn, std::move(svg)}; }
    static Diagram failed(std::string reason) { return {Kind::failed, std::move(reason)}; }
    bool operator==(const Diagram&) const = default;
  };

  // One TeX formula as HTML; nothing when it failed.
  std::function<std::optional<std::string>(std::string_view tex, bool display)> renderMath;
  // The CSS the rendered formulas need.
  std::function<std::string()> mathStylesheet;
  // Drawn diagrams by key (MarkdownRenderer::diagramKey of the source).
  std::map<std::string, Diagram, std::less<>> diagrams;
  MarkdownRenderer::HighlightFunction highlight;
};

struct RenderedDocument {
  std::string html;                 // the whole page
  bool hasDiagrams = false;         // at least one diagram block
  bool hasPendingDiagrams = false;  // at least one diagram not in the extras yet
  bool operator==(const RenderedDocument&) const = default;
};

}  // namespace vesk
