// Running an outside program to its end, its two streams together: the one
// tool runner of personal copies and updates (git, the source tree's scripts,
// tar, the toolchain lookup). Blocks the calling thread, which reads the
// output itself; never call it from a process-layer callback. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::Tool {

// How much of a program's output is kept: the last 4 MiB.
inline constexpr std::size_t kKeptOutputBytes = 4 * 1024 * 1024;

struct Options {
  std::optional<std::string> directory;             // absent: ours
  std::map<std::string, std::string> environment;   // laid over ours; empty: ours unchanged
  bool echo = false;  // copy output to our standard output as it arrives
  // Seconds after which the program (and its process group) is stopped:
  // SIGTERM, then SIGKILL two seconds later. Absent: no limit.
  std::optional<double> timeLimit;
  std::size_t keptBytes = kKeptOutputBytes;  // output beyond this is dropped from the front
  // Once the program has ended, how long children it left behind may keep
  // its output open before reading stops.
  double drainAfterExit = 1.0;
  // Bytes the program reads on its standard input; absent: /dev/null.
  std::optional<std::string> input;
  // Without `input`: an open descriptor the program gets as its standard
  // input (and keeps, with any lock on it, for as long as it runs).
  std::optional<int> inputDescriptor;
};

struct Result {
  std::int32_t code = 0;  // the exit status; the signal's number for a program ended by one
  std::string output;     // standard output and error in pipe order, ill-formed UTF-8 replaced
  bool timedOut = false;  // stopped at the time limit
  std::uint64_t droppedBytes = 0;  // output bytes dropped from the front to keep the last keptBytes

  bool ok() const { return code == 0 && !timedOut; }
  bool operator==(const Result&) const = default;
};

// Runs `executable` (a file path, never searched for) with `arguments`,
// standard input from `options.input` or else /dev/null. A program that cannot be started answers
// code 127 and "Couldn't run <executable>.".
Result run(const std::string& executable, const std::vector<std::string>& arguments,
           const Options& options = Options());

// `run` of "/bin/bash" with "-c" and the command line.
Result shell(const std::string& commandLine, const Options& options = Options());

}  // namespace vesk::Tool
