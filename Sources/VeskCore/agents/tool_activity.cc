// Sentences and file lists for finished tool uses, and display lines.
#include <algorithm>
#include <array>

#include "VeskCore/agents/agent_hook_event.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/agents/agent_text.h"

namespace vesk {

namespace {

// Turns a finished tool use, given as a name and JSON input, into a short past-tense sentence and
// a list of paths, and cuts a prompt down to one display line. The name is lowercased and looked
// up in a fixed table, and the resulting kind decides which input members are read and how the
// sentence is worded. Only the patch, edit and write kinds can return paths. Nothing is kept
// between calls, and absent or ill-typed input gives a vaguer sentence, not an error.
constexpr std::size_t kCommandCharacters = 60;
constexpr std::size_t kLineCharacters = 140;

// patch stands apart from edit because its paths come out of the patch text, not out of a path
// member.
enum class ToolKind { patch, edit, write, read, shell, search, web, helper, other };

struct ToolRow {
  std::string_view name;
  ToolKind kind;
};

// Names must be in lower case, since kindOf lowercases only the tool's name before comparing. The
// array size has to follow the rows: one too many does not compile, one too few leaves an empty
// row of kind patch.
constexpr std::array<ToolRow, 31> kTools = {{
    {"apply_patch", ToolKind::patch},
    {"edit", ToolKind::edit},         {"multiedit", ToolKind::edit},      {"notebookedit", ToolKind::edit},
    {"edit_file", ToolKind::edit},    {"search_replace", ToolKind::edit},
    {"write", ToolKind::write},       {"write_file", ToolKind::write},    {"create_file", ToolKind::write},
    {"read", ToolKind::read},         {"read_file", ToolKind::read},      {"view", ToolKind::read},
    {"bash", ToolKind::shell},        {"shell", ToolKind::shell},         {"run_terminal_cmd", ToolKind::shell},
    {"run_command", ToolKind::shell}, {"exec", ToolKind::shell},          {"execute", ToolKind::shell},
    {"grep", ToolKind::search},       {"glob", ToolKind::search},         {"search", ToolKind::search},
    {"ls", ToolKind::search},         {"list_dir", ToolKind::search},     {"grep_search", ToolKind::search},
    {"file_search", ToolKind::search},
    {"webfetch", ToolKind::web},      {"websearch", ToolKind::web},       {"web_search", ToolKind::web},
    {"web_fetch", ToolKind::web},
    {"task", ToolKind::helper},       {"agent", ToolKind::helper},
}};

// Whole names match, whatever their case: "Bash" gives shell, but "bash_output" gives other.
ToolKind kindOf(const std::string& tool) {
  std::string lower = unicode::lowercased(tool);
  for (const auto& row : kTools) {
    if (row.name == lower) return row.kind;
  }
  return ToolKind::other;
}

// The first of the members that is present; nullptr when none is.
const JSONValue* firstPresent(const JSONValue::Object* input, std::initializer_list<std::string_view> keys) {
  if (!input) return nullptr;
  // The order of `keys` sets the priority, not the order in the object. The result points into
  // `input` and lives no longer than it.
  for (auto key : keys) {
    if (auto it = input->find(key); it != input->end()) return &it->second;
  }
  return nullptr;
}

// The first present member's text; nothing when it is not a string.
std::optional<std::string> firstPresentText(const JSONValue::Object* input, std::initializer_list<std::string_view> keys) {
  const JSONValue* value = firstPresent(input, keys);
  // A present member of another type ends the search: with file_path a number and path a string,
  // the path is not tried.
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

std::string nameOrA(std::string_view verb, const std::optional<std::string>& path) {
  return std::string(verb) + " " + (path ? std::string(AgentText::fileName(*path)) : std::string("a file"));
}

}  // namespace

AgentHookEvent::Activity AgentHookEvent::describe(const std::optional<std::string>& tool, const JSONValue::Object* input) {
  if (!tool || tool->empty()) return {};
  auto path = firstPresentText(input, {"file_path", "notebook_path", "path"});
  std::vector<std::string> pathList;
  if (path) pathList.push_back(*path);
  switch (kindOf(*tool)) {
    case ToolKind::patch: {
      auto files = patchFiles(firstPresentText(input, {"command", "patch", "input"}).value_or(std::string()));
      if (files.empty()) return {"Edited a file", {}};
      std::string sentence = "Edited " + std::string(AgentText::fileName(files.front()));
      // Three files a, b and c give "Edited a and 2 more".
      if (files.size() > 1) sentence += " and " + std::to_string(files.size() - 1) + " more";
      return {std::move(sentence), std::move(files)};
    }
    case ToolKind::edit:
      return {nameOrA("Edited", path), std::move(pathList)};
    case ToolKind::write:
      return {nameOrA("Wrote", path), std::move(pathList)};
    case ToolKind::read:
      // The path is named in the sentence but left out of the list, as reading changes no file.
      return {nameOrA("Read", path), {}};
    case ToolKind::shell: {
      auto command = firstPresentText(input, {"command", "cmd"});
      // Only the first non-empty line counts: a line of spaces does not fall through.
      std::string_view line = command ? AgentText::firstLine(*command) : std::string_view();
      if (line.empty()) return {"Ran a command", {}};
      return {"Ran " + AgentText::shortened(line, kCommandCharacters), {}};
    }
    case ToolKind::search:
      return {"Searched the project", {}};
    case ToolKind::web:
      return {"Looked something up online", {}};
    case ToolKind::helper:
      return {"Started a helper", {}};
    case ToolKind::other:
      break;
  }
  // The name keeps the case it came in.
  return {"Used " + *tool, {}};
}

std::vector<std::string> AgentHookEvent::patchFiles(std::string_view patch) {
  static constexpr std::array<std::string_view, 4> kMarkers = {"*** Add File: ", "*** Update File: ",
                                                               "*** Delete File: ", "*** Move to: "};
  std::vector<std::string> files;
  for (auto line : AgentText::nonEmptyLines(patch)) {
    for (auto marker : kMarkers) {
      // The marker must open the line, so an added line such as "+*** Add File: x" is not taken
      // for one.
      if (!line.starts_with(marker)) continue;
      auto path = AgentText::trimmed(line.substr(marker.size()));
      // Repeated paths are dropped and first-mention order is kept, which decides the file
      // describe() names. The strings are copies, so they outlive `patch`.
      if (!path.empty() && std::find(files.begin(), files.end(), path) == files.end()) files.emplace_back(path);
    }
  }
  return files;
}

std::optional<std::string> AgentHookEvent::promptLine(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto line = AgentText::firstLine(*text);
  if (line.empty()) return std::nullopt;
  return AgentText::shortened(line, kLineCharacters);
}

}  // namespace vesk
