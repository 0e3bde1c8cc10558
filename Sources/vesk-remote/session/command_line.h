// The session keeper's command line, shared by vesk-remote's `session` job
// and the vesk-session program: attach (starting the session when a program
// is given and none runs), kill and alive.
#pragma once

namespace vesk::session {

// argv[0] is "session" (or vesk-session's own name), then "attach", "kill" or
// "alive" with their words. Answers the exit code; an attach that connects,
// and a session server started on the way, never return here.
int run_session(int argc, char** argv);

}  // namespace vesk::session
