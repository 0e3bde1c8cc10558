// Test-hook commands: they let automated tests drive a test copy of the app
// (which honours them only there). Words are read by position and count.
#include <algorithm>
#include <cstdlib>

#include "VeskCore/cli/cli_arguments.h"
#include "VeskCore/cli/cli_options.h"
#include "VeskCore/cli/command_table.h"

namespace vesk::CLIParser::Commands {

namespace {

using Words = std::vector<std::string>;

// Builds the usage text from the typed word and the shape of its arguments, so hooks sharing a
// branch still show their own name.
std::string usageOf(std::string_view word, std::string_view shape) {
  return "usage: vesk " + std::string(word) + " " + std::string(shape) + "   (test copies only)";
}

std::optional<double> decimalNumber(const std::string& piece) {
  // An optional sign, digits, and an optional point with more digits (one side may be empty).
  std::string_view rest = piece;
  // One sign at most is skipped; in "+-1" the minus is left over and fails the digit test.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  auto point = rest.find('.');
  // Without a point, find gives npos and substr then takes the whole rest. For "-1.5" the parts
  // are "1" and "5"; for "1.2.3" the fraction is "2.3", whose point fails the digit test.
  auto whole = rest.substr(0, point);
  auto fraction = point == std::string_view::npos ? std::string_view() : rest.substr(point + 1);
  auto digitsOnly = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
  // The digit test passes an empty text, so a lone "." or a lone sign has to be caught here. "5."
  // and ".5" each keep one side and pass.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!digitsOnly(whole) || !digitsOnly(fraction)) return std::nullopt;
  // strtod alone would also take forms such as "1e3", "inf" or hex, and would stop quietly at
  // trailing text. The tests above leave only plain decimals for it.
  return std::strtod(piece.c_str(), nullptr);
}

// Copies the words from index from to the end; if from is at or past the end, the array is empty.
JSONValue::Array stringArray(const Words& w, std::size_t from) {
  JSONValue::Array out;
  for (std::size_t i = from; i < w.size(); ++i) out.emplace_back(w[i]);
  return out;
}

Parsed palette(const CommandCall& call) {
  Options options(call.words);
  bool cancel = options.flag("--cancel");
  auto choose = options.value("--choose");
  auto text = options.value("--text");
  auto query = options.value("--query");
  options.finish();
  JSONValue::Object args;
  if (query) args.emplace("query", *query);
  if (cancel) args.emplace("cancel", true);
  if (choose) {
    // A choice that is not a number is left out of the request, not refused.
    if (auto n = integerWord(*choose)) args.emplace("choose", *n);
  }
  if (text) args.emplace("text", *text);
  return call.request("dev.palette", std::move(args));
}

// Reads a single comma-separated word into two points, so a space after a comma would split the
// word and be refused. "10,20,30,40" becomes from [10,20] and to [30,40].
Parsed drag(const CommandCall& call, const std::string& usageText) {
  if (call.words.size() != 1) refuse(usageText);
  std::vector<double> numbers;
  const std::string& word = call.words.front();
  std::size_t begin = 0;
  // The test is <= so that the empty piece after a trailing comma is visited too. On the last
  // piece end is word.size(), which sets begin one past it and ends the loop.
  while (begin <= word.size()) {
    auto end = word.find(',', begin);
    if (end == std::string::npos) end = word.size();
    // A piece that does not parse adds nothing, so the count below covers parsed numbers only:
    // "1,2,x,4" gives three and is refused.
    if (auto n = decimalNumber(word.substr(begin, end - begin))) numbers.push_back(*n);
    begin = end + 1;
  }
  if (numbers.size() != 4) refuse(usageText);
  // Pairs the number at i with the next one, so it is called with 0 and 2, never with 3.
  auto point = [&](std::size_t i) {
    return JSONValue(JSONValue::Array{JSONValue::fromDouble(numbers[i]), JSONValue::fromDouble(numbers[i + 1])});
  };
  return call.request("dev.drag", {{"from", point(0)}, {"to", point(2)}});
}

Parsed hover(const CommandCall& call, const std::string& usageText) {
  const auto& all = call.words;
  // The flags are searched for in the full list and may stand anywhere; the positions below are
  // read from the list that dropShowAndClear returns.
  bool show = std::find(all.begin(), all.end(), "--show") != all.end();
  bool clear = std::find(all.begin(), all.end(), "--clear") != all.end();
  auto w = dropShowAndClear(all);
  // The size test guards the indexing, and a wrong count ends in the same refusal as a word that
  // is not a number.
  auto row = w.size() == 3 ? integerWord(w[1]) : std::nullopt;
  auto col = w.size() == 3 ? integerWord(w[2]) : std::nullopt;
  if (!row || !col) refuse(usageText);
  return call.request("dev-hover", {{"item", JSONValue(w[0])},
                                    {"row", JSONValue(*row)},
                                    {"col", JSONValue(*col)},
                                    {"show", JSONValue(show)},
                                    {"clear", JSONValue(clear)}});
}

Parsed click(const CommandCall& call, const std::string& usageText) {
  const auto& w = call.words;
  // rfind with position 0 is a prefix test: a first word starting with a dash is an option, not a
  // target.
  if (w.empty() || w[0].rfind("-", 0) == 0) refuse(usageText);
  JSONValue::Object args{{"target", JSONValue(w[0])},
                         {"command", JSONValue(std::find(w.begin(), w.end(), "--cmd") != w.end())}};
  if (w[0] == "at") {
    // "at" itself is w[0], so x and y need at least three words.
    auto x = w.size() > 2 ? integerWord(w[1]) : std::nullopt;
    auto y = w.size() > 2 ? integerWord(w[2]) : std::nullopt;
    if (!x || !y) refuse(usageText);
    args.emplace("x", *x);
    args.emplace("y", *y);
  }
  if (auto cell = std::find(w.begin(), w.end(), "--cell"); cell != w.end()) {
    auto index = static_cast<std::size_t>(cell - w.begin());
    // Both numbers must follow the flag inside the list. For "a --cell 3 7" index is 1 and the
    // size 4, so 3 < 4 holds and row is 3, col 7. For "a --cell 3" the size is 3 and the command
    // is refused.
    auto row = index + 2 < w.size() ? integerWord(w[index + 1]) : std::nullopt;
    auto col = index + 2 < w.size() ? integerWord(w[index + 2]) : std::nullopt;
    if (!row || !col) refuse(usageText);
    args.emplace("row", *row);
    args.emplace("col", *col);
  }
  return call.request("dev-click", std::move(args));
}

}  // namespace

// g++ 12 wrongly sees the variant inside JSONValue as maybe uninitialized here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Parsed testHook(const CommandCall& call) {
  const std::string word(call.word);
  const Words& w = call.words;
  const std::size_t n = w.size();
  const Environment& env = call.environment;
  // "dev-x" asks for "dev.x".
  const std::string cmd = "dev." + word.substr(4);
  // The code after a call to fail dereferences optionals and indexes words, so it depends on
  // refuse not returning.
  auto fail = [&](std::string_view shape) { refuse(usageOf(word, shape)); };
  JSONValue::Object args;

