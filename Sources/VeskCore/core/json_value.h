// JSONValue: a JSON value whose shape is not fixed in advance, with the
// system's JSON reader and writer. Plain value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace vesk {

// A failure to read or write JSON; description() is the sentence shown.
struct JSONError {
  enum class Kind {
    dataCorrupted,  // the text is not JSON, or a value is not of the kind asked for
    keyNotFound,    // a required member is missing
    invalidValue,   // a value cannot be written (NaN, infinity)
  };
  Kind kind = Kind::dataCorrupted;
  std::string message;

  const std::string& description() const { return message; }
  bool operator==(const JSONError&) const = default;
};

// How JSON text is written. Object members are always written in ascending
// byte order of their keys.
struct JSONWriteOptions {
  bool pretty = false;         // indented, one member per line
  bool escapeSlashes = false;  // "/" written as "\/"
};

// How JSON text is read.
struct JSONReadOptions {
  // JSON5 as well: comments, trailing commas, unquoted member names, single
  // quotes, JSON5 escapes, hexadecimal and signed numbers, Infinity and NaN.
  // Errors still name the failing line ("line 3").
  bool json5 = false;
};

class JSONValue {
 public:
  // The case numbers are the ones hashing uses.
  enum class Kind : std::uint8_t { null = 0, boolean = 1, integer = 2, real = 3, string = 4, array = 5, object = 6 };
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue, std::less<>>;

  JSONValue() noexcept = default;
  JSONValue(std::nullptr_t) noexcept {}
  JSONValue(bool b) : value_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  JSONValue(T i) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (i > static_cast<T>(INT64_MAX)) {
        value_ = static_cast<double>(i);
        return;
      }
    }
    value_ = static_cast<std::int64_t>(i);
  }
  JSONValue(char c) : value_(std::string(1, c)) {}
  JSONValue(const char* s) : value_(std::string(s)) {}
  JSONValue(std::string s) : value_(std::move(s)) {}
  JSONValue(std::string_view s) : value_(std::string(s)) {}
  JSONValue(Array a) : value_(std::move(a)) {}
  JSONValue(Object o) : value_(std::move(o)) {}
  // Doubles have no literal form: 1.0 must not become an int by accident.
  static JSONValue fromDouble(double d) {
    JSONValue v;
    v.value_ = d;
    return v;
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isNull() const { return kind() == Kind::null; }

  // The payload of a string; nullptr for every other case.
  const std::string* stringValue() const { return std::get_if<std::string>(&value_); }
  // The payload of an int; absent for every other case (a double is never converted).
  std::optional<std::int64_t> intValue() const;
  // The payload of a bool; absent for every other case.
  std::optional<bool> boolValue() const;
  // A double, or an int converted to double; absent for every other case.
  std::optional<double> numberValue() const;
  // The payload of an array; nullptr for every other case.
  const Array* arrayValue() const { return std::get_if<Array>(&value_); }
  // The payload of an object; an empty map for every other case.
  const Object& objectValue() const;
  // The member under key of an object; nullptr when there is none or this is no object.
  const JSONValue* operator[](std::string_view key) const;

  // Mutable payloads for building values; nullptr when the case differs.
  std::string* mutableString() { return std::get_if<std::string>(&value_); }
  Array* mutableArray() { return std::get_if<Array>(&value_); }
  Object* mutableObject() { return std::get_if<Object>(&value_); }

  // Same case and equal payloads; strings by canonical equivalence, doubles by
  // IEEE comparison, objects whatever their member order.
  bool operator==(const JSONValue& other) const;
  std::size_t hash() const;

  // Reads one value filling the whole text: a NUL byte ends nothing, and is
  // refused as any other stray byte. Nesting deeper than kMaxDepth is an error.
  static tl::expected<JSONValue, JSONError> decode(std::string_view text);
  // decode, leniently when the options ask for it.
  static tl::expected<JSONValue, JSONError> decode(std::string_view text, const JSONReadOptions& options);
  // Whether decode would accept the text, answered without building the value.
  static bool isValid(std::string_view text);
  // Writes this value; fails only for a NaN or an infinity anywhere inside.
  tl::expected<std::string, JSONError> encode(const JSONWriteOptions& options = {}) const;
  // Appends this value's text to out; on failure out holds a partial text.
  tl::expected<void, JSONError> encodeInto(std::string& out, const JSONWriteOptions& options = {}) const;

  static constexpr int kMaxDepth = 512;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object> value_;
};

// Appends s as a JSON string (quoted, escaped; invalid UTF-8 becomes U+FFFD).
void appendJSONString(std::string& out, std::string_view s, bool escapeSlashes = false);

// Writes a double in its shortest exact form, a whole one without a fraction;
// fails for NaN and infinity.
tl::expected<void, JSONError> appendJSONDouble(std::string& out, double d);

}  // namespace vesk

template <>
struct std::hash<vesk::JSONValue> {
  std::size_t operator()(const vesk::JSONValue& v) const { return v.hash(); }
};
