// Writing optional members of the workspace's JSON objects: a member is left
// out when its field is absent. Internal to the workspace library; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VeskCore/core/json_value.h"

namespace vesk::json_members {

// An object of the members given in braces, their values moved in: an
// object built from braces directly copies every value, and the values
// nest (a layout holds its groups, items their contents).
template <std::size_t N>
JSONValue::Object object(std::pair<const char*, JSONValue> (&&members)[N]) {
  JSONValue::Object o;
  for (auto& [key, value] : members) o.emplace(key, std::move(value));
  return o;
}

inline JSONValue strings(const std::vector<std::string>& list) {
  JSONValue::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return JSONValue(std::move(a));
}

// Each element's jsonValue(), in order.
template <class T>
JSONValue array(const std::vector<T>& list) {
  JSONValue::Array a;
  a.reserve(list.size());
  for (const auto& e : list) a.push_back(e.jsonValue());
  return JSONValue(std::move(a));
}

inline void put(JSONValue::Object& o, const char* key, const std::optional<std::string>& v) {
  if (v) o.try_emplace(key, *v);
}
inline void put(JSONValue::Object& o, const char* key, const std::optional<bool>& v) {
  if (v) o.try_emplace(key, *v);
}
inline void put(JSONValue::Object& o, const char* key, const std::optional<std::int64_t>& v) {
  if (v) o.try_emplace(key, *v);
}
inline void put(JSONValue::Object& o, const char* key, const std::optional<std::vector<std::string>>& v) {
  if (v) o.emplace(key, strings(*v));
}

}  // namespace vesk::json_members
