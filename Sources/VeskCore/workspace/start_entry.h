// A workspace's saved start: a named command the app runs in a terminal of
// its own, in a given folder. Plain value; any thread.
#pragma once

#include <cstddef>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"

namespace vesk {

struct StartEntry {
  std::string id{};  // "s-" and six symbols
  std::string name{};
  std::string command{};
  std::string folder{};

  bool operator==(const StartEntry&) const = default;
  std::size_t hash() const;
  // {"id", "name", "command", "folder"}, all written and all required.
  JSONValue jsonValue() const;
  static tl::expected<StartEntry, JSONError> fromJSON(const JSONValue& value);
};

}  // namespace vesk
