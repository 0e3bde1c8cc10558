/*
 * Makes random UUID text with libuuid and checks text for the 8-4-4-4-12 shape.
 */
#include "VeskCore/core/uuid.h"

#include <uuid/uuid.h>

#include <cctype>

namespace vesk {

std::string newUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating zero.
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

bool isUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes must stand at exactly these four places.
    if (dash != (text[i] == '-') || (!dash && !std::isxdigit(static_cast<unsigned char>(text[i])))) return false;
  }
  return true;
}

}  // namespace vesk
