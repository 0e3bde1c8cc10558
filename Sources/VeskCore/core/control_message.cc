#include "VeskCore/core/control_message.h"

#include <cstring>
#include <utility>

#include "VeskCore/core/json_plain_bytes.h"
#include "VeskCore/core/json_writing.h"

namespace vesk {

namespace ControlCoding {

JSONError keyNotFound(std::string_view key) {
  return JSONError{JSONError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\""};
}

JSONError wrongKind(std::string_view key, std::string_view expected) {
  return JSONError{JSONError::Kind::dataCorrupted,
                   "Expected to decode " + std::string(expected) + " for key \"" + std::string(key) + "\""};
}

namespace {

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

constexpr JSONWriteOptions kLineOptions{.pretty = false, .escapeSlashes = false};

tl::expected<std::string, JSONError> line(const JSONValue& value) {
  std::string out;
  if (auto r = value.encodeInto(out, kLineOptions); !r) return tl::unexpected(r.error());
  out += '\n';
  return out;
}

// Steps over `word` where the text goes on with it.
template <std::size_t N>
bool takeToken(const char*& at, const char* end, const char (&word)[N]) {
  constexpr std::size_t size = N - 1;
  if (static_cast<std::size_t>(end - at) < size || std::memcmp(at, word, size) != 0) return false;
  at += size;
  return true;
}

// Steps over a string of plain bytes (ASCII without escapes or bytes below
// 0x20) and its closing quote, the opening one passed; nothing for any
// other string.
[[gnu::always_inline]] inline std::optional<std::string_view> takePlainString(const char*& at, const char* end) {
  const char* from = at;
  at = json_bytes::plainEnd(at, end, false);
  if (at == end || *at != '"') return std::nullopt;
  return std::string_view(from, static_cast<std::size_t>(at++ - from));
}

// Reads the response lines that the server writes without a JSON tree: one
// object of known members whose values are null, true, false, {} or plain
// strings, spaces allowed between them. Any other text is refused here and
// left to the full reader, so both readers give the same answer.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // A token, after any space.
  template <std::size_t N>
  bool take(const char (&word)[N]) {
    if (takeToken(at_, end_, word)) return true;
    skipSpace();
    return takeToken(at_, end_, word);
  }

  std::optional<std::string_view> plainString() { return take("\"") ? takePlainString(at_, end_) : std::nullopt; }

  // The members one after another: `member` reads each value after its key
  // and answers false for a key or value it does not take.
  template <typename Member>
  bool members(const Member& member) {
    if (!take("{")) return false;
    do {
      auto key = plainString();
      if (!key || !take(":") || !member(*key)) return false;
    } while (take(","));
    if (!take("}")) return false;
    skipSpace();
    return at_ == end_;
  }

