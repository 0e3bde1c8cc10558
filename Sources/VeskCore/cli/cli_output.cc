/*
 * Turns the answer to a command into the text the command line prints. text() tries the cases from
 * plain to special: silent commands, commands that print one member, a few fixed sentences, then
 * sayList and sayShaped, and last the raw JSON. The two helpers return whether they knew the
 * command and print nothing when they did not, which is what keeps that chain correct. Lines
 * gather in a Printer, and columns are parted by tabs. Small readers over JSONValue give an empty
 * text, 0 or an empty list for a member that is missing or of another type, so an incomplete
 * answer still prints.
 */
#include "VeskCore/cli/cli_output.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace vesk::CLIOutput {

namespace {

// Passes a null value on as null, so lookups can be chained: a missing "commit" object makes its
// "short" an empty text, with no check in between.
const JSONValue* member(const JSONValue* value, std::string_view key) { return value ? (*value)[key] : nullptr; }

// The member's string, else the empty text.
std::string textOf(const JSONValue* value, std::string_view key) {
  // A member of another type, a number for instance, also gives the empty text and is not
  // converted.
  const auto* m = member(value, key);
  return m && m->stringValue() ? *m->stringValue() : std::string();
}

// The member's integer in decimal, else "0".
std::string numberOf(const JSONValue* value, std::string_view key) {
  const auto* m = member(value, key);
  return std::to_string(m && m->intValue() ? *m->intValue() : 0);
}

bool isSet(const JSONValue* value, std::string_view key) {
  // Compared with a full optional because testing the optional itself would only ask whether the
  // member is a boolean, and false would count as set.
  const auto* m = member(value, key);
  return m && m->boolValue() == std::optional<bool>(true);
}

bool isString(const JSONValue* value, std::string_view key) {
  // Tells a member that is there but empty from one that is missing, which textOf can't.
  const auto* m = member(value, key);
  return m && m->stringValue();
}

const JSONValue::Array& listOf(const JSONValue* value) {
  // Static, so that the returned reference outlives the call when there is no list. Otherwise the
  // reference points into the answer and lives as long as that does.
  static const JSONValue::Array empty;
  return value && value->arrayValue() ? *value->arrayValue() : empty;
}

// A missing member leaves its column empty but keeps the tab, so later columns stay in place for
// scripts that cut by position.
std::string row(const JSONValue* value, std::initializer_list<std::string_view> keys) {
  std::string out;
  bool first = true;
  for (auto key : keys) {
    if (!first) out += '\t';
    first = false;
    out += textOf(value, key);
  }
  return out;
}

template <std::size_t N>
bool among(std::string_view cmd, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), cmd) != names.end();
}

// Commands whose success prints nothing. They are tested first in text(), so a name listed here
// gets no output even if a later case knows it. The array size has to grow with the list.
constexpr std::array<std::string_view, 31> kQuiet = {
    "web.click", "web.type", "remote.disconnect", "recent.remove", "recent.clear", "window.close",
    "agents.set", "agents.add", "agents.remove", "plugin.reload", "plugin.disable", "plugin.update",
    "focus", "close", "notify", "theme", "web-dark", "reveal", "send", "workspace.switch", "workspace.new",
    "workspace.add-folder", "workspace.remove-folder", "workspace.import", "workspace.rename",
    "workspace.delete", "quit", "settings.open", "follow", "diff", "select"};

// One-value commands: the command names and the member printed.
struct OneValue {
  std::string_view cmd;
  std::string_view key;
};
// A command listed here prints one line even when the member is missing; the line is then empty.
// Being looked up before sayList and sayShaped, an entry here hides a case for the same command
// there.
constexpr std::array<OneValue, 22> kOneValue = {{
    {"askpass", "answer"},          {"web.shot", "path"},          {"shot", "path"},
    {"remote.connect", "workspace"}, {"worktree.add", "workspace"}, {"recent.open", "workspace"},
    {"workspace.close", "workspace"}, {"window.new", "id"},          {"window.focus", "id"},
    {"read", "text"},               {"plugin.logs", "text"},       {"theme.show", "text"},
    {"theme.list", "text"},         {"theme.use", "text"},         {"theme.import", "text"},
    {"theme.set", "text"},          {"theme.delete", "text"},      {"theme.new", "text"},
    {"theme.rename", "text"},       {"settings.get", "display"},   {"settings.set", "display"},
    {"settings.reset", "display"},
}};

