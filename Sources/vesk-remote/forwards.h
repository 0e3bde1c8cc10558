// The `tidy-forwards` job: removes the sockets that ended port forwards left
// in the run folder. One thread.
#pragma once

namespace vesk::remote {

// argv[0] is "tidy-forwards", argv[1] the run folder. Answers 0, or 64.
int run_tidy_forwards(int argc, char** argv);

}  // namespace vesk::remote
