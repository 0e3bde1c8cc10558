/*
 * Holds two constant style sheets for notebook pages, one for the page itself and one for the
 * shadow root of an HTML output. Two sheets are needed because selectors in the page do not match
 * elements inside a shadow root, while custom properties such as --line and --code are inherited
 * into it, so both sheets can share one set of colours. Only --err and --warn are defined here;
 * --muted, --code, --line and --c-keyword have to come from the base sheet that the page loads
 * before these rules. The functions keep no changing state and can be called in any order.
 */
#include "VeskCore/documents/notebook_renderer.h"

namespace vesk::NotebookRenderer {

// Several rules rely on their order. The nb-running rules have the same specificity as the hover
// rules and come later, so a running cell keeps its count visible and its run button hidden even
// under the pointer. Likewise pre.nb-stderr follows pre.nb-stream, so its background wins on an
// element with both classes. Some sizes belong together: the add bar's left margin of 52px is the
// 44px prompt column plus the 8px gap, and an image gives up 28px of width for 14px on each side.
// The minmax(0,1fr) column and min-width:0 keep wide content from stretching the grid.
std::string_view notebookStyleRules() {
  // The cell grid, the app's editing classes and the terminal colours in light and dark.
  static constexpr std::string_view kRules =
      ":root { --err:#fbeeee; --warn:#fbf6e9; }\n"
      "@media (prefers-color-scheme: dark) { :root { --err:#3a2526; --warn:#35301f; } }\n"
      "main { max-width:1000px; padding:20px 28px 80px 12px; }\n"
      ".nb-cell { display:grid; grid-template-columns:44px minmax(0,1fr); column-gap:8px; margin:0 0 14px; }\n"
      ".nb-prompt { font:12px/1.5 ui-monospace,\"SF Mono\",Menlo,monospace; color:var(--muted); text-align:right; padding-top:11px; white-space:nowrap; user-select:none; -webkit-user-select:none; position:relative; }\n"
      ".nb-run { display:none; width:22px; height:22px; margin:-3px 0 0; padding:0; border:0; border-radius:5px; background:none; color:var(--muted); font-size:11px; line-height:22px; cursor:default; }\n"
      ".nb-run:hover { background:var(--code); color:inherit; }\n"
      ".nb-cell:hover .nb-run { display:inline-block; }\n"
      ".nb-cell:hover .nb-count { display:none; }\n"
      ".nb-cell.nb-running .nb-count { color:var(--c-keyword); display:inline; }\n"
      ".nb-cell.nb-running .nb-run { display:none; }\n"
      ".nb-cell.nb-current .nb-body { box-shadow:-6px 0 0 -4px color-mix(in srgb, currentColor 22%, transparent); }\n"
      ".nb-edit { display:block; box-sizing:border-box; width:100%; margin:0; padding:11px 13px; border:1px solid color-mix(in srgb, currentColor 28%, transparent); border-radius:8px; outline:none; resize:none; overflow:hidden; background:var(--code); color:inherit; font:.86em/1.686 ui-monospace,\"SF Mono\",Menlo,monospace; tab-size:4; }\n"
      ".nb-ask { display:flex; align-items:center; gap:8px; margin-top:6px; padding:6px 10px; border:1px solid color-mix(in srgb, currentColor 22%, transparent); border-radius:8px; font-size:.9em; }\n"
      ".nb-ask label { color:var(--muted); white-space:pre-wrap; }\n"
      ".nb-ask input { flex:1; min-width:120px; padding:4px 7px; border:1px solid color-mix(in srgb, currentColor 22%, transparent); border-radius:5px; background:var(--code); color:inherit; font:inherit; outline:none; }\n"
      ".nb-ask button { padding:3px 10px; border:0; border-radius:5px; background:var(--code); color:inherit; font:inherit; cursor:default; }\n"
      ".nb-add { display:flex; gap:6px; margin:4px 0 0 52px; opacity:.55; }\n"
      ".nb-add:hover { opacity:1; }\n"
      ".nb-add button { padding:3px 9px; border:0; border-radius:6px; background:var(--code); color:inherit; font:12px -apple-system,sans-serif; cursor:default; }\n"
      ".nb-body { min-width:0; }\n"
      // Content paints inside its own cell and output: a fixed or moved box covers no other cell.
      ".nb-cell, .nb-outputs, .nb-outputs > * { contain:paint; }\n"
      ".nb-markdown > :first-child { margin-top:0; } .nb-markdown > :last-child { margin-bottom:0; }\n"
      "pre.nb-input, pre.nb-raw { margin:0; }\n"
      "pre.nb-raw { color:var(--muted); }\n"
      ".nb-outputs { margin-top:6px; }\n"
      ".nb-outputs > * { margin:0 0 6px; }\n"
      ".nb-outputs > :last-child { margin-bottom:0; }\n"
      "pre.nb-stream, pre.nb-error { background:none; padding:2px 14px; border-radius:6px; white-space:pre-wrap; overflow-wrap:anywhere; }\n"
      "pre.nb-stderr { background:var(--warn); padding:6px 14px; }\n"
      "pre.nb-error { background:var(--err); padding:8px 14px; }\n"
      ".nb-cut { color:var(--muted); font-style:italic; }\n"
      ".nb-note { color:var(--muted); font-size:.85em; padding:0 14px; }\n"
      ".nb-html, .nb-math, .nb-outputs .nb-markdown { padding:0 14px; }\n"
      "img.nb-image { display:block; max-width:calc(100% - 28px); height:auto; margin-left:14px; border-radius:4px; }\n"
      "@media (prefers-color-scheme: dark) { img.nb-image, .nb-markdown img { background:#f2f2f2; border-radius:4px; } }\n"
      "@media (max-width: 560px) {\n"
      "  .nb-cell { display:block; }\n"
      "  .nb-prompt { text-align:left; padding:0 0 2px; }\n"
      "  .nb-prompt:empty { display:none; }\n"
      "}\n"
      ".ansi-bold { font-weight:700; }\n"
      ".ansi-fg30 { color:#3b3b3f; } .ansi-fg31 { color:#c4281c; } .ansi-fg32 { color:#177a33; } .ansi-fg33 { color:#996600; } .ansi-fg34 { color:#1a57bf; } .ansi-fg35 { color:#8733ad; } .ansi-fg36 { color:#07707a; } .ansi-fg37 { color:#6e6e73; }\n"
      ".ansi-fg90 { color:#6e6e73; } .ansi-fg91 { color:#e0392a; } .ansi-fg92 { color:#1f9e47; } .ansi-fg93 { color:#b58a00; } .ansi-fg94 { color:#2f7fe0; } .ansi-fg95 { color:#a64fd1; } .ansi-fg96 { color:#0a8a93; } .ansi-fg97 { color:#1d1d1f; }\n"
      ".ansi-bg40 { background:#3b3b3f; color:#fff; } .ansi-bg41 { background:#f6c9c5; } .ansi-bg42 { background:#c6ecd1; } .ansi-bg43 { background:#f3e3b3; } .ansi-bg44 { background:#c9dcf8; } .ansi-bg45 { background:#e6d0f2; } .ansi-bg46 { background:#bfe8ea; } .ansi-bg47 { background:#ececef; }\n"
      ".ansi-bg100 { background:#c9c9ce; } .ansi-bg101 { background:#f6c9c5; } .ansi-bg102 { background:#c6ecd1; } .ansi-bg103 { background:#f3e3b3; } .ansi-bg104 { background:#c9dcf8; } .ansi-bg105 { background:#e6d0f2; } .ansi-bg106 { background:#bfe8ea; } .ansi-bg107 { background:#f6f6f8; }\n"
      "@media (prefers-color-scheme: dark) {\n"
      "  .ansi-fg30 { color:#8e8e93; } .ansi-fg31 { color:#ff7b72; } .ansi-fg32 { color:#73d48f; } .ansi-fg33 { color:#e6bf7a; } .ansi-fg34 { color:#82b5fa; } .ansi-fg35 { color:#c791eb; } .ansi-fg36 { color:#6bd1d1; } .ansi-fg37 { color:#d1d1d6; }\n"
      "  .ansi-fg90 { color:#8e8e93; } .ansi-fg91 { color:#ff9a92; } .ansi-fg92 { color:#94e3ab; } .ansi-fg93 { color:#f2d38f; } .ansi-fg94 { color:#a6ccff; } .ansi-fg95 { color:#ddb0f5; } .ansi-fg96 { color:#8fe3e3; } .ansi-fg97 { color:#f2f2f7; }\n"
      "  .ansi-bg40 { background:#000; } .ansi-bg41 { background:#5c2320; } .ansi-bg42 { background:#1e4a2c; } .ansi-bg43 { background:#4d3f18; } .ansi-bg44 { background:#1f3a66; } .ansi-bg45 { background:#46285a; } .ansi-bg46 { background:#154a4d; } .ansi-bg47 { background:#48484a; }\n"
      "  .ansi-bg100 { background:#48484a; } .ansi-bg101 { background:#74302b; } .ansi-bg102 { background:#2a5e3b; } .ansi-bg103 { background:#5e4e20; } .ansi-bg104 { background:#2a4c82; } .ansi-bg105 { background:#5a3573; } .ansi-bg106 { background:#1d5f63; } .ansi-bg107 { background:#636366; }\n"
      "}\n";
  // The ansi-fg and ansi-bg class names are the ones TerminalText::Style::apply builds from the
  // codes 30 to 37, 90 to 97, 40 to 47 and 100 to 107, so a change of name has to be made in both
  // places. The dark block must stay after the light rules, because a media query adds no
  // specificity and only the later position lets it win.
  return kRules;
}

// The :host rule styles the element that carries the shadow root and lets a wide table scroll
// sideways inside its output instead of widening the page. Page rules that match the same element,
// such as the padding of nb-html, win over :host rules, so spacing around an output belongs in the
// page's sheet. Even rows are counted within each tbody and get the code background at half
// strength, mixed with transparent so that it suits light and dark pages alike.
std::string_view outputStyle() {
  // Reaches only an HTML output's shadow root; the last rule has no line feed.
  static constexpr std::string_view kStyle =
      ":host { display:block; overflow-x:auto; }\n"
      "table { border-collapse:collapse; font-size:.9em; margin:.2em 0; }\n"
      "th,td { border:1px solid var(--line); padding:4px 9px; text-align:right; vertical-align:top; }\n"
      "thead th { background:var(--code); font-weight:600; }\n"
      "tbody tr:nth-child(even) { background:color-mix(in srgb, var(--code) 50%, transparent); }\n"
      "img { max-width:100%; height:auto; }";
  // The view refers to a literal with static storage, so it stays valid for the whole run of the
  // program.
  return kStyle;
}

}  // namespace vesk::NotebookRenderer
