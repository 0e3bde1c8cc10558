// vesk-remote: the helper the app installs on SSH servers.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("0.5.0\n");
    return 0;
  }
  std::fprintf(stderr, "usage: vesk-remote version|scan|watch|write|relay|session|vesk ...\n");
  return 64;
}
