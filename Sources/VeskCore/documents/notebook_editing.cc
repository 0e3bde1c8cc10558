/*
 * Edits notebook JSON by cutting and inserting bytes at scanned offsets instead of parsing and
 * writing the whole document again. An edit first has cellRanges check the file and map the
 * top-level members and the cells, then uses skipValue and members to find the value to change.
 * The new text is spliced in at that range and goes through checked before it is returned. Ranges
 * are offsets into the bytes passed in, so they hold for that one input and mean nothing in the
 * edited result. No state is kept between calls.
 */
#include "VeskCore/documents/notebook_editing.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/uuid.h"

namespace vesk::NotebookEditing {
namespace {

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipWhiteSpace(std::string_view bytes, std::size_t& at) {
  while (at < bytes.size() && isWhiteSpace(bytes[at])) ++at;
}

// The offset just after the string whose opening quote is at `open`.
std::optional<std::size_t> stringEnd(std::string_view bytes, std::size_t open) {
  // Starting past the opening quote keeps it from being taken for the closing one. If nothing
  // follows it, memchr searches zero bytes and the string counts as unterminated.
  std::size_t at = open + 1;
  while (true) {
    const void* found = std::memchr(bytes.data() + at, '"', bytes.size() - at);
    if (!found) return std::nullopt;
    std::size_t quote = static_cast<const char*>(found) - bytes.data();
    // A quote behind an odd run of backslashes is escaped.
    std::size_t slashes = 0;
    while (quote - slashes > open + 1 && bytes[quote - slashes - 1] == '\\') ++slashes;
    // In "a\"b" the middle quote has one backslash before it, so the search goes on. In "a\\" the
    // last quote has two, which are one escaped backslash, so it closes the string.
    if (slashes % 2 == 0) return quote + 1;
    at = quote + 1;
  }
}

Failure failure(Failure::Kind kind) { return Failure{kind}; }

// The map of one file that the edits work from. It holds offsets and no file bytes, so it has to
// be used with the same bytes that cellRanges was given.
struct Cells {
  std::vector<Range> elements;
  Range array;
  std::string keyIndentation;  // of the top-level "cells" key
  std::size_t step = 1;        // spaces per level
  std::vector<Member> top;     // the top-level members
};

std::string_view slice(std::string_view bytes, Range range) { return bytes.substr(range.begin, range.end - range.begin); }

// Answers the first match. It is used on the top-level members, where cellRanges has already
// refused repeated names, so the first is also the only one.
std::optional<Range> member(const std::vector<Member>& list, std::string_view name) {
  for (const Member& m : list) {
    if (m.name == name) return m.value;
  }
  return std::nullopt;
}

// The set borrows the names from the list. A key that did not decode has an empty name, so two
// such keys count as duplicates.
bool hasDuplicates(const std::vector<Member>& list) {
  std::set<std::string_view> names;
  for (const Member& m : list) {
    if (!names.insert(m.name).second) return true;
  }
  return false;
}

// The last member of a name: the one a reader of the file keeps.
std::optional<Member> lastMember(const std::vector<Member>& list, std::string_view name) {
  for (auto m = list.rbegin(); m != list.rend(); ++m) {
    if (m->name == name) return *m;
  }
  return std::nullopt;
}

std::optional<Range> memberKey(const std::vector<Member>& list, std::string_view name) {
  for (const Member& m : list) {
    if (m.name == name) return m.key;
  }
  return std::nullopt;
}

// The run of spaces directly before `offset` when it opens its line; else empty.
std::string indentation(std::size_t offset, std::string_view bytes) {
  // Only spaces are counted. A key indented by a tab, or one that follows other text on its line
  // as in a minified file, gives an empty indentation.
  std::size_t start = offset;
  while (start > 0 && bytes[start - 1] == ' ') --start;
  if (start == 0 || bytes[start - 1] == '\n') return std::string(offset - start, ' ');
  return {};
}

tl::expected<Cells, Failure> cellRanges(std::string_view bytes) {
  // The scanner below counts brackets and steps over commas without checking grammar, so its
  // ranges can be relied on only once the text is known to be strict JSON.
  if (!JSONValue::isValid(bytes)) return tl::unexpected(failure(Failure::Kind::notANotebook));
  std::size_t at = 0;
  std::optional<Range> top = skipValue(bytes, at);
  if (!top || bytes[top->begin] != '{') return tl::unexpected(failure(Failure::Kind::notANotebook));
  Cells cells;
  cells.top = members(*top, bytes);
  if (hasDuplicates(cells.top)) return tl::unexpected(failure(Failure::Kind::notANotebook));
  std::optional<Range> array = member(cells.top, "cells");
  if (!array || bytes[array->begin] != '[') return tl::unexpected(failure(Failure::Kind::notANotebook));
  cells.array = *array;
  // The key is dereferenced without a test because member has just found the same name in the same
  // list.
  cells.keyIndentation = indentation(memberKey(cells.top, "cells")->begin, bytes);
  // The "cells" key sits one level deep, so its indentation is the width of one level: four spaces
  // give a step of 4. A minified file gives 0, which is raised to 1.
  cells.step = std::max<std::size_t>(cells.keyIndentation.size(), 1);
  at = array->begin + 1;
  while (true) {
    skipWhiteSpace(bytes, at);
    // The offset end - 1 is the array's closing bracket. An empty array stops here on the first
    // pass and leaves no elements.
    if (at >= array->end - 1) break;
    std::optional<Range> element = skipValue(bytes, at);
    if (!element || element->end > array->end - 1) return tl::unexpected(failure(Failure::Kind::notANotebook));
    cells.elements.push_back(*element);
    skipWhiteSpace(bytes, at);
    if (at < bytes.size() && bytes[at] == ',') ++at;
  }
  return cells;
}

// The sign is tested before the cast, since a negative index would turn into a huge unsigned one.
tl::expected<Range, Failure> cellRange(const Cells& cells, std::int64_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= cells.elements.size()) {
    return tl::unexpected(failure(Failure::Kind::noSuchCell));
  }
  return cells.elements[static_cast<std::size_t>(index)];
}

// A source value as text: a string itself, a list its strings joined, anything else empty.
std::string sourceText(std::string_view bytes, Range value) {
  // Decoding resolves the escapes, so the result can be compared with plain text. List entries
  // that are not strings are skipped.
  auto decoded = JSONValue::decode(slice(bytes, value));
  if (!decoded) return {};
  if (const std::string* s = decoded->stringValue()) return *s;
  std::string joined;
  if (const JSONValue::Array* parts = decoded->arrayValue()) {
    for (const JSONValue& part : *parts) {
      if (const std::string* s = part.stringValue()) joined += *s;
    }
  }
  return joined;
}

std::optional<std::int64_t> integerText(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  // Eighteen digits always fit in 64 bits, so the loop below cannot overflow. Text without digits
  // is refused here, which also means that text[0] exists at the end.
  if (i == text.size() || text.size() - i > 18) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    // Number forms such as 4.0 or 4e0 are refused too, and usesCellIDs then treats the version as
    // unknown.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -value : value;
}

// New cells get ids unless the file says it is older than nbformat 4.5.
bool usesCellIDs(const Cells& cells, std::string_view bytes) {
  std::optional<Range> major = member(cells.top, "nbformat");
  std::optional<Range> minor = member(cells.top, "nbformat_minor");
  if (!major || !minor) return true;
  std::optional<std::int64_t> m = integerText(slice(bytes, *major));
  std::optional<std::int64_t> n = integerText(slice(bytes, *minor));
  if (!m || !n) return true;
  // Versions 3.x and 4.4 answer false; 4.5 and 5.0 answer true.
  return !(*m < 4 || (*m == 4 && *n <= 4));
}

// Writes one string per line, each keeping its line feed. With an indent of three spaces and a
// step of 1, "a\nb" becomes "a\n" and "b" at four spaces, with the closing bracket at three. The
// opening bracket gets no indentation because it follows the key on its line.
std::string encodeLines(std::string_view source, const std::string& indent, std::size_t step) {
  if (source.empty()) return "[]";
  std::string out = "[\n";
  std::string deeper = indent + std::string(step, ' ');
  std::size_t start = 0;
  bool first = true;
  // A source that ends in a line feed leaves start at the end, so no empty last string is written.
  while (start < source.size()) {
    std::size_t feed = source.find('\n', start);
    std::size_t end = feed == std::string_view::npos ? source.size() : feed + 1;
    if (!first) out += ",\n";
    first = false;
    out += deeper;
    out += encodeString(source.substr(start, end - start));
    start = end;
  }
  out += '\n';
  out += indent;
  out += ']';
  return out;
}

// The edited bytes, once they are checked to be strict JSON again.
tl::expected<std::string, Failure> checked(std::string edited) {
  if (!JSONValue::isValid(edited)) return tl::unexpected(failure(Failure::Kind::notANotebook));
  return edited;
}

// An empty range removes nothing, which makes this an insertion at that offset.
std::string spliced(std::string_view bytes, Range range, std::string_view replacement) {
  std::string out;
  out.reserve(bytes.size() - (range.end - range.begin) + replacement.size());
  out.append(bytes.substr(0, range.begin));
  out.append(replacement);
  out.append(bytes.substr(range.end));
  return out;
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A cell id not yet in the notebook.
std::string freshID(const Cells& cells, std::string_view bytes, const InsertOptions& options) {
  // Ids are collected from every cell, and from each "id" member should a cell repeat it. Values
  // that are not strings are ignored.
  std::set<std::string, std::less<>> taken;
  for (const Range& cell : cells.elements) {
    for (const Member& m : members(cell, bytes)) {
      if (m.name != "id") continue;
      auto decoded = JSONValue::decode(slice(bytes, m.value));
      if (decoded && decoded->stringValue()) taken.insert(*decoded->stringValue());
    }
  }
  // An unused id is the only way out, so a newUUID passed by the caller has to vary in its first
  // eight characters.
  while (true) {
    std::string id = lowered((options.newUUID ? options.newUUID() : newUUID()).substr(0, 8));
    if (!taken.contains(id)) return id;
  }
}

}  // namespace

std::string Failure::description() const {
  switch (kind) {
    case Kind::notANotebook: return "This file doesn't have notebook cells that can be edited.";
    case Kind::noSuchCell: return "The notebook has no such cell.";
    case Kind::changedMeanwhile: return "The cell changed in the file meanwhile.";
  }
  return {};
}

// Finds where a value ends without checking its grammar. When a string or bracket is never closed,
// start is left on the value's first byte, past the white space.
std::optional<Range> skipValue(std::string_view bytes, std::size_t& start) {
  skipWhiteSpace(bytes, start);
  if (start >= bytes.size()) return std::nullopt;
  std::size_t begin = start;
  char first = bytes[begin];
  if (first == '"') {
    auto end = stringEnd(bytes, begin);
    if (!end) return std::nullopt;
    start = *end;
    return Range{begin, *end};
  }
  if (first == '[' || first == '{') {
    // Brackets are counted, not matched by kind.
    std::size_t depth = 0;
    std::size_t at = begin;
    while (at < bytes.size()) {
      char c = bytes[at];
      // Strings are stepped over whole, so a bracket inside one, as in ["]"], does not change the
      // depth.
      if (c == '"') {
        auto end = stringEnd(bytes, at);
        if (!end) return std::nullopt;
        at = *end;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // The scan begins on an opening bracket and returns as soon as the depth is back to zero,
        // so the unsigned depth never drops below zero.
        if (--depth == 0) {
          start = at + 1;
          return Range{begin, at + 1};
        }
      }
      ++at;
    }
    return std::nullopt;
  }
  // Numbers, true, false and null run up to the next delimiter. Directly on a delimiter the range
  // is empty and start does not advance, a case that strict JSON does not lead to.
  std::size_t at = begin;
  while (at < bytes.size() && !isWhiteSpace(bytes[at]) && bytes[at] != ',' && bytes[at] != ']' && bytes[at] != '}') ++at;
  start = at;
  return Range{begin, at};
}

// Reads pairs until the closing brace or the first thing that is not a complete pair, and answers
// those read so far. Repeated names are all kept, so the caller decides which one counts.
std::vector<Member> members(Range object, std::string_view bytes) {
  std::vector<Member> out;
  if (object.end <= object.begin || bytes[object.begin] != '{') return out;
  std::size_t at = object.begin + 1;
  std::size_t close = object.end - 1;
  while (true) {
    skipWhiteSpace(bytes, at);
    if (at >= close || bytes[at] != '"') break;
    std::optional<Range> key = skipValue(bytes, at);
    if (!key) break;
    skipWhiteSpace(bytes, at);
    if (at >= close || bytes[at] != ':') break;
    ++at;
    std::optional<Range> value = skipValue(bytes, at);
    if (!value || value->end > close) break;
    std::string_view keyText = slice(bytes, *key);
    std::string name;
    if (keyText.find('\\') == std::string_view::npos && utf8::isValid(keyText)) {
      name = keyText.substr(1, keyText.size() - 2);
    } else if (auto decoded = JSONValue::decode(keyText); decoded && decoded->stringValue()) {
      name = *decoded->stringValue();
    }
    out.push_back({std::move(name), *key, *value});
    skipWhiteSpace(bytes, at);
    if (at < close && bytes[at] == ',') ++at;
  }
  return out;
}

// Text whose top value is not an object has no members and answers false.
bool hasDuplicateTopLevelKeys(std::string_view json) {
  std::size_t at = 0;
  std::optional<Range> top = skipValue(json, at);
  return top && hasDuplicates(members(*top, json));
}

std::string encodeString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Declared outside the condition because text may point into it for the rest of the function.
  std::string repaired;
  if (!utf8::isValid(text)) {
    repaired = utf8::repaired(text);
    text = repaired;
  }
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Plain char may be signed. Without the cast, the bytes of non-ASCII characters could be
    // negative and be escaped as controls.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 32) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

tl::expected<std::string, Failure> replacingSource(std::string_view file, std::int64_t cell,
                                                   const std::optional<std::string>& expecting,
                                                   std::string_view source) {
  auto cells = cellRanges(file);
  if (!cells) return tl::unexpected(cells.error());
  auto range = cellRange(*cells, cell);
  if (!range) return tl::unexpected(range.error());
  // The source the page shows, should a cell name it twice.
  std::optional<Member> field = lastMember(members(*range, file), "source");
  // A cell that is not an object has no members, so it also ends here.
  if (!field) return tl::unexpected(failure(Failure::Kind::noSuchCell));
  // Decoded texts are compared, so it makes no difference whether the file holds the source as one
  // string or as a list of lines.
  if (expecting && !unicode::canonicallyEqual(sourceText(file, field->value), *expecting)) {
    return tl::unexpected(failure(Failure::Kind::changedMeanwhile));
  }
  std::string indent = indentation(field->key.begin, file);
  return checked(spliced(file, field->value, encodeLines(source, indent, cells->step)));
}

tl::expected<std::string, Failure> insertingCell(std::string_view file, std::int64_t after, NewCell kind,
                                                 const InsertOptions& options) {
  auto cells = cellRanges(file);
  if (!cells) return tl::unexpected(cells.error());
  // The value -1 is let through here and means before the first cell.
  if (after < -1 || after >= static_cast<std::int64_t>(cells->elements.size())) {
    return tl::unexpected(failure(Failure::Kind::noSuchCell));
  }
  std::string step(cells->step, ' ');
  // With cells present, the new one copies the first cell's indentation. In an empty array the
  // depth is worked out from the "cells" key: two spaces there put the cell at four and its
  // members at six.
  std::string cellIndent = cells->elements.empty() ? cells->keyIndentation + step
                                                   : indentation(cells->elements.front().begin, file);
  std::string memberIndent = cellIndent + step;

  bool code = kind == NewCell::code;
  std::vector<std::string> lines;
  lines.push_back(code ? "\"cell_type\": \"code\"" : "\"cell_type\": \"markdown\"");
  if (code) lines.push_back("\"execution_count\": null");
  if (usesCellIDs(*cells, file)) lines.push_back("\"id\": \"" + freshID(*cells, file, options) + "\"");
  lines.push_back("\"metadata\": {}");
  if (code) lines.push_back("\"outputs\": []");
  lines.push_back("\"source\": []");
  // The opening brace carries no indentation of its own, since each insertion below supplies what
  // comes before it.
  std::string text = "{\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += ",\n";
    text += memberIndent + lines[i];
  }
  text += "\n" + cellIndent + "}";

