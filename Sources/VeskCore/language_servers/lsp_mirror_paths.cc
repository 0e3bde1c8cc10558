/*
 * Rewrites an LSP message in place by walking its JSON tree, with one direction flag choosing
 * which way addresses are mapped. Strings are judged by the key they stand under: a URI is split,
 * its path decoded and mapped, then encoded again with its query or fragment put back. A string
 * whose mapping gives no result keeps its text.
 */
#include "VeskCore/language_servers/lsp_mirror_paths.h"

#include "VeskCore/core/text_rules.h"
#include "VeskCore/language_servers/lsp_messages.h"

namespace vesk::LSPMirrorPaths {

namespace {

using TextRules::hexDigitValue;

// A file URI without a host: its decoded path and what follows the path (query, fragment).
struct FileURI {
  std::string path;
  std::string_view rest;
};

std::optional<FileURI> parsed(std::string_view uri) {
  if (uri.size() < 8) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    if ((uri[i] | 0x20) != "file"[i]) return std::nullopt;
  }
  if (uri.substr(4, 4) != ":///") return std::nullopt;
  // Offset 7 keeps the third slash as the start of the path.
  std::string_view encoded = uri.substr(7);
  std::size_t stop = encoded.find_first_of("?#");
  std::string_view rest = stop == std::string_view::npos ? std::string_view() : encoded.substr(stop);
  encoded = encoded.substr(0, stop);
  FileURI out{{}, rest};
  out.path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out.path += encoded[i];
      continue;
    }
    if (i + 2 >= encoded.size() || hexDigitValue(encoded[i + 1]) < 0 || hexDigitValue(encoded[i + 2]) < 0) {
      return std::nullopt;
    }
    out.path += static_cast<char>(hexDigitValue(encoded[i + 1]) * 16 + hexDigitValue(encoded[i + 2]));
    i += 2;
  }
  return out;
}

std::string joined(std::string_view path, bool trailingSlash, std::string_view rest) {
  std::string out = LSP::fileURI(path);
  // LSP::fileURI adds no final slash, so a folder's own is restored here.
  if (trailingSlash && !path.ends_with('/')) out += '/';
  out.append(rest);
  return out;
}

enum class Direction { in, out };

void walk(JSONValue& value, const RemotePathMap& map, Direction direction, int depth);

void mapKeys(JSONValue& changes, const RemotePathMap& map, Direction direction) {
  JSONValue::Object* members = changes.mutableObject();
  if (!members) return;
  JSONValue::Object mapped;
  for (auto& [key, edits] : *members) {
    auto changed = direction == Direction::in ? localURI(key, map) : serverURI(key, map);
    // An unmapped key is kept as it was; if two keys map to the same URI, the later edits replace
    // the earlier.
    mapped.insert_or_assign(changed ? *changed : key, std::move(edits));
  }
  *members = std::move(mapped);
}

void walk(JSONValue& value, const RemotePathMap& map, Direction direction, int depth) {
  if (depth > JSONValue::kMaxDepth) return;
  if (JSONValue::Array* list = value.mutableArray()) {
    // Strings that sit directly in a list have no key of their own and stay unchanged.
    for (auto& element : *list) walk(element, map, direction, depth + 1);
    return;
  }
  JSONValue::Object* members = value.mutableObject();
  if (!members) return;
  for (auto& [key, member] : *members) {
    if (std::string* text = member.mutableString()) {
      if (isURIKey(key)) {
        auto changed = direction == Direction::in ? localURI(*text, map) : serverURI(*text, map);
        if (changed) *text = std::move(*changed);
      } else if (direction == Direction::out && isPathKey(key)) {
        if (auto server = map.remote(*text)) *text = std::move(*server);
      }
      continue;
    }
    if (key == "changes") mapKeys(member, map, direction);
    // After the keys of "changes" are mapped, its values are still walked for nested URIs.
    walk(member, map, direction, depth + 1);
  }
}

}  // namespace

bool isURIKey(std::string_view key) {
  return key == "uri" || key == "target" || key.ends_with("Uri") || key.ends_with("URI");
}

bool isPathKey(std::string_view key) { return key == "path" || key.ends_with("Path"); }

std::optional<std::string> localURI(std::string_view uri, const RemotePathMap& map) {
  auto file = parsed(uri);
  if (!file) return std::nullopt;
  // In the root path "/" the one slash is the path itself, hence the size check.
  return joined(map.local(file->path), file->path.size() > 1 && file->path.ends_with('/'), file->rest);
}

std::optional<std::string> serverURI(std::string_view uri, const RemotePathMap& map) {
  auto file = parsed(uri);
  if (!file) return std::nullopt;
  auto server = map.remote(file->path);
  if (!server) return std::nullopt;
  return joined(*server, file->path.ends_with('/'), file->rest);
}

void inbound(JSONValue& message, const RemotePathMap& map) { walk(message, map, Direction::in, 0); }

void outbound(JSONValue& message, const RemotePathMap& map) { walk(message, map, Direction::out, 0); }

}  // namespace vesk::LSPMirrorPaths