  if (word == "dev-change") {
    // The count is tested before w[0] is read, and a missing word gives the same empty optional as
    // a bad number, so one check covers both. Later branches use this pattern too.
    auto row = n >= 1 ? integerWord(w[0]) : std::nullopt;
    if (!row) fail("<row> [undo|ask]");
    args.emplace("row", *row);
    if (n >= 2) args.emplace("action", w[1]);
  } else if (word == "dev-your-vesk" || word == "dev-settings") {
    if (n < 1) fail("<action> [<value>]");
    args.emplace("action", w[0]);
    if (n >= 2) {
      args.emplace("value", joined(w, 1));
      if (word == "dev-settings") {
        // For dev-settings the same joined text goes out under value, command and key;
        // dev-your-vesk sends value alone.
        args.emplace("command", joined(w, 1));
        args.emplace("key", joined(w, 1));
      }
    }
  } else if (word == "dev-a11y") {
    // "toast" as first word switches to sending the rest as a toast; with no words, neither key is
    // sent.
    if (n >= 1 && w[0] == "toast") {
      args.emplace("toast", joined(w, 1));
    } else if (n >= 1) {
      args.emplace("pretend", w[0] == "none" ? std::string() : w[0]);
    }
  } else if (word == "dev-note") {
    if (n < 1) fail("hover|lines|point|hoverat|latch|type|add|send|esc|edit|state [values…]");
    args.emplace("action", w[0]);
    // Sent even when no words follow the action; the array is then empty.
    args.emplace("values", stringArray(w, 1));
  } else if (word == "dev-notification") {
    if (n != 1) fail("<item>");
    args.emplace("item", w[0]);
  } else if (word == "dev-page") {
    if (n != 1) fail("<script>");
    args.emplace("script", w[0]);
  } else if (word == "dev-plugin-answer") {
    if (n != 1 || (w[0] != "yes" && w[0] != "no")) fail("yes|no");
    args.emplace("yes", w[0] == "yes");
  } else if (word == "dev-plugin-question" || word == "dev-browser") {
    // Words are ignored.
  } else if (word == "dev-toast") {
    // Words other than a leading "press" change nothing, and the request goes out without
    // arguments.
    if (n >= 1 && w[0] == "press") args.emplace("press", joined(w, 1));
  } else if (word == "dev-palette") {
    return palette(call);
  } else if (word == "dev-plugin-colors") {
    auto line = n == 2 ? integerWord(w[1]) : std::nullopt;
    if (!line) fail("<file> <line>");
    args.emplace("path", absolute(w[0], env));
    args.emplace("line", *line);
  } else if (word == "dev-plugin-menu") {
    auto row = n >= 2 ? integerWord(w[1]) : std::nullopt;
    if (!row) fail("<plugin/section> <row> [<entry>]");
    args.emplace("section", w[0]);
    args.emplace("row", *row);
    if (n >= 3) {
      // The row must be a number, but an entry that is not one is just left out.
      if (auto entry = integerWord(w[2])) args.emplace("entry", *entry);
    }
  } else if (word == "dev-file-mark") {
    if (n != 1) fail("<file>");
    args.emplace("path", absolute(w[0], env));
  } else if (word == "dev-plugin-import") {
    if (n != 1) fail("<path>");
    args.emplace("path", w[0]);
  } else if (word == "dev-plugin-export") {
    if (n != 2) fail("<name> <file>");
    args.emplace("name", w[0]);
    args.emplace("path", w[1]);
  } else if (word == "dev-toolbar") {
    if (n != 1 || (w[0] != "icons" && w[0] != "both")) fail("icons|both");
    args.emplace("mode", w[0]);
  } else if (word == "dev-drag") {
    return drag(call, usageOf(word, "x1,y1,x2,y2"));
  } else if (word == "dev-drop") {
    if (n > 1) fail("[<path>]");
    if (n == 1) args.emplace("path", absolute(w[0], env));
  } else if (word == "dev-key") {
    // With no words or more than three, the code stays empty and the usage text is shown.
    // Modifiers and characters are found by position, so characters cannot be given without
    // modifiers.
    auto code = n >= 1 && n <= 3 ? integerWord(w[0]) : std::nullopt;
    if (!code) fail("<key code> [cmd,shift,option,control] [character]");
    args.emplace("code", *code);
    if (n >= 2) args.emplace("modifiers", w[1]);
    if (n >= 3) args.emplace("characters", w[2]);
  } else if (word == "dev-blocked-link") {
    if (n < 2) fail("<item-id> <target> [<reason>]");
    args.emplace("item", w[0]);
    args.emplace("target", w[1]);
    if (n >= 3) args.emplace("reason", w[2]);
    // Sent as word, not cmd: this hook and the ones below it use the dashed name.
    return call.request(word, std::move(args));
  } else if (word == "dev-press") {
    if (n < 1) fail("<name>");
    return call.request(word, {{"name", JSONValue(joined(w))}});
  } else if (word == "dev-compose") {
    if (n < 1) fail("[--commit] <text>");
    // The text is the last word alone, so text with spaces must arrive as one word, and --commit
    // counts only in first place.
    return call.request(word, {{"text", JSONValue(w.back())}, {"commit", JSONValue(w[0] == "--commit")}});
  } else if (word == "dev-editor") {
    if (n >= 1) args.emplace("action", w[0]);
    if (n >= 2) args.emplace("title", joined(w, 1));
    return call.request(word, std::move(args));
  } else if (word == "dev-hover") {
    return hover(call, usageOf(word, "<item-id> <row> <col> [--show | --clear]"));
  } else if (word == "dev-click") {
    return click(call, usageOf(word, "<item-id> [--cell <row> <col>] [--cmd] | at <x> <y> | peek | responder"));
  }
  return call.request(cmd, std::move(args));
}
#pragma GCC diagnostic pop

}  // namespace vesk::CLIParser::Commands
