// The git jobs: one git command run the guarded way in a folder of the
// server (the guard of git_guard.h, the same code the app runs locally), and
// one read of a repository's file beneath its top folder without following a
// link. One thread only.
#pragma once

namespace vesk::remote {

// git [--timeout-ms=N] [--errors] [--persons] [--changing] [--records=N]
//     [--output-limit=N] [--env=NAME=VALUE]... -- FOLDER ARGUMENT...
// Runs git in FOLDER (absolute) with ARGUMENTS (without "git"), an asking
// run (gitguard::changingWord) unless --changing says it may change the
// repository: git's output
// (and its errors with --errors) on standard output, its exit code as the
// job's. When git gave no answer, standard error ends with one line
// "vesk-git: " and "timed-out", "killed", or "refused WORD HEX" (the
// refusal's word and the refused path in hexadecimal, possibly empty), and
// the exit code is 128; "not-started" with 127 when git could not be
// started. A record or output limit that stopped git adds "limited" (exit 0)
// or nothing (its length tells). A git that failed (or could not open the
// folder's repository) ends it with "failed HEX", git's first fatal line in
// hexadecimal, and its exit code; one run where git finds no repository
// with "no-repository HEX". Exit 64 for wrong arguments.
int run_git(int argc, char** argv);

// read-beneath ROOT RELATIVE MOST: the file at RELATIVE (a path git would
// take) below the folder ROOT, every component entered without following a
// link: "f" and its first MOST bytes for a regular file, "l" and its target
// for a link; exit 1 (and nothing written) for anything else, 64 for wrong
// arguments.
int run_read_beneath(int argc, char** argv);

// read-file PATH MOST: the entry at PATH (absolute; its folders' links
// followed, its own not), opened without waiting on a pipe: "f" and its
// first MOST bytes for a regular file, "l" and its target for a link; exit
// 1 (and nothing written) for anything else, 64 for wrong arguments.
int run_read_file(int argc, char** argv);

// copy-file SOURCE TARGET: a copy of the regular file SOURCE (absolute),
// opened without waiting on a pipe, put in place at TARGET whole (written
// beside it first) with SOURCE's modification time; exit 1 when SOURCE is
// no regular file or the copy fails (TARGET then untouched), 64 for wrong
// arguments.
int run_copy_file(int argc, char** argv);

// git-paths: reads NUL-ended paths (as "ls-files -z" lists them) from
// standard input: exit 0 when git takes every one as a path inside a work
// tree, 1 when one is a path git itself refuses or the input is too long,
// 64 for wrong arguments.
int run_git_paths(int argc, char** argv);

}  // namespace vesk::remote
