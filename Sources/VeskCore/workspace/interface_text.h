// The lookup of an interface text in the interface language, passed in by the
// caller (the app's localisation tables live outside this library). Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vesk {

// The English text in, its translation (or the text itself) out. An empty
// lookup shows English.
using InterfaceText = std::function<std::string(std::string_view english)>;

inline std::string shownText(const InterfaceText& display, std::string_view english) {
  return display ? display(english) : std::string(english);
}

}  // namespace vesk
