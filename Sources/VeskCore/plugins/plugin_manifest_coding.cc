// Decoding and encoding manifests over the member lists of
// plugin_manifest_fields.h, and the sentences of decoding faults.
#include <cmath>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "VeskCore/plugins/plugin_manifest.h"
#include "VeskCore/plugins/plugin_manifest_fields.h"

namespace vesk {

namespace {

using manifest_fields::Record;

// True only for std::optional. Decoder and Encoder branch on it at compile time, because an
// optional member may be absent or null where any other member may not.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// True only for std::vector. It is tested before the Record branch in both directions, so a list
// is walked element by element and each element is then read or written by its own type.
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// A text from the file, quoted on one line and cut short, for a sentence.
std::string quotedText(std::string_view text) {
  // Counted in bytes, not characters: a text of exactly 60 bytes is shown whole, one of 61 is cut.
  constexpr std::size_t kShown = 60;
  std::string out;
  if (text.size() <= kShown) {
    appendJSONString(out, text);
    return out;
  }
  // text[cut] is the first byte to be left out. While it is a UTF-8 continuation byte the cut
  // moves back: a three-byte character at bytes 58 to 60 gives cut 60, 59, then 58, so the whole
  // character is dropped instead of leaving half of it in the sentence.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  appendJSONString(out, std::string(text.substr(0, cut)) + "…");
  return out;
}

// When appendJSONDouble refuses the value, words stand in for it. NaN and negative infinity both
// fail d > 0 and come out as "a number".
std::string numberText(double d) {
  std::string out;
  if (!appendJSONDouble(out, d)) return d > 0 ? "an infinite number" : "a number";
  return out;
}

// Reads records member by member, keeping the path to where it is; the first
// fault is kept and every later read does nothing.
class Decoder {
 public:
  // Set only by fail, with the path as it stood at that moment. fromJSON looks here, not at the
  // result of readValue, to learn whether decoding worked.
  std::optional<PluginManifestError> error;

  // Picks its branch by the member's type. A record goes through manifest_fields::fields, which
  // comes back to operator() for each member, so nested lists and records recurse through these
  // two methods. False means a fault has been kept.
  template <class T>
  bool readValue(const JSONValue& value, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
      const std::string* s = value.stringValue();
      if (!s) return mismatch("String");
      out = *s;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      // Only an integer is accepted; the double branch just chooses the sentence. 1.5 differs from
      // its trunc and "isn't a whole number"; 1e300 equals its trunc but was not kept as an
      // integer, so it "is too large for a whole number".
      if (auto i = value.intValue()) {
        out = *i;
      } else if (auto d = value.numberValue()) {
        // The reader keeps every whole number of the signed 64-bit range as an integer.
        if (std::isfinite(*d) && *d == std::trunc(*d)) {
          return corrupted(numberText(*d) + " is too large for a whole number");
        }
        return corrupted(numberText(*d) + " isn't a whole number");
      } else {
        return mismatch("Int");
      }
    } else if constexpr (std::is_same_v<T, double>) {
      auto d = value.numberValue();
      if (!d) return mismatch("Double");
      if (!std::isfinite(*d)) return corrupted("the number is too large");
      out = *d;
    } else if constexpr (std::is_same_v<T, bool>) {
      auto b = value.boolValue();
      if (!b) return mismatch("Bool");
      out = *b;
    } else if constexpr (std::is_same_v<T, JSONValue>) {
      out = value;
    } else if constexpr (std::is_enum_v<T>) {
      const std::string* s = value.stringValue();
      if (!s) return mismatch("String");
      auto word = enumFromString<T>(*s);
      if (!word) {
        std::string words;
        // The refusal lists the accepted words, so the person can pick one without looking
        // elsewhere.
        for (std::string_view w : PluginManifestWords<T>::words) words += (words.empty() ? "" : ", ") + quotedText(w);
        return corrupted(quotedText(*s) + " isn't one of the words " + words);
      }
      out = *word;
    } else if constexpr (IsList<T>::value) {
      const JSONValue::Array* array = value.arrayValue();
      if (!array) return mismatch("JSON list");
      // Anything the member held before is dropped, so the result has the file's elements and no
      // others.
      out.clear();
      out.reserve(array->size());
      for (std::size_t i = 0; i < array->size(); ++i) {
        // Pushed before the read so a fault inside the element carries its position, and popped
        // before the early return too, since path_ is shared by the whole walk.
        path_.emplace_back(i);
        const JSONValue& element = (*array)[i];
        typename T::value_type item{};
        // A null element is a fault of its own and isn't skipped; skipping would shift the
        // positions of the elements after it.
        const bool ok = element.isNull() ? fail(PluginManifestError::Kind::valueNotFound, {}) : readValue(element, item);
        path_.pop_back();
        if (!ok) return false;
        out.push_back(std::move(item));
      }
    } else {
      static_assert(Record<T>, "a manifest member of an unknown type");
      if (value.kind() != JSONValue::Kind::object) return mismatch("JSON object");
      // Put back after the nested record is read; otherwise the outer record's remaining members
      // would be looked up in the inner object.
      const JSONValue* outer = object_;
      object_ = &value;
      manifest_fields::fields(*this, out);
      object_ = outer;
      return !error;
    }
    return true;
  }

