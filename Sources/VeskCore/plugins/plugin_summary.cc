// The summaries of a manifest shown before a plugin is turned on, and the
// programs of its agent part.
#include "VeskCore/plugins/plugin_summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "VeskCore/core/l10n.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/plugins/plugin_file_read.h"
#include "VeskCore/plugins/plugin_front_matter.h"
#include "VeskCore/plugins/plugin_network.h"
#include "VeskCore/core/visible_text.h"
#include "VeskCore/plugins/plugin_template.h"
#include "VeskCore/plugins/plugin_tree.h"

namespace vesk {

namespace {

using Strings = std::vector<std::string>;
using PluginSummary::AgentPart;
using PluginSummary::AgentRun;

// Keeps the first of each text, in order.
class Distinct {
 public:
  void add(std::string text) {
    if (seen_.insert(text).second) list_.push_back(std::move(text));
  }
  Strings take() { return std::move(list_); }

 private:
  std::unordered_set<std::string> seen_;
  Strings list_;
};

// A word of a program run without a shell as a shell would read it back:
// as it is when it holds nothing a shell splits or changes other than a
// placeholder, else in single quotes, so that one word can't pass for more.
std::string shownWord(std::string_view word) {
  const bool bare = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || std::string_view("_-./:=+,@%${}~^").find(c) != std::string_view::npos;
  });
  if (bare) return std::string(word);
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string line(const Strings& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i == 0 ? "" : " ") + shownWord(words[i]);
  return out;
}

template <class T>
std::size_t count(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

template <class T>
const std::vector<T>& items(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> none;
  return list ? *list : none;
}

// A text with each "%lld" of its translation replaced by n.
std::string counted(std::string_view key, std::size_t n) {
  std::string text = L10n::display(key);
  const std::string digits = std::to_string(n);
  for (std::size_t at = text.find("%lld"); at != std::string::npos; at = text.find("%lld", at + digits.size())) {
    text.replace(at, 4, digits);
  }
  return text;
}

// The sentences with one inserted text: the English pattern and the text.
struct Sentence {
  std::string key;                     // English, "%@" where the text goes
  std::optional<std::string> inserted;
};

std::string english(const Sentence& sentence) {
  if (!sentence.inserted) return sentence.key;
  std::string out = sentence.key;
  out.replace(out.find("%@"), 2, *sentence.inserted);
  return out;
}

std::string shown(const Sentence& sentence) {
  if (!sentence.inserted) return L10n::display(sentence.key);
  return L10n::display(sentence.key, {*sentence.inserted});
}

std::vector<Sentence> powerSentences(const PluginManifest& manifest) {
  std::vector<Sentence> out;
  const auto& panels = items(manifest.panels);
  auto any = [&](std::optional<bool> PluginManifest::Panel::Allowed::*flag) {
    for (const auto& panel : panels) {
      if (panel.allow && (*panel.allow).*flag == true) return true;
    }
    return false;
  };
  if (any(&PluginManifest::Panel::Allowed::agent)) {
    out.push_back({"Its panels can put words in your agent's input, for you to send.", std::nullopt});
  }
  if (any(&PluginManifest::Panel::Allowed::openFiles)) {
    out.push_back({"Its panels can open files in your workspace.", std::nullopt});
  }
  if (any(&PluginManifest::Panel::Allowed::editor)) {
    out.push_back({"Its panels can see which files you have open, and which change.", std::nullopt});
  }

  std::set<std::string> own;
  for (const auto& command : items(manifest.commands)) {
    own.insert(command.id);
    own.insert(manifest.name + "." + command.id);
  }
  std::set<std::string> others;  // sorted by Unicode scalar values, as UTF-8 bytes sort
  for (const auto& panel : panels) {
    if (!panel.allow) continue;
    for (const auto& command : items(panel.allow->commands)) {
      if (!own.contains(command)) others.insert(command);
    }
  }
  if (!others.empty()) {
    std::string joined;
    for (const auto& command : others) joined += (joined.empty() ? "" : ", ") + command;
    out.push_back({"Its panels can run these commands: %@.", joined});
  }

  for (const auto& viewer : items(manifest.viewers)) {
    std::string patterns;
    for (const auto& pattern : viewer.patterns) patterns += (patterns.empty() ? "" : ", ") + pattern;
    if (viewer.writes == true) {
      out.push_back({"Its viewer can read and change %@ files you open.", patterns});
    } else {
      out.push_back({"Its viewer can read %@ files you open.", patterns});
    }
  }

  constexpr std::size_t kShownAsks = 5;
  std::string asks;
  std::size_t n = 0;
  for (const auto& command : items(manifest.commands)) {
    if (!command.ask) continue;
    if (n++ == kShownAsks) break;
    asks += (asks.empty() ? "" : "\n") + std::string("\u2022 ") + *command.ask;
  }
  if (n > 0) out.push_back({"It can leave these words in your agent's input, for you to send:\n%@", asks});
  return out;
}

// An addition: the phrase for one, the pattern for n, and n (0: left out).
struct Addition {
  const char* one;
  const char* many;  // "%lld ..."; null: never counted
  std::size_t n;
};

std::vector<Addition> additionRows(const PluginManifest& manifest) {
  const bool agentPart = manifest.agent && manifest.agent->claude;
  return {
      {"1 command", "%lld commands", count(manifest.commands)},
      {"1 panel", "%lld panels", count(manifest.panels)},
      {"1 file viewer", "%lld file viewers", count(manifest.viewers)},
      {"1 sidebar section", "%lld sidebar sections", count(manifest.sidebar)},
      {"1 status bar item", "%lld status bar items", count(manifest.statusBar)},
      {"1 button above files", "%lld buttons above files", count(manifest.fileButtons)},
      {"1 color in the editor", "%lld colors in the editor", count(manifest.highlights)},
      {"marks on files in the explorer", nullptr, count(manifest.fileMarks)},
      {"1 setting", "%lld settings", count(manifest.settings)},
      {"1 language", "%lld languages", count(manifest.languages)},
      {"1 grammar", "%lld grammars", count(manifest.grammars)},
      {"1 background process", "%lld background processes", count(manifest.processes)},
      {"a part for Claude Code", nullptr, agentPart ? std::size_t{1} : 0},
  };
}

std::vector<std::string> additionTexts(const PluginManifest& manifest, bool translating) {
  std::vector<std::string> out;
  for (const Addition& row : additionRows(manifest)) {
    if (row.n == 0) continue;
    if (row.n == 1 || !row.many) {
      out.push_back(translating ? L10n::display(row.one) : std::string(row.one));
    } else if (translating) {
      out.push_back(counted(row.many, row.n));
    } else {
      std::string text = row.many;
      out.push_back(text.replace(0, 4, std::to_string(row.n)));
    }
  }
  return out;
}

// --- The agent part ---

constexpr std::size_t kMostAgentFileBytes = 1u << 20;
// The most Markdown files read under one command or skill place.
constexpr std::size_t kMostMarkdownFiles = 2000;
// The most entries of the part's folders looked at in one reading, whatever
// its manifest names: the work of a check is bounded, not only each place.
constexpr std::size_t kMostEntriesVisited = 50000;

// A relative place as the file system reads it: no "." pieces, no trailing "/".
std::string plainPlace(std::string_view relative) {
  std::string out = std::filesystem::path(relative).lexically_normal().generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.starts_with("./")) out.erase(0, 2);
  return out.empty() ? "." : out;
}

