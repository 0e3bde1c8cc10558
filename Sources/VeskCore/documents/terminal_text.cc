/*
 * Turns terminal output into HTML. settled works out what carriage returns and backspaces leave of
 * each line; walk removes escape sequences and hands on runs of text, each with the style in
 * force; html escapes those runs and wraps the styled ones in spans. html does not call settled,
 * so a caller that wants overwritten text gone has to settle it first. The sixteen basic colours
 * become classes for the page's style sheet, while extended colours become inline styles. The
 * style lives inside one walk, so no colour carries over from one text to the next.
 */
#include "VeskCore/documents/terminal_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "VeskCore/core/user_characters.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/documents/document_html.h"

namespace vesk::TerminalText {
namespace {

constexpr char kEscape = 27;

constexpr Color kPalette[16] = {
    {0, 0, 0},       {194, 54, 33},   {37, 188, 36},   {173, 173, 39},  {73, 46, 225},   {211, 56, 211},
    {51, 187, 200},  {203, 204, 205}, {129, 131, 131}, {252, 57, 31},   {49, 231, 34},   {234, 236, 35},
    {88, 51, 255},   {249, 53, 248},  {20, 240, 240},  {233, 235, 235},
};

// A parameter piece as a decimal integer; 0 when it is empty or no integer.
std::int64_t parameter(std::string_view piece) {
  // from_chars accepts a minus sign but no plus, so one plus is dropped first; "+-5" keeps its
  // plus and therefore counts as 0.
  if (piece.size() > 1 && piece[0] == '+' && piece[1] != '-') piece.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A number that overflows or has other characters after it, such as "1x", also gives 0, which
  // apply takes as a reset.
  if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

// The result holds at least one number: an empty text gives a single 0, so ESC[m resets as ESC[0m
// does. "1;;31" gives 1, 0, 31, where the 0 in the middle takes the bold back.
std::vector<std::int64_t> parameters(std::string_view text) {
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  while (true) {
    std::size_t semicolon = text.find(';', start);
    numbers.push_back(parameter(text.substr(start, semicolon == std::string_view::npos ? semicolon : semicolon - start)));
    if (semicolon == std::string_view::npos) return numbers;
    start = semicolon + 1;
  }
}

// Clamps before narrowing, so a huge number cannot wrap round in the int: 300 becomes 255 and -5
// becomes 0.
int clamped(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, 0, 255)); }

int rounded(double value) { return static_cast<int>(std::round(value)); }

// The extended colour that starts after a 38 or 48 at index i, and how many numbers it used.
std::optional<std::pair<Color, std::size_t>> extendedColor(const std::vector<std::int64_t>& numbers, std::size_t i) {
  // The count leaves out the 38 or 48 itself, which the loop in apply steps over.
  if (i + 2 < numbers.size() && numbers[i + 1] == 5) return std::pair{color256(numbers[i + 2]), std::size_t{2}};
  if (i + 4 < numbers.size() && numbers[i + 1] == 2) {
    return std::pair{Color{clamped(numbers[i + 2]), clamped(numbers[i + 3]), clamped(numbers[i + 4])}, std::size_t{4}};
  }
  return std::nullopt;
}

}  // namespace

// apply calls this before it adds a colour, so an old colour goes whether it was a class or an
// inline style. The check for the colon keeps a longer property name that merely starts the same
// way.
void Style::clearColor(std::string_view prefix, std::string_view property) {
  std::erase_if(classes, [&](const std::string& name) { return name.starts_with(prefix); });
  std::erase_if(styles, [&](const std::string& declaration) {
    return declaration.size() > property.size() && declaration.starts_with(property) &&
           declaration[property.size()] == ':';
  });
}

// Codes take effect from left to right on top of the style so far, and unknown ones are ignored.
// "1;38;5;196" sets bold, then reads 38 with its two followers as one colour.
void Style::apply(const std::vector<std::int64_t>& numbers) {
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    std::int64_t n = numbers[i];
    if (n == 0) {
      *this = Style{};
    } else if (n == 1) {
      bold = true;
    } else if (n == 22) {
      bold = false;
    } else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) {
      clearColor("ansi-fg", "color");
      classes.push_back(fmt::format("ansi-fg{}", n));
    } else if (n == 39) {
      clearColor("ansi-fg", "color");
    } else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) {
      clearColor("ansi-bg", "background");
      classes.push_back(fmt::format("ansi-bg{}", n));
    } else if (n == 49) {
      clearColor("ansi-bg", "background");
    } else if (n == 38 || n == 48) {
      auto color = extendedColor(numbers, i);
      // Only the 38 or 48 is skipped when its colour is incomplete; the numbers after it are then
      // read as codes of their own, so "38;1" sets bold.
      if (!color) continue;
      i += color->second;
      if (n == 38) {
        clearColor("ansi-fg", "color");
        // Only text colours are adapted to the page; a background keeps the exact colour asked
        // for.
        styles.push_back("color:" + readable(color->first));
      } else {
        clearColor("ansi-bg", "background");
        styles.push_back("background:" + css(color->first));
      }
    }
  }
}

// The result starts with a space so that it can follow the tag name directly, and is empty for a
// plain style.
std::string Style::attributes() const {
  std::vector<std::string> names = classes;
  if (bold) names.push_back("ansi-bold");
  std::string out;
  if (!names.empty()) out += fmt::format(" class=\"{}\"", fmt::join(names, " "));
  if (!styles.empty()) out += fmt::format(" style=\"{}\"", fmt::join(styles, ";"));
  return out;
}

