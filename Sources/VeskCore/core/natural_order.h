// Natural order of names, as a file browser sorts them: letters without regard
// to case, runs of digits by their value, by the person's locale. One ICU
// collator for the process, made on first use; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::NaturalOrder {

// Negative, zero or positive, as strcmp. Text that is not valid UTF-8 compares
// as if each invalid sequence were U+FFFD.
int compare(std::string_view a, std::string_view b);

// a comes before b.
inline bool less(std::string_view a, std::string_view b) { return compare(a, b) < 0; }

// Bytes whose plain byte order is the natural order of the texts: for sorting
// many names, each keyed once.
std::string sortKey(std::string_view text);

// Sorts `items` by the natural order of `name(item)`, stably: items whose names
// compare equal keep their order. Each name is keyed once.
template <typename T, typename Name>
void stableSort(std::vector<T>& items, Name name) {
  if (items.size() < 2) return;
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(sortKey(std::invoke(name, items[i])), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& key : keys) sorted.push_back(std::move(items[key.second]));
  items = std::move(sorted);
}

}  // namespace vesk::NaturalOrder
