// Guessing the commands that start a project from the files in one folder.
#include <unicode/regex.h>

#include <algorithm>
#include <memory>

#include "VeskCore/core/jsonc.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/workspace/folder_reading.h"
#include "VeskCore/workspace/start_folders.h"
#include "VeskCore/workspace/vesk_id.h"

namespace vesk {

// The separator keeps pairs apart that would join to the same text, such as "ab" with "c" and "a"
// with "bc".
std::string StartGuess::id() const { return folder + '\x01' + command; }

// Asks for a new id on each call, so call it once per start to be saved.
StartEntry StartGuess::entry() const { return StartEntry{VeskID::make("s"), name, command, folder}; }

namespace StartFolders {

namespace {

std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path == "/" ? path : path.substr(slash + 1));
}

std::string joined(const std::string& folder, std::string_view relative) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(relative);
  return folder + "/" + std::string(relative);
}

// The guesses of one folder, each command once.
class Guesses {
 public:
  // Both arguments are held by reference and must outlive this object.
  Guesses(const std::string& folder, const Reader& read) : folder_(folder), read_(read) {}

  std::optional<std::string> file(std::string_view relative) const {
    // Calling an empty std::function would throw, so a missing reader means that no file is found.
    if (!read_) return std::nullopt;
    return read_(joined(folder_, relative));
  }
  // Goes through the reader, so a file counts as present only when its text can be had.
  bool present(std::string_view relative) const { return file(relative).has_value(); }

  // The first guess with a command wins and keeps its name and source. A Procfile line "web: npm
  // start" is dropped when the package script already gave "npm start", so the order of calls in
  // guesses matters.
  void add(std::string name, std::string command, std::string source, std::optional<std::string> detail = {}) {
    bool known = std::any_of(list_.begin(), list_.end(), [&](const StartGuess& g) { return g.command == command; });
    if (known) return;
    list_.push_back(StartGuess{std::move(name), std::move(command), folder_, std::move(source), std::move(detail)});
  }

  bool empty() const { return list_.empty(); }
  std::vector<StartGuess> take() { return std::move(list_); }

 private:
  const std::string& folder_;
  const Reader& read_;
  std::vector<StartGuess> list_;
};

// ASCII letters, digits and underscores, not starting with a digit: "NODE_ENV" passes, "2X" and
// "my-var" do not. The name goes into the command unquoted, so other characters would change what
// the shell reads.
bool isVariableName(std::string_view key) {
  if (key.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(key.front())) return false;
  return std::all_of(key.begin() + 1, key.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement is not scanned again. The
  // searched text must not be empty, or the loop could run without end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A Procfile line's process name and command, when it has both.
std::optional<std::pair<std::string, std::string>> process(std::string_view line) {
  if (line.starts_with('#')) return std::nullopt;
  // The first colon that ends a non-empty piece cuts; leading colons do not.
  std::size_t begin = line.find_first_not_of(':');
  if (begin == std::string_view::npos) return std::nullopt;
  // Later colons belong to the command: "web: serve :80" gives "web" and "serve :80", and "::web:
  // x" still gives "web".
  std::size_t colon = line.find(':', begin);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(begin, colon - begin);
  std::string_view rest = line.substr(colon + 1);
  std::size_t first = rest.find_first_not_of(" \t");
  // A name with nothing but blanks after its colon is no process.
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t last = rest.find_last_not_of(" \t");
  return std::pair{std::string(name), std::string(rest.substr(first, last - first + 1))};
}

// Whether a line of the text begins with the target and a colon.
bool hasTarget(const std::string& text, std::string_view target) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError error;
  // The target goes into the pattern unescaped, so it must be a plain word, as the callers' fixed
  // ones are. The (?m) lets ^ match at each line start: "dev:" is found, "dev-all:" is not.
  const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8("(?m)^" + std::string(target) + ":");
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, 0, error, status));
  if (U_FAILURE(status) || !compiled) return false;
  const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(subject, status));
  if (U_FAILURE(status) || !matcher) return false;
  bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

// A start script's command: its relative path, run from the folder and shell-quoted.
std::string scriptCommand(std::string_view relative) {
  // A shell looks up a name without a slash in its search path, so "start.sh" becomes
  // "./start.sh", while "bin/dev" already names a path.
  const std::string path = relative.find('/') == std::string_view::npos ? "./" + std::string(relative)
                                                                         : std::string(relative);
  return ShellQuote::quote(path);
}

}  // namespace

