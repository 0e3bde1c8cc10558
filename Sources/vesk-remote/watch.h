// The `watch` job: follows folder trees with inotify and writes the changed
// paths as entry records, with the markers "!ready", "!limited", "!rescan"
// and "!git". One thread only.
#pragma once

namespace vesk::remote {

// argv[0] is "watch". Answers the exit code.
int run_watch(int argc, char** argv);

}  // namespace vesk::remote
