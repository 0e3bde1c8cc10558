// The outline of a file and the symbols of a workspace as one list type, read
// from a language server's document-symbol and workspace-symbol answers, or
// found without a server by the pattern rules of the file's language
// (simple_symbols.h). Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/json_value.h"

namespace vesk {

struct DocumentSymbol {
  enum class Kind { function, method, type, property, variable, constant, module, heading, other };

  std::string name;
  Kind kind = Kind::other;
  std::optional<std::string> container = std::nullopt;  // the enclosing symbol's or heading's name
  std::int64_t line = 1;                                // from 1
  std::int64_t column = 1;                              // UTF-16 units, from 1
  std::optional<std::string> path = std::nullopt;       // for workspace symbols

  // "path:line:column:name", the path empty when absent.
  std::string id() const;

  // "function", "method", ... "other".
  static std::string_view rawValue(Kind kind);
  // The kind of a raw value; absent for any other text.
  static std::optional<Kind> kindFromRaw(std::string_view raw);
  // The kind of the protocol's symbol kind number; `other` for none and
  // numbers outside 2 to 26.
  static Kind kindFromLSP(std::optional<std::int64_t> number);

  bool operator==(const DocumentSymbol&) const = default;
};

namespace LSP {

// A document-symbol answer, hierarchical or flat, depth first, sorted
// stably by line and column; a child's container is its parent's name.
// Elements without a name or a start (or with a negative one) are skipped
// with their children.
std::vector<DocumentSymbol> documentSymbols(const JSONValue* answer);
inline std::vector<DocumentSymbol> documentSymbols(const std::optional<JSONValue>& answer) {
  return documentSymbols(answer ? &*answer : nullptr);
}

// A workspace-symbol answer in the server's order, each with its file's path;
// elements without a name or a file URI are left out; one without a range
// stands at line 1, column 1.
std::vector<DocumentSymbol> workspaceSymbols(const JSONValue* answer);
inline std::vector<DocumentSymbol> workspaceSymbols(const std::optional<JSONValue>& answer) {
  return workspaceSymbols(answer ? &*answer : nullptr);
}

}  // namespace LSP

}  // namespace vesk
