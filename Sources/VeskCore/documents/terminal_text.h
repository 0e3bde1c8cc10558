// Text a program wrote for a terminal, made fit for a web page: carriage
// returns and backspaces applied as the screen would have shown them, and SGR
// colour and weight sequences turned into spans (the 16 standard colours as
// classes the page's style sheet colours, 256-colour and true-colour codes as
// inline light-and-dark colours) with every other escape sequence dropped.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::TerminalText {

// The graphic rendition in force while a text is walked.
struct Style {
  bool bold = false;
  std::vector<std::string> classes;  // "ansi-fg…" and "ansi-bg…" names
  std::vector<std::string> styles;   // "color:…" and "background:…" declarations

  // Applies SGR parameter numbers, left to right; unknown numbers are ignored.
  void apply(const std::vector<std::int64_t>& numbers);
  // The attribute text of the run's span: ` class="…"` and ` style="…"`, each when not empty.
  std::string attributes() const;
  // Removes the classes starting with prefix and the declarations of property.
  void clearColor(std::string_view prefix, std::string_view property);
  // Whether a run in this style is written without a span.
  bool isPlain() const { return !bold && classes.empty() && styles.empty(); }

  bool operator==(const Style&) const = default;
};

struct Color {
  int red = 0;
  int green = 0;
  int blue = 0;
  bool operator==(const Color&) const = default;
};

// The colour of a 256-colour code; numbers outside 0 to 255 are greys at the ends of the ramp.
Color color256(std::int64_t code);
// "rgb(r,g,b)".
std::string css(Color color);
// "light-dark(…,…)": the colour darkened for light backgrounds and lightened for
// dark ones until it is legible on each.
std::string readable(Color color);

// The text after carriage returns and backspaces did their work on each line;
// the text itself when it holds neither.
std::string settled(std::string_view text);

// The text as an HTML fragment: escaped, SGR runs in spans, other escape
// sequences dropped, invalid UTF-8 as U+FFFD.
std::string html(std::string_view text);

// Calls sink with each run of plain text (valid UTF-8) and the style in force for it.
void walk(std::string_view text, const std::function<void(std::string_view run, const Style& style)>& sink);

}  // namespace vesk::TerminalText
