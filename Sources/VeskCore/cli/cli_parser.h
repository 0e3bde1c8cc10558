// CLIParser: the words of one `vesk` command line become one request for the
// app, a text to print, a local tool action or a quiet success. Pure: it never
// opens the socket and never prints. Any thread, also concurrently with
// different environments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_tools.h"
#include "VeskCore/copies/update_tools.h"
#include "VeskCore/core/control_message.h"
#include "VeskCore/plugins/plugin_tools.h"

namespace vesk::CLIParser {

// What parsing may consult. The function fields may be called from any thread.
struct Environment {
  std::string cwd;                              // relative path words are made absolute against it
  std::optional<std::string> itemID;            // the calling terminal item
  std::optional<std::string> workspace;         // carried for the caller, never read here
  std::optional<std::string> claudeEntrypoint;  // read only by the hook command
  std::function<std::vector<std::vector<std::string>>()> ancestors;  // argument lists, nearest first
  std::function<bool(const std::string&)> fileExists;               // anything at a path
  std::function<std::string()> readStdin;                           // all of standard input
  // Relayed commands only: a server path to the local path standing for it, and the server's home.
  std::function<std::string(const std::string&)> translate;
  std::optional<std::string> home;
  std::optional<std::string> plugin;  // the plugin on whose behalf the program runs

  bool isRelayed() const { return static_cast<bool>(translate); }
  bool exists(const std::string& path) const { return fileExists && fileExists(path); }
};

// The one error of parsing: description() is the sentence printed before exit code 2.
struct UsageError {
  std::string message;
  const std::string& description() const { return message; }
  bool operator==(const UsageError&) const = default;
};

// The parser's result; equal when the cases and their payloads are.
struct Parsed {
  struct Request {
    ControlRequest request;
    bool json = false;  // print the raw answer line
    bool operator==(const Request&) const = default;
  };
  struct PrintText {
    std::string text;
    bool operator==(const PrintText&) const = default;
  };
  struct Local {
    PluginTools::Action action;
    bool operator==(const Local&) const = default;
  };
  struct Change {
    ChangeTools::Action action;
    bool operator==(const Change&) const = default;
  };
  struct Update {
    UpdateTools::Action action;
    bool operator==(const Update&) const = default;
  };
  struct QuietSuccess {
    std::string note;  // one line for standard error when not empty; the exit is still 0
    bool lostEvent = false;  // the note says an agent's event was lost: it is kept in the log of them too
    bool operator==(const QuietSuccess&) const = default;
  };

  std::variant<Request, PrintText, Local, Change, Update, QuietSuccess> value;
  bool operator==(const Parsed&) const = default;

  const Request* request() const { return std::get_if<Request>(&value); }
};

// Turns the words (the program's arguments without its path) into a Parsed
// value, or the usage error of the first refusal.
tl::expected<Parsed, UsageError> parse(std::vector<std::string> words, const Environment& environment);

// Whether the words ask for `--skill` with the plugins' skills and this
// program carries no plugin code to list them (the tools program does).
bool needsPluginCode(std::vector<std::string> words, const Environment& environment);

// The text printed for --help, -h, help and no words.
const std::string& usage();

// "vesk 0.5.0"
std::string versionLine();

}  // namespace vesk::CLIParser
