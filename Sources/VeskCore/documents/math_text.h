// TeX formulas in Markdown: found before the text is parsed, swapped for plain
// placeholder tokens that the parser leaves alone, and put back into the HTML
// afterwards. Lines stay where they were; code spans, code blocks and HTML
// blocks are never looked into. Stateless; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/documents/markdown_input.h"

namespace vesk::MathText {

// The prefix of every placeholder; a text that holds it gets no formulas.
inline constexpr std::string_view kTokenPrefix = "VESKMATHZ";

struct Span {
  std::string token;    // "VESKMATHZ" + index + "Z"
  std::string tex;      // between the delimiters, trimmed
  bool display = false;  // "$$" and "\[" formulas
  std::string original;  // the source, delimiters included
  std::optional<int> endLine;  // 0-based last line, only when the formula covers several
  bool operator==(const Span&) const = default;
};

struct Extracted {
  std::string source;  // the text with placeholders in place of the formulas
  std::vector<Span> spans;
  bool operator==(const Extracted&) const = default;
};

// True when the text has no "$" and no "\[" or "\(": no formula can be found.
bool cannotContainMath(std::string_view text);

// The 0-based lines of the text's code blocks and HTML blocks, ascending.
std::vector<int> protectedLines(std::string_view text);

// protectedLines without the parser, when they are plain to see: the only
// code blocks are fences at the left margin that open the text or follow a
// blank line, and no other line could open a code block or an HTML block.
// Nothing when unsure. Blank lines inside or after an unclosed fence may be
// counted either way; they end formulas all the same.
std::optional<std::vector<int>> protectedLinesWithoutParsing(std::string_view text);

// The text (as measured, see MarkdownInput) with every formula replaced by
// its token, and the formulas in order. The text itself with no spans when
// it cannot contain math or already holds a token.
Extracted extract(std::string_view text);
// The same on a measured text, in place: its text becomes the text with
// tokens; answers the formulas in order, their tokens numbered from `first`.
std::vector<Span> extract(MarkdownInput& input, std::size_t first = 0);

// The HTML with every token put back: inside a tag as the formula's escaped
// source, elsewhere as render(span). Tokens that do not parse stay as they are.
std::string restore(std::string_view html, const std::vector<Span>& spans,
                    const std::function<std::string(const Span&)>& render);
// The same in the page's own memory where it has room.
void restoreInPlace(std::string& html, const std::vector<Span>& spans,
                    const std::function<std::string(const Span&)>& render);
// The same, with the HTML of the formula at an index of `spans` appended by
// `append`; `expectedBytes`, when known, is about what they will append.
void restoreInPlace(std::string& html, const std::vector<Span>& spans,
                    const std::function<void(std::string& out, std::size_t index)>& append,
                    std::size_t expectedBytes = 0);

// The index of a placeholder token ("VESKMATHZ12Z" gives 12); nothing for other text.
std::optional<std::size_t> tokenIndex(std::string_view token);

}  // namespace vesk::MathText