std::optional<std::string> readFile(const std::string& path) {
  // The limit passed is one byte less because a file must be smaller than kLargestFile: 511999
  // bytes is the largest size accepted.
  auto bytes = folder_reading::read(path, static_cast<std::size_t>(kLargestFile - 1), true);
  if (!bytes || !utf8::isValid(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<JSONValue> json(std::string_view text) {
  auto value = JSONValue::decode(text);
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  return std::move(*value);
}

// Builds the command from the inside out: words, then assignments, then the folder change. Quoting
// aside, runtime "npm" with arguments "run" and "dev", PORT "3000" and folder
// "${workspaceFolder}/web" give: cd ./web && PORT=3000 npm run dev.
std::optional<std::string> launchCommand(const JSONValue& configuration) {
  const JSONValue::Object& members = configuration.objectValue();
  if (members.empty()) return std::nullopt;
  std::vector<std::string> words;
  const JSONValue* arguments = nullptr;
  const JSONValue* runtime = configuration["runtimeExecutable"];
  const JSONValue* program = configuration["program"];
  // The runtime wins when both are named, and the program is then not used. Each has its own
  // argument list.
  if (runtime != nullptr && runtime->stringValue() != nullptr) {
    words.push_back(*runtime->stringValue());
    arguments = configuration["runtimeArgs"];
  } else if (program != nullptr && program->stringValue() != nullptr) {
    words = {"node", *program->stringValue()};
    arguments = configuration["args"];
  } else {
    return std::nullopt;
  }
  if (arguments != nullptr && arguments->arrayValue() != nullptr) {
    const auto& list = *arguments->arrayValue();
    // One argument that is not text drops the whole list, since leaving out just that one would
    // shift the meaning of the others.
    if (std::all_of(list.begin(), list.end(), [](const JSONValue& v) { return v.stringValue() != nullptr; })) {
      for (const JSONValue& v : list) words.push_back(*v.stringValue());
    }
  }
  std::string command = ShellQuote::join(words);

  // Environment assignments, by sorted name, only for names a shell takes.
  if (const JSONValue* env = configuration["env"]; env != nullptr && env->kind() == JSONValue::Kind::object) {
    const auto& variables = env->objectValue();
    bool allText = std::all_of(variables.begin(), variables.end(),
                               [](const auto& member) { return member.second.stringValue() != nullptr; });
    // As with the arguments, a single value that is not text drops the whole environment.
    if (allText) {
      std::string assignments;
      for (const auto& [key, value] : variables) {  // the map keeps keys in ascending byte order
        if (!isVariableName(key)) continue;
        if (!assignments.empty()) assignments += ' ';
        assignments += key + "=" + ShellQuote::quote(*value.stringValue());
      }
      // Must come before the "cd" is put in front: an assignment placed before "cd" would apply to
      // that command alone and not reach the program.
      if (!assignments.empty()) command = assignments + " " + command;
    }
  }

  if (const JSONValue* cwd = configuration["cwd"]; cwd != nullptr && cwd->stringValue() != nullptr) {
    std::string folder = *cwd->stringValue();
    replaceAll(folder, "${workspaceFolder}", ".");
    // The command already runs from the project folder, so "${workspaceFolder}" and
    // "${workspaceFolder}/", which become "." and "./", need no folder change.
    if (!folder.empty() && folder != "." && folder != "./") command = "cd " + ShellQuote::quote(folder) + " && " + command;
  }
  return command;
}

std::vector<std::pair<std::string, std::string>> startScripts(const std::string& folder, const Reader& read) {
  std::vector<std::pair<std::string, std::string>> scripts;
  for (std::string_view fixed : {"bin/dev", "bin/start", "script/server", "start.sh", "dev.sh"}) {
    if (!read || !read(joined(folder, fixed))) continue;
    std::string name = lastComponent(fixed);
    // "start.sh" is shown as "start"; names without the ending stay as they are.
    replaceAll(name, ".sh", "");
    scripts.emplace_back(std::move(name), std::string(fixed));
  }
  for (std::string_view sub : {"scripts", "script", "bin"}) {
    std::vector<std::string> entries = folder_reading::names(joined(folder, sub));
    // Sorted so that the result does not depend on the order in which the folder is listed.
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) {
      if (!entry.starts_with("start") || !entry.ends_with(".sh")) continue;
      std::string relative = std::string(sub) + "/" + entry;
      bool known = std::any_of(scripts.begin(), scripts.end(), [&](const auto& s) { return s.second == relative; });
      if (known) continue;
      // Cuts "start" (5) in front and ".sh" (3) at the end: "start-web.sh" has 12 characters, so 4
      // remain, "-web", which becomes "web" below. Both tests above passed, so the name has at
      // least 8 characters and the length cannot go below zero.
      std::string name = entry.substr(5, entry.size() - 8);
      std::size_t kept = name.find_first_not_of("-_");
      name = kept == std::string::npos ? std::string() : name.substr(kept);
      // A plain "start.sh" leaves no name of its own and takes the folder's.
      if (name.empty()) name = lastComponent(folder);
      scripts.emplace_back(std::move(name), std::move(relative));
    }
  }
  return scripts;
}

// The order settles which runner is used when several lock files lie side by side. The returned
// functions capture nothing, so they may outlive the folder and the reader.
PackageRunner packageRunner(const std::string& folder, const Reader& read) {
  auto present = [&](std::string_view file) { return read && read(joined(folder, file)).has_value(); };
  if (present("pnpm-lock.yaml")) return [](std::string_view s) { return "pnpm " + std::string(s); };
  if (present("yarn.lock")) return [](std::string_view s) { return "yarn " + std::string(s); };
  if (present("bun.lockb") || present("bun.lock")) return [](std::string_view s) { return "bun run " + std::string(s); };
  // npm has a short form for "start"; other scripts need "npm run".
  return [](std::string_view s) { return s == "start" ? std::string("npm start") : "npm run " + std::string(s); };
}

// Runs the sources one after another into a single list. Since a repeated command is dropped, an
// earlier source decides the name and file shown for it.
std::vector<StartGuess> guesses(const std::string& folder, const Reader& read, bool scriptsToo) {
  Guesses found(folder, read);
  const std::string folderName = lastComponent(folder);

  // Launch configurations, read as JSON with comments.
  if (auto text = found.file(".claude/launch.json")) {
    if (auto launch = json(JSONC::strip(*text))) {
      const JSONValue* configurations = (*launch)["configurations"];
      const JSONValue::Array* list = configurations ? configurations->arrayValue() : nullptr;
      // One entry that is not an object makes the whole list be skipped.
      if (list && std::all_of(list->begin(), list->end(),
                              [](const JSONValue& c) { return c.kind() == JSONValue::Kind::object; })) {
        for (const JSONValue& configuration : *list) {
          auto command = launchCommand(configuration);
          // A configuration without a runtime or program is passed over, and the others still
          // count.
          if (!command) continue;
          const JSONValue* name = configuration["name"];
          found.add(name && name->stringValue() ? *name->stringValue() : folderName, std::move(*command),
                    ".claude/launch.json");
        }
      }
    }
  }

  if (scriptsToo) {
    for (auto& [name, relative] : startScripts(folder, read)) found.add(name, scriptCommand(relative), relative);
  }

  // Package scripts, with the runner its lock file names.
  if (auto text = found.file("package.json")) {
    auto package = json(*text);
    const JSONValue* scripts = package ? (*package)["scripts"] : nullptr;
    if (scripts && scripts->kind() == JSONValue::Kind::object) {
      PackageRunner runner;
      for (std::string_view script : {"dev", "start", "serve", "develop", "preview"}) {
        const JSONValue* body = (*scripts)[script];
        if (!body || !body->stringValue()) continue;
        // Chosen at the first usable script, so no lock file is looked for when package.json has
        // none of these scripts.
        if (!runner) runner = packageRunner(folder, read);
        // The bare folder name goes to "dev" or to the first guess found. In a folder "shop" with
        // nothing found earlier, "start" and "preview" become "shop" and "shop preview"; with
        // "dev" present, "start" becomes "shop start".
        std::string name = script == "dev" || found.empty() ? folderName : folderName + " " + std::string(script);
        found.add(std::move(name), runner(script), "package.json", *body->stringValue());
      }
    }
  }

  if (auto text = found.file("Procfile")) {
    for (std::string_view line : TextRules::nonEmptyLines(*text)) {
      if (auto entry = process(line)) found.add(entry->first, entry->second, "Procfile");
    }
  }

  if (found.present("manage.py")) found.add(folderName, "python3 manage.py runserver", "manage.py");

  if (auto text = found.file("Makefile")) {
    for (std::string_view target : {"dev", "run", "serve", "start"}) {
      // Each matching target adds a guess. They share the folder's name but differ in command, so
      // a Makefile with "dev" and "run" gives both.
      if (hasTarget(*text, target)) found.add(folderName, "make " + std::string(target), "Makefile");
    }
  }

  if (auto text = found.file("pom.xml"); text && text->find("spring-boot-maven-plugin") != std::string::npos) {
    // The project's own wrapper script is preferred to an installed Maven; the Gradle guess below
    // chooses the same way.
    found.add(folderName, found.present("mvnw") ? "./mvnw spring-boot:run" : "mvn spring-boot:run", "pom.xml");
  }

  auto gradle = found.file("build.gradle.kts");
  // The Kotlin build file comes first; the other is tried only when that one cannot be had, even
  // if it does not mention Spring Boot.
  if (!gradle) gradle = found.file("build.gradle");
  if (gradle && gradle->find("org.springframework.boot") != std::string::npos) {
    std::string source = found.present("build.gradle.kts") ? "build.gradle.kts" : "build.gradle";
    found.add(folderName, found.present("gradlew") ? "./gradlew bootRun" : "gradle bootRun", std::move(source));
  }

  if (found.present("Cargo.toml")) found.add(folderName, "cargo run", "Cargo.toml");
  // Both files are asked for because "go run ." needs a main package in the folder itself, and
  // go.mod alone also marks a library.
  if (found.present("go.mod") && found.present("main.go")) found.add(folderName, "go run .", "go.mod");

  for (std::string_view compose : {"compose.yaml", "compose.yml", "docker-compose.yml", "docker-compose.yaml"}) {
    if (!found.present(compose)) continue;
    found.add(folderName, "docker compose up", std::string(compose));
    // The command is the same for each of these names, so the first file found is enough and
    // becomes the source.
    break;
  }
  return found.take();
}

}  // namespace StartFolders
}  // namespace vesk
