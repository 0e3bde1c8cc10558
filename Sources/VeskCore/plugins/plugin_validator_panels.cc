// The validator's later checks: sidebar, status bar, file buttons,
// menus, highlights, file marks, command questions, programs, the agent
// part, dependencies, links, special files and the texts shown before approval.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "VeskCore/plugins/plugin_file_read.h"
#include "VeskCore/plugins/plugin_highlights.h"
#include "VeskCore/core/visible_text.h"
#include "VeskCore/plugins/plugin_summary.h"
#include "VeskCore/plugins/plugin_tree.h"
#include "VeskCore/plugins/plugin_validator_run.h"

namespace vesk::PluginValidator::detail {

namespace {

// Lets the checks below loop over an absent list as over an empty one. What comes back is a
// reference, to the caller's own vector or to one shared empty vector per element type, so nothing
// is copied. The optional must outlive the loop: a temporary passed here would leave the reference
// dangling.
template <class T>
const std::vector<T>& listOf(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> none;
  return list ? *list : none;
}

// Starts with a space because it follows a label and the quoted pattern. highlights() uses it for
// a pattern the probe found slow and for one its settings make too large to fill in. With the
// escapes undone, a person reads (\w+\s?)+ as the example.
constexpr std::string_view kTooLong =
    " takes too long on a line of 2000 characters, so it would stall the editor. Avoid a repeat inside a repeat, like "
    "(\\w+\\s?)+";

constexpr std::string_view kRefersBack =
    " refers back to what a group matched, and no time limit holds such a pattern, so it would stall the editor";

// Letters, digits and "_", not starting with a digit: a name the summary can show as it is.
bool isEnvironmentName(std::string_view name) {
  // The empty test comes first because front() on an empty view is undefined. "_X1" passes and
  // "1X" doesn't.
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    // The ranges are spelled out instead of calling isalnum, so the locale has no say and the
    // bytes of a non-ASCII letter are refused.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Programs an agent runs by name on its own, which a command of the agent
// part's bin folder would stand in for.
constexpr std::string_view kCommonPrograms[] = {
    "awk",  "bash",    "bun",  "cargo", "cat",  "cc",    "claude", "cp",     "curl",   "deno",   "diff", "docker",
    "env",  "find",    "gcc",  "gh",    "git",  "go",    "grep",   "head",   "java",   "jq",     "kubectl", "ls",
    "make", "mkdir",   "mv",   "node",  "npm",  "npx",   "perl",   "pip",    "pip3",   "pnpm",   "pytest", "python",
    "python3", "rg",   "rm",   "ruby",  "rustc", "scp",  "sed",    "sh",     "sort",   "ssh",    "sudo",   "tail",
    "tar",  "tsc",     "uv",   "vesk",  "wget", "which", "xargs",  "yarn",   "zsh"};

// The separator is chosen by whether anything has been written yet, so three names give "a, b, c"
// with no comma at either end.
std::string joinedColorNames() {
  std::string out;
  for (std::string_view name : PluginColor::names) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

}  // namespace

void Run::sidebar() {
  std::vector<std::string> ids;
  for (const auto& section : listOf(manifest.sidebar)) ids.push_back(section.id);
  checkUnique(ids, "sidebar sections");
  for (const auto& section : listOf(manifest.sidebar)) {
    const std::string label = "sidebar section " + q(section.id);
    // Only a warning, since a section without a provider can still be filled from outside by vesk
    // plugin update. The refresh setting is checked in both cases.
    if (!section.provider) {
      warning(label + " has no provider, so it fills only through vesk plugin update");
    } else {
      checkProvider(*section.provider, label);
    }
    checkRefresh(section.refresh, label);
    for (const auto& button : listOf(section.buttons)) {
      if (!isOwnCommand(button.command)) {
        error(label + " runs " + q(button.command) + ", which isn't one of its own commands");
      }
    }
  }
}

void Run::statusBar() {
  std::vector<std::string> ids;
  for (const auto& item : listOf(manifest.statusBar)) ids.push_back(item.id);
  checkUnique(ids, "status bar items");
  for (const auto& item : listOf(manifest.statusBar)) {
    const std::string label = "status bar item " + q(item.id);
    // Either one is enough: an item with fixed text needs no provider, and one with a provider
    // needs no text. Both may be given, and then the provider is still checked.
    if (!item.text && !item.provider) {
      warning(label + " has no text and no provider, so it fills only through vesk plugin update");
    }
    if (item.provider) checkProvider(*item.provider, label);
    checkRefresh(item.refresh, label);
    // The command is optional here, unlike a sidebar button's, so an item without one passes.
    if (item.command && !isOwnCommand(*item.command)) {
      error(label + " runs " + q(*item.command) + ", which isn't one of its own commands");
    }
  }
}

void Run::fileButtons() {
  for (const auto& button : listOf(manifest.fileButtons)) {
    const std::string label = "button " + q(button.title);
    if (button.patterns.empty()) error(label + " has no file patterns");
    if (!isOwnCommand(button.command)) {
      error(label + " runs " + q(button.command) + ", which isn't one of its own commands");
    }
  }
}

// Kept apart from sidebar(), although it walks the same sections, so that menu findings come after
// those of the status bar and file buttons, the order validate() promises.
void Run::sidebarMenus() {
  for (const auto& section : listOf(manifest.sidebar)) {
    const std::string label = "sidebar section " + q(section.id) + "'s menu";
    for (const auto& item : listOf(section.menu)) {
      if (!isOwnCommand(item.command)) {
        error(label + " runs " + q(item.command) + ", which isn't one of its own commands");
      }
    }
  }
}

void Run::highlights() {
  // Each setting's default, or the empty text; of repeated keys the first counts.
  std::map<std::string, JSONValue> defaults;
  for (const auto& setting : listOf(manifest.settings)) {
    // emplace leaves an existing key alone, which is what makes the first of repeated keys count;
    // assigning with [] would let the last one win.
    defaults.emplace(setting.key, setting.defaultValue ? *setting.defaultValue : JSONValue(std::string()));
  }
  // Highlights are named by their place in the list, counted from 1: the first is "highlight 1".
  // The increment happens in the label, so it must stay ahead of anything that could skip the rest
  // of the loop body.
  std::size_t position = 0;
  // Declared outside the loop because the allowance belongs to the plugin and not to one pattern.
  // A costly early pattern can therefore leave a later, harmless one unchecked.
  PluginHighlightPattern::ProbeBudget probing{options.highlightWork};
  for (const auto& highlight : listOf(manifest.highlights)) {
    const std::string label = "highlight " + std::to_string(++position);
    // Looks at the pattern as written, since the references are gone once it is filled in. An
    // unknown name doesn't end the checks: the pattern is still filled and judged below.
    for (const std::string& name : settingReferences(highlight.pattern)) {
      if (!settingKeys.contains(name)) {
        error(label + " uses ${settings." + name + "}, which isn't one of its settings");
      }
    }
    const auto filled = PluginHighlightPattern::filled(highlight.pattern, defaults);
    // Compiled as the editor compiles it, so that the speed test tries what will run.
    const PluginHighlightPattern::CompileOptions compiling{.caseInsensitive = highlight.caseInsensitive.value_or(false)};
    // Empty for three reasons: the pattern couldn't be filled, it came out empty, or it didn't
    // compile. The branches below rule out the first two before they test expression, so only the
    // last is reported as a bad regular expression.
    const auto expression =
        filled && !filled->empty() ? PluginHighlightPattern::compile(*filled, compiling) : std::nullopt;
    if (!filled) {
      // Settings that make the pattern huge would stall the editor as surely as a slow pattern.
      error(label + ": " + q(highlight.pattern) + std::string(kTooLong));
    } else if (filled->empty()) {
      error(label + " has no pattern");
    } else if (!expression) {
      error(label + ": " + q(highlight.pattern) + " isn't a regular expression");
    } else {
      // Groups are numbered from 1, so the count itself is the highest number allowed: with two
      // groups, 2 passes and 3 is an error.
      if (highlight.group && *highlight.group > expression->groupCount()) {
        error(label + " colors group " + std::to_string(*highlight.group) + ", and its pattern has " +
              std::to_string(expression->groupCount()));
      }
      // A pattern that matches the empty text would match at every position of every line.
      const bool matchesEmpty = PluginHighlightPattern::matchesEmptyText(*expression);
      // The order saves work: a pattern refused for matching empty text, as x* does, or for
      // referring back never reaches the probe, so it takes nothing from the allowance the other
      // highlights share.
      if (matchesEmpty) {
        error(label + " matches nothing at all, which would color nothing");
      } else if (expression->refersBack()) {
        error(label + ": " + q(highlight.pattern) + std::string(kRefersBack));
      } else if (const auto speed = PluginHighlightPattern::probe(*expression, probing);
                 speed == PluginHighlightPattern::ProbeResult::slow) {
        error(label + ": " + q(highlight.pattern) + std::string(kTooLong));
      } else if (speed == PluginHighlightPattern::ProbeResult::unchecked) {
        error(label + ": " + q(highlight.pattern) +
              " couldn't be checked: the work allowed for checking a plugin's highlights together ran out before it");
      }
    }
    // An absent flag counts as false, so a highlight that only says underline: false still has no
    // look. This and the color check stand outside the chain above, so one run reports faults of
    // the pattern and of the look together.
    const bool underlined = highlight.underline.value_or(false) || highlight.strikethrough.value_or(false);
    if (!highlight.color && !highlight.background && !underlined) {
      error(label + " says nothing about how it looks: give it a color, background, underline or strikethrough");
    }
    // Loops over pointers to the two optionals, so *color is the optional and **color its text.
    // Each is judged alone: two bad colors give two errors.
    for (const auto* color : {&highlight.color, &highlight.background}) {
      if (*color && !PluginColor::parse(**color)) {
        error(label + ": " + q(**color) + " isn't a color. Use #rrggbb, #rrggbbaa or one of " + joinedColorNames());
      }
    }
  }
}

void Run::fileMarks() {
  std::vector<std::string> ids;
  for (const auto& marks : listOf(manifest.fileMarks)) ids.push_back(marks.id);
  checkUnique(ids, "file marks");
  for (const auto& marks : listOf(manifest.fileMarks)) {
    const std::string label = "file marks " + q(marks.id);
    if (!marks.provider) {
      warning(label + " has no provider, so it fills only through vesk plugin update");
    } else {
      checkProvider(*marks.provider, label);
    }
    // Checked whether or not there is a provider, as for sidebar sections.
    checkRefresh(marks.refresh, label);
  }
}

void Run::commandQuestions() {
  using Kind = PluginManifest::Input::Kind;
  for (const auto& command : listOf(manifest.commands)) {
    const std::string label = "command " + q(command.id);
    // Made anew for each command, so two commands may both ask for an input of the same name; only
    // a repeat within one command is an error.
    std::set<std::string> names;
    for (const auto& input : listOf(command.input)) {
      if (!names.insert(input.name).second) error(label + " asks for " + q(input.name) + " twice");
      if (!isPlainID(input.name)) {
        error(label + ": input name " + q(input.name) + " should be letters, numbers, dashes and underscores");
      }
      if (input.prompt.empty()) error(label + ": input " + q(input.name) + " needs a prompt");
      // True for a list that is present but empty, while the choice test below looks at the
      // contents. So options: [] is an error for both kinds: a choice has nothing to offer, and a
      // text input shouldn't have the key.
      const bool hasOptions = input.options || input.optionsFrom;
      if (input.type == Kind::choice && listOf(input.options).empty() && !input.optionsFrom) {
        error(label + ": input " + q(input.name) + " is a choice, and needs options or optionsFrom");
      }
      if (input.type == Kind::text && hasOptions)
        error(label + ": input " + q(input.name) + " is text, and has options");
      // Runs for either kind, so a text input with a bad optionsFrom gets both findings.
      if (input.optionsFrom) checkProvider(*input.optionsFrom, label + "'s input " + q(input.name));
    }
    if (!listOf(command.input).empty() && command.ask) {
      warning(label + " asks for input and then leaves words in the agent's input: fine, but the person answers twice");
    }
  }
}

void Run::processes() {
  for (const auto& process : listOf(manifest.processes)) checkProgram(process.exec, "process " + q(process.id));
}

void Run::test() {
  if (manifest.test) checkProgram(*manifest.test, "test");
}

void Run::agent() {
  // From here the checks go from the path to what it holds. A path that leaves the plugin, passes
  // through a link or isn't a folder ends them early, because the contents can't be judged then. A
  // skipped or unhashed place is reported and the checks go on.
  if (!manifest.agent || !manifest.agent->claude) return;
  const std::string& path = *manifest.agent->claude;
  const bool skipped = PluginTree::isInSkippedFolder(path);
  if (skipped) error("agent.claude: " + path + " is inside a folder that isn't part of what's approved");
  const auto resolved = resolve(path, folder);
  struct stat status {};
  // Also taken for an empty, absolute or "~" path, for which resolve() gives nothing. It must come
  // before resolved is dereferenced below.
  if (!resolved) {
    error("agent.claude: " + path + " is outside the plugin");
    return;
  }
  // Not asked for a path already reported as skipped, so one cause doesn't give two errors.
  if (const auto place = skipped ? std::nullopt : unhashedPlaceOf(*resolved)) {
    error("agent.claude: " + path + " leads to " + *place + kNotApproved);
  }
  // The part is read where it lies: a link on the way could name another folder later.
  std::filesystem::path at = folder;
  // Grows in step with at: at is the full path handed to lstat, written the same path relative to
  // the plugin, which the message shows.
  std::filesystem::path written;
  for (const auto& component : std::filesystem::path(path).lexically_normal()) {
    // A trailing slash leaves an empty last component, and a path naming the plugin folder itself
    // normalizes to ".". Neither is an entry to look at: "parts/./claude/" is checked as parts,
    // then parts/claude.
    if (component.empty() || component == ".") continue;
    at /= component;
    written /= component;
    // A missing component isn't reported here; the folder test after the loop does that.
    if (::lstat(at.c_str(), &status) != 0) break;
    // Needs lstat on the path as written: stat would follow the link, and resolved has its links
    // already replaced, so neither could show that one was there.
    if (S_ISLNK(status.st_mode)) {
      error("agent.claude: " + written.generic_string() +
            " is a link, and the agent part is read without following links: put what it names there itself");
      return;
    }
  }
  if (::stat(resolved->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    error("agent.claude: " + path + " isn't a folder");
    return;
  }
  // The agent loads these whatever the summary can read: what can't be shown is refused.
  const auto& part = agentPart();
  for (const std::string& file : part.unreadable) {
    error("agent.claude: " + file +
          " can't be shown before it's approved: it should be a JSON file of at most 1 MB inside the agent part");
  }
  for (const auto& [file, why] : part.unparsed) {
    error("agent.claude: " + file + " can't be shown before it's approved: " + why +
          ". Write its front matter as plain YAML: keys, lists, one-line values and | blocks");
  }
  for (const auto& [file, place] : part.unhashed) error("agent.claude: " + file + " leads to " + place + kNotApproved);
  for (const std::string& link : part.links) {
    error("agent.claude: " + link + " is a link, and the agent part is read without following links: put what it " +
          "names there itself");
  }
  for (const std::string& what : part.unshown) error("it has a part Vesk can't show you: " + what);
  // Its bin folder comes first on the agent's search path.
  for (const std::string& name : part.commands) {
    // The whole name must match: bin/git is warned about, bin/git-helper isn't. It stays a
    // warning, as the plugin still works.
    if (std::find(std::begin(kCommonPrograms), std::end(kCommonPrograms), name) != std::end(kCommonPrograms)) {
      warning("agent.claude: bin/" + name + " takes the place of " + name +
              " for the agent, so it runs whenever the agent runs " + name);
    }
  }
  for (const auto& run : part.runs) {
    // A shell line held in a single word is checked as a line. Everything else, including a shell
    // line of several words, goes to checkCommand as separate words. The loop below then looks at
    // each word again, passing on whether it belongs to a shell line.
    if (run.shellLine && run.words.size() == 1) {
      checkLine(run.words.front(), "agent.claude", path, 0);
    } else {
      checkCommand(run.words, "agent.claude", path, 0);
    }
    for (const std::string& word : run.words) {
      checkPlaces(word, run.shellLine, "agent.claude", path);
      checkWords(word, run.shellLine, "agent.claude", path);
    }
    for (const auto& [variable, value] : run.environment) {
      if (!isEnvironmentName(variable)) {
        error("agent.claude: a server sets " + q(variable) +
              ", which isn't a variable name of letters, digits and underscores");
      }
      // Values are checked as shell text whatever run.shellLine says, and Word::environment tells
      // checkWords that the text is a variable's value and not part of a command.
      checkPlaces(value, true, "agent.claude", path);
      checkWords(value, true, "agent.claude", path, Word::environment);
    }
  }
}

void Run::dependencies() {
  const auto bytes = PluginFileRead::bytes(folder / "package.json", maxPageSize);
  // No finding when package.json is missing or too large, nor below when it isn't a JSON object: a
  // plugin needn't have one.
  if (!bytes) return;
  const auto package = JSONValue::decode(*bytes);
  if (!package || package->kind() != JSONValue::Kind::object) return;
  const JSONValue* dependencies = (*package)["dependencies"];
  // The null test has to come first, since the later ones dereference the pointer. Only
  // "dependencies" is looked at, so a package with nothing but devDependencies passes, as does an
  // empty object.
  if (!dependencies || dependencies->kind() != JSONValue::Kind::object || dependencies->objectValue().empty()) return;
  struct stat status {};
  // Asks only whether the lock file exists, not what it holds. stat follows links, so one that
  // leads nowhere counts as missing.
  if (::stat((folder / "package-lock.json").c_str(), &status) == 0) return;
  error(
      "package.json has dependencies with no package-lock.json. Run npm install --package-lock-only --ignore-scripts");
}

void Run::links() {
  for (const std::string& path : PluginTree::escapingLinks(folder, listing())) {
    error(path + " is a link that leaves the plugin");
  }
  // What such a link leads to can change while the plugin's hash stays the same.
  for (const auto& [link, place] : PluginTree::linksIntoUnhashedPlaces(folder, listing())) {
    error(link + " is a link to " + place + kNotApproved);
  }
}

void Run::specialFiles() {
  for (const std::string& path : PluginTree::specialFiles(listing())) error(path + " isn't a regular file");
}

void Run::unreadableFiles() {
  // What the hash can't read can change unseen after approval.
  for (const std::string& path : PluginTree::unreadable(folder, listing())) {
    error(path + " can't be read whole, so approving the plugin wouldn't cover it");
  }
}

void Run::reportLength() {
  // Everything that runs, as PluginSummary::programs lists it.
  std::vector<std::string> programs = manifest.programs();
  std::set<std::string> listed(programs.begin(), programs.end());
  for (const std::string& line : agentPart().programs) {
    // Agent lines are added only when not listed yet, so a line both sides run counts once: three
    // manifest lines and two agent lines with one in common make four. The vector keeps the order,
    // the set only answers whether a line was seen.
    if (listed.insert(line).second) programs.push_back(line);
  }
  // The limit itself is allowed; the first count refused is mostPrograms + 1.
  if (programs.size() > PluginSummary::mostPrograms) {
    error("it runs " + std::to_string(programs.size()) + " program lines, and at most " +
          std::to_string(PluginSummary::mostPrograms) + " can be shown before it's approved");
  }
  const auto& servers = agentPart().servers;
  if (servers.size() > PluginSummary::mostPrograms) {
    error("its agent part talks to " + std::to_string(servers.size()) + " servers, and at most " +
          std::to_string(PluginSummary::mostPrograms) + " can be shown before it's approved");
  }
  for (const std::string& server : servers) {
    // Measured with shownLength and not size(), because the limit is on what a person sees. The
    // message quotes only the first 60 bytes, enough to find the entry without repeating the
    // overlong text.
    if (PluginSummary::shownLength(server) > PluginSummary::longestProgram) {
      error("the server " + q(server.substr(0, 60)) + "… is longer than " +
            std::to_string(PluginSummary::longestProgram) + " characters, more than can be shown before it's approved");
    }
  }
  // The phrase follows "its agent part" without quotes, because it is worded as the rest of that
  // sentence.
  for (const std::string& phrase : PluginSummary::agentPhrases(agentPart())) {
    if (PluginSummary::shownLength(phrase) > PluginSummary::longestProgram) {
      error("its agent part " + phrase.substr(0, 60) + "… is longer than " +
            std::to_string(PluginSummary::longestProgram) + " characters, more than can be shown before it's approved");
    }
  }
  // Goes over the merged list, so the agent part's lines are held to the same length as the
  // manifest's.
  for (const std::string& line : programs) {
    if (PluginSummary::shownLength(line) > PluginSummary::longestProgram) {
      error("the program line " + q(line.substr(0, 60)) + "… is longer than " +
            std::to_string(PluginSummary::longestProgram) + " characters, more than can be shown before it's approved");
    }
  }
}

void Run::shownTexts() {
  // Reports the first such character of a text and no more, so a text with two different ones
  // still gives one error, and the second shows up once the first is removed.
  const auto check = [&](std::string_view text, const std::string& label) {
    if (auto hiding = VisibleText::firstHidden(text)) {
      error(label + " holds " + *hiding + ", a character that can hide or change what is shown");
    }
  };
  if (manifest.title) check(*manifest.title, "title");
  if (manifest.description) check(*manifest.description, "description");
  check(manifest.version, "version");
  // Manifest and agent lines are checked separately here, not merged as in reportLength(), so each
  // error says which side the line comes from. A line on both sides is reported for both.
  for (const std::string& line : manifest.programs()) check(line, "the program line " + q(line));
  for (const std::string& line : agentPart().programs) check(line, "agent.claude: the program line " + q(line));
  for (const std::string& phrase : PluginSummary::agentPhrases(agentPart())) check(phrase, "agent.claude: " + q(phrase));
  for (const auto& command : listOf(manifest.commands)) {
    if (command.ask) check(*command.ask, "command " + q(command.id) + "'s ask");
  }
  for (const auto& panel : listOf(manifest.panels)) {
    // Two optionals are nested here: allow itself, tested first because it is dereferenced next,
    // and its commands, which listOf covers.
    if (!panel.allow) continue;
    for (const std::string& command : listOf(panel.allow->commands)) {
      check(command, "panel " + q(panel.id) + "'s allowed command " + q(command));
    }
  }
  // A viewer is named by the panel it opens, so the pattern is quoted as well to tell apart
  // several viewers of one panel.
  for (const auto& viewer : listOf(manifest.viewers)) {
    for (const std::string& pattern : viewer.patterns) {
      check(pattern, "the viewer for " + q(viewer.panel) + "'s pattern " + q(pattern));
    }
  }
}

}  // namespace vesk::PluginValidator::detail
