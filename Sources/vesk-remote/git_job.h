// The git jobs: one git command run the guarded way in a folder of the
// server (the guard of git_guard.h, the same code the app runs locally), and
// one read of a repository's file beneath its top folder without following a
// link. One thread only.
#pragma once

namespace vesk::remote {

// git [--timeout-ms=N] [--errors] [--persons] [--records=N]
//     [--output-limit=N] [--env=NAME=VALUE]... -- FOLDER ARGUMENT...
// Runs git in FOLDER (absolute) with ARGUMENTS (without "git"): git's output
// (and its errors with --errors) on standard output, its exit code as the
// job's. When git gave no answer, standard error ends with one line
// "vesk-git: " and "timed-out", "killed", or "refused WORD HEX" (the
// refusal's word and the refused path in hexadecimal, possibly empty), and
// the exit code is 128; "not-started" with 127 when git could not be
// started. A record or output limit that stopped git adds "limited" (exit 0)
// or nothing (its length tells). Exit 64 for wrong arguments.
int run_git(int argc, char** argv);

// read-beneath ROOT RELATIVE MOST: the file at RELATIVE (a path git would
// take) below the folder ROOT, every component entered without following a
// link: "f" and its first MOST bytes for a regular file, "l" and its target
// for a link; exit 1 (and nothing written) for anything else, 64 for wrong
// arguments.
int run_read_beneath(int argc, char** argv);

// git-paths: reads NUL-ended paths (as "ls-files -z" lists them) from
// standard input: exit 0 when git takes every one as a path inside a work
// tree, 1 when one is a path git itself refuses or the input is too long,
// 64 for wrong arguments.
int run_git_paths(int argc, char** argv);

}  // namespace vesk::remote