// Rows of plain member texts joined by tabs.
struct Rows {
  std::string_view cmd;
  // The keys are also the order of the columns; a missing member gives an empty column.
  std::vector<std::string_view> keys;
};

// Collects lines in order and joins them once at the end. Helpers get it by reference, so a
// command can print from several of them.
class Printer {
 public:
  void say(std::string line) { lines_.push_back(std::move(line)); }

  std::string text() const {
    std::string out;
    // The line feed is added here, so what is passed to say() should not end in one, unless an
    // empty line is wanted. With no lines the text is empty.
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }

  // name, state, url and command, the empty ones left out.
  static std::string line(const JSONValue* value) {
    // Unlike row(), empty members take their tab with them, so columns shift: name "web", state
    // "running", no url and command "pnpm dev" print as three columns, not four. Readers can't
    // rely on a column's position here.
    std::string out;
    for (auto key : {"name", "state", "url", "command"}) {
      auto t = textOf(value, key);
      if (t.empty()) continue;
      if (!out.empty()) out += '\t';
      out += t;
    }
    return out;
  }

  void sayChanges(const JSONValue* value) {
    // Anything but a list prints nothing, so a missing "changes" member leaves just the lines said
    // before it.
    if (!value || !value->arrayValue()) return;
    for (const auto& element : *value->arrayValue()) {
      std::string r = row(&element, {"status", "path"});
      // Only an entry with an "old" member gets the extra column, so path "b.ts" with old "a.ts"
      // ends in "b.ts", a tab and "from a.ts".
      if (element["old"]) (r += "\tfrom ") += textOf(&element, "old");
      say(std::move(r));
    }
  }

 private:
  std::vector<std::string> lines_;
};

std::string plural(const std::string& count, std::string_view one, std::string_view many) {
  // Compares the decimal text, so "1" takes the singular and "0" the plural.
  return count + " " + std::string(count == "1" ? one : many);
}

