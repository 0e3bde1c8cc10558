// `vesk plugin new`: a complete starter plugin (manifest, panel page with its
// script and style, a command program and its test) for a person or an
// agent to change.
#include <sys/stat.h>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/version.h"
#include "VeskCore/plugins/plugin_tools.h"
#include "VeskCore/plugins/plugin_tools_detail.h"
#include "VeskCore/plugins/plugin_validator.h"

namespace vesk::PluginTools {

namespace {

namespace fs = std::filesystem;

// "my-tool" -> "My Tool": the pieces between dashes, empty ones dropped, each capitalised.
std::string titleOf(const std::string& name) {
  std::string title;
  std::size_t start = 0;
  // The bound includes name.size(), so a name ending in a dash still gets its last, empty piece;
  // substr at exactly the size is allowed and gives "". With no dash left, end is the size and
  // start becomes size + 1, which ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find('-', start);
    if (end == std::string::npos) end = name.size();
    std::string piece = name.substr(start, end - start);
    if (!piece.empty()) {
      for (char& c : piece) {
        // Lowercasing the whole piece first means only its first letter ends up large: "TOOL"
        // gives "Tool". A piece starting with a digit keeps it, so "3d-view" gives "3d View".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      if (!title.empty()) title += ' ';
      title += piece;
    }
    start = end + 1;
  }
  return title;
}

// The name is spliced into the JSON unescaped, which holds only because scaffold checks it with
// isValidName first. The paths here must match the files scaffold writes, and the id "hello" must
// stay the same in the command, in the panel's "allow" list and in the script's vesk.run call.
std::string manifestText(const std::string& name) {
  return "{\n"
         "  \"name\": \"" + name + "\",\n"
         "  \"title\": \"" + titleOf(name) + "\",\n"
         "  \"version\": \"0.1.0\",\n"
         "  \"apiVersion\": " + std::to_string(PluginManifest::currentAPI) + ",\n"
         "  \"vesk\": \">=" + kVersion + "\",\n"
         "  \"description\": \"" + std::string(placeholderDescription) + "\",\n"
         "  \"test\": [\"${plugin}/bin/test\"],\n"
         "  \"commands\": [\n"
         "    { \"id\": \"hello\", \"title\": \"Say Hello\", \"category\": \"" + name +
         "\", \"exec\": [\"${plugin}/bin/hello\", \"${file}\"] },\n"
         "    { \"id\": \"show\", \"title\": \"Show Panel\", \"category\": \"" + name + "\", \"panel\": \"main\" }\n"
         "  ],\n"
         "  \"panels\": [\n"
         "    { \"id\": \"main\", \"title\": \"" + name +
         "\", \"entry\": \"panel/index.html\", \"allow\": { \"commands\": [\"hello\"], \"agent\": true } }\n"
         "  ]\n"
         "}\n";
}

// The script looks up the ids "where", "hello" and "ask", so they change together with kScript.
// Its tag comes last so that those elements exist when it runs.
std::string pageText(const std::string& name) {
  return "<!doctype html>\n"
         "<meta charset=\"utf-8\">\n"
         "<title>" + name + "</title>\n"
         "<link rel=\"stylesheet\" href=\"panel.css\">\n"
         "<h1>" + name + "</h1>\n"
         "<p id=\"where\"></p>\n"
         "<button id=\"hello\">Say Hello</button>\n"
         "<button id=\"ask\">Ask My Agent</button>\n"
         "<script src=\"panel.js\"></script>\n";
}

constexpr const char* kScript =
    "vesk.context().then((context) => {\n"
    "  document.getElementById('where').textContent = 'Vesk ' + context.version + ', theme ' + context.theme;\n"
    "});\n"
    "document.getElementById('hello').addEventListener('click', () => vesk.run('hello'));\n"
    "// This waits in your agent's input until you press Return.\n"
    "document.getElementById('ask').addEventListener('click', () => vesk.ask('What does this plugin do?'));\n";

constexpr const char* kStyle =
    ":root { color-scheme: light dark; font: 13px -apple-system, sans-serif; }\n"
    "body { margin: 24px; }\n";

// The manifest passes "${file}" as the first argument; when that is missing or empty, the shell's
// :- form prints "no file" instead.
std::string helloText(const std::string& name) {
  return "#!/bin/sh\n"
         "# Whatever this prints shows as a toast. It runs where the workspace is, with your full access.\n"
         "echo \"Hello from " + name + ", about ${1:-no file}\"\n";
}

// Under set -e a failing hello ends the test at the assignment. Otherwise the output must contain
// the argument given, which shows that it reached the program.
constexpr const char* kTest =
    "#!/bin/sh\n"
    "# vesk plugin test runs this. Exit with anything but 0 to fail.\n"
    "set -e\n"
    "out=\"$(\"$VESK_PLUGIN_DIR/bin/hello\" a-file)\"\n"
    "case \"$out\" in *a-file*) echo \"hello works\" ;; *) echo \"hello said: $out\"; exit 1 ;; esac\n";

struct StarterFile {
  const char* path;
  std::string text;
  // Set for the two programs, which are run directly and so need the execute bit; without a value
  // the choice is left to DurableFile::write.
  std::optional<mode_t> mode;
};

}  // namespace

// The name is checked before anything else because it becomes a folder name and part of the
// generated JSON, HTML and shell text. A refused name exits with 2, an existing folder or a failed
// write with 1.
Outcome scaffold(const std::string& name, const fs::path& parent, const Limits& limits) {
  if (!PluginValidator::isValidName(name)) {
    return Outcome{"", "A plugin's name is lowercase letters, numbers and dashes.\n", 2};
  }
  const fs::path folder = parent / name;
  struct stat status {};
  // lstat doesn't follow links, so even a symbolic link pointing nowhere counts as existing and is
  // left alone.
  if (::lstat(folder.c_str(), &status) == 0) return Outcome{"", folder.string() + " already exists.\n", 1};

  const StarterFile files[] = {
      {".vesk-plugin/plugin.json", manifestText(name), std::nullopt},
      {"panel/index.html", pageText(name), std::nullopt},
      {"panel/panel.js", kScript, std::nullopt},
      {"panel/panel.css", kStyle, std::nullopt},
      {"bin/hello", helloText(name), 0755},
      {"bin/test", kTest, 0755},
  };
  const auto couldNotWrite = [](const std::string& description) {
    return Outcome{"", "Couldn't write it: " + description + "\n", 1};
  };
  // The folders come before the files that go into them. create_directories also makes the
  // plugin's folder and any missing parents.
  for (const char* sub : {".vesk-plugin", "panel", "bin"}) {
    std::error_code ec;
    fs::create_directories(folder / sub, ec);
    if (ec) return couldNotWrite(SystemError{"mkdir", (folder / sub).string(), ec.value()}.description());
  }
  for (const StarterFile& file : files) {
    if (auto written = DurableFile::write(file.text, folder / file.path, file.mode); !written) {
      return couldNotWrite(written.error().description());
    }
  }

  // Reached only once every file is written, so a failure above returns without notifying the app.
  detail::askAppToLookAgain(limits.notify);
  detail::sayItsBeingBuilt(name, limits.notify);
  return Outcome{"Made " + folder.string() + ".\n" + "Edit it, then: vesk plugin validate " + name +
                     ", vesk plugin test " + name + ", vesk plugin enable " + name + "\n" +
                     "The manifest and panel API: vesk plugin api\n",
                 "", 0};
}

}  // namespace vesk::PluginTools
