// The terminal session keeper, shared by vesk-remote's `session` job and the
// vesk-session program. One thread only.
#pragma once

namespace vesk::remote {

// argv[0] is "session" (or vesk-session's own name); answers the exit code.
int run_session(int argc, char** argv);

}  // namespace vesk::remote
