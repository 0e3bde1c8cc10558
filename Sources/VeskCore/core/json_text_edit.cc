/*
 * Changes JSON text by replacing byte ranges, so that whatever an edit does not touch keeps its
 * formatting. A scanner first turns the text into a tree of nodes that hold offsets instead of
 * decoded values, and the document keeps the text together with that tree. Appending and removing
 * work out edits from those offsets without changing the document, and applying splices a set of
 * edits into new text. Offsets refer to the unedited text, so edits can be combined in one call,
 * but the result has to be parsed again before further edits are computed from it.
 */
#include "VeskCore/core/json_text_edit.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk::JSONTextEdit {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the text into nodes; every failure is Malformed.
class Scanner {
 public:
  // With comments on, skipSpace() also steps over both comment forms and a slash ends a bare
  // token; otherwise a slash is an ordinary byte.
  explicit Scanner(std::string_view bytes, bool comments = false) : b_(bytes), comments_(comments) {}

  std::size_t at() const { return i_; }
  void skipTo(std::size_t at) { i_ = at; }
  // False after a comment left open.
  bool whole() const { return whole_; }
  void skipSpace() {
    // Loops because white space and comments can alternate; a round that finds no comment ends it.
    for (;;) {
      while (i_ < b_.size() && isSpace(b_[i_])) ++i_;
      if (!comments_ || i_ + 1 >= b_.size() || b_[i_] != '/') return;
      if (b_[i_ + 1] == '/') {
        while (i_ < b_.size() && b_[i_] != '\n' && b_[i_] != '\r') ++i_;
      } else if (b_[i_ + 1] == '*') {
        const std::size_t close = b_.find("*/", i_ + 2);
        if (close == std::string_view::npos) {
          // The jump to the end makes an open comment after the root look like fully read text, so
          // the caller has to ask whole() as well.
          whole_ = false;
          i_ = b_.size();
          return;
        }
        i_ = close + 2;
      } else {
        return;
      }
    }
  }

  // Recursion is bounded by the depth check, with the root at depth 0. The node spans its first
  // byte up to one past its last, without surrounding white space; null means malformed at some
  // level.
  std::shared_ptr<const Node> value(int depth) {
    if (depth > Document::kMaxDepth) return nullptr;
    skipSpace();
    if (i_ >= b_.size()) return nullptr;
    auto node = std::make_shared<Node>();
    node->start = i_;
    char c = b_[i_];
    if (c == '"') {
      if (!string()) return nullptr;
      node->kind = Node::Kind::scalar;
    } else if (c == '[') {
      node->kind = Node::Kind::array;
      if (!array(*node, depth)) return nullptr;
    } else if (c == '{') {
      node->kind = Node::Kind::object;
      if (!object(*node, depth)) return nullptr;
    } else {
      // A bare token, taken as it stands.
      while (i_ < b_.size() && !isSpace(b_[i_]) && b_[i_] != ',' && b_[i_] != ']' && b_[i_] != '}' &&
             !(comments_ && b_[i_] == '/')) {
        ++i_;
      }
      // An empty token, as at the comma in "[,1]", where a value is required.
      if (i_ == node->start) return nullptr;
      node->kind = Node::Kind::scalar;
    }
    node->end = i_;
    return node;
  }

 private:
  // Steps over the string at the current quote; its text when `decoded` is given.
  bool string(std::string* decoded = nullptr) {
    // A backslash takes the next byte with it, so an escaped quote does not end the string. With a
    // backslash as the last byte the cursor lands past the end, which the check after the loop
    // covers.
    std::size_t open = i_++;
    bool escaped = false;
    while (i_ < b_.size() && b_[i_] != '"') {
      if (b_[i_] == '\\') {
        escaped = true;
        ++i_;
      }
      ++i_;
    }
    if (i_ >= b_.size()) return false;
    ++i_;
    // String values are stepped over without decoding; just member names need their text, for
    // lookup by key.
    if (!decoded) return true;
    if (!escaped) {
      *decoded = utf8::repaired(b_.substr(open + 1, i_ - open - 2));
      return true;
    }
    // The slice includes both quotes, so the JSON reader sees a complete string value and resolves
    // the escapes.
    auto read = JSONValue::decode(b_.substr(open, i_ - open));
    if (!read || !read->stringValue()) return false;
    *decoded = *read->stringValue();
    return true;
  }

