// Runs a built program as a terminal would: arguments, environment and
// standard input given, standard output, standard error and exit code captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

struct ProgramResult {
  int exitCode = -1;  // 128 + signal number when killed by a signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

struct ProgramOptions {
  // Added to (or, with a null value, removed from) the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  bool clearEnvironment = false;
  std::string input;
  std::filesystem::path directory;  // empty: the test's working folder
  std::chrono::milliseconds timeout{30000};
  std::string argv0;  // empty: the program path
};

// The path of a program built beside the tests (vesk, vesk-remote, vesk-session, ...).
std::filesystem::path builtProgram(const std::string& name);

ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const ProgramOptions& options = {});

}  // namespace vesk::test
