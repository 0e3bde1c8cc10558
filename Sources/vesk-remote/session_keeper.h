// The terminal session keeper, shared by vesk-remote's `session` job and the
// vesk-session program: keeps one program running on a pseudo-terminal behind
// a unix socket, with the attach, kill and alive commands that reach it.
// One thread only.
#pragma once

namespace vesk::remote {

// argv[0] is "session" (or vesk-session's own name), then "attach", "kill" or
// "alive" with their words. Answers the exit code; a session server started
// on the way never returns here.
int run_session(int argc, char** argv);

}  // namespace vesk::remote
