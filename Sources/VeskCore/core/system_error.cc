/*
 * Joins the call, the path and the system's error text into one message.
 */
#include "VeskCore/core/system_error.h"

#include <cstring>

namespace vesk {

std::string SystemError::description() const {
  std::string text = call;
  if (!path.empty()) text += " " + path;
  text += ": ";
  text += std::strerror(code);
  return text;
}

}  // namespace vesk
