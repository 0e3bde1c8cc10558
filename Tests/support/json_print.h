// Prints JSON values in test failures as their JSON text.
#pragma once

#include <ostream>

#include "VeskCore/core/json_value.h"
#include "support/expected_error.h"

namespace vesk {

inline void PrintTo(const JSONValue& v, std::ostream* os) {
  auto text = v.encode();
  *os << (text ? *text : "<" + test::errorOf(text).description() + ">");
}

}  // namespace vesk
