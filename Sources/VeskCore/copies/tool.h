// Running an outside program to its end with no time limit, its two streams
// together: the tool runner of personal copies and updates. Blocks the
// calling thread (never call it from a process-layer callback); any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::Tool {

struct Result {
  std::int32_t code = 0;  // the exit status; the signal's number for a child ended by one
  std::string output;     // standard output and error as written, ill-formed UTF-8 replaced
  bool operator==(const Result&) const = default;
};

// Runs `executable` with `arguments` in `directory` (absent: ours). A non-empty
// `environment` is laid over our own; an empty one leaves ours unchanged.
// With `echo`, output is copied to our standard output as it arrives.
// A program that cannot be started answers 127 and "Couldn't run <path>.".
Result run(const std::string& executable, const std::vector<std::string>& arguments,
           const std::optional<std::string>& directory = std::nullopt,
           const std::map<std::string, std::string>& environment = {}, bool echo = false);

}  // namespace vesk::Tool
