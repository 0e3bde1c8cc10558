// The pieces of one transcript line in each agent's format.
#include <array>

#include "VeskCore/agents/agent_hook_event.h"
#include "VeskCore/conversations/prompt_cleaning.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/conversations/transcript_reading.h"

namespace vesk::Conversations {

namespace {

const JSONValue* member(const JSONValue::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

const std::string* stringMember(const JSONValue::Object& object, std::string_view key) {
  const auto* value = member(object, key);
  return value ? value->stringValue() : nullptr;
}

// A missing key and a value of another kind both give nullptr, so callers need one test. The
// pointer leads into `object` and lasts no longer than it.
const JSONValue::Object* objectMember(const JSONValue::Object& object, std::string_view key) {
  const auto* value = member(object, key);
  return value && value->kind() == JSONValue::Kind::object ? &value->objectValue() : nullptr;
}

bool isString(const JSONValue::Object& object, std::string_view key, std::string_view expected) {
  const auto* value = stringMember(object, key);
  return value && *value == expected;
}

// A list whose every element is an object; nullptr for anything else.
const JSONValue::Array* objectList(const JSONValue* value) {
  const auto* list = value ? value->arrayValue() : nullptr;
  if (!list) return nullptr;
  // One element of another kind rejects the whole list, so callers may call objectValue() on each
  // element unchecked. An empty list passes.
  for (const auto& element : *list) {
    if (element.kind() != JSONValue::Kind::object) return nullptr;
  }
  return list;
}

std::optional<std::string> optionalString(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// One `did` piece when the tool call makes a sentence.
void addAction(std::vector<Piece>& pieces, const std::optional<std::string>& tool, const JSONValue::Object* input) {
  auto activity = AgentHookEvent::describe(tool, input);
  if (activity.sentence) pieces.push_back(Piece::did(std::move(*activity.sentence)));
}

}  // namespace

bool isOnlyToolOutput(std::string_view line) {
  // Matched as raw bytes, so the spacing counts; a line spaced in some other way is decoded like
  // any other.
  static constexpr std::array<std::string_view, 4> kMarkers = {
      R"("type":"tool_result")",
      R"("type":"function_call_output")",
      R"("type":"custom_tool_call_output")",
      R"("type": "tool_result")",
  };
  // Lines of up to 16384 bytes are always decoded. The file reader passes a prefix of exactly
  // 16385 bytes to get past this test, so its kToolOutputLength must change together with this
  // number.
  if (line.size() <= 16384) return false;
  auto head = line.substr(0, 600);
  for (auto marker : kMarkers) {
    if (head.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<Piece> claudePieces(const JSONValue::Object& line) {
  std::vector<Piece> pieces;
  if (auto it = line.find("isSidechain"); it != line.end() && it->second.boolValue() == true) return pieces;
  // The prompt is tried before the type is looked at, and a line that holds one gives that single
  // piece.
  if (auto prompt = claudePrompt(line)) {
    pieces.push_back(Piece::you(std::move(*prompt)));
    return pieces;
  }
  if (!isString(line, "type", "assistant")) return pieces;
  const auto* message = objectMember(line, "message");
  const auto* content = message ? member(*message, "content") : nullptr;
  if (!content) return pieces;
  // The content is either one plain string or a list of typed blocks; both forms are read.
  if (const auto* text = content->stringValue()) {
    pieces.push_back(Piece::agent(*text));
    return pieces;
  }
  const auto* blocks = objectList(content);
  if (!blocks) return pieces;
  // Pieces keep the order of the blocks, so text and tool sentences alternate as they do in the
  // line. Blocks of other types are passed over.
  for (const auto& block : *blocks) {
    const auto& fields = block.objectValue();
    if (isString(fields, "type", "text")) {
      if (const auto* text = stringMember(fields, "text")) pieces.push_back(Piece::agent(*text));
    } else if (isString(fields, "type", "tool_use")) {
      addAction(pieces, optionalString(stringMember(fields, "name")), objectMember(fields, "input"));
    }
  }
  return pieces;
}

std::vector<Piece> codexPieces(const JSONValue::Object& line) {
  std::vector<Piece> pieces;
  if (auto prompt = codexPrompt(line)) {
    pieces.push_back(Piece::you(std::move(*prompt)));
    return pieces;
  }
  if (!isString(line, "type", "response_item")) return pieces;
  const auto* payload = objectMember(line, "payload");
  if (!payload) return pieces;
  const auto* type = stringMember(*payload, "type");
  if (!type) return pieces;

  if (*type == "message") {
    if (!isString(*payload, "role", "assistant")) return pieces;
    if (auto text = contentText(member(*payload, "content"))) pieces.push_back(Piece::agent(std::move(*text)));
    return pieces;
  }
  if (*type != "function_call" && *type != "custom_tool_call") return pieces;

  // A script of shell commands tells one sentence per command.
  const auto* raw = member(*payload, "input");
  // A script is looked for under "input" first and "arguments" second; the general case below
  // looks the other way round.
  if (!raw) raw = member(*payload, "arguments");
  // Text starting with "{" is taken for JSON arguments rather than a script and goes to
  // parsedArguments below.
  if (const auto* script = raw ? raw->stringValue() : nullptr; script && !script->starts_with("{")) {
    auto commands = scriptedCommands(*script);
    // A script in which no command is found falls through and is described as one ordinary tool
    // call.
    if (!commands.empty()) {
      for (auto& command : commands) {
        // Each command is wrapped as an object such as {"command": "ls"}, because addAction takes
        // a tool name and an input object, not bare text.
        JSONValue::Object input{{"command", JSONValue(std::move(command))}};
        addAction(pieces, std::string("shell"), &input);
      }
      return pieces;
    }
  }
  const auto* arguments = member(*payload, "arguments");
  if (!arguments) arguments = member(*payload, "input");
  auto input = parsedArguments(arguments);
  // When the arguments are not a JSON object, the tool is described with a null input instead of
  // being dropped.
  addAction(pieces, optionalString(stringMember(*payload, "name")), input ? &*input : nullptr);
  return pieces;
}

std::vector<Piece> grokPieces(const JSONValue::Object& line) {
  std::vector<Piece> pieces;
  const auto* type = stringMember(line, "type");
  if (!type) return pieces;
  if (*type == "user") {
    if (auto prompt = realPrompt(contentText(member(line, "content")))) pieces.push_back(Piece::you(std::move(*prompt)));
    return pieces;
  }
  if (*type != "assistant") return pieces;
  // Unlike a user line, an assistant line can give both text and actions, so this does not return.
  // Empty text is left out while the calls after it are still read.
  if (auto text = contentText(member(line, "content")); text && !text->empty()) {
    pieces.push_back(Piece::agent(std::move(*text)));
  }
  if (const auto* calls = objectList(member(line, "tool_calls"))) {
    for (const auto& call : *calls) {
      const auto& fields = call.objectValue();
      auto input = parsedArguments(member(fields, "arguments"));
      addAction(pieces, optionalString(stringMember(fields, "name")), input ? &*input : nullptr);
    }
  }
  return pieces;
}

// Scans for the key by hand instead of parsing the script. For `cmd: "ls -l", cmd: "pwd"` it
// returns "ls -l" and "pwd".
std::vector<std::string> scriptedCommands(std::string_view script) {
  constexpr std::string_view key = "cmd:";
  std::vector<std::string> commands;
  std::size_t from = 0;
  while (true) {
    auto start = script.find(key, from);
    if (start == std::string_view::npos) break;
    // A match that leads to no closed string is given up, and the search resumes one byte after
    // its start. After a full match `from` moves past the closing quote, so a "cmd:" inside a
    // command is not taken for another one.
    from = start + 1;
    // cmd:, white space, then a quoted string whose escapes do not cross a line break.
    std::size_t i = start + key.size();
    while (i < script.size()) {
      std::size_t length = 0;
      // Decodes whole code points, so that white space of several bytes is skipped in one step.
      if (!TextRules::isWhiteSpace(TextRules::decodeAt(script, i, length))) break;
      i += length;
    }
    if (i >= script.size() || script[i] != '"') continue;
    std::string command;
    bool closed = false;
    // Steps over the opening quote. When the loop ends with `closed` set, `i` stands on the
    // closing quote, which the update of `from` below relies on.
    for (++i; i < script.size();) {
      if (script[i] == '"') {
        closed = true;
        break;
      }
      std::size_t length = 0;
      if (script[i] != '\\') {
        TextRules::decodeAt(script, i, length);
        command.append(script.substr(i, length));
        i += length;
        continue;
      }
      // A backslash as the last byte has nothing to escape, so the string stays unclosed and is
      // dropped.
      if (i + 1 >= script.size()) break;
      char32_t escaped = TextRules::decodeAt(script, i + 1, length);
      // Only an escaped line break ends the attempt; a bare one was already copied into the
      // command above.
      if (TextRules::isLineBreak(escaped)) break;
      if (escaped == 'n') {
        command += '\n';
      } else if (escaped == 't') {
        command += '\t';
      } else {
        // Other escaped characters stand for themselves: `\"` gives a quote and `\\` one
        // backslash.
        command.append(script.substr(i + 1, length));
      }
      // One byte for the backslash plus the bytes of the character after it.
      i += 1 + length;
    }
    if (!closed) continue;
    commands.push_back(std::move(command));
    from = i + 1;
  }
  return commands;
}

// Returns an object of its own, so callers can pass a pointer to their local result on to
// addAction. Text that does not decode, or decodes to something like a list, gives nothing.
std::optional<JSONValue::Object> parsedArguments(const JSONValue* arguments) {
  if (!arguments) return std::nullopt;
  if (arguments->kind() == JSONValue::Kind::object) return arguments->objectValue();
  const auto* text = arguments->stringValue();
  if (!text) return std::nullopt;
  auto value = JSONValue::decode(*text);
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  return value->objectValue();
}

}  // namespace vesk::Conversations
