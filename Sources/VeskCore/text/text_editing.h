// The editor's key and command operations on one selection: comments, indent
// and outdent, Tab, Return, new lines above and below, and moving, copying and
// deleting lines. Each reads the text, never changes it, and answers a TextEdit.
// Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeskCore/languages/comment_syntax.h"
#include "VeskCore/text/indent_style.h"
#include "VeskCore/text/text_change.h"
#include "VeskCore/text/utf16_text.h"

namespace vesk::TextEditing {

// The block of whole lines a selection covers.
struct Lines {
  TextRange range;                   // first line's start to after the last line's terminator
  std::vector<UTF16Offset> starts;   // each covered line's start, ascending; never empty
  bool endsWithLineBreak = false;    // the last line is not empty and ends with LF or CR
  bool operator==(const Lines&) const = default;
};

// "{" → "}", "(" → ")", "[" → "]".
const std::vector<std::pair<char16_t, char16_t>>& closers();

// "\r\n" or "\r" after the text's first newline character, else "\n".
std::u16string lineEnding(const UTF16Text& text);

// The lines selection covers; a selection ending just after a line break does
// not take in the next line.
Lines lines(const UTF16Text& text, TextRange selection);

// The line holding offset, without a final LF, CR or CR LF.
TextRange content(const UTF16Text& text, UTF16Offset offset);

// The selection after changes (ascending, in the coordinates before them).
// Text inserted at either edge of a non-empty selection ends up inside it; a
// caret moves behind text inserted at its position.
TextRange mapSelection(TextRange selection, const std::vector<TextChange>& changes);

// Toggles the line token, else the block pair, of syntax; absent when it has neither.
std::optional<TextEdit> toggleLineComment(const UTF16Text& text, TextRange selection, const CommentSyntax& syntax);
// Comments the covered lines with token at their least indentation, or
// uncomments them when every non-blank line is commented.
TextEdit toggleLineTokens(const UTF16Text& text, TextRange selection, std::u16string_view token);
// Wraps the covered lines' content in open and close, or unwraps it.
TextEdit toggleBlock(const UTF16Text& text, TextRange selection, std::u16string_view open, std::u16string_view close);

// Indents every covered line with content by one level; absent when nothing changes.
std::optional<TextEdit> indent(const UTF16Text& text, TextRange selection, const IndentStyle& style);
// Takes one level back from every covered line; absent when nothing changes.
std::optional<TextEdit> outdent(const UTF16Text& text, TextRange selection, const IndentStyle& style);
// The Tab key: indents whole-line selections, else replaces the selection with
// one unit up to the next tab stop. Absent only when an indent changes nothing.
std::optional<TextEdit> tab(const UTF16Text& text, TextRange selection, const IndentStyle& style);
// The Return key with the line's indentation, one more level after an opener
// ("{", "(", "[", or ":" when colonOpensBlock), and a closer put on its own line.
TextEdit newline(const UTF16Text& text, TextRange selection, const IndentStyle& style, bool colonOpensBlock);
// Return at the end of the last covered line.
TextEdit insertLineBelow(const UTF16Text& text, TextRange selection, const IndentStyle& style, bool colonOpensBlock);
// A new line above the caret's line, with that line's indentation.
TextEdit insertLineAbove(const UTF16Text& text, TextRange selection);

// Swaps the covered lines with the line above or below; absent at the top, or
// at the bottom.
std::optional<TextEdit> moveLines(const UTF16Text& text, TextRange selection, bool up);
// Duplicates the covered lines above or below; the selection goes with the copy
// below, and stays on the upper copy when copying up.
TextEdit copyLines(const UTF16Text& text, TextRange selection, bool up);
// Removes the covered lines and leaves a caret at the same column; absent for
// the empty text.
std::optional<TextEdit> deleteLines(const UTF16Text& text, TextRange selection);

}  // namespace vesk::TextEditing