// The commands whose answer has a shape of its own; false when cmd is not one of them.
bool sayShaped(Printer& p, std::string_view cmd, const JSONValue* result) {
  static constexpr std::array<std::string_view, 6> notebook = {"notebook.status", "notebook.run",
                                                                "notebook.interrupt", "notebook.restart",
                                                                "notebook.stop", "notebook.input"};
  // One line for any of these commands, starting with the state. The other parts are added only
  // when present, so their position varies and the words before them tell them apart.
  if (among(cmd, notebook)) {
    std::string r = textOf(result, "state");
    // Tests that there is an integer, not that it differs from zero: cells count from 0, and
    // "running cell 0" must still be printed.
    if (const auto* running = member(result, "running"); running && running->intValue()) {
      (r += "\trunning cell ") += std::to_string(*running->intValue());
    }
    if (const auto* queued = member(result, "queued"); queued && queued->arrayValue() && !queued->arrayValue()->empty()) {
      (r += "\t") += std::to_string(queued->arrayValue()->size()) + " queued";
    }
    if (isString(result, "asking")) (r += "\twaiting for: ") += textOf(result, "asking");
    if (isString(result, "python")) (r += "\t") += textOf(result, "python");
    p.say(std::move(r));
    return true;
  }
  if (cmd == "start") {
    // Returning true without a line means known but silent; false would send the command on to the
    // JSON fallback and print an empty line.
    if (!result) return true;
    // The answer has four shapes, told apart by their members: a text, a removed name, a list, or
    // a single start. The last is the fallback, so it has to stay at the end.
    if (isString(result, "text")) {
      p.say(textOf(result, "text"));
    } else if (isString(result, "removed")) {
      p.say("removed " + textOf(result, "removed"));
    } else if (result->arrayValue()) {
      for (const auto& element : *result->arrayValue()) {
        // Entries with a state are printed with the empty parts left out; those without one get
        // four fixed columns, with the folder and source in place of the address.
        if (element["state"]) {
          p.say(Printer::line(&element));
        } else {
          p.say(row(&element, {"name", "command", "folder", "source"}));
        }
      }
    } else {
      p.say(Printer::line(result));
    }
    return true;
  }
  if (cmd == "conversations") {
    // An answer with a path is about one conversation; only the path is printed, so that it can be
    // handed straight to another command. Otherwise the answer is read as a list.
    if (isString(result, "path")) {
      p.say(textOf(result, "path"));
      return true;
    }
    for (const auto& element : listOf(result)) {
      std::string r = row(&element, {"session", "agent", "when", "cwd", "title"});
      // The match is added as a sixth column only when there is one, so the first five keep their
      // places.
      if (auto match = textOf(&element, "match"); !match.empty()) (r += "\t") += match;
      p.say(std::move(r));
    }
    return true;
  }
  if (cmd == "open" || cmd == "preview" || cmd == "term") {
    if (!result) return true;
    // Three separate tests, not a chain: each member that is there adds its own line. An item id
    // stands alone on its line, ready to be used with commands such as `vesk focus`.
    if (isString(result, "item")) p.say(textOf(result, "item"));
    if (isString(result, "app")) {
      p.say("Opened in " + textOf(result, "app") + ", as the person asked for this kind of file. There's no item to drive.");
    }
    if (isString(result, "browser")) {
      p.say("Opened in the person's own browser, as they asked for this site: " + textOf(result, "browser") +
            ". There's no item to drive.");
    }
    return true;
  }
  if (cmd == "run") {
    std::string output = textOf(result, "output");
    if (!output.empty()) {
      // Takes off one line feed because text() puts one back. Output "a\n" prints unchanged, "a"
      // gains an ending, and of "a\n\n" the empty line is kept.
      if (output.back() == '\n') output.pop_back();
      p.say(std::move(output));
    }
    return true;
  }
  if (cmd == "changes") {
    p.sayChanges(result);
    return true;
  }
  if (cmd == "changes.branch") {
    // The bases come first, one line each, so the reader knows what the changes below are compared
    // with.
    for (const auto& base : listOf(member(result, "bases"))) p.say(textOf(&base, "description"));
    p.sayChanges(member(result, "changes"));
    return true;
  }
  if (cmd == "changes.commit") {
    const auto* commit = member(result, "commit");
    // Printed even when the commit is missing; both texts are then empty and the line is a single
    // space.
    p.say(textOf(commit, "short") + " " + textOf(commit, "subject"));
    p.sayChanges(member(result, "changes"));
    return true;
  }
  if (cmd == "diagnostics") {
    const auto& problems = listOf(member(result, "problems"));
    for (const auto& problem : problems) p.say(textOf(&problem, "text"));
    // The summary comes after the problems and is printed even when there are none, so silence is
    // never taken for a result. Two problems in one checked file give "2 problems in 1 file."
    p.say(plural(std::to_string(problems.size()), "problem", "problems") + " in " +
          plural(numberOf(result, "checked"), "file", "files") + ".");
    // Names what was left unchecked, so that "0 problems" is not read as covering it. Entries that
    // are not strings are skipped before the comma is added, which avoids empty places in the
    // list.
    std::string uncovered;
    for (const auto& u : listOf(member(result, "uncovered"))) {
      if (!u.stringValue()) continue;
      if (!uncovered.empty()) uncovered += ", ";
      uncovered += *u.stringValue();
    }
    if (!uncovered.empty()) p.say("No language server answered for: " + uncovered);
    return true;
  }
  // Nothing has been said at this point, so text() can still print the JSON.
  return false;
}

