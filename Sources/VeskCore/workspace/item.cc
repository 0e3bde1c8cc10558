/*
 * Converts tabs and their contents to and from JSON and hashes them. An Item delegates to its
 * ItemContent, which picks the spec by the variant's case when writing and by the object's single
 * key when reading. Each spec lists its fields three times, in hash, jsonValue and fromJSON, and a
 * field missing from either JSON method is lost when a workspace is saved and loaded. The enum,
 * the variant and the key table must keep one order.
 */
#include "VeskCore/workspace/item.h"

#include "VeskCore/core/json_object_reader.h"
#include "VeskCore/core/value_hasher.h"
#include "VeskCore/workspace/finite_numbers.h"
#include "VeskCore/workspace/json_members.h"

namespace vesk {

using json_members::put;

namespace {

// The keys of the known kinds, in case order (unknown has none).
constexpr const char* kKindKeys[] = {"terminal", "file", "web", "settings", "diff", "plugin"};

// Gives {"file": {"_0": {"path": "/a"}}} for the key "file" and a spec with that path. The key
// must be one that ItemContent::fromJSON compares with, or the content comes back as unknown.
JSONValue wrapped(const char* key, JSONValue spec) {
  // Built member by member: braces would copy the spec twice over.
  JSONValue::Object inner;
  inner.emplace("_0", std::move(spec));
  JSONValue::Object outer;
  outer.emplace(key, std::move(inner));
  return JSONValue(std::move(outer));
}

// A known kind's body: an object holding "_0", read as the kind's spec.
template <class Spec>
tl::expected<ItemContent, JSONError> unwrapped(const char* key, const JSONValue& body) {
  // {"file": 3} fails here with an error naming "file", while {"file": {}} passes and fails below
  // for its missing "_0".
  if (body.kind() != JSONValue::Kind::object) {
    return tl::unexpected(jsonWrongKind(key, "a dictionary"));
  }
  const JSONValue* spec = body["_0"];
  if (!spec) return tl::unexpected(jsonKeyNotFound("_0"));
  auto decoded = Spec::fromJSON(*spec);
  if (!decoded) return tl::unexpected(std::move(decoded.error()));
  return ItemContent(std::move(*decoded));
}

}  // namespace

// Takes in every field that the defaulted equality compares. Leaving one out would still be
// correct, but specs differing only there would collide.
std::size_t TerminalSpec::hash() const {
  ValueHasher h;
  h.add(command);
  h.add(cwd);
  h.add(title);
  h.add(plugin);
  h.add(sessionID);
  h.add(typedAgent);
  h.add(runsFiles);
  h.add(startsFolder);
  h.add(startsEntry);
  return h.value();
}

JSONValue TerminalSpec::jsonValue() const {
  JSONValue::Object o{{"cwd", JSONValue(cwd)}};
  put(o, "command", command);
  put(o, "title", title);
  put(o, "plugin", plugin);
  put(o, "sessionID", sessionID);
  put(o, "typedAgent", typedAgent);
  put(o, "runsFiles", runsFiles);
  put(o, "startsFolder", startsFolder);
  put(o, "startsEntry", startsEntry);
  return JSONValue(std::move(o));
}

// The reader's getters return plain values, so a problem with a member surfaces only in finish,
// which gives either the spec or the error. Only "cwd" is read as required.
tl::expected<TerminalSpec, JSONError> TerminalSpec::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  TerminalSpec s;
  s.command = r.optionalString("command");
  s.cwd = r.string("cwd");
  s.title = r.optionalString("title");
  s.plugin = r.optionalString("plugin");
  s.sessionID = r.optionalString("sessionID");
  s.typedAgent = r.optionalString("typedAgent");
  s.runsFiles = r.optionalBoolean("runsFiles");
  s.startsFolder = r.optionalString("startsFolder");
  s.startsEntry = r.optionalString("startsEntry");
  return r.finish(std::move(s));
}

std::size_t FileSpec::hash() const {
  ValueHasher h;
  h.add(path);
  h.add(line);
  h.add(col);
  h.add(showSource);
  h.add(forceDark);
  h.add(viewer);
  return h.value();
}

