// The choice at each start of the desktop app: keep running, open the other
// app, or fall back from a personal copy that keeps failing. Pure; any thread.
#pragma once

#include <optional>

#include "VeskCore/copies/copy_state.h"

namespace vesk {

enum class LaunchChoice {
  runHere,          // keep running the app that is starting
  openPersonal,     // open the personal copy instead
  openPlain,        // open the plain app instead
  fallBack,         // the personal copy failed to start too often
  personalMissing,  // the state says personal, but the personal copy is not there
};

namespace LaunchGate {

// What the desktop app knows at start.
struct Input {
  std::optional<CopyState> state;  // absent: no state.json could be read
  bool isPersonalCopy = false;     // the starting app is the personal copy
  bool optionHeld = false;         // the Option key is held during start
  bool plainOnce = false;          // the plain app was asked for this one start
  bool personalExists = false;     // the personal copy's bundle is present
  bool operator==(const Input&) const = default;
};

// The personal copy runs only when the state says personal and Option is not
// held; otherwise it hands over to the plain app. The plain app decides on
// falling back (two or more recent starts) and on a missing copy.
LaunchChoice choose(const Input& input);

}  // namespace LaunchGate
}  // namespace vesk