  // Keeps commas parallel to elements: entry k is the offset of the comma after element k, or
  // npos. A trailing comma is accepted, so for "[1,]" the last entry is an offset, which
  // appending() and removing() rely on to tell the two styles apart.
  bool array(Node& node, int depth) {
    ++i_;
    skipSpace();
    if (i_ < b_.size() && b_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      auto element = value(depth + 1);
      if (!element) return false;
      node.elements.push_back(std::move(element));
      node.commas.push_back(std::string_view::npos);
      skipSpace();
      if (i_ >= b_.size()) return false;
      if (b_[i_] == ',') {
        node.commas.back() = i_;
        ++i_;
        skipSpace();
        if (i_ < b_.size() && b_[i_] == ']') {
          ++i_;
          return true;
        }
        continue;
      }
      if (b_[i_] == ']') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  // Same shape as array(), with names that must be in double quotes. Repeated names are kept as
  // separate members, in source order.
  bool object(Node& node, int depth) {
    ++i_;
    skipSpace();
    if (i_ < b_.size() && b_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      Node::Member member;
      member.keyStart = i_;
      if (i_ >= b_.size() || b_[i_] != '"' || !string(&member.key)) return false;
      skipSpace();
      if (i_ >= b_.size() || b_[i_] != ':') return false;
      ++i_;
      member.value = value(depth + 1);
      if (!member.value) return false;
      node.members.push_back(std::move(member));
      node.commas.push_back(std::string_view::npos);
      skipSpace();
      if (i_ >= b_.size()) return false;
      if (b_[i_] == ',') {
        node.commas.back() = i_;
        ++i_;
        skipSpace();
        // Spares the bracket test below from reading past the end when the text stops after a
        // comma.
        if (i_ >= b_.size()) return false;
        if (b_[i_] == '}') {
          ++i_;
          return true;
        }
        continue;
      }
      if (b_[i_] == '}') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  std::string_view b_;
  bool comments_ = false;
  bool whole_ = true;
  // Offset of the next unread byte.
  std::size_t i_ = 0;
};

// Where the line holding `offset` starts.
std::size_t lineStartOf(std::string_view bytes, std::size_t offset) {
  // Zero is handled first because offset - 1 would wrap. The search begins one byte back so that a
  // line feed at the offset itself belongs to the line it ends: in "a\nbc", offset 3 gives 2.
  if (offset == 0) return 0;
  std::size_t feed = bytes.rfind('\n', offset - 1);
  return feed == std::string_view::npos ? 0 : feed + 1;
}

// Whether only spaces and tabs stand before `offset` on its line.
bool beginsItsLine(std::string_view bytes, std::size_t offset) {
  for (std::size_t k = lineStartOf(bytes, offset); k < offset; ++k) {
    if (bytes[k] != ' ' && bytes[k] != '\t') return false;
  }
  return true;
}

// Past the spaces and tabs from `offset`.
std::size_t pastBlanks(std::string_view bytes, std::size_t offset) {
  while (offset < bytes.size() && (bytes[offset] == ' ' || bytes[offset] == '\t')) ++offset;
  return offset;
}

// The length of the line end at `offset` ("\n" or "\r\n"), 0 when none is there.
std::size_t lineEndAt(std::string_view bytes, std::size_t offset) {
  if (offset < bytes.size() && bytes[offset] == '\n') return 1;
  // The offset may equal the text's size but not exceed it, since substr throws beyond that.
  if (bytes.substr(offset).starts_with("\r\n")) return 2;
  return 0;
}

// The run of spaces and tabs that begins the line holding `offset`, up to it.
std::string_view lineIndent(std::string_view bytes, std::size_t offset) {
  std::size_t lineStart = 0;
  if (offset > 0) {
    std::size_t feed = bytes.rfind('\n', offset - 1);
    if (feed != std::string_view::npos) lineStart = feed + 1;
  }
  // Stops at the offset even when more blanks follow it.
  std::size_t e = lineStart;
  while (e < offset && (bytes[e] == ' ' || bytes[e] == '\t')) ++e;
  return bytes.substr(lineStart, e - lineStart);
}

bool hasLineFeed(std::string_view bytes, std::size_t from, std::size_t to) {
  if (from >= to || to > bytes.size()) return false;
  return bytes.substr(from, to - from).find('\n') != std::string_view::npos;
}

// The indentation the root's first child has beyond the root's own line: four spaces for "{\n
// \"a\": 1\n}". Two spaces are used when the root is empty, when its first child shares its line,
// or when the child's indentation does not extend the root's, as with tabs against spaces.
std::string indentUnitOf(std::string_view bytes, const Node& root) {
  auto children = root.children();
  if (children.empty()) return "  ";
  std::size_t first = children.front().lower;
  if (!hasLineFeed(bytes, root.start + 1, first)) return "  ";
  std::string_view base = lineIndent(bytes, root.start);
  std::string_view child = lineIndent(bytes, first);
  if (child.size() > base.size() && child.substr(0, base.size()) == base) return std::string(child.substr(base.size()));
  return "  ";
}

}  // namespace

// A member's range starts at its name and ends with its value, so removing it takes both; the
// comma lies outside. A scalar has no children and gives an empty list.
std::vector<ByteRange> Node::children() const {
  std::vector<ByteRange> ranges;
  if (kind == Kind::object) {
    ranges.reserve(members.size());
    for (const auto& m : members) ranges.push_back({m.keyStart, m.value->end});
  } else {
    ranges.reserve(elements.size());
    for (const auto& e : elements) ranges.push_back({e->start, e->end});
  }
  return ranges;
}

const Node::Member* Node::lastMember(std::string_view key) const {
  // Searched from the back, so that of repeated names the last one is found.
  for (auto m = members.rbegin(); m != members.rend(); ++m) {
    if (m->key == key) return &*m;
  }
  return nullptr;
}

tl::expected<Document, Malformed> Document::make(std::string_view text) {
  Scanner scanner(text);
  auto root = scanner.value(0);
  if (!root || root->kind != Node::Kind::object) return tl::unexpected(Malformed{});
  scanner.skipSpace();
  // Anything but white space after the root makes the text malformed.
  if (scanner.at() != text.size()) return tl::unexpected(Malformed{});
  Document document;
  document.bytes = std::string(text);
  // A single "\r\n" anywhere selects that line end for all inserted lines.
  document.newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  document.indentUnit = indentUnitOf(text, *root);
  document.root = std::move(root);
  return document;
}

tl::expected<Document, Malformed> Document::makeCommented(std::string_view text) {
  Scanner scanner(text, true);
  // The byte-order mark is stepped over, not cut off, so node offsets still match the stored
  // bytes.
  if (text.starts_with("\xEF\xBB\xBF")) scanner.skipTo(3);
  auto root = scanner.value(0);
  if (!root || root->kind == Node::Kind::scalar) return tl::unexpected(Malformed{});
  scanner.skipSpace();
  if (!scanner.whole() || scanner.at() != text.size()) return tl::unexpected(Malformed{});
  Document document;
  document.bytes = std::string(text);
  document.newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  document.indentUnit = indentUnitOf(text, *root);
  document.root = std::move(root);
  document.commented = true;
  return document;
}

// Judges by the gap between the opening bracket and the first child. An empty node has no such
// gap: the root counts as multiline, another does when its brackets enclose a line feed, and
// otherwise it follows the root's layout. The root is recognised by address, so the node must come
// from this document's tree.
bool Document::isMultiline(const Node& node) const {
  auto children = node.children();
  if (!children.empty()) return hasLineFeed(bytes, node.start + 1, children.front().lower);
  if (&node == root.get()) return true;
  if (node.end >= 2 && hasLineFeed(bytes, node.start + 1, node.end - 1)) return true;
  return isMultiline(*root);
}

std::string Document::quoted(std::string_view text) {
  std::string repaired;
  if (!utf8::isValid(text)) {
    repaired = utf8::repaired(text);
    // The view now points into the repaired string, which is declared outside the block to live as
    // long as it is read.
    text = repaired;
  }
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          // Six characters and the terminating zero fit in the eight bytes.
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The indent is that of the line the value starts on; the first line is not indented here, as the
// caller has placed it. Nested values get the deeper indent, so closing brackets line up with the
// line that opened them. Empty arrays and objects stay "[]" and "{}" even in multiline layout.
std::string Document::render(const Value& value, std::string_view indent, bool multiline) const {
  std::string inner = std::string(indent) + indentUnit;
  // Brackets around rendered parts, on one line or one part per line.
  auto wrap = [&](char open, char close, const std::vector<std::string>& parts) {
    std::string out(1, open);
    if (parts.empty()) return out + close;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (multiline) {
        out += k == 0 ? newline : "," + newline;
        out += inner;
      } else if (k > 0) {
        out += ", ";
      }
      out += parts[k];
    }
    if (multiline) out += newline + std::string(indent);
    return out + close;
  };
  if (const auto* s = std::get_if<std::string>(&value.held)) return quoted(*s);
  if (const auto* b = std::get_if<bool>(&value.held)) return *b ? "true" : "false";
  std::vector<std::string> parts;
  if (const auto* array = std::get_if<Value::Array>(&value.held)) {
    for (const auto& element : *array) parts.push_back(render(element, inner, multiline));
    return wrap('[', ']', parts);
  }
  // Whatever is left must be an object; std::get throws on another alternative.
  for (const auto& [name, member] : std::get<Value::Object>(value.held)) {
    parts.push_back(quoted(name) + ": " + render(member, inner, multiline));
  }
  return wrap('{', '}', parts);
}

// Answers one edit that adds the items after the node's last child. Commented multiline nodes have
// two branches of their own, because a comma or an item placed behind a line comment would become
// part of it.
Edit Document::appending(const std::vector<Item>& items, const Node& node) const {
  bool multiline = isMultiline(node);
  auto itemText = [&](const Item& item, std::string_view indent, bool lines) {
    std::string out = item.key ? quoted(*item.key) + ": " : std::string();
    // An item marked oneLine is rendered on one line even inside a multiline node.
    return out + render(item.value, indent, lines && !item.oneLine);
  };
  auto children = node.children();
  if (commented && multiline && !children.empty()) {
    // After the last child's comma and a comment closing its line, so that
    // the comment stays with the child it was written beside.
    const std::size_t lastEnd = children.back().upper;
    const std::size_t comma = node.commas.back();
    std::size_t at = comma == std::string_view::npos ? lastEnd : comma + 1;
    std::size_t after = pastBlanks(bytes, at);
    if (bytes.compare(after, 2, "//") == 0) {
      while (after < bytes.size() && bytes[after] != '\n' && bytes[after] != '\r') ++after;
    }
    // Moves past the comment only when the line really ends there. If a block comment or the
    // closing bracket follows, the text goes right after the child or its comma.
    if (lineEndAt(bytes, after) > 0) at = after;
    std::string indent(lineIndent(bytes, children.back().lower));
    // Without a comma, the stretch up to the insertion point is rewritten with one directly after
    // the child: "1 // note" becomes "1, // note". Added after the comment, the comma would be
    // swallowed by it.
    std::string text = comma == std::string_view::npos ? "," + bytes.substr(lastEnd, at - lastEnd) : std::string();
    for (std::size_t k = 0; k < items.size(); ++k) {
      text += newline + indent + itemText(items[k], indent, true) + (k + 1 < items.size() ? "," : "");
    }
    return Edit{{comma == std::string_view::npos ? lastEnd : at, at}, std::move(text)};
  }
  if (commented && multiline && children.empty()) {
    // Comments inside the empty brackets stay above the new children.
    const std::size_t close = node.end - 1;
    std::string base(lineIndent(bytes, node.start));
    std::string inner = base + indentUnit;
    std::string text;
    for (std::size_t k = 0; k < items.size(); ++k) {
      text += inner + itemText(items[k], inner, true) + (k + 1 < items.size() ? "," : "") + newline;
    }
    // With the bracket on its own line, whole lines are inserted above it and its indentation
    // stays untouched. Otherwise the bracket is moved to a new line: "{}" gains a line end, the
    // items, and the base indent before the brace.
    if (beginsItsLine(bytes, close)) {
      const std::size_t lineStart = lineStartOf(bytes, close);
      return Edit{{lineStart, lineStart}, std::move(text)};
    }
    return Edit{{close, close}, newline + text + base};
  }
  if (!children.empty()) {
    // Inserting at the last child's end puts the new comma ahead of any existing one: adding true
    // to "[1,]" gives "[1, true,]", and the trailing comma style survives.
    std::size_t lastEnd = children.back().upper;
    std::string text;
    if (multiline) {
      std::string indent(lineIndent(bytes, children.back().lower));
      for (const auto& item : items) text += "," + newline + indent + itemText(item, indent, true);
    } else {
      for (const auto& item : items) text += ", " + itemText(item, "", false);
    }
    return Edit{{lastEnd, lastEnd}, std::move(text)};
  }
  // Empty: everything between the brackets is replaced.
  ByteRange inside{node.start + 1, node.end >= 1 ? node.end - 1 : 0};
  std::string text;
  if (multiline) {
    std::string base(lineIndent(bytes, node.start));
    std::string inner = base + indentUnit;
    text = newline;
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k > 0) text += "," + newline;
      text += inner + itemText(items[k], inner, true);
    }
    text += newline + base;
  } else {
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k > 0) text += ", ";
      text += itemText(items[k], "", false);
    }
  }
  return Edit{inside, std::move(text)};
}