// The place of a relative path inside a folder, links followed; nothing when it leads outside.
std::optional<std::filesystem::path> inside(const std::filesystem::path& folder, std::string_view relative) {
  if (relative.empty() || relative.starts_with('/') || relative.starts_with('~')) return std::nullopt;
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  const auto place = std::filesystem::weakly_canonical(root / std::filesystem::path(relative), ec);
  if (ec) return std::nullopt;
  auto [end, _] = std::mismatch(root.begin(), root.end(), place.begin(), place.end());
  if (end != root.end()) return std::nullopt;
  return place;
}

// Reads the JSON files of the agent part. A file the agent would load but
// that can't be read here (outside the part, not a regular file, larger than
// the bound, not JSON) is noted as unreadable, and one that leads where the
// content hash doesn't look is noted and not read; a missing one holds nothing.
class PartReader {
 public:
  PartReader(std::filesystem::path plugin, std::filesystem::path part, std::string shownPart, AgentPart& notes)
      : plugin_(std::move(plugin)), part_(std::move(part)), shownPart_(std::move(shownPart)), notes_(notes) {}

  std::optional<JSONValue> read(std::string_view relative) {
    if (linked(relative)) return std::nullopt;
    const auto place = inside(part_, relative);
    if (!place) return unread(relative);
    struct stat status {};
    if (::lstat(place->c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    if (!isHashed(relative, *place)) return std::nullopt;
    auto bytes = PluginFileRead::bytes(*place, kMostAgentFileBytes);
    if (!bytes) return unread(relative);
    auto value = JSONValue::decode(*bytes);
    if (!value) return unread(relative);
    return std::move(*value);
  }

  // Each Markdown file at a place (a file, or a folder and everything below
  // it) with its text, as `take(text, shown path, path within the place)`.
  // More files than are read, or one that can't be read whole, is noted as
  // unreadable. A file whose path is in `seen` isn't read again; each read is added.
  template <class Take>
  void markdown(std::string_view relative, bool named, Take take, std::set<std::string>& seen) {
    if (linked(relative)) return;
    const auto place = inside(part_, relative);
    if (!place) return;
    struct stat status {};
    const bool there = ::stat(place->c_str(), &status) == 0;
    // A place the agent's manifest names is judged even when missing; the usual places only when there.
    if (!there && !named) return;
    if (!isHashed(relative, *place) || !there) return;
    if (S_ISREG(status.st_mode)) {
      if (place->extension() == ".md" && seen.insert(std::string(relative)).second) {
        readMarkdown(relative, *place, place->filename().string(), take);
      }
      return;
    }
    if (!S_ISDIR(status.st_mode)) return;
    std::error_code ec;
    std::vector<std::string> found;
    std::filesystem::recursive_directory_iterator it(*place, std::filesystem::directory_options::none, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (++visited_ > kMostEntriesVisited) {
        unread(relative);
        return;
      }
      if (it->is_symlink(ec)) {
        link(std::string(relative) + "/" + it->path().lexically_relative(*place).generic_string());
        continue;
      }
      if (it->path().extension() != ".md" || !it->is_regular_file(ec)) continue;
      if (found.size() == kMostMarkdownFiles) {
        unread(relative);
        return;
      }
      found.push_back(std::string(relative) + "/" + it->path().lexically_relative(*place).generic_string());
    }
    if (ec) unread(relative);
    // In the order of their names, whatever order the folder lists them in: the same bytes give the same report.
    for (const std::string& within : PluginTree::sortedPaths(std::move(found))) {
      if (!seen.insert(within).second) continue;
      if (const auto file = inside(part_, within); file && isHashed(within, *file)) {
        readMarkdown(within, *file, within.substr(relative.size() + 1), take);
      } else if (!file) {
        unread(within);
      }
    }
  }

 private:
  bool isHashed(std::string_view relative, const std::filesystem::path& place) {
    const auto root = inside(plugin_, ".");
    if (!root) return true;
    const std::string top = root->string();
    const std::string path = place.string();
    const std::string within = path.size() > top.size() ? path.substr(top.size() + (top == "/" ? 0 : 1)) : "";
    if (!PluginTree::isUnhashedPlace(within)) return true;
    notes_.unhashed.emplace_back(shown(relative), within);
    return false;
  }

  template <class Take>
  void readMarkdown(std::string_view relative, const std::filesystem::path& place, const std::string& within,
                    Take take) {
    if (auto bytes = PluginFileRead::bytes(place, kMostAgentFileBytes)) {
      take(*bytes, shown(relative), within);
    } else {
      unread(relative);
    }
  }

 public:
  std::string shown(std::string_view relative) const {
    if (relative.starts_with("./")) relative.remove_prefix(2);
    return shownPart_.empty() ? std::string(relative) : shownPart_ + "/" + std::string(relative);
  }

  // Whether something is at a place inside the part, links not followed at its end.
  bool there(std::string_view relative) const {
    const auto place = inside(part_, relative);
    struct stat status {};
    return place && ::lstat(place->c_str(), &status) == 0;
  }

  // The names in a folder of the part other than its folders, sorted; none
  // when it isn't there. One that leads where the content hash doesn't look
  // is noted; one that can't be listed whole is noted as unreadable.
  std::vector<std::string> entries(std::string_view relative) {
    if (linked(relative)) return {};
    const auto place = inside(part_, relative);
    struct stat status {};
    if (!place || ::stat(place->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
    if (!isHashed(relative, *place)) return {};
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*place, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      if (names.size() == kMostMarkdownFiles || ++visited_ > kMostEntriesVisited) {
        unread(relative);
        return {};
      }
      if (it->is_symlink(ec)) {
        link(std::string(relative) + "/" + it->path().filename().string());
      } else if (!it->is_directory(ec)) {
        names.push_back(it->path().filename().string());
      }
    }
    if (ec) unread(relative);
    return PluginTree::sortedPaths(std::move(names));
  }

  std::nullopt_t unread(std::string_view relative) {
    notes_.unreadable.push_back(shown(relative));
    return std::nullopt;
  }

 private:
  void link(std::string_view relative) {
    const std::string path = shown(relative);
    if (std::find(notes_.links.begin(), notes_.links.end(), path) == notes_.links.end()) notes_.links.push_back(path);
  }

  // Whether a link lies on the way to a place inside the part, as written;
  // the first one met is noted. Links aren't followed: what they name can
  // change without the part changing.
  bool linked(std::string_view relative) {
    std::filesystem::path at = part_;
    std::filesystem::path written;
    for (const auto& component : std::filesystem::path(relative).lexically_normal()) {
      if (component.empty() || component == ".") continue;
      if (component == "..") return false;  // inside() judged where it leads
      at /= component;
      written /= component;
      struct stat status {};
      if (::lstat(at.c_str(), &status) != 0) return false;
      if (S_ISLNK(status.st_mode)) {
        link(written.generic_string());
        return true;
      }
    }
    return false;
  }

  std::filesystem::path plugin_;
  std::filesystem::path part_;
  std::string shownPart_;
  AgentPart& notes_;
  std::size_t visited_ = 0;
};

// A value as a POSIX shell word, every character kept (the shown text marks the hidden ones).
std::string quotedValue(std::string_view value) {
  const bool bare = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:=+,@").find(c) != std::string_view::npos;
  });
  if (bare) return std::string(value);
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The program lines found, and what each was made from; the servers
// reached; what couldn't be shown, with the file it is in.
struct Runs {
  Distinct lines;
  std::vector<AgentRun> runs;
  Distinct servers;
  std::string file;  // shown path of the file being read
  std::vector<std::string>* parts = nullptr;

  void unshown(const std::string& what) {
    if (parts) parts->push_back(file.empty() ? what : file + ": " + what);
  }

  void add(AgentRun run) {
    std::string shown;
    for (const auto& [key, value] : run.environment) shown += key + "=" + quotedValue(value) + " ";
    // A shell line is shown as written; a program's words as a shell would read them back.
    shown += run.shellLine && run.words.size() == 1 ? run.words.front() : line(run.words);
    if (run.words.empty() && !shown.empty()) shown.pop_back();
    lines.add(std::move(shown));
    runs.push_back(std::move(run));
  }
};

// {"hooks": {event: [{"matcher": ..., "hooks": [{"type": "command", "command": ...}]}]}}, or the events
// object itself. A hook that runs a program is shown; a prompt or agent hook
// runs none; anything else, or a shape that isn't this, can't be shown.
// Beside the key a file's content is wrapped in, only a description may
// stand: any other key is something the agent may read that isn't shown.
void wrappedAlone(const JSONValue& file, std::string_view key, Runs& out) {
  if (!file[key]) return;
  for (const auto& [name, value] : file.objectValue()) {
    if (name == key || (name == "description" && value.stringValue())) continue;
    out.unshown("the key " + name + " beside " + std::string(key) + ", which Vesk doesn't read");
  }
}

void addHooksOf(const JSONValue& file, Runs& out, bool whole) {
  if (whole) wrappedAlone(file, "hooks", out);
  const JSONValue* wrapped = file["hooks"];
  const JSONValue& events = wrapped ? *wrapped : file;
  if (events.kind() != JSONValue::Kind::object) return out.unshown("hooks that aren't events with their hooks");
  for (const auto& [event, groups] : events.objectValue()) {
    if (!groups.arrayValue()) {
      if (wrapped) out.unshown("the hooks of " + event + ", which aren't a list");
      continue;
    }
    for (const JSONValue& group : *groups.arrayValue()) {
      const JSONValue* list = group["hooks"];
      if (!list || !list->arrayValue()) {
        out.unshown("a group of " + event + " hooks without its list of hooks");
        continue;
      }
      for (const JSONValue& hook : *list->arrayValue()) {
        const JSONValue* type = hook["type"];
        const std::string kind = type && type->stringValue() ? *type->stringValue() : type ? "?" : "command";
        const JSONValue* command = hook["command"];
        if (kind == "command" && command && command->stringValue()) {
          out.add(AgentRun{{*command->stringValue()}, true, {}});
        } else if (kind != "prompt" && kind != "agent") {
          out.unshown("a " + event + " hook of type " + kind + " that Vesk can't show");
        }
      }
    }
  }
}

void addHooks(const JSONValue& file, Runs& out) { addHooksOf(file, out, true); }

// The hooks in the front matter of a skill's, a subagent's or a command's
// Markdown file, as hooks.json declares them; a front matter that can't be
// read plainly, or whose hooks aren't keys with values, is noted.
void addFrontMatterHooks(std::string_view text, const std::string& shownPath, Runs& out, AgentPart& notes) {
  const auto front = PluginFrontMatter::read(text);
  if (!front) {
    notes.unparsed.emplace_back(shownPath, front.error());
    return;
  }
  if (!*front) return;
  const JSONValue* hooks = (**front)["hooks"];
  if (!hooks || hooks->isNull()) return;
  if (hooks->kind() != JSONValue::Kind::object) {
    notes.unparsed.emplace_back(shownPath, "its hooks aren't events with their hooks");
    return;
  }
  addHooksOf(**front, out, false);
}

// What a skill's or a command's front matter lets it use without asking,
// as "name (tools)"; a value that isn't a text or a list of texts is noted.
void addAllowedTools(std::string_view text, const std::string& name, const std::string& shownPath, Distinct& out,
                     AgentPart& notes) {
  const auto front = PluginFrontMatter::read(text);
  if (!front || !*front) return;  // what can't be read is noted with its hooks
  const JSONValue* tools = (**front)["allowed-tools"];
  if (!tools || tools->isNull()) return;
  std::string joined;
  if (tools->stringValue()) {
    joined = *tools->stringValue();
  } else if (tools->arrayValue()) {
    for (const JSONValue& tool : *tools->arrayValue()) {
      if (!tool.stringValue()) {
        notes.unparsed.emplace_back(shownPath, "its allowed-tools aren't a list of texts");
        return;
      }
      joined += (joined.empty() ? "" : ", ") + *tool.stringValue();
    }
  } else {
    notes.unparsed.emplace_back(shownPath, "its allowed-tools aren't a list of texts");
    return;
  }
  if (!joined.empty()) out.add(name + " (" + joined + ")");
}

// The shell lines of a command or skill file: each !`...` and each ```! block.
void addShellLines(std::string_view text, Runs& out) {
  for (std::size_t at = text.find('!'); at != std::string_view::npos; at = text.find('!', at + 1)) {
    if (at >= 3 && text.substr(at - 3, 3) == "```") {
      const std::size_t start = at + 1;
      const std::size_t close = text.find("```", start);
      if (close == std::string_view::npos) break;
      std::string_view block = text.substr(start, close - start);
      while (!block.empty() && (block.front() == '\n' || block.front() == '\r')) block.remove_prefix(1);
      while (!block.empty() && (block.back() == '\n' || block.back() == '\r')) block.remove_suffix(1);
      out.add(AgentRun{{std::string(block)}, true, {}});
      at = close + 2;
      continue;
    }
    if (at + 1 >= text.size() || text[at + 1] != '`') continue;
    const std::size_t close = text.find('`', at + 2);
    if (close == std::string_view::npos) break;
    out.add(AgentRun{{std::string(text.substr(at + 2, close - at - 2))}, true, {}});
    at = close;
  }
}

// The variables a value uses, "${NAME}" or "$NAME", as written, joined by ", ".
std::string variablesIn(std::string_view value) {
  Distinct found;
  for (std::size_t at = value.find('$'); at != std::string_view::npos; at = value.find('$', at + 1)) {
    std::size_t end = at + 1;
    if (end < value.size() && value[end] == '{') {
      const std::size_t close = value.find('}', end);
      if (close == std::string_view::npos) break;
      found.add(std::string(value.substr(at, close + 1 - at)));
      at = close;
      continue;
    }
    while (end < value.size() && (std::isalnum(static_cast<unsigned char>(value[end])) || value[end] == '_')) ++end;
    if (end > at + 1) found.add(std::string(value.substr(at, end - at)));
  }
  std::string out;
  for (const std::string& name : found.take()) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The keys of a server entry read here.
constexpr std::string_view kServerKeys[] = {"command", "args",          "env",  "url",
                                            "headers", "headersHelper", "type", "extensionToLanguage"};

// {"mcpServers": {name: {"command": ..., "args": [...], "env": {...}, "headersHelper": ...}}}, or the
// servers object itself; language servers ("lspServers") are written the same way. A server runs a
// program or is reached at a url; one that does neither, or that Vesk can't read whole, can't be shown.
void addServersUnder(const JSONValue& file, std::string_view key, Runs& out) {
  wrappedAlone(file, key, out);
  const JSONValue* servers = file[std::string(key)];
  const JSONValue& all = servers ? *servers : file;
  if (all.kind() != JSONValue::Kind::object) return out.unshown(std::string(key) + " that aren't servers by name");
  for (const auto& [name, server] : all.objectValue()) {
    // Every key is read below; any other (a folder to run in among them) could change what runs.
    for (const auto& [entryKey, value] : server.objectValue()) {
      if (std::find(std::begin(kServerKeys), std::end(kServerKeys), entryKey) == std::end(kServerKeys)) {
        out.unshown("the server " + name + "'s key \"" + entryKey + "\", which Vesk doesn't read");
      }
    }
    for (const char* mapKey : {"env", "headers"}) {
      const JSONValue* member = server[mapKey];
      if (member && member->kind() != JSONValue::Kind::object) {
        out.unshown("the " + std::string(mapKey) + " of the server " + name + ", which aren't keys with values");
      }
    }
    const JSONValue* command = server["command"];
    const JSONValue* url = server["url"];
    if ((command && !command->stringValue()) || (url && !url->stringValue()) || (!command && !url)) {
      out.unshown("the server " + name + ", which neither runs a program nor has an address Vesk can show");
      continue;
    }
    if (command) {
      AgentRun run{{*command->stringValue()}, false, {}};
      if (const JSONValue* args = server["args"]) {
        if (!args->arrayValue()) out.unshown("the arguments of the server " + name + ", which aren't a list");
        for (const JSONValue& arg : args->arrayValue() ? *args->arrayValue() : JSONValue::Array{}) {
          if (arg.stringValue()) {
            run.words.push_back(*arg.stringValue());
          } else {
            out.unshown("an argument of the server " + name + " that isn't text");
          }
        }
      }
      if (const JSONValue* environment = server["env"]) {
        for (const auto& [variable, value] : environment->objectValue()) {
          run.environment.emplace_back(variable, PluginTemplate::text(value));
        }
      }
      out.add(std::move(run));
    }
    if (url) {
      std::string text = name + ": " + *url->stringValue();
      std::string headers;
      if (const JSONValue* headerList = server["headers"]) {
        for (const auto& [header, value] : headerList->objectValue()) {
          headers += (headers.empty() ? "" : ", ") + header;
          const std::string used = variablesIn(PluginTemplate::text(value));
          if (!used.empty()) headers += " with " + used;
        }
      }
      if (!headers.empty()) text += " (headers: " + headers + ")";
      out.servers.add(std::move(text));
    }
    if (const JSONValue* helper = server["headersHelper"]) {
      if (helper->stringValue()) {
        out.add(AgentRun{{*helper->stringValue()}, true, {}});
      } else {
        out.unshown("the headers helper of the server " + name + ", which isn't text");
      }
    }
  }
}

void addServers(const JSONValue& file, Runs& out) { addServersUnder(file, "mcpServers", out); }
void addLanguageServers(const JSONValue& file, Runs& out) { addServersUnder(file, "lspServers", out); }

// {"monitors": [{"command": ..., "when": ...}]}, the list itself, or the same
// by name: each runs its command in a shell, at every session's start or
// when its "when" says; one without a command can't be shown.
void addMonitors(const JSONValue& file, Runs& out) {
  wrappedAlone(file, "monitors", out);
  const JSONValue* wrapped = file["monitors"];
  const JSONValue& all = wrapped ? *wrapped : file;
  std::vector<const JSONValue*> monitors;
  if (const auto* list = all.arrayValue()) {
    for (const JSONValue& monitor : *list) monitors.push_back(&monitor);
  } else if (all.kind() == JSONValue::Kind::object) {
    for (const auto& [name, monitor] : all.objectValue()) monitors.push_back(&monitor);
  } else {
    return out.unshown("monitors that aren't a list");
  }
  for (const JSONValue* monitor : monitors) {
    const JSONValue* command = (*monitor)["command"];
    if (command && command->stringValue()) {
      out.add(AgentRun{{*command->stringValue()}, true, {}});
    } else {
      out.unshown("a monitor without a command Vesk can show");
    }
  }
}

// A member of the agent part's manifest: a path, a list of paths, or the content inline.
template <class Add>
void addFrom(const JSONValue* member, std::string_view key, PartReader& reader, Add add, Runs& out) {
  if (!member) return;
  std::set<std::string> done;  // each file read once, however often it is named
  const auto fromFile = [&](std::string_view path) {
    if (!done.insert(plainPlace(path)).second) return;
    if (auto file = reader.read(path)) {
      out.file = reader.shown(path);
      add(*file, out);
    }
  };
  out.file = reader.shown(".claude-plugin/plugin.json") + " " + std::string(key);
  const auto* list = member->arrayValue();
  const bool inlineList = list && !list->empty() && std::all_of(list->begin(), list->end(), [](const JSONValue& item) {
    return item.kind() == JSONValue::Kind::object;
  });
  if (member->kind() == JSONValue::Kind::object || inlineList) {
    add(*member, out);
  } else if (member->stringValue()) {
    fromFile(*member->stringValue());
  } else if (member->arrayValue()) {
    for (const JSONValue& path : *member->arrayValue()) {
      if (path.stringValue()) {
        fromFile(*path.stringValue());
      } else {
        out.file = reader.shown(".claude-plugin/plugin.json") + " " + std::string(key);
        out.unshown("a place that isn't a path");
      }
    }
  } else {
    out.unshown("neither a path, a list of paths nor the part itself");
  }
}

// A file the agent reads by default, when it is there.
template <class Add>
void addDefault(std::string_view path, PartReader& reader, Add add, Runs& out) {
  if (auto file = reader.read(path)) {
    out.file = reader.shown(path);
    add(*file, out);
  }
}

// The names of the agent part's manifest the agent reads only to describe the plugin.
constexpr std::string_view kDescriptiveKeys[] = {"name",     "version",    "description", "author",
                                                 "homepage", "repository", "license",     "keywords"};
// Those that name what it loads, each read into the report.
constexpr std::string_view kPartKeys[] = {"commands",   "agents",     "skills",       "hooks",
                                          "mcpServers", "lspServers", "outputStyles", "monitors"};

}  // namespace

std::vector<std::string> PluginManifest::programs() const {
  Distinct out;
  for (const auto& command : items(commands)) {
    if (command.exec) out.add(line(*command.exec));
    if (command.terminal) out.add(*command.terminal);
    for (const auto& input : items(command.input)) {
      if (input.optionsFrom && input.optionsFrom->exec) out.add(line(*input.optionsFrom->exec));
    }
  }
  for (const auto& section : items(sidebar)) {
    if (section.provider && section.provider->exec) out.add(line(*section.provider->exec));
  }
  for (const auto& item : items(statusBar)) {
    if (item.provider && item.provider->exec) out.add(line(*item.provider->exec));
  }
  for (const auto& marks : items(fileMarks)) {
    if (marks.provider && marks.provider->exec) out.add(line(*marks.provider->exec));
  }
  for (const auto& process : items(processes)) out.add(line(process.exec));
  for (const auto& language : items(languages)) {
    if (!language.server) continue;
    // A program found in the workspace's own folders runs in the place of the one named.
    std::string from;
    for (const auto& folder : items(language.server->localBins)) from += (from.empty() ? "" : ", ") + folder;
    for (const auto& command : language.server->commands) {
      out.add(from.empty() || command.empty() ? line(command)
                                              : line(command) + " (its program first from the workspace's " + from + ")");
    }
  }
  return out.take();
}

std::vector<std::string> PluginManifest::networkAddresses() const {
  Distinct out;
  for (const auto& panel : items(panels)) {
    if (!panel.allow) continue;
    for (const auto& entry : items(panel.allow->network)) {
      if (auto source = PluginNetwork::source(entry)) out.add(source->text);
    }
  }
  return out.take();
}

std::vector<std::string> PluginManifest::panelPowers() const {
  std::vector<std::string> out;
  for (const auto& sentence : powerSentences(*this)) out.push_back(english(sentence));
  return out;
}

std::vector<std::string> PluginManifest::shownPanelPowers() const {
  std::vector<std::string> out;
  for (const auto& sentence : powerSentences(*this)) out.push_back(shown(sentence));
  return out;
}

std::vector<std::string> PluginManifest::additions() const { return additionTexts(*this, false); }

std::vector<std::string> PluginManifest::shownAdditions() const { return additionTexts(*this, true); }

namespace PluginSummary {

AgentPart agentPart(const PluginManifest& manifest, const std::filesystem::path& pluginFolder) {
  AgentPart out;
  if (!manifest.agent || !manifest.agent->claude) return out;
  const std::string& claude = *manifest.agent->claude;
  const auto part = inside(pluginFolder, claude);
  if (!part) return out;
  std::string shownPart = claude;
  while (shownPart.size() > 1 && shownPart.back() == '/') shownPart.pop_back();
  if (shownPart == ".") shownPart.clear();
  PartReader reader(pluginFolder, *part, shownPart, out);
  Runs runs;
  runs.parts = &out.unshown;

  // Its own manifest: every key is one that describes it or one read below;
  // any other, a later agent's part included, can't be shown.
  const auto own = reader.read(".claude-plugin/plugin.json").value_or(JSONValue(JSONValue::Object{}));
  if (own.kind() != JSONValue::Kind::object) {
    runs.file = reader.shown(".claude-plugin/plugin.json");
    runs.unshown("a manifest that isn't keys with values");
  }
  for (const auto& [key, value] : own.objectValue()) {
    const auto known = [&](const auto& keys) { return std::find(std::begin(keys), std::end(keys), key) != std::end(keys); };
    if (!known(kDescriptiveKeys) && !known(kPartKeys)) {
      runs.file = reader.shown(".claude-plugin/plugin.json");
      runs.unshown(key);
    }
  }
  // Settings it would apply for the person can't be shown.
  if (reader.there("settings.json")) {
    runs.file.clear();
    runs.unshown(reader.shown("settings.json"));
  }

  // The files the agent reads by default, and those its own manifest adds.
  addDefault("hooks/hooks.json", reader, addHooks, runs);
  addFrom(own["hooks"], "hooks", reader, addHooks, runs);
  addDefault(".mcp.json", reader, addServers, runs);
  addFrom(own["mcpServers"], "mcpServers", reader, addServers, runs);
  addDefault(".lsp.json", reader, addLanguageServers, runs);
  addFrom(own["lspServers"], "lspServers", reader, addLanguageServers, runs);
  addDefault("monitors/monitors.json", reader, addMonitors, runs);
  addFrom(own["monitors"], "monitors", reader, addMonitors, runs);

  // Commands and skills run the shell lines of their Markdown files; they,
  // and subagents, run the hooks their front matter declares. Each is named
  // in the report, and so is each output style.
  Distinct slashCommands, skills, subagents, styles, tools;
  const auto stem = [](const std::string& within) {
    return within.ends_with(".md") ? within.substr(0, within.size() - 3) : within;
  };
  const auto takeCommand = [&](std::string_view text, const std::string& shownPath, const std::string& within) {
    slashCommands.add(stem(within));
    addShellLines(text, runs);
    addFrontMatterHooks(text, shownPath, runs, out);
    addAllowedTools(text, "/" + stem(within), shownPath, tools, out);
  };
  const auto takeSkill = [&](std::string_view text, const std::string& shownPath, const std::string& within) {
    const std::filesystem::path path(within);
    const std::string skill = path.has_parent_path() ? path.parent_path().string() : within;
    if (path.filename() == "SKILL.md") skills.add(skill);
    addShellLines(text, runs);
    addFrontMatterHooks(text, shownPath, runs, out);
    addAllowedTools(text, skill, shownPath, tools, out);
  };
  const auto takeAgent = [&](std::string_view text, const std::string& shownPath, const std::string& within) {
    subagents.add(stem(within));
    addFrontMatterHooks(text, shownPath, runs, out);
  };
  const auto takeStyle = [&](std::string_view, const std::string&, const std::string& within) {
    styles.add(stem(within));
  };
  // Each place is read once, and each file in it once, however often the manifest names them.
  const auto places = [&](const char* folder, const char* key, const auto& take) {
    std::set<std::string> placesRead;
    std::set<std::string> filesRead;
    const auto read = [&](std::string_view relative, bool named) {
      const std::string plain = relative.empty() ? std::string() : plainPlace(relative);
      if (placesRead.insert(plain).second) reader.markdown(plain, named, take, filesRead);
    };
    read(folder, false);
    const JSONValue* member = own[key];
    if (!member) return;
    if (member->stringValue()) read(*member->stringValue(), true);
    for (const JSONValue& path : member->arrayValue() ? *member->arrayValue() : JSONValue::Array{}) {
      if (path.stringValue()) read(*path.stringValue(), true);
    }
    if (!member->stringValue() && !member->arrayValue()) {
      runs.file = reader.shown(".claude-plugin/plugin.json") + " " + key;
      runs.unshown("neither a path nor a list of paths");
    }
  };
  places("commands", "commands", takeCommand);
  places("skills", "skills", takeSkill);
  places("agents", "agents", takeAgent);
  places("output-styles", "outputStyles", takeStyle);

  // Its bin folder goes on the agent's search path: each entry is a command.
  for (std::string& name : reader.entries("bin")) out.commands.push_back(std::move(name));

  out.programs = runs.lines.take();
  out.runs = std::move(runs.runs);
  out.servers = runs.servers.take();
  out.slashCommands = slashCommands.take();
  out.skills = skills.take();
  out.subagents = subagents.take();
  out.outputStyles = styles.take();
  out.allowedTools = tools.take();
  return out;
}

std::vector<std::string> agentPhrases(const AgentPart& part) {
  std::vector<std::string> out;
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"adds commands: ", &part.commands},       {"adds slash commands: ", &part.slashCommands},
      {"adds skills: ", &part.skills},           {"adds subagents: ", &part.subagents},
      {"adds output styles: ", &part.outputStyles},
      {"lets these use tools without asking: ", &part.allowedTools}};
  for (const auto& [phrase, names] : lists) {
    if (names->empty()) continue;
    std::string joined;
    for (const std::string& name : *names) joined += (joined.empty() ? "" : ", ") + name;
    out.push_back(phrase + joined);
  }
  return out;
}

std::string shownLine(std::string_view text) {
  constexpr std::size_t kLongestBlankRun = 8;
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == ' ') {
      std::size_t end = at;
      while (end < text.size() && text[end] == ' ') ++end;
      if (end - at > kLongestBlankRun) {
        out += "<" + std::to_string(end - at) + " spaces>";
      } else {
        out.append(end - at, ' ');
      }
      at = end;
      continue;
    }
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    at = end;
    const bool namesPlace = word.find('.') != std::string_view::npos || word.find("://") != std::string_view::npos;
    if (!namesPlace || unicode::isASCII(word)) {
      out += word;
      continue;
    }
    // Outside ASCII in a host or file name: each such character by its number.
    for (std::size_t i = 0; i < word.size();) {
      const auto byte = static_cast<unsigned char>(word[i]);
      if (byte < 0x80) {
        out += word[i++];
        continue;
      }
      const std::size_t length = std::max<std::size_t>(1, std::min(utf8::sequenceLength(word.substr(i)), word.size() - i));
      char32_t point = length == 1 ? byte : byte & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(word[i + k]) & 0x3F);
      out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(point));
      i += length;
    }
  }
  return VisibleText::marked(out);
}

