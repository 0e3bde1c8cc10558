// Reading a settings text key by key: each key in a fixed order, a value of
// the wrong shape costs only its own key.
#include <cmath>
#include <limits>

#include "VeskCore/core/jsonc.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/outside_rules.h"
#include "VeskCore/core/web_address.h"
#include "VeskCore/settings/vesk_settings.h"

namespace vesk {

namespace {

using ParseError = VeskSettings::ParseError;

// These fill the second place in "\"%@\" must be %@", as in "code.fontSize" must be a number. They
// stay in English here and go through L10n::display in Reader::problem.
constexpr const char* kString = "a string";
constexpr const char* kNumber = "a number";
constexpr const char* kBool = "true or false";
constexpr const char* kStrings = "a list of strings";

// A whole number from a number read: the fraction dropped, kept within the
// 64-bit range.
std::int64_t whole(double number) {
  // Rounds toward zero, so 2.9 gives 2 and -2.9 gives -2.
  double truncated = std::trunc(number);
  // The range is tested before the cast, since casting a double outside the 64-bit range is
  // undefined behaviour.
  if (truncated <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // This literal has no exact double and rounds up to 2^63, one more than the largest value, so
  // the test must be >= and not >. The next double below it is 2^63 - 1024, which fits.
  if (truncated >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(truncated);
}

// All or nothing: ["a", 1] gives nothing, so the key keeps its earlier value and costs one
// problem. An empty list is a valid answer and replaces the default.
std::optional<std::vector<std::string>> stringList(const JSONValue& value) {
  const JSONValue::Array* array = value.arrayValue();
  if (!array) return std::nullopt;
  std::vector<std::string> strings;
  strings.reserve(array->size());
  for (const auto& element : *array) {
    const std::string* s = element.stringValue();
    if (!s) return std::nullopt;
    strings.push_back(*s);
  }
  return strings;
}

// All or nothing like stringList: one member that isn't a string refuses the whole object. The
// std::map also sorts the keys by byte, which the "run.commands" step relies on.
std::optional<std::map<std::string, std::string>> stringMap(const JSONValue& value) {
  if (value.kind() != JSONValue::Kind::object) return std::nullopt;
  std::map<std::string, std::string> map;
  for (const auto& [key, member] : value.objectValue()) {
    const std::string* s = member.stringValue();
    if (!s) return std::nullopt;
    map.emplace(key, *s);
  }
  return map;
}

// The settings-file form of the presets; nothing when any element is not an
// object with a string "name".
std::optional<std::vector<TerminalPreset>> presets(const JSONValue& value) {
  const JSONValue::Array* array = value.arrayValue();
  if (!array) return std::nullopt;
  std::vector<TerminalPreset> read;
  read.reserve(array->size());
  for (const auto& element : *array) {
    if (element.kind() != JSONValue::Kind::object) return std::nullopt;
    const JSONValue* name = element["name"];
    if (!name || !name->stringValue()) return std::nullopt;
    // Starts with an empty command and enabled, so {"name": "x"} is a complete preset.
    TerminalPreset preset{*name->stringValue(), "", true};
    // A command that isn't a string is passed over without refusing the list: {"name": "x",
    // "command": 5} reads as a preset with an empty command.
    if (const JSONValue* command = element["command"]; command && command->stringValue()) {
      preset.command = *command->stringValue();
    }
    if (const JSONValue* enabled = element["enabled"]) {
      // boolValue() is an optional, and an empty one doesn't equal false, so only a real false
      // matches here.
      if (enabled->boolValue() == false) preset.isEnabled = false;
      // The number 0 also switches a preset off. Other values, such as 1 or "no", leave it enabled
      // and give no problem.
      if (!enabled->boolValue() && enabled->numberValue() == 0.0) preset.isEnabled = false;
    }
    read.push_back(std::move(preset));
  }
  return read;
}

// True for an empty command too, since the search then finds nothing. Only spaces and tabs count
// as blank.
bool isBlankCommand(const std::string& command) {
  return command.find_first_not_of(" \t") == std::string::npos;
}

// Lays the values of one JSON object over settings that already hold their defaults. A key that
// isn't there leaves its field alone without a problem; a value of the wrong shape leaves the
// field alone and adds a problem. It keeps references only, so the object, the settings and the
// problem list must outlive it.
class Reader {
 public:
  Reader(const JSONValue& object, VeskSettings& settings, std::vector<ParseError>& problems)
      : object_(object), s_(settings), problems_(problems) {}

  void readAll();

 private:
  const JSONValue* at(std::string_view key) const { return object_[key]; }

  // Takes the English phrase and translates it here, so callers pass plain literals.
  void problem(std::string_view key, std::string_view expectedEnglish) {
    problems_.push_back(ParseError::wrongType(std::string(key), L10n::display(expectedEnglish)));
  }
  // For an expectation that is built at run time; the text is stored as given, with no translation
  // step.
  void problemWithText(std::string_view key, std::string expected) {
    problems_.push_back(ParseError::wrongType(std::string(key), std::move(expected)));
  }

  // Hands the value to `apply` only when it is a string. What the words mean is up to `apply`,
  // which may add a problem of its own, as "theme" does; the early return keeps the type problem
  // from being added as well.
  template <class Apply>
  void string(std::string_view key, Apply apply) {
    const JSONValue* v = at(key);
    if (!v) return;
    if (const std::string* s = v->stringValue()) return apply(*s);
    problem(key, kString);
  }

  // Checks the type only; limits and rounding belong to each caller's `apply`.
  template <class Apply>
  void number(std::string_view key, Apply apply) {
    const JSONValue* v = at(key);
    if (!v) return;
    if (auto n = v->numberValue()) return apply(*n);
    problem(key, kNumber);
  }

  void boolean(std::string_view key, bool& field) {
    const JSONValue* v = at(key);
    if (!v) return;
    if (auto b = v->boolValue()) {
      field = *b;
      return;
    }
    problem(key, kBool);
  }

  template <class Apply>
  void strings(std::string_view key, Apply apply) {
    const JSONValue* v = at(key);
    if (!v) return;
    if (auto list = stringList(*v)) return apply(std::move(*list));
    problem(key, kStrings);
  }

  // A string that must be one of a few words; any other value gives `expected`.
  template <class T, class Make>
  void word(std::string_view key, Make make, T& field, std::string_view expectedEnglish) {
    // A value that isn't a string and a string that `make` doesn't know both fall through to the
    // one problem at the end, so a bad key is reported once.
    const JSONValue* v = at(key);
    if (!v) return;
    if (const std::string* s = v->stringValue()) {
      if (auto made = make(*s)) {
        field = *made;
        return;
      }
    }
    problem(key, expectedEnglish);
  }

  template <class Apply>
  void map(std::string_view key, std::string_view expectedEnglish, Apply apply) {
    const JSONValue* v = at(key);
    if (!v) return;
    if (auto read = stringMap(*v)) return apply(std::move(*read));
    problem(key, expectedEnglish);
  }

  const JSONValue& object_;
  VeskSettings& s_;
  std::vector<ParseError>& problems_;
};

// The order of the steps matters twice: it is the order of the problem list, and where an older
// and a newer key set the same field, the one read later wins.
void Reader::readAll() {
  if (const JSONValue* v = at("language")) {
    const std::string* s = v->stringValue();
    // A value that isn't a string becomes nullopt, so it takes the same path as an unknown
    // language.
    auto language = s ? AppLanguage::make(*s) : std::nullopt;
    if (language) {
      s_.language = *language;
    } else {
      problemWithText("language", AppLanguage::settingValues());
    }
  }

  // "theme" gives at most one problem: first its type, then its word.
  string("theme", [&](const std::string& raw) {
    if (auto mode = themeMode(raw)) {
      s_.theme = *mode;
    } else {
      problem("theme", "\"system\", \"light\" or \"dark\"");
    }
  });

  // The older "colorTheme": "pink" picks the pink themes; the newer keys win.
  if (const JSONValue* v = at("colorTheme"); v && v->stringValue() && *v->stringValue() == "pink") {
    // Set before "theme.dark" and "theme.light" are read, so "pink" together with a "theme.dark"
    // of "X" ends as X for dark and Vesk Pink Light for light. Another "colorTheme" value changes
    // nothing and gives no problem.
    s_.darkTheme = "Vesk Pink Dark";
    s_.lightTheme = "Vesk Pink Light";
  }
  string("theme.dark", [&](const std::string& name) { s_.darkTheme = name; });
  string("theme.light", [&](const std::string& name) { s_.lightTheme = name; });
  string("theme.highContrastDark", [&](const std::string& name) { s_.highContrastDarkTheme = name; });
  string("theme.highContrastLight", [&](const std::string& name) { s_.highContrastLightTheme = name; });

  string("terminal.fontFamily", [&](const std::string& family) { s_.terminalFontFamily = family; });
  // A size out of range is pulled to the nearest limit and isn't a problem: 100 becomes 72 and 2
  // becomes 6.
  number("terminal.fontSize", [&](double size) { s_.terminalFontSize = std::clamp(size, 6.0, 72.0); });
  boolean("terminal.translucent", s_.terminalTranslucent);
  // Only the lower end is bounded: -5 becomes 0 and 1000.9 becomes 1000.
  number("terminal.scrollback", [&](double lines) { s_.terminalScrollback = std::max<std::int64_t>(whole(lines), 0); });
  string("terminal.shell", [&](const std::string& shell) { s_.terminalShell = shell; });
  if (const JSONValue* v = at("terminal.presets")) {
    if (auto read = presets(*v)) {
      // The list in the file replaces the default presets as a whole, so an empty list leaves
      // none.
      s_.terminalPresets = std::move(*read);
    } else {
      problem("terminal.presets", "a list of { name, command }");
    }
  }
  map("terminal.resume", "an object of tool → command", [&](auto resume) { s_.terminalResume = std::move(resume); });
  boolean("terminal.restoreWithResume", s_.terminalRestoreWithResume);
  boolean("terminal.editor", s_.terminalEditor);
  word("terminal.linkOpens", linkOpenTarget, s_.terminalLinkOpens, "\"peek\", \"tab\" or \"external\"");
  word("terminal.renderer", terminalRenderer, s_.terminalRenderer, "\"automatic\", \"metal\" or \"cpu\"");

  string("code.fontFamily", [&](const std::string& family) { s_.codeFontFamily = family; });
  number("code.fontSize", [&](double size) { s_.codeFontSize = std::clamp(size, 6.0, 72.0); });
  // The older "code.wordWrap" (true or false); "editor.wordWrap" wins.
  if (const JSONValue* v = at("code.wordWrap")) {
    if (auto b = v->boolValue()) {
      // Must stay ahead of "editor.wordWrap", which writes the same field. When that newer key
      // holds an unknown word, the value set here remains and the newer key gets the problem.
      s_.editorWordWrap = *b ? WordWrap::on : WordWrap::off;
    } else {
      problem("code.wordWrap", kBool);
    }
  }
  word("editor.wordWrap", wordWrap, s_.editorWordWrap, "\"off\", \"on\" or \"bounded\"");
  boolean("editor.completion", s_.editorCompletion);

  boolean("run.button", s_.runButton);
  word("run.opensIn", runPlacement, s_.runOpensIn, "\"below\", \"right\" or \"tab\"");
  map("run.commands", "an object of language → command", [&](auto commands) {
    std::map<std::string, std::string> tidy;
    // Visited in byte order of the keys, so of two keys that tidy alike the
    // later one (".py" after ".PY") stays.
    for (auto& [key, command] : commands) {
      if (key.starts_with(".")) {
        // A key with a leading dot that tidyExtension can't use is dropped, with no problem added.
        if (auto extension = RunCommands::tidyExtension(key)) tidy.insert_or_assign(*extension, std::move(command));
      } else {
        // Keys without a leading dot are kept exactly as written.
        tidy.insert_or_assign(key, std::move(command));
      }
    }
    s_.runCommands = std::move(tidy);
  });
  strings("run.off", [&](auto off) { s_.runOff = std::move(off); });
  map("start.commands", "an object of folder → command", [&](auto commands) {
    // A blank command is taken as no entry and adds no problem. "run.commands" above has no such
    // step and keeps blank ones.
    std::erase_if(commands, [](const auto& entry) { return isBlankCommand(entry.second); });
    s_.startCommands = std::move(commands);
  });
  number("editor.wordWrapColumn", [&](double column) {
    // Made whole first, then clamped: 19.9 becomes 19 and then 20, while 5000 becomes 1000.
    s_.editorWordWrapColumn = std::clamp<std::int64_t>(whole(column), 20, 1000);
  });
  number("window.zoomLevel", [&](double steps) {
    // A level beyond the limits is moved to the nearer one, again without a problem.
    s_.zoomLevel = std::clamp<std::int64_t>(whole(steps), VeskSettings::kZoomMin, VeskSettings::kZoomMax);
  });

  strings("externalEditors", [&](auto editors) { s_.externalEditors = std::move(editors); });
  strings("files.exclude", [&](auto exclude) { s_.filesExclude = std::move(exclude); });
  boolean("explorer.autoReveal", s_.explorerAutoReveal);
  boolean("explorer.compactFolders", s_.explorerCompactFolders);
  boolean("web.forceDark", s_.webForceDark);
  // The words go through ToolbarButton::tidy, so the stored list can differ from the one in the
  // file.
  strings("toolbar.buttons", [&](auto words) { s_.toolbarButtons = ToolbarButton::tidy(words); });
  strings("web.openInBrowser", [&](auto rules) {
    std::vector<std::string> sites;
    for (const auto& rule : rules) {
      auto parts = BrowserRules::parts(rule);
      // A rule that can't be split into its parts is skipped on its own; the other rules stay and
      // no problem is added.
      if (!parts) continue;
      // Puts the two parts back together, with the slash only when the second one isn't empty:
      // "a.example" and "docs" give "a.example/docs", and an empty second part gives "a.example".
      sites.push_back(parts->second.empty() ? parts->first : parts->first + "/" + parts->second);
    }
    s_.webOpenInBrowser = std::move(sites);
  });
  strings("files.openInDefaultApp", [&](auto rules) {
    std::vector<std::string> kinds;
    for (const auto& rule : rules) {
      // Tidied one by one as well, so a rule AppRules refuses costs only itself.
      if (auto kind = AppRules::tidy(rule)) kinds.push_back(std::move(*kind));
    }
    s_.filesOpenInDefaultApp = std::move(kinds);
  });
  boolean("documents.forceDark", s_.documentsForceDark);
  boolean("terminal.keepRunning", s_.terminalKeepRunning);
  // Key and field names differ here, as they do for "changes.perTurn" and "code.languageServers".
  // The string is what people's files hold, so renaming a field must leave it alone.
  boolean("change.offer", s_.changeEntries);
  boolean("updates.check", s_.updatesCheck);
  boolean("changes.perTurn", s_.perTurnDiffs);
  boolean("diff.sideBySide", s_.diffSideBySide);
  boolean("conversations.useMacModel", s_.conversationsUseMacModel);
  boolean("conversations.summarizeAll", s_.conversationsSummarizeAll);
  boolean("code.languageServers", s_.languageServers);
  boolean("notifications.enabled", s_.notificationsEnabled);
}

}  // namespace

std::string VeskSettings::ParseError::description() const {
  switch (kind) {
    case Kind::invalidJSON: return L10n::display("Invalid JSON: %@", {message});
    // `expected` is put in as it stands, because Reader settled its wording when it recorded the
    // problem.
    case Kind::wrongType: return L10n::display("\"%@\" must be %@", {badKey, expected});
    case Kind::notAnObject: return L10n::display("The top level must be an object");
  }
  return {};
}

// Only a wrong type belongs to one key; the other two kinds concern the text as a whole and answer
// nothing.
std::optional<std::string> VeskSettings::ParseError::key() const {
  if (kind == Kind::wrongType) return badKey;
  return std::nullopt;
}

// An error here means the whole text was refused; problems with single keys come back beside the
// settings. Comments are stripped before the blank test, so a file holding nothing but comments
// reads as the defaults, with no problems.
tl::expected<std::pair<VeskSettings, std::vector<VeskSettings::ParseError>>, VeskSettings::ParseError>
VeskSettings::parseReporting(std::string_view text) {
  // One byte order mark may open the file, and only there.
  std::string plain = JSONC::strip(JSONC::withoutByteOrderMark(text));
  // Blank by JSON's own white space: a form feed would make the edited file unreadable.
  if (plain.find_first_not_of(" \t\n\r") == std::string::npos) return std::pair{VeskSettings(), std::vector<ParseError>()};
  // The JSON reader would pass over a mark that comments stood before, or a second one.
  if (plain != JSONC::withoutByteOrderMark(plain)) plain.insert(0, 1, ' ');
  auto value = JSONValue::decode(plain);
  if (!value) return tl::unexpected(ParseError::invalidJSON(value.error().description()));
  // An array is valid JSON of the wrong shape and gets its own message, while a lone value such as
  // 5 is reported as invalid JSON below.
  if (value->kind() == JSONValue::Kind::array) return tl::unexpected(ParseError::notAnObject());
  if (value->kind() != JSONValue::Kind::object) {
    return tl::unexpected(ParseError::invalidJSON("the text holds a lone value where an object or an array must be"));
  }
  std::pair<VeskSettings, std::vector<ParseError>> read;
  // `read` starts with default settings and an empty list, and the reader fills both in place.
  Reader(*value, read.first, read.second).readAll();
  return read;
}

// Drops the list of problems: a text with one bad key still succeeds, and nothing tells the caller
// that the key was passed over. Use parseReporting where the person should hear of it.
tl::expected<VeskSettings, VeskSettings::ParseError> VeskSettings::parse(std::string_view text) {
  auto read = parseReporting(text);
  if (!read) return tl::unexpected(read.error());
  return std::move(read->first);
}

}  // namespace vesk
