// vesk-remote: the helper the app installs on SSH servers. One job per
// process, chosen by the first argument (or by the name "vesk").
#include <cstring>

#include "build_id.h"
#include "vesk-remote/fetch_job.h"
#include "vesk-remote/forwards.h"
#include "vesk-remote/git_job.h"
#include "vesk-remote/io.h"
#include "vesk-remote/listing.h"
#include "vesk-remote/locked.h"
#include "vesk-remote/relay.h"
#include "vesk-remote/session/command_line.h"
#include "vesk-remote/vesk_command.h"
#include "vesk-remote/versions.h"
#include "vesk-remote/watch.h"
#include "vesk-remote/write_job.h"

namespace {

int usage() {
  const char* text = "vesk-remote is part of Vesk\n";
  vesk::remote::write_all(2, text, std::strlen(text));
  // The conventional exit code for a command used wrongly, as the jobs give for wrong arguments.
  return 64;
}

}  // namespace

// The program's own name is looked at before the first argument, so a link named "vesk" takes
// every argument as its own, even one that equals a job name such as "scan".
int main(int argc, char** argv) {
  using namespace vesk::remote;
  // Comes before any dispatch, so no job starts, and not even the version is printed, when this
  // fails.
  if (!hold_own_program()) return kTryAgain;
  // A caller of exec may pass no arguments at all; the name is then empty and the usage text
  // follows.
  const char* name = argc > 0 ? argv[0] : "";
  const char* slash = std::strrchr(name, '/');
  if (std::strcmp(slash ? slash + 1 : name, "vesk") == 0) return run_vesk_command(argc, argv);
  if (argc < 2) return usage();
  const char* job = argv[1];
  if (std::strcmp(job, "version") == 0) {
    const char* line = VESK_REMOTE_BUILD_ID "\n";
    // A version that could not be written in full must not look like success.
    return write_all(1, line, std::strlen(line)) == 0 ? 0 : 1;
  }
  if (std::strcmp(job, "session") == 0) return vesk::session::run_session(argc - 1, argv + 1);
  // The shift by one puts the job's name in argv[0]: "vesk-remote scan --depth 1 /a" has argc 5
  // and gives run_scan 4, with its options from index 1.
  if (std::strcmp(job, "scan") == 0) return run_scan(argc - 1, argv + 1);
  if (std::strcmp(job, "watch") == 0) return run_watch(argc - 1, argv + 1);
  if (std::strcmp(job, "write") == 0) return run_write(argc - 1, argv + 1);
  if (std::strcmp(job, "relay") == 0) return run_relay(argc - 1, argv + 1);
  if (std::strcmp(job, "tidy-forwards") == 0) return run_tidy_forwards(argc - 1, argv + 1);
  if (std::strcmp(job, "tidy-version") == 0) return run_tidy_version(argc - 1, argv + 1);
  if (std::strcmp(job, "tidy-file") == 0) return run_tidy_file(argc - 1, argv + 1);
  if (std::strcmp(job, "locked") == 0) return run_locked(argc - 1, argv + 1);
  // Shifted so that the arguments start at index 1, just as when the program is started under that
  // name.
  if (std::strcmp(job, "vesk") == 0) return run_vesk_command(argc - 1, argv + 1);
  if (std::strcmp(job, "git") == 0) return run_git(argc - 1, argv + 1);
  if (std::strcmp(job, "read-beneath") == 0) return run_read_beneath(argc - 1, argv + 1);
  if (std::strcmp(job, "git-paths") == 0) return run_git_paths(argc - 1, argv + 1);
  if (std::strcmp(job, "read-file") == 0) return run_read_file(argc - 1, argv + 1);
  if (std::strcmp(job, "copy-file") == 0) return run_copy_file(argc - 1, argv + 1);
  if (std::strcmp(job, "fetch") == 0) return run_fetch(argc - 1, argv + 1);
  return usage();
}
