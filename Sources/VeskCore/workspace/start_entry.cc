/*
 * Writes a saved start as a JSON object of four texts and reads it back through an object reader,
 * whose finish step yields either the entry or the error.
 */
#include "VeskCore/workspace/start_entry.h"

#include "VeskCore/core/json_object_reader.h"
#include "VeskCore/core/value_hasher.h"

namespace vesk {

// Covers the same four fields as equality; a new field belongs in both.
std::size_t StartEntry::hash() const {
  ValueHasher h;
  h.add(id);
  h.add(name);
  h.add(command);
  h.add(folder);
  return h.value();
}

JSONValue StartEntry::jsonValue() const {
  return JSONValue(JSONValue::Object{
      {"id", JSONValue(id)},
      {"name", JSONValue(name)},
      {"command", JSONValue(command)},
      {"folder", JSONValue(folder)},
  });
}

tl::expected<StartEntry, JSONError> StartEntry::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  StartEntry entry;
  entry.id = r.string("id");
  entry.name = r.string("name");
  entry.command = r.string("command");
  entry.folder = r.string("folder");
  return r.finish(std::move(entry));
}

}  // namespace vesk
