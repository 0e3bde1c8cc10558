// Units of position in text: UTF-16 offsets and ranges, 0-based line indexes
// and 1-based line numbers. Each is its own type, so that one never passes for
// another: a plain number converts into a unit, a unit converts out only when
// asked (`value()` or a cast), and arithmetic stays within one unit. Plain
// values; any thread.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>

namespace vesk {

template <typename Tag>
class TextUnit {
 public:
  using Value = std::int64_t;

  constexpr TextUnit() = default;
  constexpr TextUnit(Value value) : value_(value) {}  // NOLINT: a plain number is taken as this unit

  constexpr Value value() const { return value_; }
  // Out of the unit only when asked: static_cast<std::size_t>(offset).
  template <std::integral Integer>
  explicit constexpr operator Integer() const {
    return static_cast<Integer>(value_);
  }

  constexpr auto operator<=>(const TextUnit&) const = default;
  constexpr bool operator==(const TextUnit&) const = default;

  constexpr TextUnit& operator+=(TextUnit other) {
    value_ += other.value_;
    return *this;
  }
  constexpr TextUnit& operator-=(TextUnit other) {
    value_ -= other.value_;
    return *this;
  }
  constexpr TextUnit& operator++() {
    ++value_;
    return *this;
  }
  constexpr TextUnit& operator--() {
    --value_;
    return *this;
  }
  constexpr TextUnit operator++(int) { return TextUnit(value_++); }
  constexpr TextUnit operator--(int) { return TextUnit(value_--); }

  friend constexpr TextUnit operator+(TextUnit a, TextUnit b) { return TextUnit(a.value_ + b.value_); }
  friend constexpr TextUnit operator-(TextUnit a, TextUnit b) { return TextUnit(a.value_ - b.value_); }
  friend constexpr TextUnit operator-(TextUnit a) { return TextUnit(-a.value_); }
  friend constexpr TextUnit operator*(TextUnit a, Value factor) { return TextUnit(a.value_ * factor); }
  friend constexpr TextUnit operator/(TextUnit a, Value divisor) { return TextUnit(a.value_ / divisor); }

  friend std::ostream& operator<<(std::ostream& out, TextUnit unit) { return out << unit.value_; }

 private:
  Value value_ = 0;
};

// A count of UTF-16 code units from the start of a text.
using UTF16Offset = TextUnit<struct UTF16OffsetTag>;
// A line counted from 0 (line tables, language-server positions).
using LineIndex = TextUnit<struct LineIndexTag>;
// A line counted from 1 (diffs, what people read).
using LineNumber = TextUnit<struct LineNumberTag>;

// The line number of a line index, and back.
constexpr LineNumber numberOf(LineIndex index) { return LineNumber(index.value() + 1); }
constexpr LineIndex indexOf(LineNumber number) { return LineIndex(number.value() - 1); }

// What a search answers when it finds nothing: the largest 64-bit offset.
inline constexpr UTF16Offset kNotFound = std::numeric_limits<std::int64_t>::max();

// A stretch of UTF-16 code units: where it starts and how many it holds.
struct TextRange {
  UTF16Offset location = 0;
  UTF16Offset length = 0;

  constexpr UTF16Offset end() const { return location + length; }
  constexpr bool empty() const { return length == 0; }
  constexpr bool found() const { return location != kNotFound; }
  bool operator==(const TextRange&) const = default;

  static constexpr TextRange between(UTF16Offset start, UTF16Offset end) { return {start, end - start}; }
  static constexpr TextRange notFound() { return {kNotFound, 0}; }
};

}  // namespace vesk

template <typename Tag>
struct std::hash<vesk::TextUnit<Tag>> {
  std::size_t operator()(vesk::TextUnit<Tag> unit) const noexcept { return std::hash<std::int64_t>()(unit.value()); }
};
