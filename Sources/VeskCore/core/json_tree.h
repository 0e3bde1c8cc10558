// JSONTree: a JSON text read into one block asked of a memory resource. The
// text is checked and its tree measured first, without allocating, so that
// a resource that charges its bytes charges the whole tree before any part
// of it exists, and can refuse it. It reads what JSONValue::decode reads, to
// the same values, and refuses what that refuses (in its own words). Used
// where an outside peer's text must cost no memory that is not charged: the
// control server's requests. Read-only once built; any thread, one at a time
// per tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"

namespace vesk {

// One value inside a JSONTree: a small handle, valid while its tree lives. A
// default handle is an empty object.
class JSONNode {
 public:
  using Kind = JSONValue::Kind;
  struct Member;
  class Members;
  class Elements;

  JSONNode();

  Kind kind() const;
  bool isNull() const { return kind() == Kind::null; }
  // The payload of a string; absent for every other case.
  std::optional<std::string_view> stringValue() const;
  // The payload of an int; absent for every other case (a double is never converted).
  std::optional<std::int64_t> intValue() const;
  std::optional<bool> boolValue() const;
  // A double, or an int converted to double; absent for every other case.
  std::optional<double> numberValue() const;
  // An array's elements, an object's members (in the order written; a key
  // written twice is there twice); empty for every other case.
  Elements elements() const;
  Members members() const;
  // Elements of an array or members of an object; 0 for every other case.
  std::size_t size() const;
  // The member under key, compared as JSONValue compares keys; the last one
  // when a key was written twice (as JSONValue keeps it). Nothing when there
  // is none or this is no object.
  std::optional<JSONNode> operator[](std::string_view key) const;
  // The same value as a JSONValue, in the ordinary heap.
  JSONValue value() const;

  // What a tree is made of, private to the tree.
  struct Cell;

 private:
  friend class JSONTree;
  JSONNode(const Cell* cells, const char* text, std::uint32_t index) : cells_(cells), text_(text), index_(index) {}
  const Cell& cell() const;
  std::string_view textOf(const Cell& cell) const;

  // The handle of a tree never built, and of an absent object.
  static const Cell kEmptyObject;

  const Cell* cells_;
  const char* text_;
  std::uint32_t index_;
};

// The cells of a tree in order: each value, then what it holds (an object's
// members as a key cell followed by the value's cells); `next` is the cell
// after a value and all it holds.
struct JSONNode::Cell {
  Kind kind = Kind::null;
  std::uint32_t count = 0;  // a string's bytes, an array's elements, an object's members
  std::uint32_t next = 0;
  union {
    bool boolean;
    std::int64_t integer;
    double real;
    std::uint32_t at;  // where a string's bytes start in the tree's text
  };
};

inline const JSONNode::Cell& JSONNode::cell() const { return cells_[index_]; }
inline JSONNode::JSONNode() : cells_(&kEmptyObject), text_(""), index_(0) {}
inline JSONNode::Kind JSONNode::kind() const { return cell().kind; }
inline std::string_view JSONNode::textOf(const Cell& c) const { return std::string_view(text_ + c.at, c.count); }
inline std::optional<std::string_view> JSONNode::stringValue() const {
  if (kind() != Kind::string) return std::nullopt;
  return textOf(cell());
}

struct JSONNode::Member {
  std::string_view key;
  JSONNode value;
};

class JSONNode::Elements {
 public:
  class iterator {
   public:
    JSONNode operator*() const { return JSONNode(cells_, text_, index_); }
    iterator& operator++() {
      index_ = cells_[index_].next;
      --left_;
      return *this;
    }
    bool operator==(const iterator& other) const { return left_ == other.left_; }

   private:
    friend class Elements;
    iterator(const Cell* cells, const char* text, std::uint32_t index, std::uint32_t left)
        : cells_(cells), text_(text), index_(index), left_(left) {}
    const Cell* cells_;
    const char* text_;
    std::uint32_t index_;
    std::uint32_t left_;
  };
  iterator begin() const { return iterator(cells_, text_, first_, count_); }
  iterator end() const { return iterator(cells_, text_, 0, 0); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  friend class JSONNode;
  Elements(const Cell* cells, const char* text, std::uint32_t first, std::uint32_t count)
      : cells_(cells), text_(text), first_(first), count_(count) {}
  const Cell* cells_;
  const char* text_;
  std::uint32_t first_;
  std::uint32_t count_;
};

class JSONNode::Members {
 public:
  class iterator {
   public:
    Member operator*() const {
      const Cell& key = cells_[index_];
      return Member{std::string_view(text_ + key.at, key.count), JSONNode(cells_, text_, index_ + 1)};
    }
    iterator& operator++() {
      index_ = cells_[index_ + 1].next;
      --left_;
      return *this;
    }
    bool operator==(const iterator& other) const { return left_ == other.left_; }

