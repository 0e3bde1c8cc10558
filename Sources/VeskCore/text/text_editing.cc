/*
 * Computes editor commands as replacements against the unchanged text, together with the selection
 * to show afterwards. Commands on whole lines widen the selection with lines() and read each line
 * without its break through content(). Changes are listed in ascending order, because mapSelection
 * carries a running shift through them. Commenting and indenting rely on that mapping; Tab within
 * a line, Return, and moving, copying or deleting lines work out the resulting selection
 * themselves.
 */
#include "VeskCore/text/text_editing.h"

#include <algorithm>

namespace vesk::TextEditing {
namespace {

bool isBreak(char16_t unit) { return unit == u'\n' || unit == u'\r'; }

UTF16Offset unitCount(std::u16string_view s) { return static_cast<UTF16Offset>(s.size()); }

// The end of the blanks that begin range.
UTF16Offset blanksEnd(const UTF16Text& text, TextRange range) {
  UTF16Offset p = range.location;
  while (p < range.end() && isBlank(text.unit(p))) ++p;
  return p;
}

// Columns from lineStart to offset, a TAB moving to the next multiple of width.
std::int64_t visualColumn(const UTF16Text& text, UTF16Offset lineStart, UTF16Offset offset, std::int64_t width) {
  std::int64_t column = 0;
  offset = std::min(offset, text.length());  // a stale selection reads nothing past the text
  // With width 4, a TAB at column 1 leads to (1 / 4 + 1) * 4 = 4, and one at column 4 leads to 8.
  // The width divides, so it must not be 0.
  for (UTF16Offset p = lineStart; p < offset; ++p) column = text.unit(p) == u'\t' ? (column / width + 1) * width : column + 1;
  return column;
}

TextChange insertion(UTF16Offset at, std::u16string text) { return {{at, 0}, std::move(text)}; }
TextChange removal(TextRange range) { return {range, {}}; }

std::optional<TextEdit> editOrNothing(std::vector<TextChange> changes, TextRange selection) {
  if (changes.empty()) return std::nullopt;
  // Mapped first, because the next line moves the list away.
  TextRange mapped = mapSelection(selection, changes);
  return TextEdit{std::move(changes), mapped};
}

// A selection's start carried through changes: text inserted at it stays behind it.
UTF16Offset mappedStart(UTF16Offset start, const std::vector<TextChange>& changes) {
  UTF16Offset shift = 0;
  for (const TextChange& c : changes) {
    const UTF16Offset end = c.range.end();
    // A replaced range that ends at start counts as before it, but a pure insertion there does
    // not. With start 5, two units inserted at 5 leave it at 5, while [3, 5) replaced by four
    // units moves it to 7.
    if (end < start || (end == start && c.range.length > 0)) {
      shift += c.delta();
      continue;
    }
    // A change reaching across start from before pulls it back to the change's beginning, so the
    // whole replacement is selected.
    return c.range.location >= start ? start + shift : c.range.location + shift;
  }
  return start + shift;
}

}  // namespace

const std::vector<std::pair<char16_t, char16_t>>& closers() {
  // newline() looks openers up here. A colon has no entry, so it can open a block but never
  // matches a closer.
  static const std::vector<std::pair<char16_t, char16_t>> table = {{u'{', u'}'}, {u'(', u')'}, {u'[', u']'}};
  return table;
}

std::u16string lineEnding(const UTF16Text& text) {
  for (UTF16Offset p = 0; p < text.length(); ++p) {
    const char16_t c = text.unit(p);
    if ((c >= 0x000A && c <= 0x000D) || c == 0x0085 || c == 0x2028 || c == 0x2029) {
      // The first newline character decides for the whole text, even if later ones differ.
      // Anything other than CR, U+2028 included, is answered with LF.
      if (c != u'\r') return u"\n";
      return p + 1 < text.length() && text.unit(p + 1) == u'\n' ? u"\r\n" : u"\r";
    }
  }
  return u"\n";
}

Lines lines(const UTF16Text& text, TextRange selection) {
  UTF16Offset end = selection.end();
  // In "ab\ncd" the selection [0, 3) steps back to 2 and covers just the first line. A caret at 3
  // has length 0, is not moved, and covers the second.
  if (selection.length > 0 && end > 0 && end <= text.length() && isBreak(text.unit(end - 1))) --end;
  const TextRange first = text.lineRange(selection.location);
  const TextRange last = text.lineRange(std::max(end, selection.location));
  Lines out;
  out.starts.push_back(first.location);
  for (UTF16Offset s = first.location;;) {
    const UTF16Offset next = text.lineRange(s).end();
    // The first test ends the loop on an empty last line, where the next start would not advance;
    // the second ends it once the last covered line is listed.
    if (next <= s || next >= last.end()) break;
    out.starts.push_back(next);
    s = next;
  }
  out.range = TextRange::between(first.location, last.end());
  const TextRange lastLine = text.lineRange(out.starts.back());
  // Moving, copying and deleting branch on this, since a final line without a break needs one
  // supplied, borrowed or removed.
  out.endsWithLineBreak = lastLine.length > 0 && isBreak(text.unit(lastLine.end() - 1));
  return out;
}

TextRange content(const UTF16Text& text, UTF16Offset offset) { return text.contentRange(offset); }

TextRange mapSelection(TextRange selection, const std::vector<TextChange>& changes) {
  if (selection.length <= 0) {
    const UTF16Offset p = selection.location;
    UTF16Offset shift = 0;
    for (const TextChange& c : changes) {
      // An insertion exactly at the caret ends at p and so pushes it along: a caret at 5 with two
      // units inserted at 5 goes to 7.
      if (c.range.end() <= p) {
        shift += c.delta();
      } else if (c.range.location < p) {
        // A caret strictly inside a replaced range has no counterpart in the new text and goes
        // behind the replacement.
        return {c.range.location + shift + unitCount(c.text), 0};
      } else {
        break;
      }
    }
    return {p + shift, 0};
  }
  const UTF16Offset start = mappedStart(selection.location, changes);
  const UTF16Offset e = selection.end();
  UTF16Offset shift = 0;
  UTF16Offset end = kNotFound;
  for (const TextChange& c : changes) {
    // Unlike at the start, an insertion at the end edge counts, so it is taken in. Selection [2,
    // 5) with one unit inserted at 2 and one at 5 becomes [2, 7).
    if (c.range.end() <= e) {
      shift += c.delta();
      continue;
    }
    end = c.range.location >= e ? e + shift : c.range.location + shift + unitCount(c.text);
    break;
  }
  if (end == kNotFound) end = e + shift;
  return {start, std::max<UTF16Offset>(end - start, 0)};
}

std::optional<TextEdit> toggleLineComment(const UTF16Text& text, TextRange selection, const CommentSyntax& syntax) {
  if (syntax.line) return toggleLineTokens(text, selection, utf16(*syntax.line));
  if (syntax.block) return toggleBlock(text, selection, utf16(syntax.block->open), utf16(syntax.block->close));
  return std::nullopt;
}

TextEdit toggleLineTokens(const UTF16Text& text, TextRange selection, std::u16string_view token) {
  struct Line {
    UTF16Offset start;
    // Counted in units from start, not in columns, so a TAB counts as one.
    UTF16Offset leading;
    bool blank;
    bool commented;
  };
  std::vector<Line> covered;
  for (UTF16Offset start : lines(text, selection).starts) {
    const TextRange c = content(text, start);
    const UTF16Offset leading = blanksEnd(text, c) - start;
    const bool blank = leading == c.length;
    // The length is compared before slicing, so the token is not looked for beyond the line's
    // content.
    const bool commented = !blank && c.length - leading >= unitCount(token) &&
                           text.slice({start + leading, unitCount(token)}) == token;
    covered.push_back({start, leading, blank, commented});
  }
  std::u16string inserted = std::u16string(token) + u" ";
  std::vector<TextChange> changes;
  const bool allBlank = std::all_of(covered.begin(), covered.end(), [](const Line& l) { return l.blank; });
  const bool allCommented =
      std::all_of(covered.begin(), covered.end(), [](const Line& l) { return l.blank || l.commented; });
  // Has to come before the next case, because blank lines also satisfy allCommented and that
  // branch would then change nothing. Only the first line receives the token.
  if (allBlank) {
    changes.push_back(insertion(covered.front().start + covered.front().leading, inserted));
  } else if (allCommented) {
    for (const Line& l : covered) {
      if (l.blank) continue;
      const UTF16Offset at = l.start + l.leading;
      const UTF16Offset after = at + unitCount(token);
      // Takes back the one space that commenting adds, if it is there; the bound is tested first
      // for a token at the very end of the text.
      const UTF16Offset length = unitCount(token) + (after < text.length() && text.unit(after) == u' ' ? 1 : 0);
      changes.push_back(removal({at, length}));
    }
  } else {
    // One shared position keeps the tokens aligned. Lines indented by 2 and 4 both get the token
    // at 2, the deeper one keeps its two extra blanks behind it, and uncommenting restores both.
    // In a mixed block, lines already commented get a second token, so the next toggle removes
    // just one.
    UTF16Offset least = kNotFound;
    for (const Line& l : covered) {
      if (!l.blank) least = std::min(least, l.leading);
    }
    for (const Line& l : covered) {
      if (!l.blank) changes.push_back(insertion(l.start + least, inserted));
    }
  }
  const TextRange mapped = mapSelection(selection, changes);
  return TextEdit{std::move(changes), mapped};
}

TextEdit toggleBlock(const UTF16Text& text, TextRange selection, std::u16string_view open, std::u16string_view close) {
  const Lines covered = lines(text, selection);
  const UTF16Offset i = blanksEnd(text, content(text, covered.starts.front()));
  const TextRange lastContent = content(text, covered.starts.back());
  UTF16Offset j = lastContent.end();
  while (j > lastContent.location && isBlank(text.unit(j - 1))) --j;

  std::vector<TextChange> changes;
  const bool wrapped = j - i >= unitCount(open) + unitCount(close) && text.slice({i, unitCount(open)}) == open &&
                       text.slice(TextRange::between(j - unitCount(close), j)) == close;
  if (wrapped) {
    const UTF16Offset closeStart = j - unitCount(close);
    UTF16Offset openEnd = i + unitCount(open);
    if (openEnd < closeStart && text.unit(openEnd) == u' ') ++openEnd;
    UTF16Offset closeFrom = closeStart;
    if (openEnd < closeStart && text.unit(closeStart - 1) == u' ') --closeFrom;
    changes.push_back(removal(TextRange::between(i, openEnd)));
    changes.push_back(removal(TextRange::between(closeFrom, j)));
  } else if (j <= i) {
    // Only blanks: both tokens go in at one place, in order.
    changes.push_back(insertion(i, std::u16string(open) + u"  " + std::u16string(close)));
  } else {
    changes.push_back(insertion(i, std::u16string(open) + u" "));
    changes.push_back(insertion(j, u" " + std::u16string(close)));
  }
  const TextRange mapped = mapSelection(selection, changes);
  return TextEdit{std::move(changes), mapped};
}

std::optional<TextEdit> indent(const UTF16Text& text, TextRange selection, const IndentStyle& style) {
  std::vector<TextChange> changes;
  for (UTF16Offset start : lines(text, selection).starts) {
    const TextRange c = content(text, start);
    // Only lines without any units are passed over; a line of blanks is indented as well.
    if (c.length == 0) continue;
    if (style.kind() == IndentStyle::Kind::tabs) {
      changes.push_back(insertion(start, u"\t"));
      continue;
    }
    const UTF16Offset end = blanksEnd(text, c);
    const std::int64_t column = visualColumn(text, start, end, style.width());
    // Fills up to the next stop rather than adding a fixed amount: with width 4, column 5 gets 3
    // spaces, and column 4, already on a stop, gets 4.
    const std::int64_t count = style.width() - column % style.width();
    changes.push_back(insertion(end, std::u16string(static_cast<std::size_t>(count), u' ')));
  }
  return editOrNothing(std::move(changes), selection);
}

std::optional<TextEdit> outdent(const UTF16Text& text, TextRange selection, const IndentStyle& style) {
  std::vector<TextChange> changes;
  for (UTF16Offset start : lines(text, selection).starts) {
    const TextRange c = content(text, start);
    if (c.length == 0 || !isBlank(text.unit(start))) continue;
    if (text.unit(start) == u'\t') {
      changes.push_back(removal({start, 1}));
      continue;
    }
    const UTF16Offset end = blanksEnd(text, c);
    // The distance back to the previous stop: with width 4, column 6 gives 2, while column 8 gives
    // 0 and is raised to a full 4.
    std::int64_t back = visualColumn(text, start, end, style.width()) % style.width();
    if (back == 0) back = style.width();
    const std::int64_t allowed = std::max<std::int64_t>(std::min((end - start).value(), back), 1);
    // Removes from the end of the blanks and stops at a TAB. If the blanks end in a TAB, as in a
    // space followed by a TAB, nothing is taken and the line stays as it is.
    UTF16Offset from = end;
    while (from > start && end - from < allowed && text.unit(from - 1) == u' ') --from;
    if (from < end) changes.push_back(removal(TextRange::between(from, end)));
  }
  return editOrNothing(std::move(changes), selection);
}

std::optional<TextEdit> tab(const UTF16Text& text, TextRange selection, const IndentStyle& style) {
  if (selection.length > 0) {
    const Lines covered = lines(text, selection);
    // Several lines, or one line selected from its start to at least the end of its content, are
    // indented; a part of one line falls through and is replaced.
    if (covered.starts.size() > 1 || (selection.location == covered.starts.front() &&
                                      selection.end() >= content(text, covered.starts.back()).end())) {
      return indent(text, selection, style);
    }
  }
  std::u16string unit = u"\t";
  if (style.kind() == IndentStyle::Kind::spaces) {
    const UTF16Offset lineStart = text.lineRange(selection.location).location;
    const std::int64_t column = visualColumn(text, lineStart, selection.location, style.width());
    // At column 5 with width 4 this gives 3 spaces, so the caret lands on column 8.
    unit.assign(static_cast<std::size_t>(style.width() - column % style.width()), u' ');
  }
  // Measured before unit is moved into the change.
  const TextRange caret{selection.location + unitCount(unit), 0};
  return TextEdit{{TextChange{selection, std::move(unit)}}, caret};
}

TextEdit newline(const UTF16Text& text, TextRange selection, const IndentStyle& style, bool colonOpensBlock) {
  const TextRange line = content(text, selection.location);
  const std::u16string ending = lineEnding(text);

  // Stops at the caret, so Return in the middle of the indentation carries over only the blanks in
  // front of it.
  UTF16Offset indentEnd = line.location;
  while (indentEnd < line.end() && indentEnd < selection.location && isBlank(text.unit(indentEnd))) ++indentEnd;
  const std::u16string indentation = text.substring(TextRange::between(line.location, indentEnd));

  const TextRange endLine = content(text, selection.end());
  UTF16Offset after = selection.end();
  while (after < endLine.end() && isBlank(text.unit(after))) ++after;
  const bool rest = after < endLine.end();

  std::optional<char16_t> opener;
  // The nearest non-blank unit before the caret decides, so an opener followed by spaces still
  // counts. The scan does not leave the line.
  for (UTF16Offset p = std::min(selection.location, text.length()); p > line.location; --p) {
    const char16_t c = text.unit(p - 1);
    if (isBlank(c)) continue;
    if (c == u'{' || c == u'(' || c == u'[' || (c == u':' && colonOpensBlock)) opener = c;
    break;
  }

  const auto replacing = [](TextRange range, std::u16string with, UTF16Offset caret) {
    return TextEdit{{TextChange{range, std::move(with)}}, {caret, 0}};
  };

  const bool onlyBlanksBefore = indentEnd == selection.location;
  // On a line of blanks the whole content is replaced, so no trailing blanks stay behind. Four
  // spaces at 10 with the caret at 14 become LF and four spaces, with the caret at 15.
  if (selection.length == 0 && selection.location > line.location && onlyBlanksBefore && !rest) {
    std::u16string with = ending + indentation;
    const UTF16Offset caret = line.location + unitCount(with);
    return replacing(line, std::move(with), caret);
  }
  if (!opener) {
    std::u16string with = ending + indentation;
    const UTF16Offset caret = selection.location + unitCount(with);
    return replacing(selection, std::move(with), caret);
  }
  const std::u16string inner = indentation + style.unit();
  const auto& table = closers();
  const auto closer = std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.first == *opener; });
  // Only the closer matching the opener splits in two. For "{}" with the caret between, an LF
  // ending and a four-space unit, the closer gets its own line and the caret goes to 1 + 1 + 4 =
  // 6, the end of the inner line. Blanks before the closer are replaced too.
  if (rest && closer != table.end() && text.unit(after) == closer->second) {
    const UTF16Offset caret = selection.location + unitCount(ending) + unitCount(inner);
    return replacing(TextRange::between(selection.location, after), ending + inner + ending + indentation, caret);
  }
  std::u16string with = ending + inner;
  const UTF16Offset caret = selection.location + unitCount(with);
  return replacing(selection, std::move(with), caret);
}

