// The lookup of an interface text in the interface language: the caller's
// own, or else the translation layer's. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "VeskCore/core/l10n.h"

namespace vesk {

// The English text in, its translation (or the text itself) out. An empty
// lookup uses the translation layer (L10n::display).
using InterfaceText = std::function<std::string(std::string_view english)>;

inline std::string shownText(const InterfaceText& display, std::string_view english) {
  return display ? display(english) : L10n::display(english);
}

}  // namespace vesk