   private:
    friend class Members;
    iterator(const Cell* cells, const char* text, std::uint32_t index, std::uint32_t left)
        : cells_(cells), text_(text), index_(index), left_(left) {}
    const Cell* cells_;
    const char* text_;
    std::uint32_t index_;
    std::uint32_t left_;
  };
  iterator begin() const { return iterator(cells_, text_, first_, count_); }
  iterator end() const { return iterator(cells_, text_, 0, 0); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  friend class JSONNode;
  Members(const Cell* cells, const char* text, std::uint32_t first, std::uint32_t count)
      : cells_(cells), text_(text), first_(first), count_(count) {}
  const Cell* cells_;
  const char* text_;
  std::uint32_t first_;
  std::uint32_t count_;
};

inline JSONNode::Members JSONNode::members() const {
  const std::uint32_t count = kind() == Kind::object ? cell().count : 0;
  return Members(cells_, text_, index_ + 1, count);
}

class JSONTree {
 public:
  // What a text's tree takes: its cells and the bytes of its strings.
  struct Size {
    std::size_t cells = 0;
    std::size_t textBytes = 0;
    // The one block the tree is built in.
    std::size_t bytes() const;
  };

  // Longest text read: cells and strings are counted in 32 bits.
  static constexpr std::size_t kMaxTextBytes = 0xFFFF'FFF0;

  // Checks text as JSONValue::decode does and answers what its tree takes;
  // allocates nothing. Fails with the reader's error (dataCorrupted).
  static tl::expected<Size, JSONError> measure(std::string_view text);
  // Builds the tree of text, measured as size, in one block of
  // size.bytes() asked of memory; throws what memory throws to refuse it.
  static JSONTree build(std::string_view text, const Size& size, std::pmr::memory_resource* memory);

  // A short text is read in one pass into a block of the most its tree can
  // take (a cell and a byte of string for each byte of text), asked of
  // memory before reading; a longer one is measured, then built. Fails with
  // the reader's error; throws what memory throws to refuse the block.
  static constexpr std::size_t kOnePassBytes = 512;
  static std::size_t mostFor(std::size_t textBytes);
  static tl::expected<JSONTree, JSONError> read(std::string_view text, std::pmr::memory_resource* memory);

  // The text of the value under `key` (ASCII) in the object `text` holds at
  // its top, the last when the key is written twice, keys compared as they
  // read once decoded; found in one pass that allocates nothing. Nothing
  // when there is no such member or the text is no object. For a text
  // measure() accepted.
  static std::optional<std::string_view> memberText(std::string_view text, std::string_view key);

  JSONTree() = default;
  ~JSONTree() {
    if (block_) release();
  }
  // A tree moved from is one never built.
  JSONTree(JSONTree&& other) noexcept
      : memory_(other.memory_), block_(other.block_), bytes_(other.bytes_), textAt_(other.textAt_) {
    other.block_ = nullptr;
  }
  JSONTree& operator=(JSONTree&& other) noexcept {
    if (this != &other) {
      if (block_) release();
      memory_ = other.memory_;
      block_ = other.block_;
      bytes_ = other.bytes_;
      textAt_ = other.textAt_;
      other.block_ = nullptr;
    }
    return *this;
  }
  JSONTree(const JSONTree&) = delete;
  JSONTree& operator=(const JSONTree&) = delete;

  // The value read; an empty object for a tree never built.
  JSONNode root() const {
    if (!block_) return JSONNode();
    return JSONNode(static_cast<const JSONNode::Cell*>(block_), static_cast<const char*>(block_) + textAt_ * sizeof(JSONNode::Cell), 0);
  }
  // The block's size; 0 for a tree never built.
  std::size_t bytes() const { return block_ ? bytes_ : 0; }

 private:
  // Gives the block back to its memory.
  void release() noexcept;

  // The block: its cells from the start, the strings' bytes after textAt_ of them.
  std::pmr::memory_resource* memory_ = nullptr;
  void* block_ = nullptr;
  std::size_t bytes_ = 0;
  std::uint32_t textAt_ = 0;
};

}  // namespace vesk
