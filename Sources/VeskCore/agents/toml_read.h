// Reading TOML text with toml++ (headers only, errors as values), always
// after TomlScan has passed the text: the one way this library reads TOML.
// Pure; any thread.
#pragma once

#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "VeskCore/agents/toml_scan.h"

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace vesk::TomlRead {

struct Read {
  toml::table settings;
  TomlScan::Layout layout;
};

// The text's settings and layout; fails with the scan's refusal, or notTOML
// when toml++ reports an error.
inline tl::expected<Read, TomlScan::Refusal> read(std::string_view text) {
  auto layout = TomlScan::scan(text);
  if (!layout) return tl::unexpected(layout.error());
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return tl::unexpected(TomlScan::Refusal::notTOML);
  return Read{std::move(parsed).table(), std::move(*layout)};
}

}  // namespace vesk::TomlRead
