/*
 * Turns one command line into one exit: run picks the alias flow, the tools, a plain text or a
 * request to the app, and main prints what comes back. Requests go through sendOnce, which makes a
 * new connection for each, and failures become a message and an exit code through fail and
 * noAnswer. handOver has to come first, as main has it, since a successful exec drops whatever
 * this process has done.
 */
#include "VeskCore/cli/vesk_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "VeskCore/agents/agent_status_records.h"
#include "VeskCore/cli/cli_output.h"
#include "VeskCore/cli/editor_names.h"
#include "VeskCore/cli/process_ancestors.h"
#include "VeskCore/core/capped_log.h"
#include "VeskCore/core/control_socket.h"
#include "VeskCore/core/iso_date.h"
#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::VeskProgram {

namespace {

// Requests whose answer may wait on the person or on a slow peer.
bool waitsLong(const std::string& cmd) {
  static constexpr std::array<std::string_view, 5> commands = {"askpass", "conversations", "work", "start",
                                                              "languages.add"};
  // Any command that starts with "remote." counts, so with the default limits it may take 300
  // seconds, where a command not named here gets 10.
  return cmd.starts_with("remote.") || std::find(commands.begin(), commands.end(), cmd) != commands.end();
}

// Callers pass the message without its line end. It goes to standard error, and standard output
// stays empty.
Exit fail(std::string message, int code) { return Exit{code, "", std::move(message) + "\n"}; }

// Why a request found no answer: an answer past the limit or not one, a
// socket that isn't the user's, a request that can't be written, or no app.
Exit noAnswer(const ControlClientError& error) {
  const auto* socketError = error.socketError();
  if (!socketError) {
    if (error.inAnswer) return fail("Vesk's answer isn't one vesk can read (" + error.description() + ").", 1);
    return fail("vesk couldn't write the request (" + error.description() + ").", 1);
  }
  if (socketError->kind == ControlSocketError::Kind::tooLarge) {
    return fail("Vesk's answer was larger than 64 MiB, more than it may send, so vesk stopped reading it.", 1);
  }
  if (socketError->kind == ControlSocketError::Kind::otherUser) {
    return fail("The socket at " + socketError->path + " belongs to another user, so vesk sent nothing to it.", 1);
  }
  // Any kind not handled above is told as Vesk not running, which is why requestFlow tests for
  // timedOut before it comes here.
  return fail("Vesk isn't running (" + error.description() + "). Open Vesk.app first.", 1);
}

// The variable as set, an empty value included; nothing when unset.
std::optional<std::string> rawVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A failure to connect is wrapped, so callers see one error type whether connecting or sending
// failed.
tl::expected<ControlResponse, ControlClientError> sendOnce(const ControlRequest& request, double limit) {
  auto client = ControlClient::connect(VeskPaths::socket(), limit);
  if (!client) return tl::unexpected(ControlClientError{client.error()});
  return client->send(request);
}

// A missing key, or a value for which boolValue gives nothing, counts as false: an empty optional
// never equals one that holds true.
bool isTrue(const ControlRequest& request, std::string_view key) {
  auto it = request.args.find(key);
  return it != request.args.end() && it->second.boolValue() == std::optional<bool>(true);
}

// The line said for a lost agent event, kept with its time where the person
// finds it: the hooks Vesk installs discard standard error.
void keepLostEventLine(std::string_view line) {
  const auto log = AgentStatusRecords::lostEventsLog();
  // The support folder is the app's, made private by it: never made here.
  std::error_code error;
  // With an error code passed in, is_directory doesn't throw: a folder that is missing or can't be
  // looked at just drops the line.
  if (line.empty() || !std::filesystem::is_directory(log.parent_path(), error)) return;
  std::string entry = isoDateText(std::chrono::system_clock::now()) + " " + std::string(line);
  // The line from requestFlow ends in a line feed already, while a note passed by run may not.
  if (!entry.ends_with('\n')) entry += '\n';
  CappedLog::append(entry, log, AgentStatusRecords::kLostEventsLogBytes);
}

// Carries out the alias's commands in order and stops at the first failure, so the files after it
// aren't opened.
Exit aliasFlow(const std::vector<std::vector<std::string>>& commands, const CLIParser::Environment& environment,
               const Limits& limits) {
  for (const auto& words : commands) {
    auto parsed = CLIParser::parse(words, environment);
    if (!parsed || !parsed->request()) continue;
    const ControlRequest& request = parsed->request()->request;
    bool wait = isTrue(request, "wait");
    if (auto path = request.args.find("path"); wait && path != request.args.end() && path->second.stringValue()) {
      // An editor is asked for a file that may not exist yet: make it empty first.
      const std::string& file = *path->second.stringValue();
      struct stat st;
      // O_EXCL makes the open fail if the file appeared since the stat, so an existing file isn't
      // touched. The result isn't checked: the request goes out either way.
      if (::stat(file.c_str(), &st) != 0) UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    }
    auto response = sendOnce(request, limits.request);
    if (!response) return noAnswer(response.error());
    if (!response->ok) return fail(response->error.value_or("Unknown error"), 1);
    // limits.request covers only the answer to the request itself. waitForClose sends its own
    // request, without a limit, and the next file is opened only after this one is closed.
    if (wait) {
      if (auto failure = waitForClose(*response)) return *failure;
    }
  }
  return Exit{};
}

}  // namespace

