/*
 * Checks message handling, tokens, admission and the lock file by direct calls, with no socket or
 * client program. Requests go in as raw JSON together with a Host whose callbacks play the editor,
 * and the optional text that comes back is either decoded or compared whole. The whole comparisons
 * pin the output form: keys in sorted order, no spaces between tokens, and each "/" inside a
 * string written as "\/". Tool calls add a layer, since the tool's own text, often JSON itself,
 * sits as a string inside the answer. The tests share no state, so they can run in any order.
 */
#include "VeskCore/agents/editor_protocol.h"

#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "VeskCore/core/json_value.h"
#include "support/temp_dir.h"

namespace vesk {
namespace editor_protocol_test {
namespace {

// A missing text is recorded as a failure and then decoded as "null", so the helper never reads an
// empty optional. It uses EXPECT because gtest's ASSERT macros need a function that returns void.
JSONValue parsed(const std::optional<std::string>& text) {
  EXPECT_TRUE(text.has_value());
  auto value = JSONValue::decode(text.value_or("null"));
  EXPECT_TRUE(value.has_value()) << text.value_or("");
  return value ? *value : JSONValue();
}

// The text content of a tool call's answer.
std::string toolText(const JSONValue& answer) {
  // Indexing by key gives a pointer, null where the key is missing. An error answer or a malformed
  // content list yields a marker in parentheses, so the caller's comparison fails with a readable
  // text instead of a null dereference.
  const JSONValue* result = answer["result"];
  if (result == nullptr) return "(no result)";
  const JSONValue* content = (*result)["content"];
  if (content == nullptr || content->arrayValue() == nullptr || content->arrayValue()->size() != 1) return "(bad)";
  return *(*content->arrayValue())[0]["text"]->stringValue();
}

// Sends one tools/call request and returns the tool's text with the outer JSON layer decoded.
// Plain texts therefore show bare slashes, while tools that answer in JSON still show the "\/" of
// their own encoding. The arguments are pasted in as raw JSON.
std::string call(const std::string& tool, const std::string& arguments, const EditorProtocol::Host& host) {
  return toolText(parsed(EditorProtocol::respond(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
          arguments + "}}",
      host)));
}

// The first two messages have a method but no id, which makes them notifications. The others have
// an id without a usable method, or are no JSON object at all; they get no answer either, not even
// an error.
TEST(EditorProtocol, NotificationsAndNonRequestsGetNoAnswer) {
  const EditorProtocol::Host host;
  for (const char* message : {R"({"jsonrpc":"2.0","method":"ping"})",
                              R"({"jsonrpc":"2.0","method":"ide_connected","params":{"pid":3}})",
                              R"({"jsonrpc":"2.0","id":1,"method":7})", R"({"jsonrpc":"2.0","id":1})", "not json",
                              "[1,2]", ""}) {
    EXPECT_FALSE(EditorProtocol::respond(message, host)) << message;
  }
}

TEST(EditorProtocol, IdsComeBackAsTheyCame) {
  const EditorProtocol::Host host;
  // An id of null still counts as an id: the ping is answered, unlike a message with no id key.
  for (const char* id : {"7", "\"a7\"", "null", "[1]", "-3"}) {
    const JSONValue answer =
        parsed(EditorProtocol::respond(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}", host));
    EXPECT_EQ(*answer["id"], *JSONValue::decode(id)) << id;
    // Compared apart from the value, so the test does not depend on equality telling kinds apart.
    EXPECT_EQ(answer["id"]->kind(), JSONValue::decode(id)->kind()) << id;
    EXPECT_EQ(*answer["result"], JSONValue(JSONValue::Object{})) << id;
    EXPECT_EQ(*answer["jsonrpc"], JSONValue("2.0"));
  }
}

// A client matches an answer to its request by the id's exact text: numbers
// keep every digit and their spelling, whatever a double would make of them.
TEST(EditorProtocol, IdsAreEchoedDigitForDigit) {
  const EditorProtocol::Host host;
  // echoed differs from sent in two ways only: spaces between tokens are dropped and "/" becomes
  // "\/". 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so passing
  // an id through a double would show here.
  struct Case {
    const char* sent;
    const char* echoed;
  } cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"1.0", "1.0"},
      {"2.50E+3", "2.50E+3"},
      {"1e300", "1e300"},
      {"-0", "-0"},
      {"\"a/b\"", "\"a\\/b\""},
      {"true", "true"},
      {R"( { "k" : [ 1.50 , "x/y" , 18446744073709551616 ] } )", R"({"k":[1.50,"x\/y",18446744073709551616]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    auto answer = EditorProtocol::respond(std::string(R"({"method":"ping","id":)") + c.sent + "}", host);
    ASSERT_TRUE(answer);
    // Compared as text, since decoding both sides could hide a changed spelling such as 1.0 turned
    // into 1. The request has no jsonrpc key and is answered all the same.
    EXPECT_EQ(*answer, std::string(R"({"id":)") + c.echoed + R"(,"jsonrpc":"2.0","result":{}})");
  }
  // Of two ids the reader keeps the last, and so does the answer.
  EXPECT_EQ(EditorProtocol::respond(R"({"id":1,"method":"Nope","id":98765432109876543210})", host),
            R"({"error":{"code":-32601,"message":"No method called Nope"},"id":98765432109876543210,"jsonrpc":"2.0"})");
}

TEST(EditorProtocol, InitializeAndListings) {
  const EditorProtocol::Host host;
  // Without params the answer names the protocol's default version. The second request below gets
  // back the version it asked for, even though [9] is not a string: the value is echoed unchecked.
  JSONValue plain = parsed(EditorProtocol::respond(R"({"id":1,"method":"initialize"})", host));
  EXPECT_EQ(*(*plain["result"])["protocolVersion"], JSONValue("2025-03-26"));
  EXPECT_EQ(*(*(*plain["result"])["serverInfo"])["name"], JSONValue("Vesk"));
  EXPECT_EQ(*(*(*plain["result"])["serverInfo"])["version"], JSONValue("0.5.0"));
  EXPECT_EQ(*(*(*(*plain["result"])["capabilities"])["tools"])["listChanged"], JSONValue(true));
  JSONValue asked =
      parsed(EditorProtocol::respond(R"({"id":1,"method":"initialize","params":{"protocolVersion":[9]}})", host));
  EXPECT_EQ(*(*asked["result"])["protocolVersion"], *JSONValue::decode("[9]"));

  JSONValue list = parsed(EditorProtocol::respond(R"({"id":2,"method":"tools/list"})", host));
  const auto& tools = *(*list["result"])["tools"]->arrayValue();
  // The checks below pick tools by position, so adding or reordering tools means adjusting these
  // indexes, and those in the bridge test as well.
  ASSERT_EQ(tools.size(), 10u);
  EXPECT_EQ(*tools[0]["name"], JSONValue("openFile"));
  EXPECT_EQ(*(*tools[0]["inputSchema"])["required"], *JSONValue::decode(R"(["filePath"])"));
  EXPECT_EQ(*(*tools[8]["inputSchema"])["required"], *JSONValue::decode(R"(["tab_name"])"));
  EXPECT_EQ(*tools[9]["description"], JSONValue("Close diff tabs. Vesk has none of Claude's"));
  // A tool without declared parameters has no properties key at all, rather than an empty object,
  // and its schema still accepts extra arguments.
  EXPECT_EQ((*tools[1]["inputSchema"])["properties"], nullptr);
  EXPECT_EQ(*(*tools[1]["inputSchema"])["additionalProperties"], JSONValue(true));

  EXPECT_EQ(*EditorProtocol::respond(R"({"id":3,"method":"resources/list"})", host),
            R"({"id":3,"jsonrpc":"2.0","result":{"resources":[]}})");
  EXPECT_EQ(*EditorProtocol::respond(R"({"id":3,"method":"prompts/list"})", host),
            R"({"id":3,"jsonrpc":"2.0","result":{"prompts":[]}})");
  // Method names are case-sensitive: ping is answered, Ping is an unknown method.
  EXPECT_EQ(*EditorProtocol::respond(R"({"id":4,"method":"Ping"})", host),
            R"({"error":{"code":-32601,"message":"No method called Ping"},"id":4,"jsonrpc":"2.0"})");
}

// A path as the answers write it: every "/" escaped.
std::string escaped(const std::string& path) {
  // Handles "/" alone, so it matches the encoder only for paths without quotes, backslashes or
  // control characters.
  std::string out;
  for (char c : path) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Takes each tool through a host with known contents and compares the complete text. The expected
// strings are assembled at run time because the temporary folder's path is not known before.
TEST(EditorProtocol, ToolsAnswerFromTheHost) {
  // Folders no other test or program made: under the test's own folder, never created.
  test::TempDir dir;
  const std::string w = (dir.path() / "w").string();
  const std::string v = (dir.path() / "v").string();
  const std::string ew = escaped(w), ev = escaped(v);
  std::vector<std::string> opened;
  EditorProtocol::Host host;
  host.selection = [w] { return EditorSelection{w + "/a b.txt", "hi", 3, 0, 5, 0}; };
  host.openFiles = [w] { return std::vector<std::pair<std::string, bool>>{{w + "/x.c", true}, {w + "/y.c", false}}; };
  host.folders = [w, v] { return std::vector<std::string>{w, v + "/z"}; };
  host.isDirty = [w](const std::string& path) { return path == w + "/y.c"; };
  host.openFile = [&](const std::string& path) { opened.push_back(path); };
  host.diagnostics = [w](const std::optional<std::string>& uri) {
    EXPECT_EQ(uri, std::optional<std::string>("file://" + w + "/x.c"));
    // The numbers are start line, start character, end line and end character: 1, 2, 3, 4 comes
    // out as start 1:2 and end 3:4. This diagnostic has no source, so its source key is left out
    // of the answer, while the next one shows "clangd".
    LSPDiagnostic d{1, 2, 3, 4, LSPDiagnostic::Severity::warning, "unused", std::nullopt};
    LSPDiagnostic e{0, 0, 0, 1, LSPDiagnostic::Severity::hint, "h", "clangd"};
    return std::vector<std::pair<std::string, std::vector<LSPDiagnostic>>>{{w + "/x.c", {d, e}}};
  };

  EXPECT_EQ(call("openFile", R"({"filePath":")" + w + R"(/x.c"})", host), "Opened file: " + w + "/x.c");
  // A missing filePath is no error: the host is called with an empty path, which is the second
  // entry in opened.
  EXPECT_EQ(call("openFile", "{}", host), "Opened file: ");
  EXPECT_EQ(opened, (std::vector<std::string>{w + "/x.c", ""}));

  // The space in "a b.txt" stays in filePath but becomes %20 in fileUrl, where it has to be
  // percent-encoded.
  const std::string selection = R"({"filePath":")" + ew + R"(\/a b.txt","fileUrl":"file:\/\/)" + ew + R"(\/a%20b.txt",)"
                                R"("selection":{"end":{"character":0,"line":5},"isEmpty":false,)"
                                R"("start":{"character":0,"line":3}},"success":true,"text":"hi"})";
  EXPECT_EQ(call("getCurrentSelection", "{}", host), selection);
  EXPECT_EQ(call("getLatestSelection", "{}", host), selection);
  // The label is the last part of the path, and isDirty is asked of the host for each file: x.c
  // gives false, y.c true.
  EXPECT_EQ(call("getOpenEditors", "{}", host),
            R"({"tabs":[{"isActive":true,"isDirty":false,"label":"x.c","uri":"file:\/\/)" + ew + R"(\/x.c"},)"
            R"({"isActive":false,"isDirty":true,"label":"y.c","uri":"file:\/\/)" + ew + R"(\/y.c"}]})");
  // rootPath is the first folder the host lists, and each name is the last part of its path, so
  // the second folder is called "z".
  EXPECT_EQ(call("getWorkspaceFolders", "{}", host),
            R"({"folders":[{"name":"w","path":")" + ew + R"(","uri":"file:\/\/)" + ew + R"("},)"
            R"({"name":"z","path":")" + ev + R"(\/z","uri":"file:\/\/)" + ev + R"(\/z"}],"rootPath":")" + ew + R"(","success":true})");
  EXPECT_EQ(call("getDiagnostics", R"({"uri":"file://)" + w + R"(/x.c"})", host),
            R"([{"diagnostics":[{"message":"unused","range":{"end":{"character":4,"line":3},)"
            R"("start":{"character":2,"line":1}},"severity":"Warning"},{"message":"h","range":{"end":)"
            R"({"character":1,"line":0},"start":{"character":0,"line":0}},"severity":"Hint","source":"clangd"}],)"
            R"("uri":"file:\/\/)" + ew + R"(\/x.c"}])");
  EXPECT_EQ(call("checkDocumentDirty", R"({"filePath":")" + w + R"(/y.c"})", host),
            R"({"filePath":")" + ew + R"(\/y.c","isDirty":true,"isUntitled":false,"success":true})");
  // The host counts y.c as changed, and still nothing is written: success is true while saved is
  // false.
  EXPECT_EQ(call("saveDocument", R"({"filePath":")" + w + R"(/y.c"})", host),
            R"({"filePath":")" + ew + R"(\/y.c","message":"Nothing to save","saved":false,"success":true})");
  EXPECT_EQ(call("close_tab", R"({"tab_name":"x"})", host), "TAB_CLOSED");
  EXPECT_EQ(call("closeAllDiffTabs", "{}", host), "CLOSED_0_DIFF_TABS");
  EXPECT_EQ(opened.size(), 2u);  // only openFile changes the editor

  // An unknown tool is a protocol error with its own code, not a tool result. Tool names are
  // case-sensitive too, and a call without params is treated as one with an empty name.
  EXPECT_EQ(*EditorProtocol::respond(R"({"id":1,"method":"tools/call","params":{"name":"OpenFile"}})", host),
            R"({"error":{"code":-32601,"message":"No tool called OpenFile"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(*EditorProtocol::respond(R"({"id":1,"method":"tools/call"})", host),
            R"({"error":{"code":-32601,"message":"No tool called "},"id":1,"jsonrpc":"2.0"})");
}

// No callback is set here, so the tools must cope with an absent one. A missing selection is
// reported as success false, whereas empty lists are ordinary answers; with no folder to take,
// rootPath is null.
TEST(EditorProtocol, AnEmptyHostAnswersEmpty) {
  const EditorProtocol::Host host;
  EXPECT_EQ(call("getCurrentSelection", "{}", host), R"({"message":"No selection available","success":false})");
  EXPECT_EQ(call("getWorkspaceFolders", "{}", host), R"({"folders":[],"rootPath":null,"success":true})");
  EXPECT_EQ(call("getOpenEditors", "{}", host), R"({"tabs":[]})");
  EXPECT_EQ(call("getDiagnostics", "{}", host), "[]");
}

TEST(EditorProtocol, NotificationsAndLockFile) {
  // With no lines given, both line keys are left out. A start alone stands for a single line, so 4
  // gives lineStart 4 and lineEnd 4; with 4 and 9 each keeps its own value.
  EXPECT_EQ(EditorProtocol::atMentioned("/a/b", std::nullopt, std::nullopt),
            R"({"jsonrpc":"2.0","method":"at_mentioned","params":{"filePath":"\/a\/b"}})");
  EXPECT_EQ(EditorProtocol::atMentioned("/a/b", 4, std::nullopt),
            R"({"jsonrpc":"2.0","method":"at_mentioned","params":{"filePath":"\/a\/b","lineEnd":4,"lineStart":4}})");
  EXPECT_EQ(EditorProtocol::atMentioned("/a/b", 4, 9),
            R"({"jsonrpc":"2.0","method":"at_mentioned","params":{"filePath":"\/a\/b","lineEnd":9,"lineStart":4}})");
  // Start and end are the same point, 1:2, so the selection is reported as empty. The missing id
  // marks the message as a notification, to which no answer is expected.
  JSONValue changed = *JSONValue::decode(EditorProtocol::selectionChanged({"/a", "", 1, 2, 1, 2}));
  EXPECT_EQ(*changed["method"], JSONValue("selection_changed"));
  EXPECT_EQ(changed["id"], nullptr);
  EXPECT_EQ(*(*(*changed["params"])["selection"])["isEmpty"], JSONValue(true));

  EXPECT_EQ(EditorProtocol::lockFile(42, {"/w", "/x y"}, "abc"),
            R"({"authToken":"abc","ideName":"Vesk","pid":42,"runningInWindows":false,"transport":"ws",)"
            R"("workspaceFolders":["\/w","\/x y"]})");
}

TEST(EditorProtocol, SelectionLastLine) {
  EXPECT_EQ((EditorSelection{"", "x", 3, 0, 5, 0}.lastLine()), 4);
  EXPECT_EQ((EditorSelection{"", "x", 3, 2, 3, 0}.lastLine()), 3);
  EXPECT_EQ((EditorSelection{"", "x", 3, 0, 5, 1}.lastLine()), 5);
}

TEST(EditorProtocol, ConnectedProcess) {
  struct Case {
    const char* message;
    std::optional<std::int32_t> pid;
  };
  // The pid must be written as an integer and fit 32 signed bits: 2147483648 is one more than the
  // largest value. Of two pid keys the last one decides, even when it is the unusable one: 1.0
  // then 5 gives 5, while 5 then 5.0 gives none. Negative numbers pass.
  const Case cases[] = {
      {R"({"method":"ide_connected","params":{"pid":123}})", 123},
      {R"({"method":"ide_connected","params":{"pid":2147483648}})", std::nullopt},
      {R"({"method":"ide_connected","params":{"pid":"123"}})", std::nullopt},
      {R"({"method":"ide_connected","params":{"pid":1.5}})", std::nullopt},
      // Whole numbers in another spelling are no integers.
      {R"({"method":"ide_connected","params":{"pid":123.0}})", std::nullopt},
      {R"({"method":"ide_connected","params":{"pid":1.23e2}})", std::nullopt},
      {R"({"method":"ide_connected","params":{"pid":123E0}})", std::nullopt},
      {R"({"method":"ide_connected","params":{"pid":-7}})", -7},
      {R"({"method":"ide_connected","params":{"pid":1.0,"pid":5}})", 5},
      {R"({"method":"ide_connected","params":{"pid":5,"pid":5.0}})", std::nullopt},
      {R"({"method":"ide_connected"})", std::nullopt},
      {R"({"method":"other","params":{"pid":1}})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(EditorProtocol::connectedProcess(c.message), c.pid) << c.message;
}

TEST(EditorProtocol, TokensAreFreshHexadecimal) {
  // A set drops duplicates, so a size of 50 at the end means that no two tokens were alike.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = EditorProtocol::newToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(EditorProtocol, AdmissionNeedsLoopbackTheExactTokenAndNoOrigin) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    EditorProtocol::Handshake handshake;
    bool admitted;
  };
  // Each refused case departs from an admitted one in a single field. The wrong token differs just
  // in the case of its last letter, and the prefix and the longer token are off by one character,
  // so the match must be exact in length and case. "localhost" is refused because the peer must be
  // a numeric address; names are not looked up.
  const Case cases[] = {
      {"loopback with the token", {"127.0.0.1", token, std::nullopt}, true},
      {"IPv6 loopback", {"::1", token, std::nullopt}, true},
      {"mapped IPv4 loopback", {"::ffff:127.0.0.1", token, std::nullopt}, true},
      {"no token", {"127.0.0.1", std::nullopt, std::nullopt}, false},
      {"empty token", {"127.0.0.1", std::string(), std::nullopt}, false},
      {"wrong token", {"127.0.0.1", "0123456789abcdef0123456789abcdeF", std::nullopt}, false},
      {"token prefix", {"127.0.0.1", token.substr(0, 31), std::nullopt}, false},
      {"longer token", {"127.0.0.1", token + "0", std::nullopt}, false},
      {"browser origin", {"127.0.0.1", token, "http://evil.example"}, false},
      {"other host", {"192.168.1.4", token, std::nullopt}, false},
      {"not an address", {"localhost", token, std::nullopt}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(EditorProtocol::admits(c.handshake, token), c.admitted) << c.name;
  EXPECT_FALSE(EditorProtocol::admits({"127.0.0.1", std::string(), std::nullopt}, ""));
}

// The lock file carries the token, so its mode and that of its folder are part of the contract.
// The "ide" folder does not exist beforehand: writeLockFile has to create it.
TEST(EditorProtocol, LockFileIsPrivate) {
  test::TempDir dir;
  const auto file = dir / "ide" / "4711.lock";
  ASSERT_TRUE(EditorProtocol::writeLockFile(file, "{}"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type, which st_mode also
  // holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(test::readFile(file), "{}");

  // An existing folder of the owner's is narrowed; a file in its place is refused.
  std::filesystem::create_directories(dir / "open");
  // Set explicitly, because the process's umask may already have narrowed the folder when it was
  // created.
  std::filesystem::permissions(dir / "open", std::filesystem::perms::all);
  ASSERT_TRUE(EditorProtocol::writeLockFile(dir / "open" / "1.lock", "{}"));
  ASSERT_EQ(::stat((dir / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  dir.write("plain", "");
  // "plain" is a regular file, so no folder can be made there; the failure comes back as false,
  // not as an exception.
  EXPECT_FALSE(EditorProtocol::writeLockFile(dir / "plain" / "1.lock", "{}"));
}

}  // namespace
}  // namespace editor_protocol_test
}  // namespace vesk
