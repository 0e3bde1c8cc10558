// `vesk plugin test`, which runs a plugin's own test program, and `vesk
// plugin verify`, which checks every installed plugin against this build.
#include <unistd.h>

#include <cerrno>
#include <map>

#include "VeskCore/core/app_request.h"
#include "VeskCore/core/child_process.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/version.h"
#include "VeskCore/plugins/plugin_copies.h"
#include "VeskCore/plugins/plugin_scan.h"
#include "VeskCore/plugins/plugin_settings_store.h"
#include "VeskCore/core/visible_text.h"
#include "VeskCore/plugins/plugin_tools.h"
#include "VeskCore/settings/settings_schema.h"

extern char** environ;

namespace vesk::PluginTools {

namespace {

namespace fs = std::filesystem;

// What a test program may print that is kept: its last 8 MiB.
constexpr std::size_t kMaxTestOutput = 8u << 20;

constexpr std::string_view kPluginPrefix = "${plugin}/";

// Only a leading "${plugin}/" stands for the folder, as the validator checked it.
std::string withoutPluginPrefix(std::string text) {
  if (text.starts_with(kPluginPrefix)) text.erase(0, kPluginPrefix.size());
  return text;
}

// An argument with a leading "${plugin}/" filled with the folder, as the validator checked it.
std::string filled(const std::string& argument, const fs::path& folder) {
  return argument.starts_with(kPluginPrefix) ? (folder / withoutPluginPrefix(argument)).string() : argument;
}

// The program and its arguments for a test line: a path inside the plugin
// runs as that file, anything else through /usr/bin/env.
ProcessCommand testCommand(const std::vector<std::string>& line, const fs::path& folder) {
  const std::string& first = line.front();
  const bool inside = first.starts_with(kPluginPrefix) ||
                      (first.find('/') != std::string::npos && !first.starts_with('/') && !first.starts_with('~'));
  ProcessCommand command;
  if (inside) {
    command.executable = (folder / withoutPluginPrefix(first)).string();
  } else {
    command.executable = "/usr/bin/env";
    command.arguments.push_back(first);
  }
  for (auto argument = line.begin() + 1; argument != line.end(); ++argument) {
    command.arguments.push_back(filled(*argument, folder));
  }
  return command;
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

// Everything the descriptor gives until its end, keeping the last kMaxTestOutput bytes.
std::string readToEnd(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > 2 * kMaxTestOutput) out.erase(0, out.size() - kMaxTestOutput);
  }
  if (out.size() > kMaxTestOutput) out.erase(0, out.size() - kMaxTestOutput);
  return out;
}

// The last `count` lines of the text that aren't empty, joined with spaces.
std::string lastLines(const std::string& text, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += lines[i];
  }
  return out;
}

std::string versionOf(const InstalledPlugin& plugin) { return plugin.manifest ? plugin.manifest->version : std::string(); }

// What the app found of each plugin: {"name": ["problem", ...]}; other members and elements are passed over.
std::map<std::string, std::vector<std::string>> appProblems(const std::optional<JSONValue>& result) {
  std::map<std::string, std::vector<std::string>> problems;
  if (!result || result->kind() != JSONValue::Kind::object) return problems;
  for (const auto& [name, value] : result->objectValue()) {
    const JSONValue::Array* list = value.arrayValue();
    if (!list) continue;
    for (const JSONValue& element : *list) {
      if (const std::string* text = element.stringValue()) problems[name].push_back(*text);
    }
  }
  return problems;
}

// Runs the manifest's test program in the folder, adding what it printed and
// how it ended to the report; the program holds `heldLock` (-1: none) while it lives.
Outcome runTests(const fs::path& folder, const PluginManifest& manifest, Outcome report, int heldLock = -1);

}  // namespace

Outcome test(const fs::path& folder) {
  Outcome report = validate(folder);
  if (report.code != 0) return report;
  auto manifest = PluginManifest::load(folder);
  if (!manifest) return report;
  return runTests(folder, *manifest, std::move(report));
}

