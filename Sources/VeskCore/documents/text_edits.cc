#include "VeskCore/documents/text_edits.h"

#include <cstring>
#include <utility>

#include "VeskCore/core/platform/page_prefault.h"

namespace vesk::TextEdits {

void List::replace(std::size_t at, std::size_t removed, std::string_view bytes) {
  edits_.push_back(Edit{at, removed, added_.size(), bytes.size()});
  added_.append(bytes);
}

void List::reserve(std::size_t edits, std::size_t bytes) {
  edits_.reserve(edits);
  platform::reserveMapped(added_, bytes);
}

void List::applyTo(std::string& text) const {
  if (edits_.empty()) return;
  // Every byte keeps or moves toward the end while no prefix of the edits shrinks the text.
  bool forward = true;
  std::size_t size = text.size();
  for (const Edit& edit : edits_) {
    size = size - edit.removed + edit.length;
    if (size < text.size()) forward = false;
  }
  if (!forward || size > text.capacity()) {
    std::string out;
    platform::reserveMapped(out, size);
    std::size_t copied = 0;
    for (const Edit& edit : edits_) {
      out.append(text, copied, edit.at - copied);
      out.append(added_, edit.offset, edit.length);
      copied = edit.at + edit.removed;
    }
    out.append(text, copied);
    text = std::move(out);
    return;
  }
  // From the end backwards, each piece moved before the bytes it lands on are read.
  std::size_t readEnd = text.size();
  text.resize(size);
  char* bytes = text.data();
  std::size_t writeEnd = size;
  for (std::size_t i = edits_.size(); i-- > 0;) {
    const Edit& edit = edits_[i];
    const std::size_t kept = readEnd - (edit.at + edit.removed);
    writeEnd -= kept;
    std::memmove(bytes + writeEnd, bytes + edit.at + edit.removed, kept);
    writeEnd -= edit.length;
    std::memcpy(bytes + writeEnd, added_.data() + edit.offset, edit.length);
    readEnd = edit.at;
  }
}

}  // namespace vesk::TextEdits