// Positions index the node's children in source order. The set is sorted, which lets the loops
// below stop at the first position out of their reach.
std::vector<Edit> Document::removing(const std::set<std::size_t>& positions, const Node& node) const {
  auto children = node.children();
  std::size_t n = children.size();
  if (commented) {
    // Each child goes with its comma, and with its line when it has one of
    // its own; comments around it stay.
    std::vector<Edit> edits;
    std::optional<std::size_t> lastKept;
    for (std::size_t i = 0; i < n; ++i) {
      if (!positions.count(i)) lastKept = i;
    }
    // A comma left before the closing bracket by removing the children after it goes too.
    // With it go the blanks up to the next child when that child follows on its line.
    if (lastKept && *lastKept + 1 < n && node.commas[n - 1] == std::string_view::npos &&
        node.commas[*lastKept] != std::string_view::npos) {
      // In "[1, 2]" without the 2, this edit covers bytes 2 to 4, the comma and the space, and the
      // child's own edit covers 4 to 5, leaving "[1]". The two touch but do not overlap, which
      // applying() would refuse.
      const std::size_t comma = node.commas[*lastKept];
      const std::size_t next = pastBlanks(bytes, comma + 1);
      edits.push_back(Edit{{comma, next == children[*lastKept + 1].lower ? next : comma + 1}, ""});
    }
    for (std::size_t i : positions) {
      if (i >= n) break;
      std::size_t from = children[i].lower;
      std::size_t to = node.commas[i] == std::string_view::npos ? children[i].upper : node.commas[i] + 1;
      to = pastBlanks(bytes, to);
      const bool ownLine = beginsItsLine(bytes, from);
      // Takes the indentation and the line end too, so no blank line is left. When a comment
      // follows on the line, the line stays and just the child, its comma and the blanks go.
      if (ownLine && lineEndAt(bytes, to) > 0) {
        from = lineStartOf(bytes, from);
        to += lineEndAt(bytes, to);
      }
      edits.push_back(Edit{{from, to}, ""});
    }
    return edits;
  }
  // The trailing run: the positions from `a` to the last child are all removed.
  std::size_t a = n;
  while (a > 0 && positions.count(a - 1)) --a;
  // No child is kept, so the brackets are emptied in one edit, white space included.
  if (a == 0) return {Edit{{node.start + 1, node.end >= 1 ? node.end - 1 : 0}, ""}};
  std::vector<Edit> edits;
  for (std::size_t i : positions) {
    // Child a - 1 is kept, and positions from a on belong to the trailing run handled below. For
    // the others a next child exists.
    if (i + 1 >= a) break;
    // The child, its comma and the white space up to the next child, which slides into its place.
    edits.push_back(Edit{{children[i].lower, children[i + 1].lower}, ""});
  }
  // Runs from the end of the last kept child to the end of the last one, so the commas between go
  // as well. Removing 0 and 2 from "[1, 2, 3]" gives the ranges 1 to 4 and 5 to 8, which leaves
  // "[2]".
  if (a < n) edits.push_back(Edit{{children[a - 1].upper, children[n - 1].upper}, ""});
  return edits;
}

