// vesk-session: keeps a terminal's program running behind a unix socket.
#include "vesk-remote/session_keeper.h"

int main(int argc, char** argv) { return vesk::remote::run_session(argc, argv); }