 private:
  void skipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  const char* at_;
  const char* end_;
};

}  // namespace

// The request line as clients write it, compact: keys are matched whole,
// with their quotes and colon, and a line with any space is left to the
// full reader.
std::optional<PlainRequest> plainRequest(std::string_view line) {
  const char* at = line.data();
  const char* const end = at + line.size();
  PlainRequest request;
  bool seenId = false, seenCmd = false, seenArgs = false;
  const auto quoted = [&] { return takeToken(at, end, "\"") ? takePlainString(at, end) : std::nullopt; };
  if (!takeToken(at, end, "{")) return std::nullopt;
  do {
    // A line with a key written twice is left to the full reader too.
    if (takeToken(at, end, "\"id\":")) {
      if (std::exchange(seenId, true)) return std::nullopt;
      if (takeToken(at, end, "null")) continue;
      auto value = quoted();
      if (!value) return std::nullopt;
      request.id = *value;
    } else if (takeToken(at, end, "\"cmd\":")) {
      if (std::exchange(seenCmd, true)) return std::nullopt;
      auto value = quoted();
      if (!value) return std::nullopt;
      request.cmd = *value;
    } else if (takeToken(at, end, "\"args\":")) {
      if (std::exchange(seenArgs, true)) return std::nullopt;
      if (!takeToken(at, end, "{}") && !takeToken(at, end, "null")) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } while (takeToken(at, end, ","));
  if (!takeToken(at, end, "}") || at != end || !seenCmd) return std::nullopt;
  return request;
}

namespace {

std::optional<ControlResponse> flatResponse(std::string_view text) {
  FlatReader reader(text);
  ControlResponse response;
  bool seenId = false, seenOk = false, seenResult = false, seenError = false;
  bool read = reader.members([&](std::string_view key) {
    if (key == "id" && !seenId) {
      seenId = true;
      auto value = reader.plainString();
      if (value) response.id.assign(*value);
      return value.has_value();
    }
    if (key == "ok" && !seenOk) {
      seenOk = true;
      response.ok = reader.take("true");
      return response.ok || reader.take("false");
    }
    if (key == "error" && !seenError) {
      seenError = true;
      if (reader.take("null")) return true;
      auto value = reader.plainString();
      if (value) response.error.emplace(*value);
      return value.has_value();
    }
    if (key == "result" && !seenResult) {
      seenResult = true;
      if (reader.take("null")) return true;
      if (reader.take("true")) {
        response.result.emplace(true);
        return true;
      }
      if (reader.take("false")) {
        response.result.emplace(false);
        return true;
      }
      if (reader.take("{")) {
        response.result.emplace(JSONValue::Object{});
        return reader.take("}");
      }
      auto value = reader.plainString();
      if (value) response.result.emplace(std::string(*value));
      return value.has_value();
    }
    return false;
  });
  if (!read || !seenId || !seenOk) return std::nullopt;
  return response;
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

// Both messages are written member by member, in the order of their keys, as
// the writer writes their JSON objects.
tl::expected<std::string, JSONError> encodeLine(const ControlRequest& request) {
  std::string out;
  out.reserve(40 + request.cmd.size() + request.id.size());
  out += "{\"args\":{";
  bool first = true;
  for (const auto& [key, value] : request.args) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, key);
    out += ':';
    if (auto r = value.encodeInto(out, kLineOptions); !r) return tl::unexpected(r.error());
  }
  out += "},\"cmd\":";
  appendJSONString(out, request.cmd);
  out += ",\"id\":";
  appendJSONString(out, request.id);
  out += "}\n";
  return out;
}

// A response's line, member by member in the order of their keys, as the
// writer writes its JSON object: counted first, then written in one piece.
tl::expected<std::size_t, JSONError> lineSize(const ControlResponse& response) {
  std::size_t bytes = std::string_view("{\"id\":").size() + jsonStringSize(response.id) +
                      (response.ok ? std::string_view(",\"ok\":true") : std::string_view(",\"ok\":false")).size() + 2;
  if (response.error) bytes += std::string_view("\"error\":,").size() + jsonStringSize(*response.error);
  if (response.result) {
    if (const std::string* string = response.result->stringValue()) {
      return bytes + std::string_view(",\"result\":").size() + jsonStringSize(*string);
    }
    auto result = jsonEncodedSize(*response.result, kLineOptions);
    if (!result) return tl::unexpected(result.error());
    bytes += std::string_view(",\"result\":").size() + *result;
  }
  return bytes;
}

// Puts a literal's bytes (without its NUL) in fixed-size moves.
template <std::size_t N>
void putLiteral(char*& room, const char (&text)[N]) {
  std::memcpy(room, text, N - 1);
  room += N - 1;
}

std::optional<std::size_t> mostLineSize(const ControlResponse& response) {
  // A string's byte takes at most six: a control byte written \u00XX.
  auto most = [](const std::string& text) { return 6 * text.size() + 2; };
  std::size_t bytes = std::string_view("{\"id\":,\"ok\":false}\n").size() + most(response.id);
  if (response.error) bytes += std::string_view("\"error\":,").size() + most(*response.error);
  if (response.result) {
    const std::string* string = response.result->stringValue();
    if (!string) return std::nullopt;
    bytes += std::string_view(",\"result\":").size() + most(*string);
  }
  return bytes;
}

char* writeLine(const ControlResponse& response, char* room) {
  if (response.error) {
    putLiteral(room, "{\"error\":");
    room = writeJSONString(room, *response.error);
    putLiteral(room, ",\"id\":");
  } else {
    putLiteral(room, "{\"id\":");
  }
  room = writeJSONString(room, response.id);
  if (response.ok) {
    putLiteral(room, ",\"ok\":true");
  } else {
    putLiteral(room, ",\"ok\":false");
  }
  if (response.result) {
    putLiteral(room, ",\"result\":");
    if (const std::string* string = response.result->stringValue()) {
      room = writeJSONString(room, *string);
    } else {
      room = jsonEncodeTo(room, *response.result, kLineOptions);
    }
  }
  putLiteral(room, "}\n");
  return room;
}

tl::expected<std::string, JSONError> encodeLine(const ControlResponse& response) {
  auto size = lineSize(response);
  if (!size) return tl::unexpected(size.error());
  std::string out(*size, '\0');
  writeLine(response, out.data());
  return out;
}
tl::expected<std::string, JSONError> encodeLine(const JSONValue& value) { return line(value); }

tl::expected<ControlRequest, JSONError> decodeRequest(std::string_view text) {
  if (auto plain = plainRequest(text)) return ControlRequest{std::string(plain->id), std::string(plain->cmd), {}};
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
  if (auto flat = flatResponse(text)) return std::move(*flat);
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
