// vesk-session: keeps a terminal's program running behind a unix socket.
#include <cstdio>

int main() {
  std::fprintf(stderr, "usage: vesk-session <socket> [command ...]\n");
  return 64;
}
