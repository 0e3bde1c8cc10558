// Replacements in a long text made in the text's own memory where they only
// lengthen it, as a page's finishing steps do: a page of several MiB is then
// not copied into fresh pages at every step. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::TextEdits {

// [at, at + removed) of the text becomes `length` bytes of the added text from `offset`.
struct Edit {
  std::size_t at = 0;
  std::size_t removed = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Edits gathered in text order, their new bytes kept together.
class List {
 public:
  // Replaces [at, at + removed) with `bytes`; `at` at or past the last edit's end.
  void replace(std::size_t at, std::size_t removed, std::string_view bytes);
  // Replaces [at, at + removed) with what `write` appends to the string it is given.
  template <typename Write>
  void replaceWith(std::size_t at, std::size_t removed, Write write) {
    const std::size_t offset = added_.size();
    write(added_);
    edits_.push_back(Edit{at, removed, offset, added_.size() - offset});
  }
  bool empty() const { return edits_.empty(); }
  // Room for this many edits and new bytes, so that neither list is copied as it grows.
  void reserve(std::size_t edits, std::size_t bytes);

  // Makes the edits in `text`: in its own memory when no byte moves toward
  // the start and the result fits its room, else into one new text.
  void applyTo(std::string& text) const;

 private:
  std::vector<Edit> edits_;
  std::string added_;
};

}  // namespace vesk::TextEdits