// The list commands; false when cmd is not one of them.
bool sayList(Printer& p, std::string_view cmd, const JSONValue* result) {
  // Built once, on the first call, and shared after that. Commands whose rows are nothing but
  // texts belong here; one that needs a number, a mark or a nested list needs a branch below,
  // since numbers would come out empty.
  static const std::vector<Rows> plainRows = {
      {"log", {"short", "when", "subject"}},
      {"agents.list", {"state", "name", "command"}},
      {"turns", {"id", "state", "title", "prompt"}},
      {"settings.list", {"key", "display"}},
      {"commands", {"id", "title", "key"}},
      {"work", {"branch", "summary", "worktree"}},
      {"remote.list", {"host", "state", "detail"}},
  };
  for (const auto& rows : plainRows) {
    if (rows.cmd != cmd) continue;
    for (const auto& element : listOf(result)) {
      std::string r;
      // Same layout as row(), written out because row() takes an initializer list, which can't be
      // made from a vector.
      for (std::size_t i = 0; i < rows.keys.size(); ++i) {
        if (i) r += '\t';
        r += textOf(&element, rows.keys[i]);
      }
      p.say(std::move(r));
    }
    return true;
  }
  // An answer that is not a list becomes an empty one, so a known list command then prints no rows
  // and still counts as handled.
  const auto& list = listOf(result);
  if (cmd == "items") {
    for (const auto& e : list) {
      // "-" stands in for a missing status, so that the column is visible to a reader. The marks
      // for active and peek come after the title and only when set, with the workspace in brackets
      // at the end.
      std::string status = textOf(&e, "status");
      std::string r = textOf(&e, "id") + "\t" + textOf(&e, "kind") + "\t" + (status.empty() ? "-" : status) + "\t" +
                      textOf(&e, "title");
      if (isSet(&e, "active")) r += "\t(active)";
      if (isSet(&e, "peek")) r += "\t(peek)";
      (r += "\t[") += textOf(&e, "workspace") + "]";
      p.say(std::move(r));
    }
  } else if (cmd == "workspace.list") {
    for (const auto& e : list) {
      std::string folders;
      for (const auto& f : listOf(e["folders"])) {
        if (!f.stringValue()) continue;
        if (!folders.empty()) folders += ", ";
        folders += *f.stringValue();
      }
      // The first character marks the active workspace and is a space for the others, which keeps
      // the names lined up. Two folders give "* api", a tab and "/a, /b".
      p.say(std::string(isSet(&e, "active") ? "*" : " ") + " " + textOf(&e, "name") + "\t" + folders);
    }
  } else if (cmd == "recent.list") {
    std::size_t n = 0;
    // Counts from 1 in the order of the answer, before the first row is printed.
    for (const auto& e : list) p.say(std::to_string(++n) + "\t" + row(&e, {"name", "path", "age"}));
  } else if (cmd == "window.list") {
    for (const auto& e : list) {
      p.say(std::string(isSet(&e, "current") ? "*" : " ") + " " + textOf(&e, "id") + "\t" + textOf(&e, "workspace"));
    }
  } else if (cmd == "git") {
    for (const auto& e : list) {
      std::string head = textOf(&e, "head") + (isSet(&e, "dirty") ? "*" : "");
      // Without an upstream, counts of 0 would look like a branch that is up to date, so that case
      // is said in words. With 2 commits behind and 1 ahead it prints "2↓ 1↑"; the "*" after the
      // head marks a dirty repository.
      std::string upstream = e["upstream"] ? numberOf(&e, "behind") + "↓ " + numberOf(&e, "ahead") + "↑" : "no upstream";
      p.say(head + "\t" + upstream + "\t" + textOf(&e, "root"));
    }
  } else if (cmd == "search") {
    // Path, colon and line number in front, the form compilers use for a place in a file.
    for (const auto& e : list) p.say(textOf(&e, "path") + ":" + numberOf(&e, "line") + ": " + textOf(&e, "text"));
  } else if (cmd == "remote.ports") {
    for (const auto& e : list) {
      p.say(textOf(&e, "host") + "\t" + numberOf(&e, "remote") + " -> localhost:" + numberOf(&e, "local"));
    }
  } else if (cmd == "activity") {
    for (const auto& e : list) {
      std::string r = row(&e, {"item", "agent", "status"}) + "\t[" + textOf(&e, "workspace") + "]";
      // Prompt and current doing are added only when they are strings. When just one is there, it
      // takes the same column as the other would, so the column alone does not tell which it is.
      if (isString(&e, "prompt")) (r += "\t") += textOf(&e, "prompt");
      if (isString(&e, "doing")) (r += "\t") += textOf(&e, "doing");
      // An empty list of files is left out instead of printed as "0 files changed".
      if (const auto* files = e["files"]; files && files->arrayValue() && !files->arrayValue()->empty()) {
        auto n = files->arrayValue()->size();
        (r += "\t") += (n == 1 ? std::string("1 file changed") : std::to_string(n) + " files changed");
      }
      p.say(std::move(r));
    }
  } else if (cmd == "tree" || cmd == "web.console" || cmd == "web.network") {
    // The elements are ready-made lines. One that is not a string prints as an empty line, so the
    // number of lines still equals the number of elements.
    for (const auto& e : list) p.say(e.stringValue() ? *e.stringValue() : std::string());
  } else if (cmd == "plugin.list") {
    // An empty answer gets a hint in place of rows, so the output is not blank. The hint is a
    // sentence, not a row with tabs.
    if (list.empty()) {
      p.say("No plugins yet. Ask your agent for one, or start with vesk plugin new <name>. vesk plugin api explains them.");
    }
    for (const auto& e : list) p.say(row(&e, {"name", "state", "version", "title", "why"}));
  } else if (cmd == "languages") {
    for (const auto& e : list) {
      p.say(row(&e, {"id", "language", "state", "path"}));
      // Log lines are indented by four spaces beneath their language, which sets them apart from
      // the rows.
      for (const auto& entry : listOf(e["log"])) p.say("    " + (entry.stringValue() ? *entry.stringValue() : std::string()));
    }
  } else if (cmd == "settings.explain") {
    // Three lines for each setting, the last two indented: its key and title, what it does, and
    // its values.
    for (const auto& e : list) {
      p.say(textOf(&e, "key") + "  (" + textOf(&e, "section") + ": " + textOf(&e, "title") + ")");
      p.say("  " + textOf(&e, "explanation"));
      p.say("  Now: " + textOf(&e, "display") + "   Default: " + textOf(&e, "defaultDisplay") +
            "   Accepts: " + textOf(&e, "accepts"));
    }
  } else {
    // Reached only when no branch matched, and before anything was said, so that sayShaped gets
    // its turn with an empty Printer.
    return false;
  }
  return true;
}

}  // namespace

