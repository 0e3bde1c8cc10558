// Starts and reaps N `true` children one after another through the process
// layer's blocking run (pipes for both streams, the caller waiting for each
// result). Usage: process_runs N [program]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "VeskCore/core/process_run.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: process_runs N [program]\n");
    return 2;
  }
  long count = std::atol(argv[1]);
  std::string program = argc > 2 ? argv[2] : "/bin/true";
  vesk::ProcessCommand command{program, {}, std::nullopt, std::nullopt, false};
  for (long i = 0; i < count; ++i) {
    auto result = vesk::ProcessRun::wait(command);
    if (!result || !result->succeeded()) {
      std::fprintf(stderr, "process_runs: run %ld failed: %s\n", i,
                   result ? "non-zero exit" : result.error().description().c_str());
      return 1;
    }
  }
  return 0;
}
