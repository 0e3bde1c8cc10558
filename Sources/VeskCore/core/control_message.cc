#include "VeskCore/core/control_message.h"

namespace vesk {

ControlResponse ControlResponse::success(std::string id, JSONValue result) {
  return ControlResponse{std::move(id), true, std::move(result), std::nullopt};
}

ControlResponse ControlResponse::failure(std::string id, std::string message) {
  return ControlResponse{std::move(id), false, std::nullopt, std::move(message)};
}

namespace ControlCoding {

namespace {

JSONError keyNotFound(std::string_view key) {
  return JSONError{JSONError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\""};
}

JSONError wrongKind(std::string_view key, std::string_view expected) {
  return JSONError{JSONError::Kind::dataCorrupted,
                   "Expected to decode " + std::string(expected) + " for key \"" + std::string(key) + "\""};
}

tl::expected<JSONValue::Object, JSONError> decodeObject(std::string_view line) {
  auto value = JSONValue::decode(line);
  if (!value) return tl::unexpected(value.error());
  if (value->kind() != JSONValue::Kind::object) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, "Expected to decode a JSON object"});
  }
  return std::move(*value->mutableObject());
}

// A member that may be missing or null; present, it must be a string.
tl::expected<std::optional<std::string>, JSONError> optionalString(JSONValue::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->second.isNull()) return std::optional<std::string>();
  if (auto* s = it->second.mutableString()) return std::optional<std::string>(std::move(*s));
  return tl::unexpected(wrongKind(key, "a string"));
}

tl::expected<std::string, JSONError> requiredString(JSONValue::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return tl::unexpected(keyNotFound(key));
  if (auto* s = it->second.mutableString()) return std::move(*s);
  return tl::unexpected(wrongKind(key, "a string"));
}

tl::expected<std::string, JSONError> line(const JSONValue& value) {
  std::string out;
  if (auto r = value.encodeInto(out, JSONWriteOptions{.pretty = false, .escapeSlashes = false}); !r) {
    return tl::unexpected(r.error());
  }
  out += '\n';
  return out;
}

}  // namespace

JSONValue jsonObject(const ControlRequest& request) {
  return JSONValue(JSONValue::Object{
      {"id", JSONValue(request.id)},
      {"cmd", JSONValue(request.cmd)},
      {"args", JSONValue(request.args)},
  });
}

JSONValue jsonObject(const ControlResponse& response) {
  JSONValue::Object o{{"id", JSONValue(response.id)}, {"ok", JSONValue(response.ok)}};
  if (response.result) o.emplace("result", *response.result);
  if (response.error) o.emplace("error", JSONValue(*response.error));
  return JSONValue(std::move(o));
}

tl::expected<std::string, JSONError> encodeLine(const ControlRequest& request) { return line(jsonObject(request)); }
tl::expected<std::string, JSONError> encodeLine(const ControlResponse& response) { return line(jsonObject(response)); }
tl::expected<std::string, JSONError> encodeLine(const JSONValue& value) { return line(value); }

tl::expected<ControlRequest, JSONError> decodeRequest(std::string_view text) {
  auto object = decodeObject(text);
  if (!object) return tl::unexpected(object.error());
  ControlRequest request;
  auto id = optionalString(*object, "id");
  if (!id) return tl::unexpected(id.error());
  request.id = id->value_or("");
  auto cmd = requiredString(*object, "cmd");
  if (!cmd) return tl::unexpected(cmd.error());
  request.cmd = std::move(*cmd);
  if (auto it = object->find("args"); it != object->end() && !it->second.isNull()) {
    auto* args = it->second.mutableObject();
    if (!args) return tl::unexpected(wrongKind("args", "a dictionary"));
    request.args = std::move(*args);
  }
  return request;
}

tl::expected<ControlResponse, JSONError> decodeResponse(std::string_view text) {
  auto object = decodeObject(text);
  if (!object) return tl::unexpected(object.error());
  ControlResponse response;
  auto id = requiredString(*object, "id");
  if (!id) return tl::unexpected(id.error());
  response.id = std::move(*id);
  auto ok = object->find("ok");
  if (ok == object->end()) return tl::unexpected(keyNotFound("ok"));
  if (!ok->second.boolValue()) return tl::unexpected(wrongKind("ok", "a Bool"));
  response.ok = *ok->second.boolValue();
  if (auto it = object->find("result"); it != object->end() && !it->second.isNull()) {
    response.result = std::move(it->second);
  }
  auto error = optionalString(*object, "error");
  if (!error) return tl::unexpected(error.error());
  response.error = std::move(*error);
  return response;
}

}  // namespace ControlCoding

}  // namespace vesk
