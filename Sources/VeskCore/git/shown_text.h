// A text shown to the person, kept as its English template with "%@" for
// each inserted value, so that one table serves both its English form and,
// through the translation layer, its display form. Plain value; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/l10n.h"

namespace vesk {

struct ShownText {
  std::string_view key;               // the English template, the translation table's key
  std::vector<std::string> values{};  // filled in for its "%@" in order

  // The English text: each "%@" of the key replaced by the next value.
  std::string english() const {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (key[i] == '%' && i + 1 < key.size() && key[i + 1] == '@') {
        if (next < values.size()) out += values[next];
        ++next;
        ++i;
      } else {
        out += key[i];
      }
    }
    return out;
  }
  // The text in the interface language, English when it has no translation.
  std::string display() const { return L10n::display(key, values); }
};

}  // namespace vesk
