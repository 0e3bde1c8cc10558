/*
 * Turns a parse result into one line of text that test tables can compare. describeOutcome picks
 * the kind of outcome and its prefix, and for plugin, change and update actions an overload of
 * describe adds the action's name and fields. plainEnvironment builds the fixed surroundings the
 * parser is run in, so outcomes don't depend on the real disk.
 */
#include "parse_outcome.h"
#include "support/expected_error.h"

namespace vesk::CLIParser::cases {

Environment plainEnvironment(std::optional<std::string> item, std::set<std::string> existing) {
  Environment env;
  env.cwd = "/w";
  env.itemID = std::move(item);
  // The set is captured by value because the function outlives this call's parameter. Paths match
  // as exact strings: with "/w/a" in the set, asking for "a" answers false.
  env.fileExists = [existing](const std::string& p) { return existing.count(p) > 0; };
  return env;
}

namespace {

// The quotes keep an empty string apart from an absent one: '' against -.
std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; }

std::string describe(const PluginTools::Action& a) {
  using A = PluginTools::Action;
  // The lambda is instantiated once for each alternative and keeps just the matching branch. A new
  // action needs its own branch, or its instantiation ends without returning a string.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, A::Validate>) return "validate " + v.target;
        if constexpr (std::is_same_v<T, A::New>) return "new " + v.name + " " + opt(v.folder);
        if constexpr (std::is_same_v<T, A::Test>) return "test " + v.target;
        if constexpr (std::is_same_v<T, A::ImportFile>) return "import " + v.file + " " + opt(v.folder);
        if constexpr (std::is_same_v<T, A::Export>) return "export " + v.target + " " + opt(v.to);
        // Without a name but with tests this reads "verify - tests".
        if constexpr (std::is_same_v<T, A::Verify>) return "verify " + opt(v.name) + (v.runTests ? " tests" : "");
      },
      a.value);
}

std::string describe(const ChangeTools::Action& a) {
  using A = ChangeTools::Action;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, A::Start>) return "start '" + v.sentence + "' " + opt(v.surface);
        if constexpr (std::is_same_v<T, A::Look>) return "look " + opt(v.commands);
        if constexpr (std::is_same_v<T, A::List>) return v.json ? "list json" : "list";
        if constexpr (std::is_same_v<T, A::Show>) return "show " + v.change;
        // Both states are spelled out, so a table row always shows which one was parsed.
        if constexpr (std::is_same_v<T, A::Off>) return "off " + v.change + (v.build ? " build" : " no-build");
        if constexpr (std::is_same_v<T, A::On>) return "on " + v.change;
        if constexpr (std::is_same_v<T, A::Revise>) return "revise " + opt(v.change);
        if constexpr (std::is_same_v<T, A::Share>) return "share " + v.change + " " + v.to;
        if constexpr (std::is_same_v<T, A::ImportShared>) return "import " + v.path;
        if constexpr (std::is_same_v<T, A::Build>) return "build";
        if constexpr (std::is_same_v<T, A::Check>) return "check";
        if constexpr (std::is_same_v<T, A::Ready>) return "ready";
        if constexpr (std::is_same_v<T, A::Status>) return "status";
        if constexpr (std::is_same_v<T, A::Drop>) return "drop";
      },
      a.value);
}

std::string describe(const UpdateTools::Action& a) {
  using A = UpdateTools::Action;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, A::Check>) return "check " + opt(v.feed);
        if constexpr (std::is_same_v<T, A::Prepare>) return "prepare " + v.app + " " + opt(v.notes);
        if constexpr (std::is_same_v<T, A::Repair>) return "repair " + v.change;
        if constexpr (std::is_same_v<T, A::Retire>) return "retire " + v.change;
        if constexpr (std::is_same_v<T, A::LeaveOut>) return "leave-out " + v.change;
        if constexpr (std::is_same_v<T, A::Status>) return "status";
        if constexpr (std::is_same_v<T, A::Repaired>) return "repaired";
      },
      a.value);
}

}  // namespace

// Errors must be handled first, since everything after reads the parsed value.
std::string describeOutcome(const tl::expected<Parsed, UsageError>& parsed, std::size_t printLimit) {
  if (!parsed) return "refused: " + test::errorOf(parsed).description();
  if (const auto* r = parsed->request()) {
    auto line = ControlCoding::encodeLine(
        JSONValue(JSONValue::Object{{"cmd", JSONValue(r->request.cmd)}, {"args", JSONValue(r->request.args)}}));
    // Leaves off the encoded line's last byte, its line ending, so the outcome stays a single
    // line.
    return std::string(r->json ? "json " : "") + line->substr(0, line->size() - 1);
  }
  // The limit counts bytes of the text, not the prefix: "usage: vesk" with a limit of 5 gives
  // "print: usage".
  if (auto* t = std::get_if<Parsed::PrintText>(&parsed->value)) return "print: " + t->text.substr(0, printLimit);
  if (auto* l = std::get_if<Parsed::Local>(&parsed->value)) return "plugin " + describe(l->action);
  if (auto* c = std::get_if<Parsed::Change>(&parsed->value)) return "change " + describe(c->action);
  if (auto* u = std::get_if<Parsed::Update>(&parsed->value)) return "update " + describe(u->action);
  // By now the other kinds have returned. std::get throws on any other alternative, so a new kind
  // of outcome needs its branch above this.
  const auto& quiet = std::get<Parsed::QuietSuccess>(parsed->value);
  return quiet.note.empty() ? "quiet" : "quiet: " + quiet.note;
}

}  // namespace vesk::CLIParser::cases
