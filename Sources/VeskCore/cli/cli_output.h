// CLIOutput: the text printed for an app's ok answer, chosen by the request's
// command: rows for lists, a sentence, one value, nothing, or indented JSON
// for a command it does not know. Any thread.
#pragma once

#include <optional>
#include <string>

#include "VeskCore/core/control_message.h"
#include "VeskCore/core/json_value.h"

namespace vesk::CLIOutput {

// Lines each ended by "\n", or the empty text. Reads only request.cmd and response.result.
std::string text(const ControlRequest& request, const ControlResponse& response);

// The value pretty-printed with sorted keys and unescaped "/"; empty for no value.
std::string jsonString(const std::optional<JSONValue>& value);

}  // namespace vesk::CLIOutput
