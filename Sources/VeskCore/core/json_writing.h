// Writing JSON into room measured first: the exact length of a value's or a
// string's text, counted without making it, and the text written into room
// of that length. For callers that must charge a text's memory before it
// exists (the control server's answers). Stateless; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/json_plain_bytes.h"
#include "VeskCore/core/json_value.h"

namespace vesk {

// The length of value.encode(options); fails as encode fails.
tl::expected<std::size_t, JSONError> jsonEncodedSize(const JSONValue& value, const JSONWriteOptions& options = {});
// Writes that text into room of at least that length (for a value
// jsonEncodedSize accepted) and answers its end.
char* jsonEncodeTo(char* room, const JSONValue& value, const JSONWriteOptions& options = {});

// The length of s as appendJSONString writes it; and that text written
// into room of that length, answering its end. A string of plain bytes
// alone is measured and copied here, any other by the writer.
inline std::size_t jsonStringSize(std::string_view s, bool escapeSlashes = false);
inline char* writeJSONString(char* room, std::string_view s, bool escapeSlashes = false);

// The writer's forms of the two, for strings holding a byte it escapes or replaces.
namespace json_writing_detail {
std::size_t escapedStringSize(std::string_view s, bool escapeSlashes);
char* writeEscapedString(char* room, std::string_view s, bool escapeSlashes);
}  // namespace json_writing_detail

inline std::size_t jsonStringSize(std::string_view s, bool escapeSlashes) {
  const char* const end = s.data() + s.size();
  if (json_bytes::plainEnd(s.data(), end, escapeSlashes) == end) return s.size() + 2;
  return json_writing_detail::escapedStringSize(s, escapeSlashes);
}

inline char* writeJSONString(char* room, std::string_view s, bool escapeSlashes) {
  const char* const end = s.data() + s.size();
  if (json_bytes::plainEnd(s.data(), end, escapeSlashes) != end) {
    return json_writing_detail::writeEscapedString(room, s, escapeSlashes);
  }
  room[0] = '"';
  json_bytes::copyBytes(room + 1, s.data(), s.size());
  room[s.size() + 1] = '"';
  return room + s.size() + 2;
}

}  // namespace vesk
