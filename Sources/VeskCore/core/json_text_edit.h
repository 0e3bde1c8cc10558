// JSONTextEdit: changes a JSON text the way a careful person would by hand.
// It adds members or elements to one object or array, or removes some, as
// byte-range replacements, and keeps every other byte (indentation, line
// breaks, member order, number spellings) as it was. Comments are accepted
// only by makeCommented, whose edits keep them. Nothing here reads or writes
// files. Pure values; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace vesk::JSONTextEdit {

// The one error: the text is not one JSON object with only white space after
// it, or the edits overlap or reach outside the text. Carries nothing.
struct Malformed {
  std::string description() const { return "The text isn't a JSON object that can be edited."; }
  bool operator==(const Malformed&) const = default;
};

// A half-open range of byte offsets into the UTF-8 text.
struct ByteRange {
  std::size_t lower = 0;
  std::size_t upper = 0;
  bool operator==(const ByteRange&) const = default;
};

// One value of the text: where it starts and ends, and what it holds. Nodes
// are made by the scan, shared by reference and never changed afterwards.
struct Node {
  enum class Kind { object, array, scalar };
  struct Member {
    std::string key;          // unescaped
    std::size_t keyStart = 0;  // the opening quote of the name
    std::shared_ptr<const Node> value;
  };

  Kind kind = Kind::scalar;
  std::size_t start = 0;  // the "{", "[", opening quote or first byte of a bare token
  std::size_t end = 0;    // just past the value's last byte
  std::vector<Member> members;                         // objects: in text order, duplicates kept
  std::vector<std::shared_ptr<const Node>> elements;   // arrays: in text order
  std::vector<std::size_t> commas;  // per child: the offset of the comma after it, or npos

  // Each child's range: a member from its key's quote to its value's end, an element as it stands.
  std::vector<ByteRange> children() const;
  // The last member named `key` (the one a reader keeps), or nullptr.
  const Member* lastMember(std::string_view key) const;
};

// A value to insert: an object (pairs in the order written), an array, a string or a bool.
struct Value {
  using Object = std::vector<std::pair<std::string, Value>>;
  using Array = std::vector<Value>;

  std::variant<Object, Array, std::string, bool> held;

  Value(std::string s) : held(std::move(s)) {}
  Value(const char* s) : held(std::string(s)) {}
  Value(bool b) : held(b) {}
  static Value object(Object pairs) { return Value(Tag{}, std::move(pairs)); }
  static Value array(Array elements) { return Value(Tag{}, std::move(elements)); }

 private:
  struct Tag {};
  template <class T>
  Value(Tag, T payload) : held(std::move(payload)) {}
};

// An item to append: a member when it has a key, an array element when not.
struct Item {
  std::optional<std::string> key;
  Value value;
  bool oneLine = false;  // written on one line even among children one per line
};

// One replacement of a range of the unedited text.
struct Edit {
  ByteRange range;
  std::string text;  // may be empty
};

// A parsed text. Edits made from one document are applied to that same
// document, all together in one applying().
struct Document {
  std::string bytes;
  std::shared_ptr<const Node> root;  // always an object
  std::string newline;               // "\r\n" when the text holds one anywhere, else "\n"
  std::string indentUnit;            // one level of indentation, two spaces unless the text shows another
  bool commented = false;            // made by makeCommented: edits step around comments and keep them

  // Reads the text as one JSON object followed only by white space. Bare
  // tokens are taken as they stand; a comma before a closing bracket is
  // accepted. Fails with Malformed on anything else, an empty text, a comment,
  // or nesting deeper than kMaxDepth.
  static tl::expected<Document, Malformed> make(std::string_view text);

  // The same for JSON with comments ("//" to the line end, "/* */"): an
  // object or an array at the top, after one byte order mark and comments.
  // Its edits keep every comment: a removed child takes only its own line
  // (or its own bytes and comma, when it shares the line), a new child goes
  // after the last one's comma and line comment. Fails as make does, and on
  // a comment left open.
  static tl::expected<Document, Malformed> makeCommented(std::string_view text);

  // One edit that adds the items after the node's last child, or inside the
  // node when it is empty, laid out like the node: one per line with the
  // indentation of its children when it spans several lines, else after ", ".
  // Never fails; the node must be root or reached from it.
  Edit appending(const std::vector<Item>& items, const Node& node) const;

  // The edits that remove the children at those 0-based positions with their
  // separating comma and white space; when every child goes, one edit that
  // empties the node between its brackets. Positions past the end are ignored.
  std::vector<Edit> removing(const std::set<std::size_t>& positions, const Node& node) const;

  // The text with the edits made, from the highest start to the lowest (equal
  // starts in the order given). Fails with Malformed, changing nothing, when an
  // edit ends after the start of the one made before it or lies outside the text.
  tl::expected<std::string, Malformed> applying(const std::vector<Edit>& edits) const;

  // The JSON text of a value; nested lines begin with `indent` and one more indentUnit per level.
  std::string render(const Value& value, std::string_view indent, bool multiline) const;

  // The JSON string literal of a text: tab, line feed, carriage return, quote
  // and backslash escaped by letter, other controls as \u00XX, everything else
  // (slash and non-ASCII too) as it is.
  static std::string quoted(std::string_view text);

  // Whether new children of this node go one per line.
  bool isMultiline(const Node& node) const;

  static constexpr int kMaxDepth = 512;
};

}  // namespace vesk::JSONTextEdit
