// Three-way merges for stores that several writers save: what one writer
// changed since its base, element by element, made to what the file holds
// now, so that a save never writes back another writer's elements as they
// were before. Pure; any thread.
#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace vesk {

// The list a writer leaves when it saves `mine`, made from `base`, into a
// file that holds `current`. Elements are matched by `keyOf`; the first of
// a key counts. An element the writer added or changed (unlike its base's by
// `same`) is written as the writer has it; one it removed is removed (a
// removal wins over the other writer's change); every other element stays as
// `current` has it (a key it holds twice too), in current's order, new ones
// after it in the writer's order. An element of the base that `current` no
// longer holds was removed by the other writer and stays out.
template <class T, class KeyOf, class Same>
std::vector<T> mergedByKey(const std::vector<T>& base, const std::vector<T>& mine, const std::vector<T>& current,
                           KeyOf keyOf, Same same) {
  using Key = std::decay_t<decltype(keyOf(std::declval<const T&>()))>;
  const auto byKey = [&](const std::vector<T>& list) {
    std::map<Key, const T*> found;
    for (const T& element : list) found.emplace(keyOf(element), &element);
    return found;
  };
  const auto before = byKey(base);
  const auto now = byKey(mine);
  const auto changed = [&](const Key& key) {
    auto old = before.find(key);
    return old == before.end() || !same(*old->second, *now.at(key));
  };
  std::vector<T> result;
  std::set<Key> placed;
  for (const T& element : current) {
    const Key key = keyOf(element);
    auto own = now.find(key);
    if (own == now.end()) {
      // Removed by the writer, or none of the writer's.
      if (!before.contains(key)) result.push_back(element);
      continue;
    }
    if (placed.contains(key)) {
      // The file holds the key again: left as it is unless the writer changed the key's element.
      if (!changed(key)) result.push_back(element);
      continue;
    }
    placed.insert(key);
    result.push_back(changed(key) ? *own->second : element);
  }
  for (const T& element : mine) {
    const Key key = keyOf(element);
    if (placed.contains(key) || before.contains(key)) continue;
    placed.insert(key);
    result.push_back(element);
  }
  return result;
}

// The same for a map: the writer's added and changed entries over what the
// file holds now, the entries it removed taken out, the rest as the file has them.
template <class Map>
Map mergedByKey(const Map& base, const Map& mine, const Map& current) {
  Map result = current;
  for (const auto& [key, value] : mine) {
    auto old = base.find(key);
    if (old == base.end() || !(old->second == value)) result.insert_or_assign(key, value);
  }
  for (const auto& [key, value] : base) {
    if (mine.find(key) == mine.end()) result.erase(key);
  }
  return result;
}

}  // namespace vesk