  // One member of the record being read, in its turn.
  template <class T>
  void operator()(std::string_view key, T& out) {
    if (error) return;
    const JSONValue* value = (*object_)[key];
    path_.emplace_back(std::string(key));
    // For an optional member a missing key and a null mean the same and leave it empty. For any
    // other member they are two different faults.
    if constexpr (IsOptional<T>::value) {
      if (value && !value->isNull()) {
        // Read into a local first, so a failed read doesn't leave a half-filled value in the
        // member.
        typename T::value_type item{};
        if (readValue(*value, item)) out = std::move(item);
      } else {
        out.reset();
      }
    } else if (!value) {
      fail(PluginManifestError::Kind::keyNotFound, {});
    } else if (value->isNull()) {
      fail(PluginManifestError::Kind::valueNotFound, {});
    } else {
      readValue(*value, out);
    }
    path_.pop_back();
  }

 private:
  // Returns false so callers can return it directly. It must run before the caller pops path_,
  // because the copy taken here is what place() prints.
  bool fail(PluginManifestError::Kind kind, std::string detail) {
    if (!error) error = PluginManifestError{kind, path_, std::move(detail), {}};
    return false;
  }
  bool mismatch(std::string expected) { return fail(PluginManifestError::Kind::typeMismatch, std::move(expected)); }
  bool corrupted(std::string why) { return fail(PluginManifestError::Kind::dataCorrupted, std::move(why)); }

  // Borrowed from the value given to readValue, which must outlive the read. Null until the first
  // record is entered, so operator() may be called only from within one.
  const JSONValue* object_ = nullptr;
  std::vector<PluginManifestError::PathPart> path_;
};

// Writes records member by member into one JSON object.
struct Encoder {
  // Borrowed: the visitor adds to this object and doesn't own it, so the object must outlive the
  // visit.
  JSONValue::Object* object;

  template <class T>
  static JSONValue value(const T& v) {
    if constexpr (std::is_same_v<T, double>) {
      return JSONValue::fromDouble(v);
    } else if constexpr (std::is_enum_v<T>) {
      return JSONValue(toString(v));
    } else if constexpr (IsList<T>::value) {
      JSONValue::Array array;
      array.reserve(v.size());
      for (const auto& item : v) array.push_back(value(item));
      return JSONValue(std::move(array));
    } else if constexpr (Record<T>) {
      // Each nested record gets an object and an Encoder of its own, so its keys can't land among
      // those of the record around it.
      JSONValue::Object members;
      Encoder inner{&members};
      manifest_fields::fields(inner, v);
      return JSONValue(std::move(members));
    } else {
      return JSONValue(v);
    }
  }

  template <class T>
  void operator()(std::string_view key, const T& member) {
    if constexpr (IsOptional<T>::value) {
      // An empty optional writes no key at all instead of a null. Decoder turns a missing key back
      // into an empty optional, so the round trip holds.
      if (member) object->emplace(std::string(key), value(*member));
    } else {
      object->emplace(std::string(key), value(member));
    }
  }
};

}  // namespace

// The top value is read with an empty path, so a text holding just a list gives "the file should
// be a JSON object". A manifest that was partly filled before a fault is dropped with the decoder.
tl::expected<PluginManifest, PluginManifestError> PluginManifest::fromJSON(const JSONValue& value) {
  Decoder decoder;
  PluginManifest manifest;
  decoder.readValue(value, manifest);
  if (decoder.error) return tl::unexpected(std::move(*decoder.error));
  return manifest;
}

tl::expected<PluginManifest, PluginManifestError> PluginManifest::decode(std::string_view bytes) {
  // The whole text is read first, so a syntax fault anywhere comes before any member's.
  auto value = JSONValue::decode(bytes);
  if (!value) {
    PluginManifestError error;
    error.kind = PluginManifestError::Kind::notJSON;
    error.detail = value.error().description();
    return tl::unexpected(std::move(error));
  }
  return fromJSON(*value);
}

JSONValue PluginManifest::encode() const { return Encoder::value(*this); }

tl::expected<std::string, JSONError> PluginManifest::encodeText(const JSONWriteOptions& options) const {
  return encode().encode(options);
}

std::string PluginManifestError::place() const {
  std::string out;
  for (const PathPart& part : path) {
    if (!out.empty()) out += '.';
    if (const std::string* key = std::get_if<std::string>(&part)) {
      out += *key;
    } else {
      out += fmt::format("[{}]", std::get<std::size_t>(part));
    }
  }
  return out.empty() ? "the file" : out;
}

std::string PluginManifestError::description() const {
  switch (kind) {
    // The one kind whose sentence comes from `system`; the others use the path, the detail or
    // both.
    case Kind::unreadable: return system.description();
    case Kind::notJSON: return "not valid JSON: " + detail;
    case Kind::keyNotFound: return place() + " is missing";
    case Kind::valueNotFound: return place() + " is empty";
    case Kind::typeMismatch: return place() + " should be a " + detail;
    case Kind::dataCorrupted: return place() + ": " + detail;
  }
  // Reached only if kind holds a value outside the enumerators; every named kind returns above.
  return detail;
}

}  // namespace vesk
