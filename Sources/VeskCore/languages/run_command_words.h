// Where a run command's placeholders stand: "$key", "${key}", and either in
// double quotes with the quotes. Stateless; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vesk::RunCommands::detail {

// The five placeholder keys.
inline constexpr std::string_view kKeys[] = {"file", "name", "dir", "path", "out"};

// The key at `at`, when one of the five starts there.
std::string_view keyAt(std::string_view text, std::size_t at);

// A placeholder found at a "$" or, for the quoted form, at a '"'.
struct Placeholder {
  std::string_view key;
  std::size_t length = 0;  // bytes of the template it takes
};

// "$key" or "${key}" (with its quotes) at a '"': each brace may be missing.
std::optional<Placeholder> quotedAt(std::string_view text, std::size_t at);
// "${key}" or "$key" ending where no letter, digit, mark or "_" follows, at a "$".
std::optional<Placeholder> bareAt(std::string_view text, std::size_t at);

}  // namespace vesk::RunCommands::detail