void handOver(char** argv) {
  const char* helper = std::getenv("VESK_SERVER_HELPER");
  if (!helper || !*helper || !argv || !argv[0]) return;
  struct stat st;
  // Only a regular file is taken: a folder that may be searched passes the X_OK test too.
  if (::stat(helper, &st) != 0 || !S_ISREG(st.st_mode) || ::access(helper, X_OK) != 0) return;
  std::vector<std::string> copies;
  for (char** a = argv; *a; ++a) copies.emplace_back(*a);
  // The helper gets its own path as the first argument and the others unchanged: {vesk, open, a}
  // becomes {helper, open, a}.
  copies[0] = helper;
  std::vector<char*> vector;
  for (auto& c : copies) vector.push_back(c.data());
  // execv needs a null pointer at the end. The pointers lead into copies, which must not change
  // from here on.
  vector.push_back(nullptr);
  ::execv(helper, vector.data());
  // A failed hand-over is silent: the program goes on itself.
}

CLIParser::Environment processEnvironment() {
  CLIParser::Environment environment;
  std::string cwd(4096, '\0');
  // ERANGE means the buffer is too small, so it doubles from 4096 to 8192 and on. Any other
  // failure, such as a deleted folder, falls back to PWD, or to "/" when that is unset.
  while (!::getcwd(cwd.data(), cwd.size())) {
    if (errno != ERANGE) {
      cwd = rawVariable("PWD").value_or("/");
      break;
    }
    cwd.resize(cwd.size() * 2);
  }
  // Going through c_str() cuts the text at its first null byte, so the rest of the buffer doesn't
  // end up in the path.
  environment.cwd = cwd.c_str();
  environment.itemID = rawVariable("VESK_ITEM_ID");
  environment.workspace = rawVariable("VESK_WORKSPACE");
  environment.claudeEntrypoint = rawVariable("CLAUDE_CODE_ENTRYPOINT");
  // Ancestors, file tests and standard input are functions, so the work is done only if parsing
  // asks for it. Reading standard input at start-up would block on a terminal.
  environment.ancestors = [] { return processAncestors(); };
  environment.fileExists = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  environment.readStdin = [] {
    auto bytes = readAll(STDIN_FILENO, "standard input");
    return bytes ? std::move(*bytes) : std::string();
  };
  environment.plugin = rawVariable("VESK_PLUGIN_NAME");
  return environment;
}

std::optional<Exit> waitForClose(const ControlResponse& response) {
  const JSONValue* item = response.result ? (*response.result)["item"] : nullptr;
  if (!item || !item->stringValue()) return std::nullopt;
  ControlRequest wait{"wait", "wait", {{"item", JSONValue(*item->stringValue())}}};
  // A limit of 0 means none: the person may keep the file open for hours.
  auto answer = sendOnce(wait, 0);
  // Only an ok answer counts as closed. Anything else is a failure, so whoever started the editor
  // doesn't take the file as finished.
  if (answer && answer->ok) return std::nullopt;
  if (answer && isBusyAnswer(*answer)) {
    return fail("Vesk is busy (too many clients are connected), so vesk can't wait for the file. It is still open, in a tab.", 1);
  }
  return fail("Vesk closed before you were done with the file. What you typed is still there, in a tab.", 1);
}

Exit requestFlow(const ControlRequest& request, bool rawJSON, const Limits& limits) {
  // Both `notify` and `hook` send an agent's event.
  bool isHookCommand = request.cmd == "notify";
  auto response = sendOnce(request, waitsLong(request.cmd) ? limits.longWait : limits.request);
  // An agent's event is kept on disk unless the app took it: whatever else
  // came back (no app, no place free, a dropped or failed request), the
  // app reads it later.
  // The agent's hook still succeeds when its event is lost; the person is told.
  std::string lost;
  if (isHookCommand && !(response && response->ok)) {
    auto kept = AgentStatusRecords::keepMissed(request, AgentStatusRecords::directory(), std::chrono::system_clock::now());
    if (!kept) {
      lost = "The agent's event was lost: Vesk didn't take it, and it couldn't be kept for Vesk (" + kept.error().description() + ").\n";
      if (isTrue(request, "hook")) keepLostEventLine(lost);
    }
    // An event ends here with code 0 unless the app answered with a refusal and rawJSON is set.
    // That answer is printed below with code 1, with the lost line beside it.
    if (!response || !rawJSON) return Exit{0, "", lost};
  }
  if (!response) {
    const auto* socketError = response.error().socketError();
    if (socketError && socketError->kind == ControlSocketError::Kind::timedOut) {
      return fail("Vesk didn't answer in time. If macOS is asking for permission to read a folder, answer that first.", 1);
    }
    return noAnswer(response.error());
  }
  if (rawJSON) {
    // The answer is printed whether or not it is ok. If it can't be encoded, standard output stays
    // empty and the exit code still follows ok.
    auto line = ControlCoding::encodeLine(*response);
    return Exit{response->ok ? 0 : 1, line ? *line : std::string(), lost};
  }
  if (!response->ok) {
    return fail(response->error.value_or("Unknown error"), 1);
  }
  // The wait needs this first answer, which names the item. An open that was waited for prints
  // nothing once the tab is closed.
  if (request.cmd == "open" && isTrue(request, "wait")) {
    if (auto failure = waitForClose(*response)) return *failure;
    return Exit{};
  }
  return Exit{0, CLIOutput::text(request, *response), ""};
}

