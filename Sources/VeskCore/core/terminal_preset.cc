/*
 * Writes presets in two JSON forms and reads one of them back. decode takes what jsonValue writes,
 * not an entry made by json: that one has no "isEnabled" member and fails with keyNotFound.
 */
#include "VeskCore/core/terminal_preset.h"

namespace vesk {

JSONValue TerminalPreset::json(const std::vector<TerminalPreset>& presets) {
  JSONValue::Array array;
  array.reserve(presets.size());
  for (const auto& preset : presets) {
    JSONValue::Object object{{"name", JSONValue(preset.name)}, {"command", JSONValue(preset.command)}};
    // Left out for an enabled preset, so a missing "enabled" stands for true.
    if (!preset.isEnabled) object.emplace("enabled", JSONValue(false));
    array.emplace_back(std::move(object));
  }
  return JSONValue(std::move(array));
}

JSONValue TerminalPreset::jsonValue() const {
  return JSONValue(JSONValue::Object{
      {"name", JSONValue(name)}, {"command", JSONValue(command)}, {"isEnabled", JSONValue(isEnabled)}});
}

tl::expected<TerminalPreset, JSONError> TerminalPreset::decode(const JSONValue& value) {
  if (value.kind() != JSONValue::Kind::object) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, "Expected to decode a JSON object"});
  }
  auto missing = [](std::string_view key) {
    return JSONError{JSONError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\""};
  };
  auto wrong = [](std::string_view key, std::string_view expected) {
    return JSONError{JSONError::Kind::dataCorrupted,
                     "Expected to decode " + std::string(expected) + " for key \"" + std::string(key) + "\""};
  };
  TerminalPreset preset;
  // Both members are checked for presence and type here, name first, so the unchecked dereferences
  // further down always find a value.
  for (const char* key : {"name", "command"}) {
    const JSONValue* member = value[key];
    if (!member) return tl::unexpected(missing(key));
    if (!member->stringValue()) return tl::unexpected(wrong(key, "a string"));
  }
  const JSONValue* enabled = value["isEnabled"];
  if (!enabled) return tl::unexpected(missing("isEnabled"));
  // Tests whether the member is a bool at all, not whether it is true; a false value passes and
  // disables the preset.
  if (!enabled->boolValue()) return tl::unexpected(wrong("isEnabled", "a bool"));
  preset.name = *value["name"]->stringValue();
  preset.command = *value["command"]->stringValue();
  preset.isEnabled = *enabled->boolValue();
  return preset;
}

}  // namespace vesk