  // There is no cell to anchor to, so the whole array is rewritten, its brackets included.
  if (cells->elements.empty()) {
    return checked(spliced(file, cells->array, "[\n" + cellIndent + text + "\n" + cells->keyIndentation + "]"));
  }
  if (after == -1) {
    // The white space already before the old first cell now leads the new one, and the old cell
    // gets a fresh line and indentation.
    std::size_t at = cells->elements.front().begin;
    return checked(spliced(file, Range{at, at}, text + ",\n" + cellIndent));
  }
  // Inserting before the comma that follows the cell lets that comma separate the new cell from
  // the next. After the last cell there is none, and the closing bracket keeps its line.
  std::size_t at = cells->elements[static_cast<std::size_t>(after)].end;
  return checked(spliced(file, Range{at, at}, ",\n" + cellIndent + text));
}

tl::expected<std::string, Failure> deletingCell(std::string_view file, std::int64_t cell) {
  auto cells = cellRanges(file);
  if (!cells) return tl::unexpected(cells.error());
  auto range = cellRange(*cells, cell);
  if (!range) return tl::unexpected(range.error());
  const std::vector<Range>& all = cells->elements;
  auto index = static_cast<std::size_t>(cell);
  if (all.size() == 1) return checked(spliced(file, cells->array, "[]"));
  // Cutting up to the start of the next cell removes the comma between them, and the next cell
  // takes over this one's indentation.
  if (index + 1 < all.size()) return checked(spliced(file, Range{range->begin, all[index + 1].begin}, ""));
  // The last cell has no comma after it, so the one before it goes instead; otherwise a trailing
  // comma would break the JSON. White space before the closing bracket stays.
  return checked(spliced(file, Range{all[index - 1].end, range->end}, ""));
}