std::string jsonString(const std::optional<JSONValue>& value) {
  if (!value) return {};
  auto text = value->encode(JSONWriteOptions{.pretty = true, .escapeSlashes = false});
  // A value that can't be encoded gives the empty text, the same as no value.
  return text ? *text : std::string();
}

std::string text(const ControlRequest& request, const ControlResponse& response) {
  std::string_view cmd = request.cmd;
  // Points into the response, without a copy, and is null when there is no result; the readers
  // above accept null.
  const JSONValue* result = response.result ? &*response.result : nullptr;
  Printer p;
  // Comes before anything is said, so these commands give a truly empty text, without even a line
  // feed.
  if (among(cmd, kQuiet)) return {};
  for (const auto& one : kOneValue) {
    if (one.cmd == cmd) {
      p.say(textOf(result, one.key));
      return p.text();
    }
  }
  if (cmd == "web.text" || cmd == "web.eval") {
    // Here the whole result is the string, not one of its members.
    p.say(result && result->stringValue() ? *result->stringValue() : std::string());
  } else if (cmd == "keys.set" || cmd == "keys.unset" || cmd == "keys.reset") {
    auto key = textOf(result, "key");
    // An empty key means that the command has no shortcut now, which is the normal answer after
    // unsetting one.
    p.say(key.empty() ? "no shortcut" : key);
  } else if (cmd == "report") {
    p.say(textOf(result, "body"));
    p.say(textOf(result, "url"));
  } else if (cmd == "ping") {
    p.say("pong");
  } else if (cmd == "hooks.install" || cmd == "hooks.remove") {
    p.say("Vesk is asking for a yes on screen.");
  } else if (cmd == "plugin.enable" || cmd == "plugin.remove") {
    p.say("Vesk is asking for a yes on screen. Nothing changes until the person using it presses the button.");
  } else if (cmd == "plugin.post") {
    p.say("Reached " + numberOf(result, "reached") + " open panels.");
  } else if (cmd == "remote.forward") {
    // The operands run from left to right, and sayShaped is asked only when sayList did not know
    // the command. A command handled by both would therefore always print as a list.
    p.say("http://localhost:" + numberOf(result, "local"));
  } else if (!sayList(p, cmd, result) && !sayShaped(p, cmd, result)) {
    // The fallback for a command no case knows: its result as indented JSON. Without a result it
    // prints one empty line.
    p.say(jsonString(response.result));
  }
  return p.text();
}

}  // namespace vesk::CLIOutput
