// Reads the members of one JSON object into typed fields. The first problem
// (not an object, a missing required member, a member of the wrong kind) is
// kept as the reader's error; later reads answer defaults, so a decoder reads
// every field and checks once at the end. Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"

namespace vesk {

// "No value associated with key \"KEY\"".
JSONError jsonKeyNotFound(std::string_view key);
// "Expected to decode KIND for key \"KEY\"" ("a string", "a Bool", ...).
JSONError jsonWrongKind(std::string_view key, std::string_view kind);

class JSONObjectReader {
 public:
  // A value that is not an object fails at once with "Expected to decode a dictionary".
  explicit JSONObjectReader(const JSONValue& value);

  // Required members: missing or of another kind is an error. Optional ones:
  // missing or null reads as absent, present of another kind is an error.
  std::string string(std::string_view key);
  std::optional<std::string> optionalString(std::string_view key);
  bool boolean(std::string_view key);
  std::optional<bool> optionalBoolean(std::string_view key);
  std::int64_t integer(std::string_view key);
  std::optional<std::int64_t> optionalInteger(std::string_view key);
  // An int or a double.
  double number(std::string_view key);
  std::optional<double> optionalNumber(std::string_view key);
  std::vector<std::string> strings(std::string_view key);
  std::optional<std::vector<std::string>> optionalStrings(std::string_view key);
  std::vector<double> numbers(std::string_view key);
  // The member of any kind, null included; nullptr (and an error) when missing.
  const JSONValue* member(std::string_view key);
  // The member unless missing or null.
  const JSONValue* optionalMember(std::string_view key);
  // The elements of a required array member; nullptr (and an error) otherwise.
  const JSONValue::Array* array(std::string_view key);
  const JSONValue::Array* optionalArray(std::string_view key);

  // Keeps the problem unless one is kept already.
  void fail(JSONError error);
  // Keeps a nested decoder's failure; answers its value or nothing.
  template <class T>
  std::optional<T> take(tl::expected<T, JSONError> decoded) {
    if (decoded) return std::move(*decoded);
    fail(std::move(decoded.error()));
    return std::nullopt;
  }

  bool ok() const { return !error_; }
  const std::optional<JSONError>& error() const { return error_; }

  // The value when every read succeeded, else the first problem.
  template <class T>
  tl::expected<T, JSONError> finish(T value) {
    if (error_) return tl::unexpected(std::move(*error_));
    return value;
  }

 private:
  const JSONValue* find(std::string_view key) const;

  const JSONValue::Object* object_ = nullptr;
  std::optional<JSONError> error_;
};

}  // namespace vesk
