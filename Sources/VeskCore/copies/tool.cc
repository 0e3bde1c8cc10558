#include "VeskCore/copies/tool.h"

#include <unistd.h>

#include "VeskCore/core/process_run.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/utf8_text.h"

extern char** environ;

namespace vesk::Tool {
namespace {

std::map<std::string, std::string> ownEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view line = *entry;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    variables.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return variables;
}

}  // namespace

Result run(const std::string& executable, const std::vector<std::string>& arguments,
           const std::optional<std::string>& directory, const std::map<std::string, std::string>& environment,
           bool echo) {
  ProcessCommand command{executable, arguments, std::nullopt, directory, false};
  if (!environment.empty()) {
    auto merged = ownEnvironment();
    for (const auto& [name, value] : environment) merged[name] = value;
    command.environment = std::move(merged);
  }
  ProcessRunOptions options;
  options.combineErrors = true;  // one pipe, so the output reads as it appeared
  if (echo) options.onOutput = [](std::string_view piece) { (void)writeAll(STDOUT_FILENO, piece); };
  auto ran = ProcessRun::wait(command, options);
  if (!ran) return Result{127, "Couldn't run " + executable + "."};
  return Result{ran->exit.code, utf8::repaired(ran->output)};
}

}  // namespace vesk::Tool
