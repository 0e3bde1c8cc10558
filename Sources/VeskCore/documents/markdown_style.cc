/*
 * Holds the CSS of document pages as compile-time text and hands it out as views, so a call copies
 * nothing and a view stays valid for the whole run. The base sheet defines the colour variables
 * and the look of plain elements; the math, diagram and conversation rules read variables such as
 * --muted and --line from it and so need it on the same page. Light and dark differ just in
 * variable values: a rule names a variable, and a media query swaps the colour behind it.
 */
#include "VeskCore/documents/markdown_style.h"

namespace vesk::MarkdownRenderer {

// Each dark :root block must stay below its light one: both selectors weigh the same, so the later
// one wins, and --bg goes from #ffffff to #1c1c1e. Heading margins are in em of the heading's own
// size: h1 is 15px * 1.9 = 28.5px, so its top margin is 28.5 * 1.6 = 45.6px. The .src wrapper
// makes no box, so its children lay out as if they stood directly in its parent.
std::string_view baseStyleSheet() {
  // Thirty lines, the last without a line feed; the token classes (tk-) are
  // the ones a highlight function may use.
  static constexpr std::string_view kSheet =
      ".src { display: contents; }\n"
      ":root { --c-comment:#6e6e73; --c-function:#1a57bf; --c-type:#07707a; --c-attr:#a6450f; --c-string:#177a33; --c-number:#996600; --c-keyword:#8733ad; }\n"
      "@media (prefers-color-scheme: dark) { :root { --c-comment:#a1a1a6; --c-function:#82b5fa; --c-type:#6bd1d1; --c-attr:#ed9e78; --c-string:#73d48f; --c-number:#e6bf7a; --c-keyword:#c791eb; } }\n"
      ".tk-comment { color:var(--c-comment); } .tk-string { color:var(--c-string); } .tk-number { color:var(--c-number); } .tk-keyword { color:var(--c-keyword); }\n"
      ".tk-function { color:var(--c-function); } .tk-type { color:var(--c-type); } .tk-attribute { color:var(--c-attr); }\n"
      ":root { color-scheme: light dark; --fg:#1d1d1f; --muted:#6e6e73; --line:#d9d9de; --code:#f4f4f6; --link:#0a66d6; --bg:#ffffff; --quote:#55555a; }\n"
      "@media (prefers-color-scheme: dark) { :root { --fg:#e8e8ed; --muted:#a1a1a6; --line:#3a3a3e; --code:#2a2a2d; --link:#5aa5ff; --bg:#1c1c1e; --quote:#b0b0b5; } }\n"
      "html { background: var(--bg); }\n"
      "body { margin:0; color:var(--fg); background:var(--bg); font:15px/1.6 -apple-system, BlinkMacSystemFont, \"SF Pro Text\", sans-serif; -webkit-font-smoothing:antialiased; }\n"
      "main { max-width: 820px; margin: 0 auto; padding: 28px 36px 80px; }\n"
      "h1,h2,h3,h4,h5,h6 { line-height:1.25; margin:1.6em 0 .6em; font-weight:650; }\n"
      "h1 { font-size:1.9em; padding-bottom:.25em; border-bottom:1px solid var(--line); }\n"
      "h2 { font-size:1.45em; padding-bottom:.2em; border-bottom:1px solid var(--line); }\n"
      "h3 { font-size:1.2em; } h4 { font-size:1.05em; } h5,h6 { font-size:.95em; color:var(--muted); }\n"
      "main > :first-child { margin-top:0; }\n"
      "p,ul,ol,pre,table,blockquote { margin:0 0 1em; }\n"
      "a { color:var(--link); text-decoration:none; } a:hover { text-decoration:underline; }\n"
      "code { font:.88em ui-monospace, \"SF Mono\", Menlo, monospace; background:var(--code); padding:.15em .35em; border-radius:4px; }\n"
      "pre { background:var(--code); padding:12px 14px; border-radius:8px; overflow-x:auto; line-height:1.45; }\n"
      "pre code { background:none; padding:0; font-size:.86em; }\n"
      "pre.front-matter { color:var(--muted); }\n"
      "blockquote { padding:0 0 0 14px; border-left:3px solid var(--line); color:var(--quote); }\n"
      "table { border-collapse:collapse; display:block; overflow-x:auto; max-width:100%; }\n"
      "th,td { border:1px solid var(--line); padding:6px 11px; text-align:left; vertical-align:top; }\n"
      "th { background:var(--code); font-weight:600; }\n"
      "img,video { max-width:100%; height:auto; }\n"
      "hr { border:0; border-top:1px solid var(--line); margin:2em 0; }\n"
      "li { margin:.2em 0; } li.task { list-style:none; margin-left:-1.3em; } li > p { margin:0 0 .4em; } li.task > p { display:inline; }\n"
      "input[type=checkbox] { margin-right:.35em; }\n"
      "::selection { background:rgba(0,122,255,.3); }";
  return kSheet;
}

// The wrapper already brings the 1em margin, so KaTeX's own margin on .katex-display is set to 0,
// or the two would add up. Hiding overflow-y matters because overflow-x:auto alone would turn the
// vertical direction to auto as well and could show a second scroll bar. A failed formula keeps
// its spaces and line breaks through pre-wrap.
std::string_view mathStyleRules() {
  static constexpr std::string_view kRules =
      ".math-display { display:block; margin:1em 0; overflow-x:auto; overflow-y:hidden; }\n"
      ".math-display .katex-display { margin:0; }\n"
      "code.math-failed { white-space:pre-wrap; color:var(--muted); }\n";
  return kRules;
}

// The pie rule needs !important to outrank a max-width in the svg's own style attribute, where
// Mermaid puts one. A pending figure hides its pre with visibility, not display, so the source
// still takes up its space.
std::string_view diagramStyleRules() {
  static constexpr std::string_view kRules =
      "figure.mermaid { margin:0 0 1em; text-align:center; overflow-x:auto; }\n"
      "figure.mermaid svg { max-width:100%; height:auto; }\n"
      "figure.mermaid svg[aria-roledescription=pie] { max-width:520px !important; }\n"
      "figure.mermaid pre { text-align:left; margin:0 0 .4em; }\n"
      "figure.mermaid.pending pre { visibility:hidden; }\n"
      "figure.mermaid figcaption { text-align:left; color:var(--muted); font-size:.85em; }\n";
  return kRules;
}

// The .bubble > .src:first-child > :first-child rule weighs four classes against three and an
// element for the .turn.agent headings, so a leading heading loses its top margin although the
// heading rule comes later. It has to name .src, since display:contents removes the box but not
// the element. The speaker line is clipped because display:none would hide it from screen readers
// too. Formulas go back to normal white space, or they would inherit pre-wrap from the paragraph
// around them.
std::string_view conversationStyleSheet() {
  // Twenty-five lines, each ended; the speaker line is kept for screen readers only.
  static constexpr std::string_view kSheet =
      "main.conversation { max-width: 900px; }\n"
      ":root { --you:#f2f2f2; --you-code:rgba(0,0,0,.05); }\n"
      "@media (prefers-color-scheme: dark) { :root { --you:#2a2a2a; --you-code:rgba(255,255,255,.08); } }\n"
      "header.conversation { margin:0 0 1.8em; padding-bottom:1em; border-bottom:1px solid var(--line); }\n"
      "header.conversation h1 { font-size:1.35em; margin:0 0 .3em; padding:0; border:0; }\n"
      "header.conversation p { margin:0; color:var(--muted); font-size:.9em; }\n"
      ".turn { display:flex; flex-direction:column; align-items:flex-start; margin:0 0 1.2em; }\n"
      ".turn.you { align-items:flex-end; margin:1.6em 0; }\n"
      ".speaker { position:absolute; width:1px; height:1px; overflow:hidden; clip-path:inset(50%); }\n"
      ".bubble { min-width:0; max-width:100%; box-sizing:border-box; }\n"
      ".turn.you .bubble { max-width:82%; padding:.6em 1em; background:var(--you); border-radius:18px 18px 4px 18px; }\n"
      ".turn.you .bubble p { white-space:pre-wrap; }\n"
      ".turn.you .bubble .math { white-space:normal; }\n"
      ".turn.you .bubble pre, .turn.you .bubble code { background:var(--you-code); }\n"
      ".bubble > .src:first-child > :first-child { margin-top:0; }\n"
      ".bubble > .src:last-child > :last-child { margin-bottom:0; }\n"
      ".turn.agent .bubble h1, .turn.agent .bubble h2, .turn.agent .bubble h3 { font-size:1.05em; margin:1.2em 0 .4em; padding:0; border:0; }\n"
      ".did { margin:.2em 0 1em; }\n"
      ".did ul { list-style:none; margin:0; padding:0; }\n"
      ".did li { position:relative; margin:.15em 0; padding-left:1.1em; color:var(--muted); font-size:.86em; overflow-wrap:anywhere; }\n"
      ".did li::before { content:\"\u203A\"; position:absolute; left:.15em; }\n"
      ".did li > p { display:inline; margin:0; }\n"
      ".did code { background:none; padding:0; font:inherit; }\n"
      "details summary { cursor:default; color:var(--muted); font-size:.9em; }\n"
      "details pre { margin-top:.5em; max-height:24em; }\n";
  return kSheet;
}

}  // namespace vesk::MarkdownRenderer
