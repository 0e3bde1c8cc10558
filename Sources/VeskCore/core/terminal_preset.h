// TerminalPreset: one entry of the person's terminal presets, which is also
// their list of agents, with its two JSON forms. Plain value; any thread.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"

namespace vesk {

struct TerminalPreset {
  std::string name;     // also its identity in a list of presets
  std::string command;  // the command line the terminal runs; empty for a plain shell
  bool isEnabled = true;

  // The settings file's form of a list: one object per preset with "name"
  // and "command", and "enabled": false only for a disabled preset.
  static JSONValue json(const std::vector<TerminalPreset>& presets);

  // The general form: "name", "command" and "isEnabled".
  JSONValue jsonValue() const;
  // A preset from its general form; fails when a member is missing or of another type.
  static tl::expected<TerminalPreset, JSONError> decode(const JSONValue& value);

  bool operator==(const TerminalPreset&) const = default;
};

}  // namespace vesk
