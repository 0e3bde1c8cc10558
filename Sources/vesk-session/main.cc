// vesk-session: keeps a terminal's program running behind a unix socket.
#include "vesk-remote/session/command_line.h"

int main(int argc, char** argv) { return vesk::session::run_session(argc, argv); }
