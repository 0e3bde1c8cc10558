// The small enumerations of the settings, each stored as its raw word and
// matched exactly: how the editor wraps, what a click on a file in a
// terminal opens, and how terminals draw. Plain values; any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vesk {

// off: no wrapping; on: at the pane's edge; bounded: at the wrap column.
enum class WordWrap { off, on, bounded };
// Where a file clicked in a terminal opens: the peek, a tab, or an outside app.
enum class LinkOpenTarget { peek, tab, external };
// automatic: Metal, or the CPU where Metal cannot start; metal and cpu force one.
enum class TerminalRenderer { automatic, metal, cpu };

inline constexpr std::array<WordWrap, 3> kWordWraps = {WordWrap::off, WordWrap::on, WordWrap::bounded};

inline std::string_view rawValue(WordWrap wrap) {
  switch (wrap) {
    case WordWrap::off: return "off";
    case WordWrap::on: return "on";
    case WordWrap::bounded: return "bounded";
  }
  return "off";
}

inline std::string_view rawValue(LinkOpenTarget target) {
  switch (target) {
    case LinkOpenTarget::peek: return "peek";
    case LinkOpenTarget::tab: return "tab";
    case LinkOpenTarget::external: return "external";
  }
  return "peek";
}

inline std::string_view rawValue(TerminalRenderer renderer) {
  switch (renderer) {
    case TerminalRenderer::automatic: return "automatic";
    case TerminalRenderer::metal: return "metal";
    case TerminalRenderer::cpu: return "cpu";
  }
  return "automatic";
}

// Each value named by its raw word; nothing for any other text.
inline std::optional<WordWrap> wordWrap(std::string_view raw) {
  for (WordWrap w : kWordWraps) {
    if (rawValue(w) == raw) return w;
  }
  return std::nullopt;
}

inline std::optional<LinkOpenTarget> linkOpenTarget(std::string_view raw) {
  for (LinkOpenTarget t : {LinkOpenTarget::peek, LinkOpenTarget::tab, LinkOpenTarget::external}) {
    if (rawValue(t) == raw) return t;
  }
  return std::nullopt;
}

inline std::optional<TerminalRenderer> terminalRenderer(std::string_view raw) {
  for (TerminalRenderer r : {TerminalRenderer::automatic, TerminalRenderer::metal, TerminalRenderer::cpu}) {
    if (rawValue(r) == raw) return r;
  }
  return std::nullopt;
}

}  // namespace vesk
