/*
 * Gives single variables, with empty counted as unset, and a copy of the whole environment, in
 * which empty values are kept.
 */
#include "VeskCore/core/environment.h"

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace vesk {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view line(*entry);
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // Split at the first "=", so "A=b=c" gives "b=c" for A; of a repeated name, the first entry
    // stays.
    out.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return out;
}

}  // namespace vesk
