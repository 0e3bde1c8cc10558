// Named places between the steps of the update and change work, where a
// stop (a kill, the machine off) leaves a state of its own that the next
// command has to put right. Tests set a hook that ends the process there;
// otherwise reaching one does nothing. The hook is set before the work
// starts and read from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace vesk::StopPoints {

// Calls the hook, when one is set, with the place's name.
void reached(std::string_view name);

// Sets the hook (an empty one removes it).
void setHook(std::function<void(std::string_view)> hook);

}  // namespace vesk::StopPoints
