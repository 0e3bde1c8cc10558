// The client and the message readers against a real clangd, on a small CMake
// project made by the test: initialize, open, symbols, definition, hover,
// completion, diagnostics kept in step with incremental changes, stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include "VeskCore/core/process_run.h"
#include "VeskCore/language_servers/completion_item.h"
#include "VeskCore/language_servers/completion_ranking.h"
#include "VeskCore/language_servers/document_symbol.h"
#include "VeskCore/language_servers/lsp_client.h"
#include "VeskCore/language_servers/lsp_messages.h"
#include "VeskCore/text/text_mirror.h"
#include "lsp_client_support.h"
#include "support/json_print.h"
#include "support/temp_dir.h"

namespace vesk {
namespace lsp_clangd_test {
namespace {

using test::ask;
using test::Inbox;
using Object = JSONValue::Object;

constexpr std::string_view kHeader = R"(#pragma once

struct Shape {
  double width;
  double height;
  double area() const;
};

int countSides(const Shape& shape);
)";

constexpr std::string_view kShapes = R"(#include "shapes.h"

double Shape::area() const { return width * height; }

int countSides(const Shape& shape) { return shape.width > 0 ? 4 : 0; }
)";

// Holds exactly one error, the undeclared name, because the test expects a single diagnostic that
// vanishes once that name is replaced. The text must stay ASCII, since byte offsets are used as
// UTF-16 positions.
constexpr std::string_view kMain = R"(#include "shapes.h"

int main() {
  Shape s{2, 3};
  int n = countSides(s);
  int broken = undefinedThing;
  return s.area() > n ? 0 : broken;
}
)";

// The 0-based line and UTF-16 character of the first occurrence of `needle` (ASCII text).
std::pair<std::int64_t, std::int64_t> where(std::string_view text, std::string_view needle, std::size_t plus = 0) {
  // The needle must occur in the text, as a failed find is not handled. The extra offset moves the
  // position into or past the needle: s.area with 2 gives the place just behind the dot.
  std::size_t at = text.find(needle) + plus;
  std::int64_t line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  std::size_t lineStart = text.rfind('\n', at == 0 ? 0 : at - 1);
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  return {line, static_cast<std::int64_t>(at - lineStart)};
}

class ClangdTest : public ::testing::Test {
 protected:
  // Writes the project and only configures it: clangd needs the compile commands, which it finds
  // in the build folder beside the sources, and no compiled program. A failed ASSERT here keeps
  // the test body from running.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/clangd")) << "scripts/bootstrap installs clangd";
    // The space in the folder name makes the session depend on addresses being encoded and decoded
    // correctly.
    root = dir / "shapes project";
    dir.write("shapes project/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.16)\nproject(shapes CXX)\nadd_executable(app main.cc shapes.cc)\n");
    dir.write("shapes project/shapes.h", kHeader);
    dir.write("shapes project/shapes.cc", kShapes);
    dir.write("shapes project/main.cc", kMain);
    ProcessRunOptions options;
    options.timeout = 120;
    // Puts error output into the text that is shown when configuring fails.
    options.combineErrors = true;
    auto configured = ProcessRun::wait(
        ProcessCommand{"/usr/bin/cmake",
                       {"-S", root.string(), "-B", (root / "build").string(), "-G", "Ninja",
                        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"},
                       std::nullopt,
                       root.string()},
        options);
    ASSERT_TRUE(configured && configured->succeeded()) << (configured ? configured->output : "");
    ASSERT_TRUE(std::filesystem::exists(root / "build/compile_commands.json"));
  }

  std::string path(std::string_view name) const { return (root / name).string(); }

  // The server works on the text sent here, not on the file on disk. Opening sets version 1, so
  // the later change must carry a higher number. It may be called only after the server has been
  // initialized.
  void open(LSPClient& client, std::string_view name, std::string_view text) {
    Object document{{"uri", LSP::uri(path(name))}, {"languageId", "cpp"}, {"version", 1}, {"text", text}};
    client.notify("textDocument/didOpen", Object{{"textDocument", document}});
  }

  test::TempDir dir;
  std::filesystem::path root;
};