tl::expected<std::string, Failure> clearingOutputs(std::string_view file, std::optional<std::int64_t> cell) {
  auto cells = cellRanges(file);
  if (!cells) return tl::unexpected(cells.error());
  std::vector<Range> chosen;
  if (cell) {
    auto range = cellRange(*cells, *cell);
    if (!range) return tl::unexpected(range.error());
    chosen.push_back(*range);
  } else {
    chosen = cells->elements;
  }
  // Replacements in descending order, so no range still to be used moves.
  std::vector<std::pair<Range, std::string_view>> replacements;
  for (const Range& range : chosen) {
    // Only members that are present are replaced and none are added, so a Markdown cell without
    // them is left as it is.
    for (const Member& m : members(range, file)) {
      if (m.name == "outputs") replacements.emplace_back(m.value, "[]");
      if (m.name == "execution_count") replacements.emplace_back(m.value, "null");
    }
  }
  if (replacements.empty()) return std::string(file);
  // Sorted by ascending offset because the result is built front to back. Within a cell, "outputs"
  // and "execution_count" may come in either order.
  std::sort(replacements.begin(), replacements.end(),
            [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
  std::string out;
  out.reserve(file.size());
  // The offset in the file up to which everything has been copied or replaced. The ranges refer to
  // the unchanged input, so earlier replacements do not shift them.
  std::size_t copied = 0;
  for (const auto& [range, text] : replacements) {
    out.append(file.substr(copied, range.begin - copied));
    out.append(text);
    copied = range.end;
  }
  out.append(file.substr(copied));
  return checked(std::move(out));
}

}  // namespace vesk::NotebookEditing
