// The vesk program: start-up only.
#include <cstdio>
#include <cstring>

#include "VeskCore/core/version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("%s\n", vesk::kVersion);
    return 0;
  }
  std::fprintf(stderr, "usage: vesk <command> [arguments]\n");
  return 2;
}
