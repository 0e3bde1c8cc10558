// Reading the product's environment variables. Any thread (getenv only).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vesk {

// The variable's value; absent when it is unset or set to the empty text.
std::optional<std::string> environmentValue(const char* name);

// Every NAME=value entry of this process's environment; entries without "=" are left out.
std::map<std::string, std::string> processEnvironment();

}  // namespace vesk
