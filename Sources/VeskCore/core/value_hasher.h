// Hashing of plain value types field by field, so that equal values hash
// alike: an optional feeds a presence marker (0 or 1) before its value, a list
// its length before its elements. Plain value; any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class ValueHasher {
 public:
  void combine(std::size_t h) { seed_ ^= h + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }

  void add(std::string_view s) { combine(std::hash<std::string_view>{}(s)); }
  void add(const std::string& s) { add(std::string_view(s)); }
  void add(const char* s) { add(std::string_view(s)); }
  void add(bool b) { combine(b ? 1 : 0); }
  void add(std::int64_t i) { combine(std::hash<std::int64_t>{}(i)); }
  // -0.0 hashes as 0.0, since the two compare equal.
  void add(double d) { combine(std::hash<double>{}(d == 0 ? 0.0 : d)); }
  // Any value with its own hash().
  template <class T>
    requires requires(const T& t) {
      { t.hash() } -> std::convertible_to<std::size_t>;
    }
  void add(const T& value) {
    combine(value.hash());
  }
  template <class T>
  void add(const std::optional<T>& value) {
    combine(value ? 1 : 0);
    if (value) add(*value);
  }
  template <class T>
  void add(const std::vector<T>& list) {
    combine(list.size());
    for (const auto& element : list) add(element);
  }
  template <class K, class V, class C>
  void add(const std::map<K, V, C>& map) {
    combine(map.size());
    for (const auto& [key, value] : map) {
      add(key);
      add(value);
    }
  }

  std::size_t value() const { return seed_; }

 private:
  std::size_t seed_ = 0;
};

}  // namespace vesk