// Codes 16 to 231 form a 6 by 6 by 6 cube. For 110, k is 94, the indexes are 2, 3 and 4, and the
// colour is rgb(135,175,215). Anything outside 0 to 231 lands on the grey ramp, clamped to 8 at
// one end and 238 at the other.
Color color256(std::int64_t code) {
  if (code >= 0 && code <= 15) return kPalette[code];
  if (code >= 16 && code <= 231) {
    std::int64_t k = code - 16;
    auto level = [](std::int64_t index) { return index == 0 ? 0 : static_cast<int>(55 + 40 * index); };
    return {level(k / 36), level((k / 6) % 6), level(k % 6)};
  }
  int grey = static_cast<int>(8 + 10 * (std::clamp<std::int64_t>(code, 232, 255) - 232));
  return {grey, grey, grey};
}

std::string css(Color color) { return fmt::format("rgb({},{},{})", color.red, color.green, color.blue); }

// Mixes towards white until the luminance reaches 0.55 for dark pages, and towards black until it
// falls to 0.5 for light ones. Pure red has 0.299, so it stays as it is on light pages and becomes
// rgb(255,91,91) on dark ones, with t about 0.358. The conditions also keep both divisors well
// away from zero.
std::string readable(Color color) {
  double luminance = (0.299 * color.red + 0.587 * color.green + 0.114 * color.blue) / 255.0;
  Color dark = color;
  if (luminance < 0.55) {
    double t = (0.55 - luminance) / (1 - luminance);
    auto lighter = [t](int c) { return rounded(c + (255 - c) * t); };
    dark = {lighter(color.red), lighter(color.green), lighter(color.blue)};
  }
  Color light = color;
  if (luminance > 0.5) {
    double t = (luminance - 0.5) / luminance;
    auto darker = [t](int c) { return rounded(c - c * t); };
    light = {darker(color.red), darker(color.green), darker(color.blue)};
  }
  // light-dark takes the light page's colour first and chooses by the element's color-scheme.
  return "light-dark(" + css(light) + "," + css(dark) + ")";
}

// Keeps only what follows the last carriage return of a line, so "10%\r20%" gives "20%". A shorter
// rewrite replaces the whole line: "abcdef\rxy" gives "xy", with no remains of the longer text.
std::string settled(std::string_view text) {
  if (text.find('\r') == std::string_view::npos && text.find('\b') == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    // Lines end at line feeds; a carriage return right before one is part of the break.
    std::size_t feed = text.find('\n', start);
    std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(start, end - start);
    // Without this step a line ending in a return and a line feed would come out empty, as its
    // last return has nothing after it.
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::size_t ret = line.rfind('\r'); ret != std::string_view::npos) line.remove_prefix(ret + 1);
    if (line.find('\b') == std::string_view::npos) {
      out += line;
    } else {
      // A backspace takes back the last user-perceived character kept.
      UserCharacters characters(line);
      // Starts empty for each line, so surplus backspaces are ignored and cannot reach into the
      // line before.
      std::vector<std::string_view> kept;
      for (std::size_t i = 0; i < characters.count(); ++i) {
        if (characters.is(i, '\b')) {
          if (!kept.empty()) kept.pop_back();
        } else {
          kept.push_back(characters.at(i));
        }
      }
      for (std::string_view character : kept) out += character;
    }
    if (feed == std::string_view::npos) return out;
    out += '\n';
    start = feed + 1;
  }
}

void walk(std::string_view text, const std::function<void(std::string_view run, const Style& style)>& sink) {
  Style style;
  std::string pending;
  // Text on both sides of a removed sequence gathers in pending, so a character whose bytes such a
  // sequence split is whole again before the UTF-8 check. The sink must copy what it keeps, since
  // the run's storage is cleared or freed after the call.
  auto flush = [&] {
    if (pending.empty()) return;
    if (utf8::isValid(pending)) {
      sink(pending, style);
    } else {
      sink(utf8::repaired(pending), style);
    }
    pending.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t escape = text.find(kEscape, i);
    if (escape == std::string_view::npos) {
      pending.append(text.substr(i));
      break;
    }
    pending.append(text.substr(i, escape - i));
    if (escape + 1 >= text.size()) break;  // a lone escape at the end
    char kind = text[escape + 1];
    if (kind == ']') {
      // An operating-system command ends at BEL or at ESC "\".
      std::size_t at = escape + 2;
      std::optional<std::size_t> after;
      for (; at < text.size(); ++at) {
        if (text[at] == '\a') {
          after = at + 1;
          break;
        }
        if (text[at] == kEscape && at + 1 < text.size() && text[at + 1] == '\\') {
          after = at + 2;
          break;
        }
      }
      // An unfinished command swallows the rest of the text; what came before it still reaches the
      // final flush.
      if (!after) break;
      i = *after;
    } else if (kind == '[') {
      std::size_t at = escape + 2;
      while (at < text.size() && !(text[at] >= 64 && text[at] <= 126)) ++at;
      if (at >= text.size()) break;
      // Other sequences, such as cursor moves, are dropped without effect.
      if (text[at] == 'm') {
        // Must come before apply, or the text gathered so far would take the new style.
        flush();
        style.apply(parameters(text.substr(escape + 2, at - escape - 2)));
      }
      i = at + 1;
    } else {
      i = escape + 2;
    }
  }
  flush();
}

std::string html(std::string_view text) {
  if (text.find(kEscape) == std::string_view::npos) {
    if (utf8::isValid(text)) return MarkdownRenderer::escapeText(text);
    return MarkdownRenderer::escapeText(utf8::repaired(text));
  }
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  walk(text, [&out](std::string_view run, const Style& style) {
    if (style.isPlain()) {
      MarkdownRenderer::appendEscapedText(out, run);
      return;
    }
    out += "<span";
    out += style.attributes();
    out += '>';
    MarkdownRenderer::appendEscapedText(out, run);
    out += "</span>";
  });
  return out;
}

}  // namespace vesk::TerminalText
