/*
 * Turns a language server's answers into flat lists of symbols and maps symbol kinds between the
 * enum, its text form and the protocol's numbers. Both readers give an empty list when the answer
 * is absent or not an array. The document reader walks nested elements recursively, collecting
 * parents before children, and sorts at the end; the workspace reader makes a single pass and does
 * not sort. The two share the kind mapping and the shift from the protocol's zero-based positions
 * to positions from 1.
 */
#include "VeskCore/language_servers/document_symbol.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "VeskCore/language_servers/lsp_messages.h"
#include "VeskCore/languages/saturating_sum.h"

namespace vesk {

namespace {

// Indexed by the numeric value of Kind, so the order here must match the enum's declaration;
// rawValue and kindFromRaw both rely on it.
constexpr std::array<std::string_view, 9> kRawValues = {"function", "method",   "type",    "property", "variable",
                                                        "constant", "module", "heading", "other"};

// Adds an element and, depth first, its children.
void add(const JSONValue& element, const std::optional<std::string>& container, std::vector<DocumentSymbol>& into) {
  const std::string* name = LSP::string(&element, "name");
  if (!name) return;
  // The first range present wins: the selection range, then the whole range, then the one inside a
  // location, where flat answers carry it.
  const JSONValue* where = element["selectionRange"];
  if (!where) where = element["range"];
  if (!where) {
    if (const JSONValue* location = element["location"]) where = (*location)["range"];
  }
  const JSONValue* start = LSP::object(where, "start");
  auto line = LSP::integer(start, "line");
  auto character = LSP::integer(start, "character");
  if (!line || !character || *line < 0 || *character < 0) return;
  DocumentSymbol symbol;
  symbol.name = *name;
  symbol.kind = DocumentSymbol::kindFromLSP(LSP::integer(&element, "kind"));
  // The parent's name takes precedence over a container name the element states itself, which
  // counts only at the top level.
  if (container) {
    symbol.container = container;
  } else if (const std::string* given = LSP::string(&element, "containerName")) {
    symbol.container = *given;
  }
  symbol.line = saturatingSum(*line, 1);
  symbol.column = saturatingSum(*character, 1);
  into.push_back(std::move(symbol));
  if (const JSONValue* children = element["children"]) {
    if (const auto* list = children->arrayValue()) {
      for (const auto& child : *list) add(child, *name, into);
    }
  }
}

}  // namespace

std::string DocumentSymbol::id() const { return fmt::format("{}:{}:{}:{}", path.value_or(""), line, column, name); }

std::string_view DocumentSymbol::rawValue(Kind kind) { return kRawValues[static_cast<std::size_t>(kind)]; }

std::optional<DocumentSymbol::Kind> DocumentSymbol::kindFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < kRawValues.size(); ++i) {
    if (kRawValues[i] == raw) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

// Numbers inside the protocol's range that have no case here, such as 15, also give other, and no
// number gives heading.
DocumentSymbol::Kind DocumentSymbol::kindFromLSP(std::optional<std::int64_t> number) {
  if (!number) return Kind::other;
  switch (*number) {
    case 2: case 3: case 4: return Kind::module;
    case 5: case 10: case 11: case 23: case 26: return Kind::type;
    case 6: case 9: return Kind::method;
    case 7: case 8: case 22: return Kind::property;
    case 12: return Kind::function;
    case 13: return Kind::variable;
    case 14: return Kind::constant;
    default: return Kind::other;
  }
}

namespace LSP {

std::vector<DocumentSymbol> documentSymbols(const JSONValue* answer) {
  std::vector<DocumentSymbol> symbols;
  const auto* list = answer ? answer->arrayValue() : nullptr;
  if (!list) return symbols;
  for (const auto& element : *list) add(element, std::nullopt, symbols);
  // Stability matters when a parent and its child start at the same place: the parent was
  // collected first and stays first.
  std::stable_sort(symbols.begin(), symbols.end(), [](const DocumentSymbol& a, const DocumentSymbol& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  return symbols;
}

std::vector<DocumentSymbol> workspaceSymbols(const JSONValue* answer) {
  std::vector<DocumentSymbol> symbols;
  const auto* list = answer ? answer->arrayValue() : nullptr;
  if (!list) return symbols;
  for (const auto& element : *list) {
    const std::string* name = string(&element, "name");
    const JSONValue* location = element["location"];
    const std::string* address = string(location, "uri");
    if (!name || !address) continue;
    auto file = path(*address);
    if (!file) continue;
    DocumentSymbol symbol;
    symbol.name = *name;
    symbol.kind = DocumentSymbol::kindFromLSP(integer(&element, "kind"));
    if (const std::string* container = string(&element, "containerName")) symbol.container = *container;
    symbol.path = std::move(*file);
    const JSONValue* range = location ? (*location)["range"] : nullptr;
    const JSONValue* start = range ? (*range)["start"] : nullptr;
    if (start) {
      // A number that is missing, or negative and so outside the protocol, counts as 0.
      symbol.line = saturatingSum(std::max<std::int64_t>(integer(start, "line").value_or(0), 0), 1);
      symbol.column = saturatingSum(std::max<std::int64_t>(integer(start, "character").value_or(0), 0), 1);
    }
    symbols.push_back(std::move(symbol));
  }
  return symbols;
}

}  // namespace LSP

}  // namespace vesk
