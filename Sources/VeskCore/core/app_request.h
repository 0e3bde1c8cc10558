// One short request to the running desktop app over the control socket, for
// the commands that only tell the app something or ask it a small favour: a
// request that can't be sent, isn't answered in time or is answered with ok
// false counts as an app that isn't running. Blocks the calling thread for at
// most the limit; any thread.
#pragma once

#include <optional>
#include <string>

#include "VeskCore/core/json_value.h"

namespace vesk::AppRequest {

// Sends one request with a fresh id to the app at `socketPath` (empty: the
// one VeskPaths::socket() names), waiting at most `limitSeconds` (at least
// one second). Answers the result (null when the answer had none) when the
// app answered ok; nothing when the app isn't running in the sense above.
std::optional<JSONValue> ask(const std::string& cmd, const JSONValue::Object& args, double limitSeconds,
                             const std::string& socketPath = {});

}  // namespace vesk::AppRequest