TEST_F(ClangdTest, ASessionFromInitializeToStop) {
  LSPClientLaunch launch;
  launch.executable = "/usr/bin/clangd";
  launch.arguments = {"--background-index=false", "-j=2"};
  launch.directory = root.string();
  launch.log = dir / "clangd.log";
  // Both inboxes are declared before the client and so are destroyed after it. The callbacks hold
  // references to them and could otherwise reach a destroyed inbox while the client shuts down.
  Inbox<std::pair<std::string, std::vector<LSPDiagnostic>>> published;
  Inbox<int> exits;
  LSPClient client(launch);

  // Diagnostics by file, newest last.
  client.setOnNotification([&](const std::string& method, const std::optional<JSONValue>& params) {
    if (method != "textDocument/publishDiagnostics" || !params) return;
    auto file = LSP::path(*(*params)["uri"]->stringValue());
    published.put({file.value_or(""), LSP::diagnostics((*params)["diagnostics"])});
  });
  client.setOnExit([&] { exits.put(1); });
  // Both handlers are set before the start, so an early notification or exit is not missed.
  ASSERT_TRUE(client.start());

  // The protocol requires this request first and the initialized notification after its answer;
  // only then may documents be opened. The process id lets the server end itself if this process
  // dies.
  auto initialized = ask(client, "initialize", LSP::initializeParams(root.string(), ::getpid()), 60);
  ASSERT_TRUE(initialized);
  auto abilities = LSP::ServerAbilities::from((*initialized)["capabilities"]);
  EXPECT_TRUE(abilities.completes);
  EXPECT_TRUE(abilities.triggerCharacters.contains("."));
  // 2 means incremental changes, which the partial edit near the end depends on.
  EXPECT_EQ(abilities.syncKind, 2);
  client.notify("initialized", Object{});
  open(client, "shapes.h", kHeader);
  open(client, "main.cc", kMain);

  // Outline of the header: the struct, its members inside it, the function.
  auto symbols = LSP::documentSymbols(ask(client, "textDocument/documentSymbol",
                                          Object{{"textDocument", Object{{"uri", LSP::uri(path("shapes.h"))}}}}, 60));
  std::vector<std::string> names;
  for (const auto& s : symbols) names.push_back(s.name + "@" + std::to_string(s.line) + ":" + s.container.value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"Shape@3:", "width@4:Shape", "height@5:Shape", "area@6:Shape",
                                             "countSides@9:"}));
  EXPECT_EQ(symbols.front().kind, DocumentSymbol::Kind::type);
  EXPECT_EQ(symbols.back().kind, DocumentSymbol::Kind::function);

  // Definition of the call: the function in the header or in its source.
  auto [callLine, callCharacter] = where(kMain, "countSides(s)");
  auto places = LSP::locations(
      ask(client, "textDocument/definition", LSP::textPosition(path("main.cc"), callLine, callCharacter + 2), 60));
  ASSERT_FALSE(places.empty());
  // With the background index off, clangd may know only the declaration that main.cc includes, so
  // either place is a correct answer.
  if (places[0].path == path("shapes.h")) {
    EXPECT_EQ(places[0].line, where(kHeader, "countSides").first);
  } else {
    EXPECT_EQ(places[0].path, path("shapes.cc"));
    EXPECT_EQ(places[0].line, where(kShapes, "int countSides").first);
  }

  // Hover: the signature, as code or text.
  auto blocks =
      LSP::hover(ask(client, "textDocument/hover", LSP::textPosition(path("main.cc"), callLine, callCharacter + 2), 60));
  ASSERT_FALSE(blocks.empty());
  std::string all;
  for (const auto& block : blocks) all += block.text + "\n";
  EXPECT_NE(all.find("countSides"), std::string::npos) << all;
  EXPECT_NE(all.find("int"), std::string::npos) << all;

  // Completion after "s.": the members, and "ar" ranks area first.
  auto [dotLine, dotCharacter] = where(kMain, "s.area", 2);
  auto list = LSP::completions(
      ask(client, "textDocument/completion", LSP::completionParams(path("main.cc"), dotLine, dotCharacter, "."), 60));
  std::vector<std::string> labels;
  for (const auto& item : list.items) labels.push_back(item.label);
  for (const char* member : {"width", "height"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), member), labels.end()) << member;
  }
  auto ranked = CompletionRanker::rank(list.items, "ar", {}, {}, 10);
  ASSERT_FALSE(ranked.empty());
  // Compares only the start, because a label may go on with the parameters.
  EXPECT_TRUE(ranked[0].item.label.starts_with("area")) << ranked[0].item.label;
  EXPECT_TRUE(ranked[0].item.isFromServer);
  ASSERT_TRUE(ranked[0].item.replaceRange);
  EXPECT_EQ(ranked[0].item.replaceRange->startLine, dotLine);

  // The error of main.cc, then its repair through one incremental change.
  auto errorsOf = [&](std::size_t from) {
    std::optional<std::vector<LSPDiagnostic>> found;
    // Waits for one more publication at a time and looks at just the newest, skipping those for
    // other files. With from at 2 it first waits for a third and reads index 2. It gives nothing
    // when a wait runs out.
    for (std::size_t count = from + 1; !found && published.waitFor(count); ++count) {
      auto [file, diagnostics] = published.values()[count - 1];
      if (file == path("main.cc")) found = diagnostics;
    }
    return found;
  };
  // Starts from the beginning, since the diagnostics may have arrived during the requests above.
  auto first = errorsOf(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  auto [brokenLine, brokenCharacter] = where(kMain, "undefinedThing");
  EXPECT_EQ((*first)[0].line, brokenLine);
  EXPECT_EQ((*first)[0].severity, LSPDiagnostic::Severity::error);
  EXPECT_EQ((*first)[0].printed("main.cc"), "main.cc:" + std::to_string(brokenLine + 1) + ":" +
                                                std::to_string(brokenCharacter + 1) +
                                                ": error: Use of undeclared identifier 'undefinedThing'");

  // A local copy of the text the server holds, needed to turn an offset into a line and character.
  TextMirror mirror(UTF16Text::fromUTF8(kMain));
  const auto offset = static_cast<std::int64_t>(kMain.find("undefinedThing"));
  TextRange fixed{offset, 14};
  // Made before the edit is applied, because its positions refer to the old text. The range covers
  // the 14 characters of the name, and the line becomes int broken = 7.
  JSONValue change = LSP::contentChange(fixed, "7", mirror);
  mirror.apply(fixed, u"7");
  // Taken before the change is sent: later, the reply could already be counted and the wait would
  // miss it. Earlier publications, which still carry the error, are skipped.
  const std::size_t seen = published.size();
  client.notify("textDocument/didChange",
                Object{{"textDocument", Object{{"uri", LSP::uri(path("main.cc"))}, {"version", 2}}},
                       {"contentChanges", JSONValue::Array{change}}});
  auto second = errorsOf(seen);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty()) << (second->empty() ? "" : (*second)[0].message);

  client.stop();
  // The exit handler must have run, which shows that the stop reached its end.
  ASSERT_TRUE(exits.waitFor(1));
}

}  // namespace
}  // namespace lsp_clangd_test
}  // namespace vesk
