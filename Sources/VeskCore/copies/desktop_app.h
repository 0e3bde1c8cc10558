// The short requests the change commands send to the running desktop app over
// the control socket, and the one rule for its answers: a request that cannot
// be sent, is not answered in time or is answered with ok false counts as an
// app that isn't running. Blocks the calling thread for at most the request's
// limit; any thread.
#pragma once

#include <optional>
#include <string>

#include "VeskCore/core/json_value.h"

namespace vesk::DesktopApp {

// The limits of the requests, in whole seconds.
inline constexpr double factsLimit = 5;    // "change.facts"
inline constexpr double refreshLimit = 2;  // "change.refresh"

// Sends one request with a fresh id to the app at `socketPath` (empty: the
// one VeskPaths::socket() names). Answers the result (null when the answer
// had none) when the app answered ok; nothing when the app isn't running in
// the sense above.
std::optional<JSONValue> ask(const std::string& cmd, const JSONValue::Object& args, double limitSeconds,
                             const std::string& socketPath = {});

// "change.facts": the app writes the plain app's path, bundle identifier and
// version into state.json before it answers ok; true when it did. The caller
// reads state.json again.
bool askForFacts(double limitSeconds = factsLimit, const std::string& socketPath = {});

// "change.refresh": the personal-copy files changed; true when the app heard it.
bool tellRefresh(double limitSeconds = refreshLimit, const std::string& socketPath = {});

}  // namespace vesk::DesktopApp
