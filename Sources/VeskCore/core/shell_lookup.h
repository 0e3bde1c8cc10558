// Asking the user's login shell, started as an interactive login shell in the
// home folder, which commands it knows, where they live and what its PATH is.
// Lookups answer through a callback, once: on the process event thread, or at
// once on the calling thread when the shell cannot even be started. The
// ...AndWait forms block instead (never call them from such a callback).
// Any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ShellLookup {

using Environment = std::optional<std::map<std::string, std::string>>;

// Not empty, and only Unicode letters and numbers and . _ + -. Only such names
// ever reach a shell script.
bool isPlainName(std::string_view name);

// "command -v N >/dev/null 2>&1 && echo vesk-found:N" for each plain name, joined by "; ".
std::string script(const std::vector<std::string>& names);

// The names of the "vesk-found:" lines of shell output.
std::set<std::string> found(std::string_view output);

// Name to absolute path from "vesk-found:name=/path" lines; a later line wins;
// stand-ins are skipped while the developer tools are missing.
std::map<std::string, std::string> locations(std::string_view output);

// The output's lines: any line break ends one, empty lines are dropped.
std::vector<std::string_view> lines(std::string_view output);

// The PATH from "vesk-path:" output: the last marker line, each further
// " vesk-path:" read as ":"; nothing when there is none or it is empty.
std::optional<std::string> pathFrom(std::string_view output);

// The names the shell knows; nothing when the shell could not tell (no start,
// time limit passed, unreadable output). `environment`, when given, is the
// shell's whole environment. At the limit the shell gets SIGTERM, then
// SIGKILL two seconds later, and is reaped.
void run(const std::vector<std::string>& names, const std::string& shell, const Environment& environment,
         double timeout, std::function<void(std::optional<std::set<std::string>>)> done);

// Each found name's path; nothing when the shell could not tell.
void locations(const std::vector<std::string>& names, const std::string& shell, const Environment& environment,
               double timeout, std::function<void(std::optional<std::map<std::string, std::string>>)> done);

// The shell's PATH in colon form; nothing when it could not tell.
void path(const std::string& shell, const Environment& environment, double timeout,
          std::function<void(std::optional<std::string>)> done);

std::optional<std::set<std::string>> runAndWait(const std::vector<std::string>& names, const std::string& shell,
                                                const Environment& environment, double timeout);
std::optional<std::map<std::string, std::string>> locationsAndWait(const std::vector<std::string>& names,
                                                                   const std::string& shell,
                                                                   const Environment& environment, double timeout);
std::optional<std::string> pathAndWait(const std::string& shell, const Environment& environment, double timeout);

}  // namespace vesk::ShellLookup
