// A text in a heap block of exactly its length, for tests of code that
// scans bytes: a read past the end is reported by the address sanitizer,
// where a std::string would hand out its terminating NUL.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace vesk::test {

class ExactText {
 public:
  explicit ExactText(std::string_view text) : bytes_(new char[text.size()]), size_(text.size()) {
    if (size_ > 0) std::memcpy(bytes_.get(), text.data(), size_);
  }
  std::string_view view() const { return std::string_view(bytes_.get(), size_); }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

}  // namespace vesk::test