std::size_t shownLength(std::string_view text) {
  std::size_t n = 0;
  for (char c : shownLine(text)) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::vector<std::string> agentPrograms(const PluginManifest& manifest, const std::filesystem::path& pluginFolder) {
  return agentPart(manifest, pluginFolder).programs;
}

std::vector<std::string> programs(const PluginManifest& manifest, const std::filesystem::path& pluginFolder) {
  Distinct out;
  for (auto& program : manifest.programs()) out.add(std::move(program));
  for (auto& program : agentPrograms(manifest, pluginFolder)) out.add(std::move(program));
  return out.take();
}

namespace {

constexpr std::pair<const char*, std::vector<std::string> Report::*> kReportLists[] = {
    {"programs", &Report::programs}, {"servers", &Report::servers},     {"addresses", &Report::addresses},
    {"powers", &Report::powers},     {"additions", &Report::additions}, {"agent", &Report::agent},
};

}  // namespace

std::string Report::digest() const {
  const auto text = json().encode();
  return platform::hexDigest(platform::sha256(text ? *text : std::string()));
}

JSONValue Report::json() const {
  JSONValue::Object out;
  for (const auto& [key, list] : kReportLists) {
    if (list == &Report::agent && agent.empty()) continue;
    JSONValue::Array texts;
    for (const std::string& text : this->*list) texts.emplace_back(text);
    out.emplace(key, JSONValue(std::move(texts)));
  }
  return JSONValue(std::move(out));
}

std::optional<Report> Report::fromJSON(const JSONValue& value) {
  Report out;
  for (const auto& [key, list] : kReportLists) {
    const JSONValue* member = value[key];
    if (!member && list == &Report::agent) continue;
    if (!member || !member->arrayValue()) return std::nullopt;
    for (const JSONValue& text : *member->arrayValue()) {
      if (!text.stringValue()) return std::nullopt;
      (out.*list).push_back(*text.stringValue());
    }
  }
  return out;
}

Report report(const PluginManifest& manifest, const std::filesystem::path& pluginFolder) {
  return report(manifest, agentPart(manifest, pluginFolder));
}

Report report(const PluginManifest& manifest, const AgentPart& part) {
  Report out;
  Distinct lines;
  for (auto& program : manifest.programs()) lines.add(std::move(program));
  for (const std::string& program : part.programs) lines.add(program);
  out.programs = lines.take();
  out.servers = part.servers;
  out.addresses = manifest.networkAddresses();
  out.powers = manifest.panelPowers();
  out.additions = manifest.additions();
  out.agent = agentPhrases(part);
  return out;
}

}  // namespace PluginSummary
}  // namespace vesk