JSONValue FileSpec::jsonValue() const {
  JSONValue::Object o{{"path", JSONValue(path)}};
  put(o, "line", line);
  put(o, "col", col);
  put(o, "showSource", showSource);
  put(o, "forceDark", forceDark);
  put(o, "viewer", viewer);
  return JSONValue(std::move(o));
}

// Only "path" is required; the other members may be missing, which leaves their fields empty.
tl::expected<FileSpec, JSONError> FileSpec::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  FileSpec s;
  s.path = r.string("path");
  s.line = r.optionalInteger("line");
  s.col = r.optionalInteger("col");
  s.showSource = r.optionalBoolean("showSource");
  s.forceDark = r.optionalBoolean("forceDark");
  s.viewer = r.optionalString("viewer");
  return r.finish(std::move(s));
}

std::size_t WebSpec::hash() const {
  ValueHasher h;
  h.add(url);
  h.add(forceDark);
  h.add(title);
  return h.value();
}

JSONValue WebSpec::jsonValue() const {
  JSONValue::Object o{{"url", JSONValue(url)}};
  put(o, "forceDark", forceDark);
  put(o, "title", title);
  return JSONValue(std::move(o));
}

tl::expected<WebSpec, JSONError> WebSpec::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  WebSpec s;
  s.url = r.string("url");
  s.forceDark = r.optionalBoolean("forceDark");
  s.title = r.optionalString("title");
  return r.finish(std::move(s));
}

DiffSpec DiffSpec::make(std::string path, std::optional<std::string> turn, std::optional<std::string> commit,
                        bool branch) {
  DiffSpec s;
  s.path = std::move(path);
  s.turn = std::move(turn);
  s.commit = std::move(commit);
  // False is left absent because equality tells an empty optional from one holding false:
  // make("a") must equal the spec read from {"path": "a"}.
  if (branch) s.branch = true;
  return s;
}

std::size_t DiffSpec::hash() const {
  ValueHasher h;
  h.add(path);
  h.add(turn);
  h.add(commit);
  h.add(branch);
  h.add(range);
  h.add(unsaved);
  return h.value();
}

JSONValue DiffSpec::jsonValue() const {
  JSONValue::Object o{{"path", JSONValue(path)}};
  put(o, "turn", turn);
  put(o, "commit", commit);
  put(o, "branch", branch);
  put(o, "range", range);
  put(o, "unsaved", unsaved);
  return JSONValue(std::move(o));
}

tl::expected<DiffSpec, JSONError> DiffSpec::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  DiffSpec s;
  s.path = r.string("path");
  s.turn = r.optionalString("turn");
  s.commit = r.optionalString("commit");
  s.branch = r.optionalBoolean("branch");
  s.range = r.optionalStrings("range");
  s.unsaved = r.optionalBoolean("unsaved");
  return r.finish(std::move(s));
}

std::size_t PluginPanelSpec::hash() const {
  ValueHasher h;
  h.add(plugin);
  h.add(panel);
  h.add(title);
  h.add(args);
  return h.value();
}

JSONValue PluginPanelSpec::jsonValue() const {
  JSONValue::Object o{{"plugin", JSONValue(plugin)}, {"panel", JSONValue(panel)}};
  put(o, "title", title);
  // Arguments are free-form, so a number in them may be NaN: {"x": NaN} is written as {"x": null}.
  // The spec keeps its own value, so it can differ from the one read back.
  if (args) o.emplace("args", finite_numbers::opaque(JSONValue(*args)));
  return JSONValue(std::move(o));
}

tl::expected<PluginPanelSpec, JSONError> PluginPanelSpec::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  PluginPanelSpec s;
  s.plugin = r.string("plugin");
  s.panel = r.string("panel");
  s.title = r.optionalString("title");
  // Missing arguments leave the field empty, but a list such as [1] fails the whole panel instead
  // of being dropped.
  if (const JSONValue* args = r.optionalMember("args")) {
    if (args->kind() == JSONValue::Kind::object) {
      s.args = args->objectValue();
    } else {
      r.fail(jsonWrongKind("args", "a dictionary"));
    }
  }
  return r.finish(std::move(s));
}

