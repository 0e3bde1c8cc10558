#include "VeskCore/git/diff_target.h"

namespace vesk {

namespace {

JSONError corrupted(std::string message) { return JSONError{JSONError::Kind::dataCorrupted, std::move(message)}; }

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
  return JSONValue(std::visit(Visitor{}, value));
}

tl::expected<DiffTarget, JSONError> DiffTarget::decode(const JSONValue& json) {
  if (json.kind() != JSONValue::Kind::object) return tl::unexpected(corrupted("Expected to decode a JSON object"));
  const JSONValue::Object& object = json.objectValue();
  if (object.size() != 1) return tl::unexpected(corrupted("Expected one case of DiffTarget"));
  const auto& [name, payload] = *object.begin();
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

}  // namespace vesk

std::size_t std::hash<vesk::DiffTarget>::operator()(const vesk::DiffTarget& target) const {
  std::hash<std::string> text;
  std::size_t seed = target.value.index();
  auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  if (const auto* commit = std::get_if<vesk::DiffTarget::Commit>(&target.value)) mix(text(commit->id));
  if (const auto* range = std::get_if<vesk::DiffTarget::Range>(&target.value)) {
    mix(text(range->from));
    mix(text(range->to));
  }
  return seed;
}
