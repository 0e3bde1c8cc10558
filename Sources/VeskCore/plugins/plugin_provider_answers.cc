/*
 * Turns a plugin's JSON answers into tree rows and status content, dropping what is malformed
 * instead of reporting an error. For a tree, the public entry point finds the top array and starts
 * a depth-first recursion whose levels share one row budget and one set of ids already given out.
 * A status is read in one step and is refused whole without its text. Both paths read optional
 * members through the same helpers, so a member of the wrong type counts as absent.
 */
#include "VeskCore/plugins/plugin_provider_answers.h"

#include <set>

#include "VeskCore/plugins/plugin_template.h"

namespace vesk {

namespace {

std::optional<std::string> stringMember(const JSONValue& object, std::string_view key) {
  const JSONValue* member = object[key];
  if (!member || !member->stringValue()) return std::nullopt;
  return *member->stringValue();
}

JSONValue::Object objectMember(const JSONValue& object, std::string_view key) {
  const JSONValue* member = object[key];
  if (!member || member->kind() != JSONValue::Kind::object) return {};
  return member->objectValue();
}

bool isUsableRow(const JSONValue& element) {
  if (element.kind() != JSONValue::Kind::object || element.objectValue().empty()) return false;
  const JSONValue* title = element["title"];
  return title && title->stringValue();
}

std::vector<PluginManifest::MenuItem> menu(const JSONValue& row) {
  std::vector<PluginManifest::MenuItem> items;
  const JSONValue* member = row["menu"];
  if (!member || !member->arrayValue()) return items;
  const auto& entries = *member->arrayValue();
  // The limit counts entries looked at, not items kept, so a malformed entry still uses up a
  // place.
  for (std::size_t i = 0; i < entries.size() && i < PluginTreeItem::kMenuLimit; ++i) {
    const JSONValue& entry = entries[i];
    if (entry.kind() != JSONValue::Kind::object || entry.objectValue().empty()) continue;
    auto title = stringMember(entry, "title");
    auto command = stringMember(entry, "command");
    if (!title || !command) continue;
    items.push_back(PluginManifest::MenuItem{std::move(*title), std::move(*command), stringMember(entry, "symbol")});
  }
  return items;
}

// `given` holds every id given so far in the whole answer, lengthened ones
// included: an id holding "/" can equal another row's path.
std::vector<PluginTreeItem> rows(const JSONValue::Array& elements, const std::string& parent, std::size_t depth,
                                 std::size_t& budget, std::set<std::string>& given) {
  std::vector<PluginTreeItem> out;
  // The top level is depth 0, so rows at depth kDepthLimit - 1 are kept but their children are
  // dropped.
  if (depth >= PluginTreeItem::kDepthLimit) return out;
  for (std::size_t i = 0; i < elements.size() && budget > 0; ++i) {
    const JSONValue& element = elements[i];
    if (!isUsableRow(element)) continue;
    // Charged before the children are read, so a row's descendants use up the budget ahead of its
    // later siblings: with a limit of 3, a first row with five children leaves itself and two of
    // them.
    --budget;
    PluginTreeItem item;
    const JSONValue* id = element["id"];
    // Without an id the position in the array stands in, skipped elements counted. Two top rows
    // with id "a" at 0 and 1 become "/a" and "/a#1".
    item.id = parent + "/" + (id ? PluginTemplate::text(*id) : std::to_string(i));
    // Each lengthening makes the id longer, so this ends.
    while (!given.insert(item.id).second) item.id += "#" + std::to_string(i);
    item.title = *element["title"]->stringValue();
    if (const JSONValue* children = element["children"]; children && children->arrayValue()) {
      // The id must be final by now, since it is the prefix of every child's id.
      item.children = rows(*children->arrayValue(), item.id, depth + 1, budget, given);
    }
    item.menu = menu(element);
    item.detail = stringMember(element, "detail");
    item.symbol = stringMember(element, "symbol");
    item.tooltip = stringMember(element, "tooltip");
    item.path = stringMember(element, "path");
    item.command = stringMember(element, "command");
    item.color = stringMember(element, "color");
    item.symbolColor = stringMember(element, "symbolColor");
    item.args = objectMember(element, "args");
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::vector<PluginTreeItem> PluginTreeItem::list(const JSONValue& answer, std::size_t limit) {
  const JSONValue::Array* elements = nullptr;
  // When "items" is present it decides alone: if it isn't an array, the list is empty.
  if (const JSONValue* items = answer["items"]) {
    elements = items->arrayValue();
  } else {
    elements = answer.arrayValue();
  }
  if (!elements) return {};
  std::size_t budget = limit;
  std::set<std::string> given;
  return rows(*elements, "", 0, budget, given);
}

std::optional<PluginStatusContent> PluginStatusContent::from(const JSONValue& answer) {
  if (answer.kind() != JSONValue::Kind::object || answer.objectValue().empty()) return std::nullopt;
  auto text = stringMember(answer, "text");
  if (!text) return std::nullopt;
  return PluginStatusContent{std::move(*text), stringMember(answer, "symbol"), stringMember(answer, "tooltip"),
                             stringMember(answer, "command"), objectMember(answer, "args")};
}

}  // namespace vesk
