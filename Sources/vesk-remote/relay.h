// The `relay` job: listens on a unix socket for server-side `vesk` commands,
// frames each request to standard output ("P", "S", "R" records) and hands
// the answers read from standard input ("A" lines) back. One thread only.
#pragma once

namespace vesk::remote {

// argv[0] is "relay". Answers the exit code (0, 64, 70).
int run_relay(int argc, char** argv);

}  // namespace vesk::remote