TextEdit insertLineBelow(const UTF16Text& text, TextRange selection, const IndentStyle& style, bool colonOpensBlock) {
  const UTF16Offset end = content(text, lines(text, selection).starts.back()).end();
  // With an empty selection at the line's end, newline() also applies its rules for openers and
  // for lines of blanks.
  return newline(text, {end, 0}, style, colonOpensBlock);
}

TextEdit insertLineAbove(const UTF16Text& text, TextRange selection) {
  const TextRange line = text.lineRange(selection.location);
  const TextRange c = content(text, selection.location);
  const std::u16string indentation = text.substring(TextRange::between(c.location, blanksEnd(text, c)));
  // The new line takes the place of the old one's start, so its end is just the indentation
  // further on.
  const TextRange caret{line.location + unitCount(indentation), 0};
  return TextEdit{{insertion(line.location, indentation + lineEnding(text))}, caret};
}

std::optional<TextEdit> moveLines(const UTF16Text& text, TextRange selection, bool up) {
  const Lines covered = lines(text, selection);
  const TextRange b = covered.range;
  const std::u16string bText = text.substring(b);
  if (up) {
    if (b.location == 0) return std::nullopt;
    const TextRange previous = text.lineRange(b.location - 1);
    const TextRange moved{selection.location - previous.length, selection.length};
    if (covered.endsWithLineBreak) {
      // The line above is carried over the block instead of the reverse, so the selected text
      // itself is not rewritten.
      return TextEdit{{removal(previous), insertion(b.end(), text.substring(previous))}, moved};
    }
    const TextRange previousContent = content(text, previous.location);
    // The block has no break of its own, so it borrows the one from the line above: in "a\nb",
    // moving "b" up gives "b\na", still without a final break.
    std::u16string with = bText + text.substring(TextRange::between(previousContent.end(), previous.end())) +
                          text.substring(previousContent);
    return TextEdit{{TextChange{TextRange::between(previous.location, b.end()), std::move(with)}}, moved};
  }
  // A block without a break is already last. One whose break ends the text has just an empty line
  // below, and does not move either.
  if (!covered.endsWithLineBreak || b.end() >= text.length()) return std::nullopt;
  const TextRange next = text.lineRange(b.end());
  const std::u16string nextText = text.substring(next);
  if (next.length > 0 && isBreak(text.unit(next.end() - 1))) {
    const TextRange moved{selection.location + next.length, selection.length};
    return TextEdit{{insertion(b.location, nextText), removal(next)}, moved};
  }
  // The line below has no break, so the block's own goes between them: "a\nb" becomes "b\na". CR
  // LF has to move as two units, or the pair would be torn apart.
  UTF16Offset breakLength = 1;
  if (text.unit(b.end() - 1) == u'\n' && b.length >= 2 && text.unit(b.end() - 2) == u'\r') breakLength = 2;
  std::u16string with = nextText + text.substring({b.end() - breakLength, breakLength}) +
                        text.substring({b.location, b.length - breakLength});
  const TextRange moved{selection.location + next.length + breakLength, selection.length};
  return TextEdit{{TextChange{TextRange::between(b.location, next.end()), std::move(with)}}, moved};
}

