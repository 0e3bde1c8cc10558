// The parameters the app sends to a language server and readers of what it
// answers, as JSON values: the "initialize" parameters, positions, file URIs
// and paths, locations, diagnostics and hover texts. Lines count from 0 and
// characters in UTF-16 units, as the protocol has them, passed through
// unchanged. Every reader takes any value, or none, and skips what does not
// have the expected shape. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/git/diff_types.h"
#include "VeskCore/languages/lsp_diagnostic.h"

namespace vesk {

// One block of hover text: prose, or code to show as it is.
struct LSPHoverBlock {
  std::string text;
  bool isCode = false;

  bool operator==(const LSPHoverBlock&) const = default;
};

// A place a server pointed to: a file, a line from 0 and a character from 0.
struct LSPLocation {
  std::string path;
  std::int64_t line = 0;
  std::int64_t character = 0;

  bool operator==(const LSPLocation&) const = default;
};

namespace LSP {

// What the client says of itself in "initialize".
inline constexpr std::string_view clientName = "Vesk";
inline constexpr std::string_view clientVersion = "0.5.0";

// The params of "initialize" for a project folder: the process id (null when
// absent), the folder as rootUri, rootPath and the one workspace folder, and
// the client's capabilities (UTF-16 positions only).
JSONValue initializeParams(std::string_view root, std::optional<std::int32_t> processID);

// {"line": line, "character": character}
JSONValue position(std::int64_t line, std::int64_t character);
// {"textDocument": {"uri": uri(path)}, "position": position(line, character)}
JSONValue textPosition(std::string_view path, std::int64_t line, std::int64_t character);

// The file URI of a path: "file://", the absolute path (a relative one is
// taken from the current folder) with every byte a URL path may not hold
// percent-encoded, and a final "/" when the path names an existing folder.
std::string uri(std::string_view path);
// The same without looking at the file system: no "/" is added.
std::string fileURI(std::string_view absolutePath);
// The path of a file URI, percent-decoded, without a final "/" (the root
// stays "/"), host, query and fragment left out. Absent for another scheme,
// for text that is no URI, and for a path that is empty, no valid UTF-8 or
// holds a NUL (%00).
std::optional<std::string> path(std::string_view uri);

// Locations of a definition or references answer: a Location, a LocationLink
// or a list of either; entries without a file URI or a start are skipped.
std::vector<LSPLocation> locations(const JSONValue* value);
inline std::vector<LSPLocation> locations(const std::optional<JSONValue>& value) {
  return locations(value ? &*value : nullptr);
}

// The diagnostics of a list (the "diagnostics" of publishDiagnostics); an
// unknown severity counts as an error; entries without a message or a whole
// range are skipped. A negative line or character skips the entry too.
std::vector<LSPDiagnostic> diagnostics(const JSONValue* value);
inline std::vector<LSPDiagnostic> diagnostics(const std::optional<JSONValue>& value) {
  return diagnostics(value ? &*value : nullptr);
}

// The blocks of a hover answer's "contents": marked strings, markup content,
// plain strings and lists of them; blocks that are only white space dropped.
std::vector<LSPHoverBlock> hover(const JSONValue* value);
inline std::vector<LSPHoverBlock> hover(const std::optional<JSONValue>& value) {
  return hover(value ? &*value : nullptr);
}

// Markdown cut at its fences into text and code blocks: fence lines dropped,
// rules ("---") dropped and headings made bold in text, an unclosed fence
// running to the end, empty blocks left out. Lines end at LF or CR LF.
std::vector<LSPHoverBlock> markdownBlocks(std::string_view text);

// The diagnostics, in order, that start on an added row of the diff.
std::vector<LSPDiagnostic> onAddedRows(const std::vector<LSPDiagnostic>& diagnostics,
                                       const std::vector<DiffLine>& rows);

// The integer member of an object, or absent when missing or of another type.
std::optional<std::int64_t> integer(const JSONValue* object, std::string_view key);
// The string member of an object, or nullptr.
const std::string* string(const JSONValue* object, std::string_view key);
// The object member of an object, or nullptr when missing or no object.
const JSONValue* object(const JSONValue* object, std::string_view key);

}  // namespace LSP

}  // namespace vesk
