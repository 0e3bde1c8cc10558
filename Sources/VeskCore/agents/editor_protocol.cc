/*
 * Builds and reads the JSON messages exchanged with an agent, makes the lock file with its token,
 * and decides which connections are served. respond decodes a request, picks an outcome by its
 * method (callTool for "tools/call", which reads the editor through the Host callbacks) and joins
 * the written outcome to the request's id. The id and the pid of "ide_connected" are looked up
 * again in a JSONTextEdit document, because the decoded value no longer shows how a number was
 * spelled. Nothing is kept between calls but the constant tool list.
 */
#include "VeskCore/agents/editor_protocol.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <variant>

#include <openssl/crypto.h>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/json_text_edit.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/secure_random.h"
#include "VeskCore/core/web_address.h"

namespace vesk {

std::int64_t EditorSelection::lastLine() const {
  if (endCharacter == 0 && endLine > startLine) return endLine - 1;
  return endLine;
}

namespace EditorProtocol {
namespace {

using Object = JSONValue::Object;
using Array = JSONValue::Array;

// Offered only when initialize names no protocolVersion; otherwise respond sends the agent's own
// value back.
constexpr std::string_view kProtocolVersion = "2025-03-26";
// The version the bridge gives agents: fixed, whatever the build's own.
constexpr std::string_view kServerVersion = "0.5.0";

// Every message is compact JSON with "/" escaped.
std::string written(const JSONValue& value) {
  JSONWriteOptions options;
  options.escapeSlashes = true;
  auto text = value.encode(options);
  // A failed encode becomes empty text, which respond tests for before it joins the parts.
  return text ? *text : std::string();
}

std::string lastComponent(const std::string& path) {
  // Trailing slashes go first, so "/a/b/" gives "b". One character is always left, so "/" ends as
  // an empty name.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Shared by selections and diagnostics; the numbers go out as held, with no change of counting
// base.
JSONValue position(std::int64_t line, std::int64_t character) {
  return Object{{"line", line}, {"character", character}};
}

// The shape shared by the selection_changed notification and the two selection tools; callTool
// adds "success" to it afterwards. isEmpty follows the text, not the positions.
JSONValue selectionObject(const EditorSelection& s) {
  return Object{{"text", s.text},
                {"filePath", s.path},
                {"fileUrl", fileURL(s.path)},
                {"selection", Object{{"start", position(s.startLine, s.startCharacter)},
                                     {"end", position(s.endLine, s.endCharacter)},
                                     {"isEmpty", s.isEmpty()}}}};
}

// Every successful result of callTool passes through here, directly or by jsonContent: a content
// array with a single text item.
JSONValue textContent(std::string text) {
  return Object{{"content", Array{Object{{"type", "text"}, {"text", std::move(text)}}}}};
}

// The value is encoded to text and then carried as a string, so the agent has to decode twice. A
// slash is escaped both times: "/" becomes "\/" here and "\\\/" once respond writes the whole
// result.
JSONValue jsonContent(const JSONValue& value) { return textContent(written(value)); }

// An error outcome; respond writes it as the "error" member in place of "result".
struct Failure {
  std::int64_t code;
  std::string message;
};

// A value of a message as it came, compact: white space outside texts
// dropped, "/" in texts escaped, every number spelled exactly as sent (a
// reader's number would round an id past 2^53 and turn 1.0 into 1).
void appendAsSent(std::string& out, std::string_view bytes, const JSONTextEdit::Node& node) {
  using Kind = JSONTextEdit::Node::Kind;
  if (node.kind == Kind::object) {
    out += '{';
    for (std::size_t i = 0; i < node.members.size(); ++i) {
      if (i > 0) out += ',';
      appendJSONString(out, node.members[i].key, true);
      out += ':';
      appendAsSent(out, bytes, *node.members[i].value);
    }
    out += '}';
  } else if (node.kind == Kind::array) {
    out += '[';
    for (std::size_t i = 0; i < node.elements.size(); ++i) {
      if (i > 0) out += ',';
      appendAsSent(out, bytes, *node.elements[i]);
    }
    out += ']';
  } else {
    // end is one past the token's last byte.
    const std::string_view token = bytes.substr(node.start, node.end - node.start);
    // Texts are decoded and written again, so their escapes take the writer's form. Numbers, true,
    // false and null skip this and are copied byte for byte, as is a text that does not decode.
    if (token.starts_with('"')) {
      auto text = JSONValue::decode(token);
      if (text && text->stringValue()) {
        appendJSONString(out, *text->stringValue(), true);
        return;
      }
    }
    out += token;
  }
}

// The last member `key` of the message's top object as the text holds it;
// nullptr when the text is no object or has no such member.
const JSONTextEdit::Node* memberAsSent(const JSONTextEdit::Document& document, std::string_view key) {
  const JSONTextEdit::Node::Member* member = document.root->lastMember(key);
  // The node belongs to the document, which must outlive the pointer.
  return member ? member->value.get() : nullptr;
}

// The request's id for the answer, of the same JSON type and, for numbers,
// the same digits.
std::string idText(std::string_view message, const JSONValue& id) {
  const JSONValue::Kind kind = id.kind();
  // These kinds have no digits to lose, so the decoded value will do. Numbers, and arrays or
  // objects that may hold numbers, go through the second parse.
  if (kind == JSONValue::Kind::string || kind == JSONValue::Kind::null || kind == JSONValue::Kind::boolean) {
    return written(id);
  }
  auto document = JSONTextEdit::Document::make(message);
  const JSONTextEdit::Node* node = document ? memberAsSent(*document, "id") : nullptr;
  // When the second parse finds no id, the decoded one is used, so the request still gets its
  // answer.
  if (node == nullptr) return written(id);
  std::string out;
  // The node's offsets count within document->bytes, so those bytes are passed on.
  appendAsSent(out, document->bytes, *node);
  return out;
}

// Whether a number is written as an integer: digits, with a minus at most.
bool isIntegerToken(std::string_view token) {
  if (token.starts_with('-')) token.remove_prefix(1);
  // "-12" passes; "1.0" and "1e2" fail on a character that is no digit, and a lone "-" fails the
  // empty test once its sign is gone.
  return !token.empty() && token.find_first_not_of("0123456789") == std::string_view::npos;
}

// A missing object, a missing key and a member that is no text all give nullptr, so callers need
// one test. The object must stay alive while the result is used.
const std::string* textMember(const JSONValue* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const JSONValue* member = (*object)[key];
  return member ? member->stringValue() : nullptr;
}

// Picks the tool by name. A missing name or filePath is read as empty text, so a call without a
// name ends in the Failure at the bottom. Each Host callback is tested before it is called, since
// calling an empty std::function throws.
std::variant<JSONValue, Failure> callTool(const JSONValue* params, const Host& host) {
  const std::string* nameText = textMember(params, "name");
  const std::string name = nameText ? *nameText : std::string();
  const JSONValue* arguments = params ? (*params)["arguments"] : nullptr;
  const std::string* pathText = textMember(arguments, "filePath");
  const std::string filePath = pathText ? *pathText : std::string();
  const auto dirty = [&](const std::string& path) { return host.isDirty ? host.isDirty(path) : false; };

  if (name == "openFile") {
    if (host.openFile) host.openFile(filePath);
    return textContent("Opened file: " + filePath);
  }
  // Both names read the same callback and give the same answer.
  if (name == "getCurrentSelection" || name == "getLatestSelection") {
    std::optional<EditorSelection> selection = host.selection ? host.selection() : std::nullopt;
    // Having no selection is an ordinary result with "success" false, not a JSON-RPC error.
    if (!selection) return jsonContent(Object{{"success", false}, {"message", "No selection available"}});
    JSONValue answer = selectionObject(*selection);
    answer.mutableObject()->insert_or_assign("success", true);
    return jsonContent(answer);
  }
  if (name == "getOpenEditors") {
    Array tabs;
    if (host.openFiles) {
      for (const auto& [path, isActive] : host.openFiles()) {
        tabs.push_back(Object{{"uri", fileURL(path)},
                              {"isActive", isActive},
                              {"label", lastComponent(path)},
                              {"isDirty", dirty(path)}});
      }
    }
    return jsonContent(Object{{"tabs", std::move(tabs)}});
  }
  if (name == "getWorkspaceFolders") {
    const std::vector<std::string> folders = host.folders ? host.folders() : std::vector<std::string>();
    Array list;
    for (const std::string& folder : folders) {
      list.push_back(Object{{"name", lastComponent(folder)}, {"uri", fileURL(folder)}, {"path", folder}});
    }
    // rootPath is the first folder: with "/a" and "/b" it is "/a", and with no folders it is null
    // beside an empty list.
    return jsonContent(Object{{"success", true},
                              {"rootPath", folders.empty() ? JSONValue() : JSONValue(folders.front())},
                              {"folders", std::move(list)}});
  }
  if (name == "getDiagnostics") {
    const std::string* uri = textMember(arguments, "uri");
    Array files;
    if (host.diagnostics) {
      // The uri goes to the callback as the agent sent it, not turned into a path; choosing the
      // files is the callback's work.
      for (const auto& [path, diagnostics] : host.diagnostics(uri ? std::optional<std::string>(*uri) : std::nullopt)) {
        Array items;
        for (const LSPDiagnostic& d : diagnostics) {
          Object item{{"message", d.message},
                      {"severity", displayName(d.severity)},
                      {"range", Object{{"start", position(d.line, d.character)},
                                       {"end", position(d.endLine, d.endCharacter)}}}};
          // An unset source is left out, not sent as null.
          if (d.source) item.emplace("source", *d.source);
          items.push_back(std::move(item));
        }
        files.push_back(Object{{"uri", fileURL(path)}, {"diagnostics", std::move(items)}});
      }
    }
    // A bare array, where the other JSON results are objects; "[]" without a callback.
    return jsonContent(std::move(files));
  }
  if (name == "checkDocumentDirty") {
    return jsonContent(Object{
        {"success", true}, {"filePath", filePath}, {"isDirty", dirty(filePath)}, {"isUntitled", false}});
  }
  if (name == "saveDocument") {
    return jsonContent(Object{{"success", true},
                              {"filePath", filePath},
                              {"saved", !dirty(filePath)},
                              {"message", "Nothing to save"}});
  }
  if (name == "close_tab") return textContent("TAB_CLOSED");
  if (name == "closeAllDiffTabs") return textContent("CLOSED_0_DIFF_TABS");
  return Failure{-32601, "No tool called " + name};
}

bool isLoopback(std::string_view address) {
  // inet_pton needs a terminated string, which a view does not promise. It takes numeric addresses
  // only, so "localhost" is refused without a lookup.
  std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 loopback address in IPv6 form.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

// Built on the first call and then shared. Each name must match a branch of callTool, or an agent
// could call a listed tool and be told it does not exist.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> list = {
      {"openFile", "Show a file in Vesk", {"filePath"}},
      {"getCurrentSelection", "The selection in the file in front", {}},
      {"getLatestSelection", "The most recent selection", {}},
      {"getOpenEditors", "The files open in Vesk", {}},
      {"getWorkspaceFolders", "The workspace's folders", {}},
      {"getDiagnostics", "Errors and warnings from language servers", {}},
      {"checkDocumentDirty", "Whether a file has unsaved changes", {"filePath"}},
      {"saveDocument", "Save a file", {"filePath"}},
      {"close_tab", "Close a tab", {"tab_name"}},
      {"closeAllDiffTabs", "Close diff tabs. Vesk has none of Claude's", {}},
  };
  return list;
}

tl::expected<std::string, SystemError> newToken() {
  auto bytes = secureRandomBytes(16);
  if (!bytes) return tl::unexpected(bytes.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  // Two digits a byte, high half first: 0xA7 gives "a7". The unsigned type matters, as a negative
  // char would shift to a negative index.
  for (unsigned char b : *bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// The text holds the token in the clear, so it belongs in a file made by writeLockFile.
std::string lockFile(std::int32_t pid, const std::vector<std::string>& folders, const std::string& token) {
  Array list(folders.begin(), folders.end());
  return written(Object{{"pid", pid},
                        {"workspaceFolders", std::move(list)},
                        {"ideName", "Vesk"},
                        {"transport", "ws"},
                        {"runningInWindows", false},
                        {"authToken", token}});
}

std::string selectionChanged(const EditorSelection& selection) {
  // Without an "id" the message is a JSON-RPC notification, and no reply is due.
  return written(Object{{"jsonrpc", "2.0"}, {"method", "selection_changed"}, {"params", selectionObject(selection)}});
}

std::string atMentioned(const std::string& path, std::optional<std::int64_t> firstLine,
                        std::optional<std::int64_t> lastLine) {
  Object params{{"filePath", path}};
  // A first line of 7 alone gives lineStart 7 and lineEnd 7; a last line without a first is
  // ignored.
  if (firstLine) {
    params.emplace("lineStart", *firstLine);
    params.emplace("lineEnd", lastLine.value_or(*firstLine));
  }
  return written(Object{{"jsonrpc", "2.0"}, {"method", "at_mentioned"}, {"params", std::move(params)}});
}

std::optional<std::int32_t> connectedProcess(std::string_view message) {
  auto value = JSONValue::decode(message);
  if (!value) return std::nullopt;
  const std::string* method = textMember(&*value, "method");
  if (method == nullptr || *method != "ide_connected") return std::nullopt;
  const JSONValue* params = (*value)["params"];
  const JSONValue* pid = params ? (*params)["pid"] : nullptr;
  std::optional<std::int64_t> number = pid ? pid->intValue() : std::nullopt;
  // Must come before the cast at the end: 2147483648 fits the 64-bit number but not the result.
  if (!number || *number < INT32_MIN || *number > INT32_MAX) return std::nullopt;
  // The reader takes 123.0 and 1.23e2 for the integer 123; the agent must send one.
  auto document = JSONTextEdit::Document::make(message);
  const JSONTextEdit::Node* sentParams = document ? memberAsSent(*document, "params") : nullptr;
  const JSONTextEdit::Node::Member* sentPid = sentParams ? sentParams->lastMember("pid") : nullptr;
  // A text is a scalar node too; its opening quote then fails isIntegerToken.
  if (sentPid == nullptr || sentPid->value->kind != JSONTextEdit::Node::Kind::scalar) return std::nullopt;
  const JSONTextEdit::Node& token = *sentPid->value;
  if (!isIntegerToken(std::string_view(document->bytes).substr(token.start, token.end - token.start))) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*number);
}

// No value means send nothing, while an empty string means that an answer was due but could not be
// written; callers must tell the two apart.
std::optional<std::string> respond(std::string_view message, const Host& host) {
  auto value = JSONValue::decode(message);
  if (!value) return std::nullopt;
  const std::string* method = textMember(&*value, "method");
  const JSONValue* id = (*value)["id"];
  // A message without an id is a notification, which JSON-RPC leaves unanswered even when its
  // method is unknown.
  if (method == nullptr || id == nullptr) return std::nullopt;
  const JSONValue* params = (*value)["params"];

  // Stands unless a branch below replaces it, so an unknown method with an id gets an error.
  std::variant<JSONValue, Failure> outcome = Failure{-32601, "No method called " + *method};
  if (*method == "initialize") {
    const JSONValue* version = params ? (*params)["protocolVersion"] : nullptr;
    outcome = JSONValue(Object{{"protocolVersion", version ? *version : JSONValue(kProtocolVersion)},
                               {"capabilities", Object{{"tools", Object{{"listChanged", true}}}}},
                               {"serverInfo", Object{{"name", "Vesk"}, {"version", kServerVersion}}}});
  } else if (*method == "ping") {
    // Written as "{}", which is not empty text and so passes the test before the answer is joined.
    outcome = JSONValue(Object{});
  } else if (*method == "tools/list") {
    Array list;
    for (const Tool& tool : tools()) {
      Array required(tool.required.begin(), tool.required.end());
      list.push_back(Object{{"name", tool.name},
                            {"description", tool.description},
                            {"inputSchema", Object{{"type", "object"},
                                                   {"required", std::move(required)},
                                                   {"additionalProperties", true}}}});
    }
    outcome = JSONValue(Object{{"tools", std::move(list)}});
  } else if (*method == "resources/list") {
    // This list and the prompts are answered as empty, so an agent that asks gets no
    // unknown-method error.
    outcome = JSONValue(Object{{"resources", Array{}}});
  } else if (*method == "prompts/list") {
    outcome = JSONValue(Object{{"prompts", Array{}}});
  } else if (*method == "tools/call") {
    // May itself give a Failure, for an unknown tool.
    outcome = callTool(params, host);
  }

  // Members in sorted order, as the writer puts them; the id as it came. A
  // part that cannot be written (none can) leaves the whole answer empty.
  const auto* failure = std::get_if<Failure>(&outcome);
  const std::string body = failure ? written(Object{{"code", failure->code}, {"message", failure->message}})
                                   : written(std::get<JSONValue>(outcome));
  // The id is joined in as text to keep its spelling: a ping with id 1.0 is answered
  // {"id":1.0,"jsonrpc":"2.0","result":{}}.
  const std::string sentId = idText(message, *id);
  if (body.empty() || sentId.empty()) return std::string();
  if (failure) return "{\"error\":" + body + ",\"id\":" + sentId + ",\"jsonrpc\":\"2.0\"}";
  return "{\"id\":" + sentId + ",\"jsonrpc\":\"2.0\",\"result\":" + body + "}";
}

bool admits(const Handshake& handshake, std::string_view expectedToken) {
  // An empty expected token would equal an empty header, so it is refused first. Origin counts by
  // its presence, whatever its value; browsers send it when they open a WebSocket.
  if (expectedToken.empty() || handshake.origin || !handshake.token) return false;
  if (!isLoopback(handshake.peerAddress)) return false;
  const std::string& given = *handshake.token;
  // The length is no secret (every token has 32 digits); the digits are.
  if (given.size() != expectedToken.size()) return false;
  // Reads the same number of bytes from both sides, so the length test has to come first. Its time
  // depends on that number, not on where the digits differ.
  return CRYPTO_memcmp(given.data(), expectedToken.data(), given.size()) == 0;
}

tl::expected<void, SystemError> writeLockFile(const std::filesystem::path& file, std::string_view content) {
  // A bare file name has an empty parent path; "." stands for it.
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::error_code ignored;
  // The error is dropped because the lstat below settles whether a usable folder is there, new or
  // old.
  std::filesystem::create_directories(folder, ignored);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place is refused with ENOTDIR
  // even when it leads to a folder.
  if (::lstat(folder.c_str(), &st) != 0) return tl::unexpected(lastSystemError("lstat", folder.string()));
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(SystemError{"lstat", folder.string(), ENOTDIR});
  // Comes before chmod, which would succeed on another user's folder when run as root.
  if (st.st_uid != ::geteuid()) return tl::unexpected(SystemError{"lstat", folder.string(), EPERM});
  // The mask takes in the set-id and sticky bits, so 01700 is reset to 0700 just as 0755 is.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return tl::unexpected(lastSystemError("chmod", folder.string()));
  }
  // Last, so the content reaches the disk only once the folder is closed to others.
  return DurableFile::write(content, file, 0600);
}

}  // namespace EditorProtocol
}  // namespace vesk