// Unknown content {"chart": {}} is named "chart", and an empty object "unknown". It must be
// handled before the table lookup, since kKindKeys has six entries and unknown has index 6.
std::string ItemContent::kindName() const {
  if (const JSONValue* raw = unknownValue()) {
    const auto& members = raw->objectValue();
    return members.empty() ? "unknown" : members.begin()->first;
  }
  return kKindKeys[value.index()];
}

std::size_t ItemContent::hash() const {
  ValueHasher h;
  // The index keeps kinds apart whatever their payloads hash to; for the settings page it is all
  // there is to hash, since SettingsPage has no fields.
  h.add(static_cast<std::int64_t>(value.index()));
  std::visit(
      [&](const auto& payload) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(payload)>, SettingsPage>) h.add(payload);
      },
      value);
  return h.value();
}

JSONValue ItemContent::jsonValue() const {
  switch (kind()) {
    case Kind::terminal: return wrapped("terminal", terminal()->jsonValue());
    case Kind::file: return wrapped("file", file()->jsonValue());
    case Kind::web: return wrapped("web", web()->jsonValue());
    // Written without "_0", so it does not go through wrapped.
    case Kind::settings: return JSONValue(JSONValue::Object{{"settings", JSONValue(JSONValue::Object{})}});
    case Kind::diff: return wrapped("diff", diff()->jsonValue());
    case Kind::plugin: return wrapped("plugin", plugin()->jsonValue());
    case Kind::unknown: return finite_numbers::opaque(*unknownValue());
  }
  return JSONValue(JSONValue::Object{});
}

// Separates damaged content from unfamiliar content: a known key with a bad body is an error,
// while an unfamiliar key is kept as raw JSON for jsonValue to write back.
tl::expected<ItemContent, JSONError> ItemContent::fromJSON(const JSONValue& value) {
  if (value.kind() != JSONValue::Kind::object) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, "Expected to decode a dictionary"});
  }
  const auto& members = value.objectValue();
  // An empty object or one with several members is unknown even if a known key is among them:
  // reading {"file": {}, "x": 1} as a file would lose "x" on the next save. It also makes the
  // access to the first member below valid.
  if (members.size() != 1) return unknown(value);
  const auto& [key, body] = *members.begin();
  if (key == "terminal") return unwrapped<TerminalSpec>("terminal", body);
  if (key == "file") return unwrapped<FileSpec>("file", body);
  if (key == "web") return unwrapped<WebSpec>("web", body);
  // The body is not looked at, so whatever "settings" holds is accepted and is written back as {}.
  if (key == "settings") return settings();
  if (key == "diff") return unwrapped<DiffSpec>("diff", body);
  if (key == "plugin") return unwrapped<PluginPanelSpec>("plugin", body);
  return unknown(value);
}

// Covers the same three fields as equality, so equal items hash alike, as std::hash<Item>
// requires. Two tabs showing the same content still differ by id.
std::size_t Item::hash() const {
  ValueHasher h;
  h.add(id);
  h.add(content);
  h.add(isPreview);
  return h.value();
}

JSONValue Item::jsonValue() const {
  return JSONValue(json_members::object({
      {"id", JSONValue(id)},
      {"content", content.jsonValue()},
      {"isPreview", JSONValue(isPreview)},
  }));
}

tl::expected<Item, JSONError> Item::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  Item item;
  item.id = r.string("id");
  if (const JSONValue* content = r.member("content")) {
    // The reader takes over an error in the content, so finish fails the item; otherwise the tab
    // would silently become the settings page, which is what a default ItemContent holds.
    if (auto c = r.take(ItemContent::fromJSON(*content))) item.content = std::move(*c);
  }
  item.isPreview = r.boolean("isPreview");
  return r.finish(std::move(item));
}

}  // namespace vesk
