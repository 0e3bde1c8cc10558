/*
 * Checks the exact text that a command's answer becomes in the terminal. Each row names a command,
 * the JSON of a result and the text expected; printed() wraps the first two in a request and a
 * response that share the id "1" and passes them to text(). The requests carry no arguments, so
 * the output can depend on nothing but the command name and the result. Both tables are walked
 * with EXPECT_EQ, which lets later rows run after one fails.
 */
#include <gtest/gtest.h>

#include "VeskCore/cli/cli_output.h"

namespace vesk::CLIOutput {
namespace cli_output_test {
namespace {

// Leaves response.result unset for a null pointer, which is not the same as passing the JSON text
// null: a row with nullptr stands for an answer that has no result at all.
std::string printed(const std::string& cmd, const char* resultJSON) {
  ControlResponse response{"1", true, std::nullopt, std::nullopt};
  // decode's answer is dereferenced at once, so each result string in the tables has to be JSON
  // that it accepts.
  if (resultJSON) response.result = *JSONValue::decode(resultJSON);
  return text(ControlRequest{"1", cmd, {}}, response);
}

// expected holds the whole output with its final newline, since some commands end without one: run
// passes its output on as it is, and quiet commands give an empty string.
struct Case {
  std::string cmd;
  const char* result;  // JSON, or nullptr for no result
  std::string expected;
};

// Wording follows the numbers: one problem over three checked files gives "1 problem in 3 files",
// and none over one file gives "0 problems in 1 file". With no result at all both counts are 0.
TEST(CLIOutput, PrintsEachCommandsShape) {
  // Absent, empty and wrongly typed values differ, and the rows pin this down. In git, an upstream
  // of null still prints 0↓ 0↑, while a missing one prints "no upstream"; behind 2 and ahead 1
  // give 2↓ 1↑. In activity, an empty prompt keeps its column but a missing one takes none. In
  // changes, old set to null prints a bare "from". A number among tree's names leaves an empty
  // line, yet one among a workspace's folders is dropped.
  const Case cases[] = {
      // unknown commands: indented JSON with sorted keys, or one empty line
      {"layout", nullptr, "\n"},
      {"layout", R"({"b":1,"a":"x/y"})", "{\n  \"a\" : \"x/y\",\n  \"b\" : 1\n}\n"},
      // quiet
      {"send", R"({"x":1})", ""},
      {"focus", nullptr, ""},
      // one value
      {"read", R"({"text":"hello"})", "hello\n"},
      {"read", R"({"text":3})", "\n"},
      {"shot", nullptr, "\n"},
      {"web.eval", R"("42")", "42\n"},
      {"web.eval", "42", "\n"},
      {"keys.set", R"({"key":""})", "no shortcut\n"},
      {"keys.reset", R"({"key":"⌘K"})", "⌘K\n"},
      {"report", R"({"body":"b","url":"u"})", "b\nu\n"},
      {"settings.get", R"({"display":"on"})", "on\n"},
      // fixed sentences
      {"ping", nullptr, "pong\n"},
      {"hooks.install", nullptr, "Vesk is asking for a yes on screen.\n"},
      {"plugin.post", R"({"reached":2})", "Reached 2 open panels.\n"},
      {"remote.forward", R"({"local":8080})", "http://localhost:8080\n"},
      // lists
      {"items",
       R"([{"id":"i-1","kind":"terminal","status":"","title":"zsh","active":true,"workspace":"w"},
           {"id":"i-2","kind":"file","status":4,"title":"a.c","peek":true},5])",
       "i-1\tterminal\t-\tzsh\t(active)\t[w]\ni-2\tfile\t-\ta.c\t(peek)\t[]\n\t\t-\t\t[]\n"},
      {"items", R"({"not":"a list"})", ""},
      {"workspace.list", R"([{"name":"A","active":true,"folders":["/a",3,"/b"]},{"name":"B","folders":"x"}])",
       "* A\t/a, /b\n  B\t\n"},
      {"recent.list", R"([{"name":"a","path":"/a","age":"1d"},{"name":"b"}])", "1\ta\t/a\t1d\n2\tb\t\t\n"},
      {"window.list", R"([{"id":"1","workspace":"w","current":true},{"id":"2"}])", "* 1\tw\n  2\t\n"},
      {"git", R"([{"head":"main","dirty":true,"upstream":null,"root":"/r"},{"head":"dev","upstream":"o","behind":2,"ahead":1},{"head":"x"}])",
       "main*\t0↓ 0↑\t/r\ndev\t2↓ 1↑\t\nx\tno upstream\t\n"},
      {"search", R"([{"path":"a.c","line":3,"text":"int x;"}])", "a.c:3: int x;\n"},
      {"log", R"([{"short":"abc","when":"now","subject":"s"}])", "abc\tnow\ts\n"},
      {"remote.ports", R"([{"host":"h","remote":80,"local":8080}])", "h\t80 -> localhost:8080\n"},
      {"activity",
       R"([{"item":"i","agent":"claude","status":"working","workspace":"w","prompt":"","doing":"Reading","files":["a"]},
           {"item":"j","files":[]},{"item":"k","files":["a","b"]}])",
       "i\tclaude\tworking\t[w]\t\tReading\t1 file changed\nj\t\t\t[]\nk\t\t\t[]\t2 files changed\n"},
      {"tree", R"(["a","b",1])", "a\nb\n\n"},
      {"plugin.list", "[]", "No plugins yet. Ask your agent for one, or start with vesk plugin new <name>. vesk plugin api explains them.\n"},
      {"plugin.list", R"([{"name":"a"},{"name":"b","state":"on"}])", "a\t\t\t\t\nb\ton\t\t\t\n"},
      {"languages", R"([{"id":"py","language":"Python","state":"found","path":"/p","log":["one","two"]}])",
       "py\tPython\tfound\t/p\n    one\n    two\n"},
      {"settings.explain",
       R"([{"key":"k","section":"S","title":"T","explanation":"E","display":"1","defaultDisplay":"2","accepts":"n"}])",
       "k  (S: T)\n  E\n  Now: 1   Default: 2   Accepts: n\n"},
      // shapes of their own
      {"notebook.run", R"({"state":"busy","running":2,"queued":[1,2],"asking":"name","python":"3.12"})",
       "busy\trunning cell 2\t2 queued\twaiting for: name\t3.12\n"},
      {"notebook.status", nullptr, "\n"},
      {"start", nullptr, ""},
      {"start", "[]", ""},
      {"start", R"({"text":"started"})", "started\n"},
      {"start", R"({"removed":"web"})", "removed web\n"},
      {"start", R"([{"name":"web","state":null,"url":"http://x"},{"name":"db","command":"pg","folder":"/f","source":"s"}])",
       "web\thttp://x\ndb\tpg\t/f\ts\n"},
      {"start", R"({"name":"web","command":"npm start"})", "web\tnpm start\n"},
      {"conversations", R"({"path":"/t.md"})", "/t.md\n"},
      {"conversations", R"([{"session":"s","agent":"a","when":"w","cwd":"c","title":"t","match":""},{"session":"s2","match":"hit"}])",
       "s\ta\tw\tc\tt\ns2\t\t\t\t\thit\n"},
      {"open", nullptr, ""},
      {"open", R"({"item":"I-1"})", "I-1\n"},
      {"preview", R"({"browser":"Firefox"})",
       "Opened in the person's own browser, as they asked for this site: Firefox. There's no item to drive.\n"},
      {"term", R"({"app":"Preview"})", "Opened in Preview, as the person asked for this kind of file. There's no item to drive.\n"},
      {"run", R"({"output":"a\nb\n\n"})", "a\nb\n\n"},
      {"run", R"({"output":""})", ""},
      {"changes", R"([{"status":"M","path":"a"},{"status":"R","path":"b","old":null},7])", "M\ta\nR\tb\tfrom \n\t\n"},
      {"changes.branch", R"({"bases":[{"description":"from main"}],"changes":[{"status":"A","path":"n","old":"o"}]})",
       "from main\nA\tn\tfrom o\n"},
      {"changes.commit", R"({"changes":[]})", " \n"},
      {"changes.commit", R"({"commit":{"short":"abc","subject":"Fix"}})", "abc Fix\n"},
      {"diagnostics", nullptr, "0 problems in 0 files.\n"},
      {"diagnostics", R"({"problems":[{"text":"a.c:1: bad"}],"checked":3,"uncovered":["x.rs",2,"y.go"]})",
       "a.c:1: bad\n1 problem in 3 files.\nNo language server answered for: x.rs, y.go\n"},
      {"diagnostics", R"({"problems":[],"checked":1,"uncovered":[]})", "0 problems in 1 file.\n"},
  };
  // Several rows share a command, so the message adds the result, with - for none, to tell which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(printed(c.cmd, c.result), c.expected) << c.cmd << " " << (c.result ? c.result : "-");
}