namespace {

Outcome runTests(const fs::path& folder, const PluginManifest& loaded, Outcome report, int heldLock) {
  const PluginManifest* manifest = &loaded;
  if (!manifest->test || manifest->test->empty()) {
    report.output += "It declares no tests. Add \"test\": [\"${plugin}/bin/test\"] to its manifest.\n";
    return report;
  }

  ProcessCommand command = testCommand(*manifest->test, folder);
  command.directory = folder.string();
  // In the command line's own process group, a test that reads the terminal isn't stopped, and ^C reaches it.
  command.callersGroup = true;
  command.heldLock = heldLock;
  auto variables = currentEnvironment();
  variables["VESK_PLUGIN_DIR"] = folder.string();
  variables["VESK_PLUGIN_NAME"] = manifest->name;
  variables["VESK_PLUGIN_SETTINGS"] = SettingsSchema::json(JSONValue(PluginSettingsStore::resolved(*manifest)));
  variables["PYTHONDONTWRITEBYTECODE"] = "1";
  command.environment = std::move(variables);

  // One pipe for both streams, so what it printed keeps its order.
  ChildStreams streams{ChildStream::inherit(), ChildStream::pipe(), ChildStream::sameAsOutput()};
  auto child = ChildProcess::spawn(command, streams);
  if (!child) return Outcome{"", "Couldn't run its tests: " + child.error().description() + "\n", 1};
  UniqueFd output = child->takeOutput();
  const std::string printed = utf8::repaired(readToEnd(output.get()));
  output.reset();
  const ProcessExit exit = child->wait();
  const int status = exit.signaled ? 128 + exit.code : exit.code;

  report.output += printed;
  if (!printed.empty() && !printed.ends_with('\n')) report.output += '\n';
  if (status == 0) {
    report.output += "Its tests passed.\n";
  } else {
    report.output += "Its tests failed, with code " + std::to_string(status) + ".\n";
  }
  report.code = status == 0 ? 0 : 1;
  return report;
}

}  // namespace

Outcome verify(const std::optional<std::string>& name, bool runTests, const Limits& limits) {
  std::vector<InstalledPlugin> plugins = PluginLibrary::scan(true);
  if (name) {
    std::erase_if(plugins, [&](const InstalledPlugin& plugin) { return plugin.name != *name; });
    if (plugins.empty()) return Outcome{"", "No plugin called " + *name + ".\n", 1};
  }

  JSONValue::Object args;
  if (name) args.emplace("name", JSONValue(*name));
  const std::optional<JSONValue> answer = AppRequest::ask("plugin.verify", args, limits.verify);
  const auto fromApp = appProblems(answer);

  std::vector<std::string> lines;
  bool anyProblems = false;
  for (const InstalledPlugin& plugin : plugins) {
    std::vector<std::string> problems;
    for (const PluginIssue& issue : plugin.issues) {
      if (issue.severity == PluginIssue::Severity::error) problems.push_back(issue.message);
    }
    if (auto found = fromApp.find(plugin.name); found != fromApp.end()) {
      problems.insert(problems.end(), found->second.begin(), found->second.end());
    }
    // Only a plugin the person turned on runs anything here, from the copy of the content they approved.
    if (runTests && plugin.isOn() && plugin.manifest && plugin.manifest->test) {
      // The outcome of `test` on what runs: the copy's report, then what its
      // test printed. The copy stays while the test, or what it leaves running, lives.
      const PluginCopies::Held copy = PluginCopies::hold(plugin.name, plugin.copy);
      const Outcome tested =
          copy ? PluginTools::runTests(plugin.runsFrom, *plugin.manifest, validate(plugin.runsFrom), copy.fd.get())
               : Outcome{"", "Its copy is gone.", 1};
      if (tested.code != 0) {
        std::string why = lastLines(tested.output, 3);
        if (why.empty()) why = lastLines(tested.errors, 3);
        problems.push_back("its tests failed: " + why);
      }
    }
    // Names, versions and problems come from plugins and the app: nothing in them reaches the terminal raw.
    const std::string named = VisibleText::marked(plugin.name) + "\t" + VisibleText::marked(versionOf(plugin));
    if (problems.empty()) {
      lines.push_back("ok\t" + named);
      continue;
    }
    anyProblems = true;
    lines.push_back("FAIL\t" + named);
    for (const std::string& problem : problems) lines.push_back("  " + VisibleText::marked(problem));
  }
  if (plugins.empty()) lines.push_back("No plugins installed.");
  std::string last = std::string("Checked against Vesk ") + kVersion + ", API " + std::to_string(PluginManifest::currentAPI);
  last += answer ? ", and the running app."
                 : ". Vesk isn't running, so grammars weren't compiled and the commands they name weren't looked up.";
  lines.push_back(std::move(last));

  std::string output;
  for (const std::string& line : lines) output += line + "\n";
  return Outcome{std::move(output), "", anyProblems ? 1 : 0};
}

}  // namespace vesk::PluginTools
