// The members of every manifest record, in the order they are read and under
// the keys they are written with. One list drives decoding and encoding, so
// the two cannot drift apart. Internal to the plugins library.
#pragma once

#include <string_view>
#include <type_traits>

#include "VeskCore/plugins/plugin_manifest.h"

namespace vesk::manifest_fields {

// fields(visitor, record) calls visitor(key, member) for each member in
// order; the record may be const (encoding) or not (decoding).
#define VESK_RECORD(Type)                                      \
  template <class V, class R>                                  \
    requires std::is_same_v<std::remove_const_t<R>, Type>      \
  void fields(V& v, R& r)

// The order of the lines decides which fault is reported: with both "value" and "label" wrong,
// only the one at "value" is kept. A member without a line in its record's list is neither read
// nor written.
VESK_RECORD(PluginManifest::Choice) {
  v("value", r.value);
  v("label", r.label);
  v("detail", r.detail);
  v("symbol", r.symbol);
}

VESK_RECORD(PluginManifest::Provider) {
  v("exec", r.exec);
  v("process", r.process);
  v("method", r.method);
  v("where", r.where);
  v("timeout", r.timeout);
}

VESK_RECORD(PluginManifest::Refresh) {
  v("every", r.every);
  v("onSave", r.onSave);
  v("onFrontFile", r.onFrontFile);
  v("onFileChange", r.onFileChange);
}

// Nothing here says whether a member is required. The visitor takes that from the member's type:
// std::optional may be missing, anything else may not.
VESK_RECORD(PluginManifest::Input) {
  v("name", r.name);
  v("prompt", r.prompt);
  v("type", r.type);
  v("placeholder", r.placeholder);
  // "default" is a C++ keyword and can't name a member, so key and member differ here. The string
  // is what a manifest file must contain; renaming the member alone changes nothing in the format.
  v("default", r.defaultValue);
  v("options", r.options);
  v("optionsFrom", r.optionsFrom);
}

// Sixteen members, each looked up by its key alone. Keys that depend on one another aren't
// compared here; a visitor sees one member at a time.
VESK_RECORD(PluginManifest::Command) {
  v("id", r.id);
  v("title", r.title);
  v("category", r.category);
  v("key", r.key);
  v("exec", r.exec);
  v("terminal", r.terminal);
  v("panel", r.panel);
  v("ask", r.ask);
  v("process", r.process);
  v("method", r.method);
  v("where", r.where);
  v("show", r.show);
  v("open", r.open);
  v("timeout", r.timeout);
  v("input", r.input);
  v("save", r.save);
}

// Records may stand in any order in this list: a body names no other record, and the visitors that
// recurse into nested ones are defined after the whole header has been included.
VESK_RECORD(PluginManifest::Setting::Option) {
  v("value", r.value);
  v("label", r.label);
}

VESK_RECORD(PluginManifest::Setting) {
  v("key", r.key);
  v("title", r.title);
  v("explanation", r.explanation);
  v("type", r.type);
  v("options", r.options);
  v("min", r.min);
  v("max", r.max);
  v("step", r.step);
  v("placeholder", r.placeholder);
  // Key and member differ for the same reason as in Input.
  v("default", r.defaultValue);
}

VESK_RECORD(PluginManifest::Language::Comment) {
  v("line", r.line);
  v("block", r.block);
}

// A key is looked up only in the object of its own record, so the same word can serve several:
// "commands" is also a key of Panel::Allowed and of the manifest itself.
VESK_RECORD(PluginManifest::Language::Server) {
  v("commands", r.commands);
  v("rootMarkers", r.rootMarkers);
  v("localBins", r.localBins);
  v("installHint", r.installHint);
  v("languageID", r.languageID);
}

VESK_RECORD(PluginManifest::Language) {
  v("id", r.id);
  v("name", r.name);
  v("extensions", r.extensions);
  v("fileNames", r.fileNames);
  v("interpreters", r.interpreters);
  v("aliases", r.aliases);
  v("grammar", r.grammar);
  v("comment", r.comment);
  v("colonOpensBlock", r.colonOpensBlock);
  v("isProse", r.isProse);
  v("server", r.server);
}

VESK_RECORD(PluginManifest::Grammar) {
  v("scope", r.scope);
  v("path", r.path);
  v("injectTo", r.injectTo);
}

// Decoding judges these values by their type only. Whether a text is an acceptable network address
// is decided by PluginNetwork::source, not here.
VESK_RECORD(PluginManifest::Panel::Allowed) {
  v("network", r.network);
  v("commands", r.commands);
  v("processes", r.processes);
  v("agent", r.agent);
  v("openFiles", r.openFiles);
  v("editor", r.editor);
}

VESK_RECORD(PluginManifest::Panel) {
  v("id", r.id);
  v("title", r.title);
  v("entry", r.entry);
  v("symbol", r.symbol);
  v("allow", r.allow);
}

VESK_RECORD(PluginManifest::Viewer) {
  v("panel", r.panel);
  v("patterns", r.patterns);
  v("priority", r.priority);
  v("writes", r.writes);
}

// Same keys as ToolbarButton in another order. With both "symbol" and "command" wrong, a menu item
// reports "command" and a toolbar button reports "symbol".
VESK_RECORD(PluginManifest::MenuItem) {
  v("title", r.title);
  v("command", r.command);
  v("symbol", r.symbol);
}

VESK_RECORD(PluginManifest::ToolbarButton) {
  v("title", r.title);
  v("symbol", r.symbol);
  v("command", r.command);
}

VESK_RECORD(PluginManifest::SidebarSection) {
  v("id", r.id);
  v("title", r.title);
  v("provider", r.provider);
  v("refresh", r.refresh);
  v("emptyText", r.emptyText);
  v("buttons", r.buttons);
  v("menu", r.menu);
}

VESK_RECORD(PluginManifest::StatusItem) {
  v("id", r.id);
  v("text", r.text);
  v("symbol", r.symbol);
  v("tooltip", r.tooltip);
  v("command", r.command);
  v("provider", r.provider);
  v("refresh", r.refresh);
}

VESK_RECORD(PluginManifest::FileButton) {
  v("title", r.title);
  v("symbol", r.symbol);
  v("patterns", r.patterns);
  v("command", r.command);
}

VESK_RECORD(PluginManifest::BackgroundProcess) {
  v("id", r.id);
  v("exec", r.exec);
  v("where", r.where);
  v("idleMinutes", r.idleMinutes);
  v("events", r.events);
}

VESK_RECORD(PluginManifest::Highlight) {
  v("pattern", r.pattern);
  v("group", r.group);
  v("files", r.files);
  v("color", r.color);
  v("background", r.background);
  v("underline", r.underline);
  v("strikethrough", r.strikethrough);
  v("caseInsensitive", r.caseInsensitive);
  v("onlyInComments", r.onlyInComments);
}

VESK_RECORD(PluginManifest::FileMarks) {
  v("id", r.id);
  v("provider", r.provider);
  v("refresh", r.refresh);
}

VESK_RECORD(PluginManifest::AgentHalf) { v("claude", r.claude); }

// The top record: its keys are the first step of every fault path below the root. Keys that aren't
// listed are never looked up, so an unknown key in a file causes no fault, and it is lost when the
// manifest is decoded and encoded again.
VESK_RECORD(PluginManifest) {
  v("name", r.name);
  v("title", r.title);
  v("version", r.version);
  v("description", r.description);
  v("apiVersion", r.apiVersion);
  v("vesk", r.vesk);
  v("test", r.test);
  v("commands", r.commands);
  v("settings", r.settings);
  v("languages", r.languages);
  v("grammars", r.grammars);
  v("panels", r.panels);
  v("viewers", r.viewers);
  v("sidebar", r.sidebar);
  v("statusBar", r.statusBar);
  v("fileButtons", r.fileButtons);
  v("processes", r.processes);
  v("highlights", r.highlights);
  v("fileMarks", r.fileMarks);
  v("agent", r.agent);
}

#undef VESK_RECORD

// Whether T is one of the records above.
struct NoVisit {
  // Takes a member of any type, so the visitor itself can't be what rules a record out.
  template <class T>
  void operator()(std::string_view, T&) {}
};
// Holds when one of the constrained overloads accepts T, const or not; strings, numbers and lists
// match none. Because this uses the same overloads as the coding, a new VESK_RECORD makes its type
// a record for Decoder and Encoder with no second list to update.
template <class T>
concept Record = requires(NoVisit& v, T& r) { fields(v, r); };

}  // namespace vesk::manifest_fields
