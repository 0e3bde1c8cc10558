/*
 * Looks up members of one JSON object by key and converts each to the type asked for, keeping the
 * first problem as a sticky error. Typed reads go through one of two lookups, for required or
 * optional members, and both answer null once an error is held, so later reads fall through to
 * defaults. A default therefore says nothing by itself: the error has to be checked before the
 * values are used.
 */
#include "VeskCore/core/json_object_reader.h"

namespace vesk {

JSONError jsonKeyNotFound(std::string_view key) {
  return JSONError{JSONError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\""};
}

JSONError jsonWrongKind(std::string_view key, std::string_view kind) {
  return JSONError{JSONError::Kind::dataCorrupted,
                   "Expected to decode " + std::string(kind) + " for key \"" + std::string(key) + "\""};
}

// Points into the value instead of copying it, so the value must outlive the reader and any member
// or array pointer obtained from it.
JSONObjectReader::JSONObjectReader(const JSONValue& value) {
  if (value.kind() == JSONValue::Kind::object) {
    object_ = &value.objectValue();
  } else {
    error_ = JSONError{JSONError::Kind::dataCorrupted, "Expected to decode a dictionary"};
  }
}

void JSONObjectReader::fail(JSONError error) {
  // Needed for callers such as take(), which can report a failure after an earlier one; the
  // earlier one wins.
  if (!error_) error_ = std::move(error);
}

const JSONValue* JSONObjectReader::find(std::string_view key) const {
  // Null when the reader was built on something other than an object.
  if (!object_) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &it->second;
}

// A null member counts as present here, so a required string that is null is reported as the wrong
// kind, not as missing.
const JSONValue* JSONObjectReader::member(std::string_view key) {
  if (error_) return nullptr;
  const JSONValue* v = find(key);
  if (!v) fail(jsonKeyNotFound(key));
  return v;
}

// Unlike member(), records nothing when the key is absent.
const JSONValue* JSONObjectReader::optionalMember(std::string_view key) {
  if (error_) return nullptr;
  const JSONValue* v = find(key);
  return v && !v->isNull() ? v : nullptr;
}

std::string JSONObjectReader::string(std::string_view key) {
  const JSONValue* v = member(key);
  // The error is already held at this point, from this lookup or an earlier read.
  if (!v) return {};
  if (const auto* s = v->stringValue()) return *s;
  fail(jsonWrongKind(key, "a string"));
  return {};
}

std::optional<std::string> JSONObjectReader::optionalString(std::string_view key) {
  const JSONValue* v = optionalMember(key);
  if (!v) return std::nullopt;
  if (const auto* s = v->stringValue()) return *s;
  fail(jsonWrongKind(key, "a string"));
  return std::nullopt;
}

bool JSONObjectReader::boolean(std::string_view key) {
  const JSONValue* v = member(key);
  if (!v) return false;
  if (auto b = v->boolValue()) return *b;
  fail(jsonWrongKind(key, "a Bool"));
  return false;
}

std::optional<bool> JSONObjectReader::optionalBoolean(std::string_view key) {
  const JSONValue* v = optionalMember(key);
  if (!v) return std::nullopt;
  if (auto b = v->boolValue()) return b;
  fail(jsonWrongKind(key, "a Bool"));
  return std::nullopt;
}

std::int64_t JSONObjectReader::integer(std::string_view key) {
  const JSONValue* v = member(key);
  if (!v) return 0;
  // Zero is a valid result as well as the default, so a caller cannot tell a failure from the
  // value alone.
  if (auto i = v->intValue()) return *i;
  fail(jsonWrongKind(key, "an Int"));
  return 0;
}

std::optional<std::int64_t> JSONObjectReader::optionalInteger(std::string_view key) {
  const JSONValue* v = optionalMember(key);
  if (!v) return std::nullopt;
  if (auto i = v->intValue()) return i;
  fail(jsonWrongKind(key, "an Int"));
  return std::nullopt;
}

double JSONObjectReader::number(std::string_view key) {
  const JSONValue* v = member(key);
  if (!v) return 0;
  if (auto d = v->numberValue()) return *d;
  fail(jsonWrongKind(key, "a Double"));
  return 0;
}

std::optional<double> JSONObjectReader::optionalNumber(std::string_view key) {
  const JSONValue* v = optionalMember(key);
  if (!v) return std::nullopt;
  if (auto d = v->numberValue()) return d;
  fail(jsonWrongKind(key, "a Double"));
  return std::nullopt;
}

// Answers a pointer to the elements in place; nothing is copied.
const JSONValue::Array* JSONObjectReader::array(std::string_view key) {
  const JSONValue* v = member(key);
  if (!v) return nullptr;
  if (const auto* a = v->arrayValue()) return a;
  fail(jsonWrongKind(key, "an array"));
  return nullptr;
}

const JSONValue::Array* JSONObjectReader::optionalArray(std::string_view key) {
  const JSONValue* v = optionalMember(key);
  if (!v) return nullptr;
  if (const auto* a = v->arrayValue()) return a;
  fail(jsonWrongKind(key, "an array"));
  return nullptr;
}

namespace {

// One element that is no string rejects the whole list: ["a", 1] gives an error and no strings.
// The message names the array's key, not the position of the element.
std::optional<std::vector<std::string>> stringsOf(JSONObjectReader& reader, std::string_view key,
                                                  const JSONValue::Array& a) {
  std::vector<std::string> out;
  out.reserve(a.size());
  for (const auto& e : a) {
    const auto* s = e.stringValue();
    if (!s) {
      reader.fail(jsonWrongKind(key, "an array of strings"));
      return std::nullopt;
    }
    out.push_back(*s);
  }
  return out;
}

}  // namespace

std::vector<std::string> JSONObjectReader::strings(std::string_view key) {
  const auto* a = array(key);
  if (!a) return {};
  // An empty result can mean an empty array or a failure; the held error tells them apart.
  return stringsOf(*this, key, *a).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> JSONObjectReader::optionalStrings(std::string_view key) {
  const auto* a = optionalArray(key);
  // Absent, null and failed all answer nothing, while an empty array answers an empty list.
  if (!a) return std::nullopt;
  return stringsOf(*this, key, *a);
}

// Follows the all-or-nothing rule of the string lists: numbers read before a bad element are
// thrown away.
std::vector<double> JSONObjectReader::numbers(std::string_view key) {
  const auto* a = array(key);
  if (!a) return {};
  std::vector<double> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto d = e.numberValue();
    if (!d) {
      fail(jsonWrongKind(key, "an array of numbers"));
      return {};
    }
    out.push_back(*d);
  }
  return out;
}

}  // namespace vesk