// Edits may come in any order. A range that is reversed, runs past the text or overlaps another
// makes the whole call fail, with nothing applied. The result is not parsed here, so the
// replacement texts must fit their places.
tl::expected<std::string, Malformed> Document::applying(const std::vector<Edit>& edits) const {
  std::vector<const Edit*> order;
  order.reserve(edits.size());
  for (const auto& edit : edits) {
    if (edit.range.lower > edit.range.upper || edit.range.upper > bytes.size()) return tl::unexpected(Malformed{});
    order.push_back(&edit);
  }
  // Stable, and read in reverse below: of two insertions at the same offset, the one given later
  // comes out first.
  std::stable_sort(order.begin(), order.end(),
                   [](const Edit* x, const Edit* y) { return x->range.lower > y->range.lower; });
  std::size_t before = std::numeric_limits<std::size_t>::max();
  for (const Edit* edit : order) {
    // Going backwards, a range may end exactly where the following one starts but not beyond.
    if (edit->range.upper > before) return tl::unexpected(Malformed{});
    before = edit->range.lower;
  }
  // Made from the end backwards, every range refers to the unedited text; the
  // same result is built front to back from the reversed order.
  std::string out;
  out.reserve(bytes.size());
  // End of the source bytes already dealt with. The overlap check keeps it at or below the next
  // range's start, so the length subtracted below cannot wrap.
  std::size_t copied = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Edit& edit = **it;
    out.append(bytes, copied, edit.range.lower - copied);
    out += edit.text;
    copied = edit.range.upper;
  }
  out.append(bytes, copied, std::string::npos);
  return utf8::repaired(out);
}

}  // namespace vesk::JSONTextEdit
