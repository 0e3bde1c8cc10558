// Item records as the workspace store reads and writes them. A record this
// build cannot read as an item (damaged, or of a kind it does not know) is
// never dropped: it is kept verbatim with the place its tab had and written
// back there at every save. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"
#include "VeskCore/workspace/item.h"

namespace vesk {

// One record of a layout file's "items" or "closed" list: a readable item,
// or the record's JSON kept as read.
struct SavedItem {
  std::variant<Item, JSONValue> value;

  static SavedItem known(Item item) { return {std::move(item)}; }
  static SavedItem kept(JSONValue raw) { return {std::move(raw)}; }

  const Item* item() const { return std::get_if<Item>(&value); }
  const JSONValue* raw() const { return std::get_if<JSONValue>(&value); }

  bool operator==(const SavedItem&) const = default;
  // A known item in its own form; a kept record unchanged (but for numbers
  // that are not finite, which only a record made in memory can hold: null).
  JSONValue jsonValue() const;
  // Known when the record reads as an item of a known kind; kept otherwise.
  // Never fails: any JSON value is a record.
  static SavedItem fromJSON(const JSONValue& value);
};

// A record kept inside a live workspace, with the tab group and position its
// id had when read, and whether it came from the closed list.
struct KeptItem {
  JSONValue raw{};
  std::optional<std::string> group{};
  std::optional<std::int64_t> index{};
  bool closed = false;

  // The record's "id" when it is an object whose "id" is a string.
  std::optional<std::string> id() const;

  bool operator==(const KeptItem&) const = default;
  std::size_t hash() const;
  // {"raw", "group" and "index" when present, "closed"}; numbers in "raw"
  // that are not finite as null.
  JSONValue jsonValue() const;
  static tl::expected<KeptItem, JSONError> fromJSON(const JSONValue& value);
};

}  // namespace vesk
