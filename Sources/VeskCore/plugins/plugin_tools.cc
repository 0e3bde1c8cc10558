// The entry of the local plugin commands, finding a plugin, the validation
// report, export and import, and the notifications to the app.
#include "VeskCore/plugins/plugin_tools.h"

#include <sys/stat.h>

#include <cstdlib>

#include "VeskCore/core/app_request.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/typed_path.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/plugins/extension_import.h"
#include "VeskCore/core/visible_text.h"
#include "VeskCore/plugins/plugin_summary.h"
#include "VeskCore/plugins/plugin_tools_detail.h"
#include "VeskCore/plugins/plugin_tree.h"

namespace vesk::PluginTools {

namespace detail {

// The answer is dropped, so a command reports the same whether or not the app is there.
// importFile() calls this only after its work has succeeded, and the wait is bounded by the
// caller's limit.
void askAppToLookAgain(double limitSeconds) { (void)AppRequest::ask("plugin.reload", {}, limitSeconds); }

void sayItsBeingBuilt(const std::string& name, double limitSeconds) {
  // The calling terminal's item comes from the environment. Without the variable there is no item
  // to name, so nothing is sent.
  const char* item = std::getenv("VESK_ITEM_ID");
  if (!item) return;
  (void)AppRequest::ask("plugin.building", {{"name", JSONValue(name)}, {"item", JSONValue(std::string(item))}},
                        limitSeconds);
}

std::filesystem::path pluginsFolder() { return VeskPaths::configDirectory() / "plugins"; }

}  // namespace detail

namespace {

namespace fs = std::filesystem;

// Adds the line feed itself, so callers pass the bare sentence. The text goes to standard error
// and standard output stays empty.
Outcome failure(std::string sentence) { return Outcome{"", std::move(sentence) + "\n", 1}; }

// Asks only whether the manifest's path exists. stat follows links, so a linked plugin folder
// passes here too; notFound() relies on that to tell a link from a missing plugin.
bool holdsPlugin(const fs::path& folder) {
  struct stat status {};
  return ::stat(PluginManifest::url(folder).c_str(), &status) == 0;
}

// Follows links, unlike PluginTree::isOwnFolder: an export destination may be a link to a folder.
bool isFolder(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// "notes" is a bare name, while "./notes", "a/notes" and ".notes" are paths. "~" needs its own
// test because it holds no slash; "~/notes" is already caught by the first one.
bool isPathTarget(const std::string& target) {
  return target.find('/') != std::string::npos || target.starts_with('.') || target == "~";
}

// Where a target names a plugin: a path as given, a bare name in the plugins folder.
std::optional<fs::path> placeOf(const std::string& target, const std::string& cwd) {
  if (isPathTarget(target)) return fs::path(TypedPath::absolute(target, cwd));
  // An empty target joined to the plugins folder would name that folder itself, so it names
  // nothing instead.
  if (target.empty()) return std::nullopt;
  return detail::pluginsFolder() / target;
}

// Why locate() found nothing: a plugin folder that is a link is refused,
// so that what is checked is the folder itself.
Outcome notFound(const std::string& target, const std::string& cwd) {
  // Called after locate() has failed. A manifest that can be reached through a path that isn't a
  // folder of its own is what marks the link case; everything else gets the plain sentence below.
  if (auto place = placeOf(target, cwd); place && holdsPlugin(*place) && !PluginTree::isOwnFolder(*place)) {
    return failure(VisibleText::marked(target) + " is a link. Give the folder it leads to.");
  }
  return failure("No plugin at " + VisibleText::marked(target) + ".");
}

// The separator goes in only once there is text, so empty items at the front leave no trace: "",
// "a", "b" with ", " gives "a, b". An empty item further on keeps its separator.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

bool endsWithVSIX(const std::string& path) {
  // Without this check the subtraction below would wrap around for a path shorter than the ending.
  if (path.size() < 5) return false;
  std::string end = path.substr(path.size() - 5);
  // Lowers ASCII letters only, independent of the locale, so "Theme.VSIX" matches as well.
  for (char& c : end) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return end == ".vsix";
}

// The manifest with the texts its panel powers quote shown as marks, so that
// their sentences hold no line break but their own.
PluginManifest shownCopy(PluginManifest manifest) {
  // Works on the function's own copy, taken by value, so the caller's manifest keeps its raw
  // texts.
  const auto shown = [](std::string& text) { text = VisibleText::marked(text); };
  if (manifest.commands) {
    for (auto& command : *manifest.commands) {
      if (command.ask) shown(*command.ask);
    }
  }
  if (manifest.panels) {
    for (auto& panel : *manifest.panels) {
      if (panel.allow && panel.allow->commands) {
        for (auto& command : *panel.allow->commands) shown(command);
      }
    }
  }
  if (manifest.viewers) {
    for (auto& viewer : *manifest.viewers) {
      for (auto& pattern : viewer.patterns) shown(pattern);
    }
  }
  return manifest;
}

// The ending alone picks the way: ".vsix" goes to the extension importer, anything else is opened
// as a package and then installed. Either way the app is notified only after success, since a
// failure returns first.
Outcome importFile(const Action::ImportFile& action, const std::string& cwd, const Limits& limits) {
  const fs::path into = action.folder ? fs::path(TypedPath::absolute(*action.folder, cwd)) : detail::pluginsFolder();
  const std::string path = TypedPath::absolute(action.file, cwd);
  if (endsWithVSIX(path)) {
    auto report = VSIXImporter::importFile(path, into, {});
    if (!report) return failure(VisibleText::marked(report.error().description()));
    detail::askAppToLookAgain(limits.notify);
    return Outcome{report->text(), "", 0};
  }
  auto opened = PluginPackage::open(path, {});
  if (!opened) return failure(VisibleText::marked(opened.error().description()));
  auto installed = install(*opened, into);
  // Comes before the result is checked, so the opened package is discarded after a failed install
  // as well. It must stay after install(), which reads from it.
  opened->discard();
  if (!installed) return failure(VisibleText::marked(installed.error().description()));
  detail::askAppToLookAgain(limits.notify);
  return Outcome{*installed, "", 0};
}

Outcome exportPlugin(const Action::Export& action, const std::string& cwd) {
  auto folder = locate(action.target, cwd);
  if (!folder) return notFound(action.target, cwd);
  auto manifest = PluginManifest::load(*folder);
  // The validator's report stands in for the load failure, so the person sees what is wrong with
  // the manifest.
  if (!manifest) return validate(*folder);
  const std::string fileName = PluginPackage::defaultFileName(manifest->name, manifest->version);
  fs::path destination = action.to ? fs::path(TypedPath::absolute(*action.to, cwd)) : fs::path(cwd) / fileName;
  // With an existing folder "out" the package becomes "out" plus the default file name; if "out"
  // isn't a folder, it is taken as the file to write.
  if (isFolder(destination)) destination /= fileName;
  // The package is checked by the validator before anything is written.
  auto exported = PluginPackage::exportTo(*folder, destination, {});
  if (!exported) return failure(VisibleText::marked(exported.error().description()));
  return Outcome{exported->text(), "", 0};
}

}  // namespace

Outcome run(const Action& action, const std::string& cwd, const Limits& limits) {
  // The branches are chosen at compile time for each alternative of the action. Verify is the
  // final else, so a new alternative needs its own branch above it or it is treated as a Verify.
  return std::visit(
      [&](const auto& value) -> Outcome {
        using Case = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Case, Action::Validate> || std::is_same_v<Case, Action::Test>) {
          auto folder = locate(value.target, cwd);
          if (!folder) return notFound(value.target, cwd);
          if constexpr (std::is_same_v<Case, Action::Validate>) {
            return validate(*folder);
          } else {
            return test(*folder);
          }
        } else if constexpr (std::is_same_v<Case, Action::New>) {
          const fs::path parent = value.folder ? fs::path(TypedPath::absolute(*value.folder, cwd)) : detail::pluginsFolder();
          return scaffold(value.name, parent, limits);
        } else if constexpr (std::is_same_v<Case, Action::ImportFile>) {
          return importFile(value, cwd, limits);
        } else if constexpr (std::is_same_v<Case, Action::Export>) {
          return exportPlugin(value, cwd);
        } else {
          return verify(value.name, value.runTests, limits);
        }
      },
      action.value);
}

std::optional<fs::path> locate(const std::string& target, const std::string& cwd) {
  auto place = placeOf(target, cwd);
  // Both checks are needed: the manifest check follows links, and isOwnFolder refuses a path whose
  // last component is one. Links higher up in the path are accepted.
  if (place && holdsPlugin(*place) && PluginTree::isOwnFolder(*place)) return place;
  return std::nullopt;
}

Outcome validate(const fs::path& folder, const PluginCheck::Options& options) {
  // One pass reads the folder: the findings and everything shown come from the bytes it read.
  const PluginCheck::Checked checked = PluginCheck::check(folder, options);
  // Without a manifest there is nothing to describe, so one line goes to standard error. Findings
  // about a readable plugin go to standard output, even when they make the code 1.
  if (!checked.manifest) return Outcome{"", "error: " + VisibleText::marked(checked.problem.value_or("")) + "\n", 1};
  const PluginManifest* manifest = &*checked.manifest;
  const auto& issues = checked.issues;
  // Every text of the plugin is shown with its hiding characters as marks;
  // the only line breaks are the report's own.
  const auto shown = [](std::string_view text) { return VisibleText::marked(text); };

  std::vector<std::string> lines;
  // The pieces are joined before marking, so a title can't bring in a line break of its own. The
  // result reads like "notes 1.2 (My notes)".
  lines.push_back(shown(manifest->name + " " + manifest->version + (manifest->title ? " (" + *manifest->title + ")" : "")));
  const auto additions = manifest->additions();
  lines.push_back("Adds: " + (additions.empty() ? std::string("nothing") : joined(additions, ", ")));
  if (const auto& programs = checked.report.programs; !programs.empty()) {
    lines.push_back("Runs, with your full access:");
    // Bounded, so that the first lines stay on screen; the validator refuses a plugin past the bounds.
    for (std::size_t i = 0; i < programs.size() && i < PluginSummary::mostPrograms; ++i) {
      std::string line = PluginSummary::shownLine(programs[i]);
      if (PluginSummary::shownLength(programs[i]) > PluginSummary::longestProgram) {
        // Cuts by code points, not bytes, so no UTF-8 sequence is split. Bytes of the form
        // 10xxxxxx continue a character and aren't counted; the loop stops at the first byte of
        // the character past the limit. Were the limit 3, "aébc" would stop at byte 4, since "é"
        // takes two, and become "aéb…".
        std::size_t points = 0;
        std::size_t at = 0;
        for (; at < line.size(); ++at) {
          if ((static_cast<unsigned char>(line[at]) & 0xC0) != 0x80 && points++ == PluginSummary::longestProgram) break;
        }
        line = line.substr(0, at) + "…";
      }
      lines.push_back("  " + line);
    }
    // The rest is counted, not dropped silently: two programs past the bound give "… and 2 more".
    if (programs.size() > PluginSummary::mostPrograms) {
      lines.push_back("  … and " + std::to_string(programs.size() - PluginSummary::mostPrograms) + " more");
    }
  }
  const PluginSummary::AgentPart& part = checked.agentPart;
  if (const auto& servers = part.servers; !servers.empty()) {
    lines.push_back("Its agent part talks to:");
    // The list of servers shares the bound used for programs.
    for (std::size_t i = 0; i < servers.size() && i < PluginSummary::mostPrograms; ++i) {
      lines.push_back("  " + PluginSummary::shownLine(servers[i]));
    }
    if (servers.size() > PluginSummary::mostPrograms) {
      lines.push_back("  … and " + std::to_string(servers.size() - PluginSummary::mostPrograms) + " more");
    }
  }
  for (const std::string& phrase : PluginSummary::agentPhrases(part)) lines.push_back(shown("Its agent part " + phrase));
  if (const auto addresses = manifest->networkAddresses(); !addresses.empty()) {
    lines.push_back(shown("Panels reach: " + joined(addresses, ", ")));
  }
  for (const std::string& power : shownCopy(*manifest).panelPowers()) {
    // The words for the agent are one line each after the sentence's own line break.
    std::vector<std::string> pieces;
    // Split first, then marked: marking the whole text would also turn the sentence's own line
    // breaks into marks.
    for (const std::string_view piece : TextRules::lines(power)) pieces.push_back(shown(piece));
    lines.push_back(joined(pieces, "\n"));
  }
  // Every finding is listed, but only errors are counted and decide the code; a plugin with lesser
  // findings alone still ends with code 0.
  std::size_t errors = 0;
  for (const PluginIssue& issue : issues) {
    if (issue.severity == PluginIssue::Severity::error) ++errors;
    lines.push_back(issue.text());
  }
  if (errors > 0) {
    lines.push_back(std::to_string(errors) + " error" + (errors == 1 ? "" : "s") + ".");
  } else {
    lines.push_back("No errors. Nothing has been turned on: vesk plugin enable " + shown(manifest->name) +
                    " asks the person using Vesk.");
  }
  // The closing line feed lets runTests() append its own lines directly to this report, and test()
  // goes on to the test program only when the code is 0.
  return Outcome{joined(lines, "\n") + "\n", "", errors > 0 ? 1 : 0};
}

}  // namespace vesk::PluginTools
