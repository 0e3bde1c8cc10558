// One finding of plugin validation: an error (the plugin can't be used) or a
// warning (it can). Plain value; any thread.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"

namespace vesk {

struct PluginIssue {
  enum class Severity { error, warning };
  Severity severity = Severity::error;
  std::string message;  // one sentence
  bool operator==(const PluginIssue&) const = default;

  // "error: <message>" or "warning: <message>".
  std::string text() const;
  // {"message": ..., "severity": "error" | "warning"}.
  JSONValue json() const;
  // Both keys required; a severity other than the two words fails.
  static tl::expected<PluginIssue, JSONError> fromJSON(const JSONValue& value);
};

}  // namespace vesk
