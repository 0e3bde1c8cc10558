// The text of a mirror's pending-saves file: one compact JSON object of
// server paths to base times. A server path that is not UTF-8 cannot be a
// JSON key as it is; it is written as "%" and the path with "%", control
// bytes and every byte from 0x80 up as "%" and two hex digits, so that its
// bytes come back whole (a path of the file always starts with "/"). Pure;
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::PendingSavesFile {

// The file's text; nothing when it cannot be encoded.
std::optional<std::string> encode(const std::map<std::string, std::int64_t>& saves);
// The saves in a file's text; nothing when it is not an object of integers.
// A "%" key whose escapes do not read is left out.
std::optional<std::map<std::string, std::int64_t>> decode(std::string_view text);

}  // namespace vesk::PendingSavesFile
