// What the app derives from items beyond their fields: the last component of
// a path that titles use, and the throttle that decides whether a crashed web
// view reloads. (Titles, shells, hook acceptance and diff scopes are members
// of the item types, built in item_behaviours.cc.) Any thread; one throttle
// per web view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The last slash-separated component, trailing slashes ignored; "/" for the
// root, the text itself when it has no slash.
std::string lastPathComponent(std::string_view path);

// Whether a crashed web view reloads: not again until crashes stand at
// least `window` apart. The caller chooses one clock for every call.
class CrashRecovery {
 public:
  static constexpr double window = 5000;

  // True for the first crash and after a gap of at least `window`; notes the
  // crash either way.
  bool shouldReload(double at);

 private:
  std::optional<double> lastCrash_;
};

}  // namespace vesk
