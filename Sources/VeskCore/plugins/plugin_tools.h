// The local plugin commands as values, and what a local command run answers.
// The command line builds the actions; running them belongs to the plugin tools.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vesk::PluginTools {

struct Action {
  struct Validate {  // a plugin folder or name
    std::string target;
    bool operator==(const Validate&) const = default;
  };
  struct New {
    std::string name;
    std::optional<std::string> folder;  // where to create it
    bool operator==(const New&) const = default;
  };
  struct Test {  // a plugin folder or name
    std::string target;
    bool operator==(const Test&) const = default;
  };
  struct ImportFile {  // a package, zip, folder or editor-extension file
    std::string file;
    std::optional<std::string> folder;  // destination
    bool operator==(const ImportFile&) const = default;
  };
  struct Export {  // a plugin name or folder
    std::string target;
    std::optional<std::string> to;  // file or folder to write
    bool operator==(const Export&) const = default;
  };
  struct Verify {
    std::optional<std::string> name;
    bool runTests = false;
    bool operator==(const Verify&) const = default;
  };

  std::variant<Validate, New, Test, ImportFile, Export, Verify> value;
  bool operator==(const Action&) const = default;
};

// The result of a local command: text for standard output and standard error, and the exit status.
struct Outcome {
  std::string output;
  std::string errors;
  std::int32_t code = 0;
  bool operator==(const Outcome&) const = default;
};

}  // namespace vesk::PluginTools
