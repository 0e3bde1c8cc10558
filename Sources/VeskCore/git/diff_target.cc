/*
 * Converts a diff target to and from JSON and hashes it. The JSON is an object whose single member
 * names the case and holds its payload, so the names and keys written by jsonValue must stay the
 * same as those decode looks for. Decoding checks the shape from the outside in and returns the
 * first error it meets.
 */
#include "VeskCore/git/diff_target.h"

#include "VeskCore/core/value_hasher.h"

namespace vesk {

namespace {

JSONError corrupted(std::string message) { return JSONError{JSONError::Kind::dataCorrupted, std::move(message)}; }

// Reads one string member of a case's payload. An absent key and a value of another type give
// different kinds of error, and both messages name the key.
tl::expected<std::string, JSONError> revision(const JSONValue& payload, std::string_view key) {
  const JSONValue* member = payload[key];
  if (!member) {
    return tl::unexpected(
        JSONError{JSONError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\""});
  }
  if (!member->stringValue())
    return tl::unexpected(corrupted("Expected to decode a string for key \"" + std::string(key) + "\""));
  return *member->stringValue();
}

}  // namespace

JSONValue DiffTarget::jsonValue() const {
  struct Visitor {
    JSONValue::Object operator()(const Commit& c) const {
      return {{"commit", JSONValue(JSONValue::Object{{"_0", JSONValue(c.id)}})}};
    }
    JSONValue::Object operator()(const Range& r) const {
      return {{"range", JSONValue(JSONValue::Object{{"from", JSONValue(r.from)}, {"to", JSONValue(r.to)}})}};
    }
    JSONValue::Object operator()(const Head&) const { return {{"head", JSONValue(JSONValue::Object{})}}; }
    JSONValue::Object operator()(const Branch&) const { return {{"branch", JSONValue(JSONValue::Object{})}}; }
  };
  // The visitor needs an overload for each alternative of the variant; a new case without one does
  // not compile.
  return JSONValue(std::visit(Visitor{}, value));
}

tl::expected<DiffTarget, JSONError> DiffTarget::decode(const JSONValue& json) {
  if (json.kind() != JSONValue::Kind::object) return tl::unexpected(corrupted("Expected to decode a JSON object"));
  const JSONValue::Object& object = json.objectValue();
  // Checked before begin() is dereferenced below, which would be invalid for an empty object.
  if (object.size() != 1) return tl::unexpected(corrupted("Expected one case of DiffTarget"));
  const auto& [name, payload] = *object.begin();
  // Holds for head and branch too, though they read nothing from their payload: {"head": {}}
  // decodes, {"head": null} does not.
  if (payload.kind() != JSONValue::Kind::object) {
    return tl::unexpected(corrupted("Expected to decode a JSON object for key \"" + name + "\""));
  }
  if (name == "head") return head();
  if (name == "branch") return branch();
  if (name == "commit") {
    auto id = revision(payload, "_0");
    if (!id) return tl::unexpected(id.error());
    return commit(std::move(*id));
  }
  if (name == "range") {
    auto from = revision(payload, "from");
    if (!from) return tl::unexpected(from.error());
    auto to = revision(payload, "to");
    if (!to) return tl::unexpected(to.error());
    return range(std::move(*from), std::move(*to));
  }
  return tl::unexpected(corrupted("Unknown case \"" + name + "\" of DiffTarget"));
}

std::size_t DiffTarget::hash() const {
  ValueHasher h;
  // The case goes in first. Head and Branch have no payload, so their indexes, 2 and 3, are all
  // that tells them apart here.
  h.add(static_cast<std::int64_t>(value.index()));
  if (const auto* c = std::get_if<Commit>(&value)) h.add(c->id);
  if (const auto* r = std::get_if<Range>(&value)) {
    h.add(r->from);
    h.add(r->to);
  }
  return h.value();
}

}  // namespace vesk