std::string toolsProgram() {
  // Never a path relative to the working folder, which may be anyone's checkout.
  auto self = platform::readLinkTarget("/proc/self/exe");
  if (!self || self->empty() || self->front() != '/') return {};
  // For /opt/vesk/bin/vesk the folder is /opt/vesk/bin and its parent /opt/vesk, which gives
  // /opt/vesk/libexec/vesk/vesk-tools.
  return (std::filesystem::path(platform::folderOf(*self)).parent_path() / "libexec/vesk/vesk-tools").string();
}

Exit handToTools(const CLIParser::Parsed*, const std::vector<std::string>& argv, const CLIParser::Environment&) {
  std::string program = toolsProgram();
  // Stands when the path is unknown and nothing is run, so that case ends with 127 too.
  int error = ENOENT;
  if (!program.empty()) {
    // execv takes pointers to non-const text, so the words of the const argv are copied first.
    std::vector<std::string> copies = argv;
    std::vector<char*> vector;
    for (auto& c : copies) vector.push_back(c.data());
    vector.push_back(nullptr);
    ::execv(program.c_str(), vector.data());
    // execv returns only on failure. errno is saved at once, before building the message can
    // change it.
    error = errno;
  }
  return fail("Vesk's program for plugin, change and update commands can't run: " +
                  (program.empty() ? std::string("this program's own place is unknown") : program) + " (" +
                  std::strerror(error) + "). Installing Vesk again puts it back.",
              error == ENOENT || error == ENOTDIR ? 127 : 126);
}

Exit run(const std::vector<std::string>& argv, const CLIParser::Environment& environment, const Limits& limits,
         ToolRun tools) {
  std::vector<std::string> rest;
  if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
  // The alias names are known by argv[0], the name the program was started under, so they are
  // looked at before any word is parsed.
  if (auto commands = EditorNames::commands(argv.empty() ? std::string() : argv[0], rest)) {
    return aliasFlow(*commands, environment, limits);
  }
  if (CLIParser::needsPluginCode(rest, environment)) return tools(nullptr, argv, environment);
  auto parsed = CLIParser::parse(rest, environment);
  // Code 2 sets words that don't parse apart from a failed request, which gives 1.
  if (!parsed) return fail(parsed.error().description(), 2);
  // The branch is picked by type at compile time. The last one takes every case not named before
  // it, so a new case without request and json members won't compile until it gets its own branch.
  return std::visit(
      [&](const auto& value) -> Exit {
        using Case = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Case, CLIParser::Parsed::PrintText>) {
          return Exit{0, value.text + "\n", ""};
        } else if constexpr (std::is_same_v<Case, CLIParser::Parsed::Local> ||
                             std::is_same_v<Case, CLIParser::Parsed::Change> ||
                             std::is_same_v<Case, CLIParser::Parsed::Update>) {
          // The pointer leads to this function's own parse, so tools may use it only until it
          // returns.
          return tools(&*parsed, argv, environment);
        } else if constexpr (std::is_same_v<Case, CLIParser::Parsed::QuietSuccess>) {
          if (value.lostEvent) keepLostEventLine(value.note);
          return Exit{0, "", value.note.empty() ? std::string() : value.note + "\n"};
        } else {
          return requestFlow(value.request, value.json, limits);
        }
      },
      parsed->value);
}

int main(int argc, char** argv, ToolRun tools) {
  handOver(argv);
  std::vector<std::string> arguments(argv, argv + argc);
  Exit exit = run(arguments, processEnvironment(), {}, tools);
  // Failed writes are ignored, so the exit code stays that of the command.
  if (!exit.out.empty()) (void)writeAll(STDOUT_FILENO, exit.out, "standard output");
  if (!exit.err.empty()) (void)writeAll(STDERR_FILENO, exit.err, "standard error");
  return exit.code;
}

}  // namespace vesk::VeskProgram
