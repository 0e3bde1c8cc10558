// Installed versions of this program in use and out of use: every run holds
// a shared lock on its own program file, so that a tidy on any machine that
// shares the folder (and any process namespace on this one) can prove a
// version idle by locking it exclusively, instead of judging from the
// processes it happens to see. One thread only.
#pragma once

namespace vesk::remote {

// Takes the shared lock on this process's program file, held until the
// process and every fork of it end. While a tidy holds the lock, waits for
// it, then checks that the program is still at the path it was started by.
// Answers false (with a line on standard error ending "try again") when the
// tidy took it away meanwhile: the run must end. Best effort: where the
// program file can't be opened (no /proc) or locked, nothing is held.
bool hold_own_program();

// The exit code of a run that must be started again.
constexpr int kTryAgain = 75;

// tidy-version FOLDER: when no run holds the lock of FOLDER/vesk-remote,
// takes the folder aside to a private name beside it (checked to be the
// folder judged) and prints that name for the caller to remove; exit 1,
// changing nothing, when it is in use, is no plain folder of this program,
// or changed meanwhile.
int run_tidy_version(int argc, char** argv);

// tidy-file FILE: removes the plain file only when it is still the one
// judged (taken aside by rename, checked, then removed).
int run_tidy_file(int argc, char** argv);

}  // namespace vesk::remote