// No value gives no text, not the word null. That agrees with the layout row, where a missing
// result prints just the newline.
TEST(CLIOutput, JSONStringOfNothingIsEmpty) { EXPECT_EQ(jsonString(std::nullopt), ""); }


// The answers of the workspace, git, settings, plugin and other app commands.
TEST(CLIOutput, PrintsTheRemainingFamilies) {
  // review.list and import.editor come out in the same shapes as the unknown commands above:
  // indented JSON with a result, one empty line without. theme prints nothing although it has a
  // result, whereas theme.show prints its text. notebook.input leaves out the parts it has no
  // value for, so the state and the question stand next to each other with a single tab between
  // them.
  const Case cases[] = {
      {"workspace.new", R"({"id":"w"})", ""},
      {"window.close", nullptr, ""},
      {"recent.clear", nullptr, ""},
      {"web-dark", nullptr, ""},
      {"theme", R"({"mode":"dark"})", ""},
      {"settings.open", nullptr, ""},
      {"plugin.update", nullptr, ""},
      {"window.new", R"({"id":"W-2"})", "W-2\n"},
      {"recent.open", R"({"workspace":"api"})", "api\n"},
      {"workspace.close", R"({"workspace":"api"})", "api\n"},
      {"worktree.add", R"({"workspace":"feat"})", "feat\n"},
      {"theme.show", R"({"text":"Vesk Dark"})", "Vesk Dark\n"},
      {"theme.set", nullptr, "\n"},
      {"keys.unset", R"({"key":null})", "no shortcut\n"},
      {"plugin.logs", R"({"text":"boom"})", "boom\n"},
      {"plugin.enable", nullptr,
       "Vesk is asking for a yes on screen. Nothing changes until the person using it presses the button.\n"},
      {"settings.list", R"([{"key":"a","display":"on"},{"key":"b"}])", "a\ton\nb\t\n"},
      {"commands", R"([{"id":"splitRight","title":"Split Right","key":"⌘D"}])", "splitRight\tSplit Right\t⌘D\n"},
      {"turns", R"([{"id":"t1","state":"done","title":"Fix","prompt":"fix it"}])", "t1\tdone\tFix\tfix it\n"},
      {"work", R"([{"branch":"feat","summary":"2 commits","worktree":"/w2"}])", "feat\t2 commits\t/w2\n"},
      {"review.list", R"([{"id":"c-1"}])", "[\n  {\n    \"id\" : \"c-1\"\n  }\n]\n"},
      {"import.editor", nullptr, "\n"},
      {"notebook.input", R"({"state":"running","asking":"name?"})", "running\twaiting for: name?\n"},
      {"web.console", R"(["a","b"])", "a\nb\n"},
  };
  // Each command occurs once in this table, so its name is enough to find a failing row.
  for (const auto& c : cases) EXPECT_EQ(printed(c.cmd, c.result), c.expected) << c.cmd;
}

}  // namespace
}  // namespace cli_output_test
}  // namespace vesk::CLIOutput