TextEdit copyLines(const UTF16Text& text, TextRange selection, bool up) {
  const Lines covered = lines(text, selection);
  const std::u16string copy = text.substring(covered.range);
  if (up) {
    std::u16string with = covered.endsWithLineBreak ? copy : copy + lineEnding(text);
    // The selection keeps its offsets, and the copy now occupies them.
    return TextEdit{{insertion(covered.range.location, std::move(with))}, selection};
  }
  // The added break goes in front of the copy, so the text still ends without one. For "ab" with
  // the caret at 1, the insertion is 3 units with an LF ending and the caret goes to 4.
  std::u16string with = covered.endsWithLineBreak ? copy : lineEnding(text) + copy;
  const TextRange moved{selection.location + unitCount(with), selection.length};
  return TextEdit{{insertion(covered.range.end(), std::move(with))}, moved};
}

std::optional<TextEdit> deleteLines(const UTF16Text& text, TextRange selection) {
  if (text.empty()) return std::nullopt;
  const Lines covered = lines(text, selection);
  const TextRange b = covered.range;
  const UTF16Offset column = std::max<UTF16Offset>(selection.location - b.location, 0);
  if (covered.endsWithLineBreak) {
    UTF16Offset caret = b.location;
    // The following line moves up to the block's start, and its length limits the column. Deleting
    // the first line of "abcd\nx\n" from column 3 leaves the caret at min(3, 1) = 1.
    if (b.end() < text.length()) caret += std::min(column, content(text, b.end()).length);
    return TextEdit{{removal(b)}, {caret, 0}};
  }
  if (b.location == 0) return TextEdit{{removal(b)}, {0, 0}};
  const TextRange previous = text.lineRange(b.location - 1);
  UTF16Offset breakLength = 1;
  // The last line has no break after it, so the one before it goes as well; otherwise an empty
  // line would remain. In "ab\ncde" with the caret at column 3, [2, 6) is removed and the caret
  // stops at 2, the end of "ab".
  if (b.location >= 2 && text.unit(b.location - 1) == u'\n' && text.unit(b.location - 2) == u'\r') breakLength = 2;
  const UTF16Offset previousContent = b.location - breakLength - previous.location;
  const UTF16Offset caret = previous.location + std::min(column, previousContent);
  return TextEdit{{removal(TextRange::between(b.location - breakLength, b.end()))}, {caret, 0}};
}

}  // namespace vesk::TextEditing
